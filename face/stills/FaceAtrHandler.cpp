#include "stills/FaceAtrHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/ModelPath.h"
#include "zrvk_log.h"

namespace zr_face {

namespace {

// Truncation toward zero that stays defined for any input: values that are
// not finite give 0, values beyond int32 its nearest end.
int32_t truncate_int(double v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

struct Slot {
    float value = 0.0f;
    int bin = 0;
};

// The (value, bin) slots that the values pass through: each value replaces
// the smallest slot (the later one on equal values) when it is larger.
std::vector<Slot> top_slots(const std::vector<float>& values, size_t slots) {
    std::vector<Slot> s(slots);
    for (size_t bin = 0; bin < values.size(); ++bin) {
        size_t smallest = 0;
        for (size_t j = 1; j < s.size(); ++j)
            if (s[j].value <= s[smallest].value) smallest = j;
        if (values[bin] > s[smallest].value) s[smallest] = Slot{values[bin], static_cast<int>(bin)};
    }
    return s;
}

void keep_last(std::vector<float>& history, size_t keep) {
    if (history.size() > keep) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
}

float sum(const std::vector<float>& v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s;
}

bool finite_points(const std::vector<float>& v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > (1 << 20)) return false;
    return true;
}

}  // namespace

int32_t age_from_distribution(const std::vector<float>& age) {
    if (age.size() < 80) return -1;
    int best = -1;
    float best_sum = 0.0f;
    for (int k = 1; k <= 78; ++k) {
        const float s = age[k - 1] + age[k] + age[k + 1];
        if (s > best_sum) {
            best_sum = s;
            best = k;
        }
    }
    if (best < 0) return -1;
    // The network reads older faces as older than they are.
    if (best >= 60) return truncate_int(best * 0.9);
    if (best >= 50) return truncate_int(best * 0.92);
    if (best >= 40) return truncate_int(best * 0.95);
    if (best >= 30) return truncate_int(best * 0.98);
    return best;
}

int32_t beauty_score(const std::vector<float>& values, size_t slots) {
    const std::vector<Slot> s = top_slots(values, std::max<size_t>(slots, 3));
    const float den = s[0].value + s[1].value + s[2].value;
    if (den == 0.0f) return 0;
    const float num = s[0].value * (s[0].bin + 1) + s[1].value * (s[1].bin + 1) + s[2].value * (s[2].bin + 1);
    return truncate_int(10.0f * num / den);
}

int32_t beauty_from_inner(int32_t inner) {
    return truncate_int((static_cast<float>(inner) - 10.0f) / 9.0f * 11.0f + 12.0f);
}

float mouth_ratio(const std::vector<float>& l) {
    if (l.size() < 190) return std::numeric_limits<float>::infinity();
    auto dist2 = [&](int a, int b) {
        const float dx = l[2 * a] - l[2 * b], dy = l[2 * a + 1] - l[2 * b + 1];
        return dx * dx + dy * dy;
    };
    const float height = dist2(89, 93), width = dist2(87, 91);
    if (!(width > 0.0f)) return std::numeric_limits<float>::infinity();
    return height / width;
}

void merge_attributes(zr_mobile_faceinfo& c, const zr_mobile_faceinfo& s) {
    if (c.attributes.size() < 5 || s.attributes.size() < 5) return;
    c.attr_count += s.attr_count;
    // New ages and gender scores count only while the mouth is closed.
    const bool closed = mouth_ratio(c.landmarks) < 0.3f && c.attributes[3] == 0;
    const int32_t s_age = s.attributes[1];

    if (closed || s_age == 1) {
        std::vector<int32_t> ages = s.age_history;
        if (ages.size() >= kAgeHistory)
            ages.erase(ages.begin(), ages.end() - static_cast<std::ptrdiff_t>(kAgeHistory - 1));
        ages.push_back(c.attributes[1]);
        c.age_history = ages;
        int64_t total = 0;
        for (int32_t a : ages) total += a;
        const int64_t mean = total / static_cast<int64_t>(ages.size());
        c.attributes[1] = std::llabs(mean - s_age) < 3 ? s_age : static_cast<int32_t>(mean);
    } else {
        c.attributes[1] = s_age;
    }

    if (closed || s_age == 0) {
        c.gender_score[0] += s.gender_score[0];
        c.gender_score[1] += s.gender_score[1];
    } else {
        c.gender_score[0] = s.gender_score[0];
        c.gender_score[1] = s.gender_score[1];
    }
    c.attributes[0] = c.gender_score[0] <= c.gender_score[1] ? 1 : 0;

    c.beauty_dist.resize(10, 0.0f);
    for (size_t k = 0; k < 10 && k < s.beauty_dist.size(); ++k) c.beauty_dist[k] += s.beauty_dist[k];
    std::vector<float> mean_dist(c.beauty_dist);
    if (c.attr_count > 0)
        for (float& v : mean_dist) v /= static_cast<float>(c.attr_count);
    c.attributes[4] = beauty_from_inner(beauty_score(mean_dist, 5));

    // Each history keeps its last values and ends with this evaluation's.
    const float newest1 = c.gender_history1.empty() ? 0.0f : c.gender_history1.back();
    const float newest2 = c.gender_history2.empty() ? 0.0f : c.gender_history2.back();
    std::vector<float> h1 = s.gender_history1, h2 = s.gender_history2;
    keep_last(h1, kGenderHistory - 1);
    keep_last(h2, kGenderHistory - 1);
    h1.push_back(newest1);
    h2.push_back(newest2);
    c.gender_history1 = h1;
    c.gender_history2 = h2;
    c.attributes[2] = sum(h2) < sum(h1) ? 1 : 0;
}

}  // namespace zr_face

const std::vector<float>& FaceAtrHandler::means() {
    static const std::vector<float> m{104.008f, 116.669f, 146.675f};
    return m;
}

FaceAtrHandler::FaceAtrHandler(zr_face::StillNetFactory factory) : m_factory(std::move(factory)) {}

int32_t FaceAtrHandler::create(const char* model_folder) {
    std::string path;
    if (!zr_face::model_file(model_folder, zr_face::kAttributeModel, &path)) return -2;
    m_net = m_factory ? m_factory() : nullptr;
    if (!m_net) {
        ZLOGE("face: attributes: no network runtime to load %s", zr_face::kAttributeModel);
        return -1;
    }
    int32_t r = m_net->init(path);
    // A bundle whose network does not fit this handler's pass fails here,
    // not on every picture.
    if (r == 0) r = m_net->CheckForwardFaceAtr();
    if (r != 0) {
        m_net.reset();
        return r;
    }
    m_net->SetMean(means());
    return 0;
}

void FaceAtrHandler::setparam(void*) {}

int32_t FaceAtrHandler::destroy() {
    m_net.reset();
    m_stored.clear();
    return 0;
}

void FaceAtrHandler::preprocess(zr_image_in* in) {
    image = in->image.clone();
    m_scale = in->scale;
    m_frameId = in->frame_id;
}

void FaceAtrHandler::process(zr_mobile_action* action) {
    if (!m_net || !action->frame_buffer) return;
    const cv::Mat frame = action->frame_image();
    if (!frame.empty()) process(frame, m_scale, action);
    action->frame_id = m_frameId;
}

int32_t FaceAtrHandler::processimg(zr_image_in* in, zr_mobile_action* action) {
    if (!m_net) return -1;
    const int n = std::min(std::max(action->face_count, 0), ZR_MAX_FACES);
    for (int i = 0; i < n; ++i) {
        zr_mobile_faceinfo& f = action->faces[i];
        if (f.face_id <= 0 || f.keypoints.size() != 10) continue;
        f.attributes.clear();
        f.beauty_dist.clear();
        f.age_history.clear();
    }
    m_stored.clear();
    if (!action->frame_buffer) return -1;
    const cv::Mat frame = action->frame_image();
    if (frame.empty()) return -1;
    process(frame, in->scale, action);
    return 0;
}

cv::Mat FaceAtrHandler::getRotateFaceByEyeMouseCenter(const cv::Mat& image, const std::vector<float>& kp) {
    if (image.empty() || kp.size() < 10 || !zr_face::finite_points(kp, 10)) return cv::Mat();
    const cv::Point2f a((kp[6] + kp[8]) / 2, (kp[7] + kp[9]) / 2);  // mouth centre
    const cv::Point2f c((kp[0] + kp[2]) / 2, (kp[1] + kp[3]) / 2);  // eye centre
    if (a.y == c.y) return cv::Mat();
    const float angle = std::atan((a.x - c.x) / (a.y - c.y));
    const float m = std::hypot(a.x - c.x, a.y - c.y);
    const cv::Point2f src[3] = {c, a, cv::Point2f(a.x + m * std::cos(angle), a.y - m * std::sin(angle))};
    const cv::Point2f dst[3] = {cv::Point2f(64, 40), cv::Point2f(64, 80), cv::Point2f(102, 80)};
    const cv::Mat t = cv::getAffineTransform(src, dst);
    if (!cv::checkRange(t)) return cv::Mat();
    cv::Mat crop;
    cv::warpAffine(image, crop, t, cv::Size(zr_face::kAttributeCrop, zr_face::kAttributeCrop), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return crop;
}

std::vector<int32_t> FaceAtrHandler::attr(const cv::Mat& crop, float* gender0, float* gender1, float*, float*,
                                          std::vector<float>* beauty) {
    if (!m_net) return {};
    const std::vector<std::vector<float>> out = m_net->forwardfaceatr(crop);
    if (out.size() < 3 || out[0].size() < 2 || out[1].size() < 10 || out[2].size() < 80) {
        ZLOGE("face: attributes: the network gave %zu outputs of unexpected sizes", out.size());
        return {};
    }
    *gender0 = out[0][0];
    *gender1 = out[0][1];
    const int32_t gender = out[0][0] > out[0][1] ? 0 : 1;
    const int32_t age = zr_face::age_from_distribution(out[2]);
    beauty->assign(out[1].begin(), out[1].begin() + 10);
    return {gender, age, 0, 0, zr_face::beauty_score(*beauty, 3)};
}

void FaceAtrHandler::process(const cv::Mat& frame, float scale, zr_mobile_action* action) {
    struct Candidate {
        int index;  // its place in the action record, where it goes back
        zr_mobile_faceinfo face;
    };
    std::vector<Candidate> candidates;
    const int n = std::min(std::max(action->face_count, 0), ZR_MAX_FACES);
    for (int i = 0; i < n; ++i) {
        const zr_mobile_faceinfo& f = action->faces[i];
        if (f.face_id <= 0 || f.keypoints.size() != 10) continue;
        // The frame's pixels; the record keeps input-image coordinates.
        std::vector<float> kp(f.keypoints);
        for (float& v : kp) v *= scale;
        const cv::Mat crop = getRotateFaceByEyeMouseCenter(frame, kp);
        if (crop.empty()) {
            ZLOGW("face: attributes: face %d cannot be aligned; no attributes", f.face_id);
            continue;
        }
        Candidate c{i, f};
        c.face.beauty_dist.assign(10, 0.0f);
        float g0 = 0.0f, g1 = 0.0f, u0 = 0.0f, u1 = 0.0f;
        std::vector<int32_t> values = attr(crop, &g0, &g1, &u0, &u1, &c.face.beauty_dist);
        if (values.empty()) continue;
        c.face.attributes = std::move(values);
        c.face.gender_score[0] = g0;
        c.face.gender_score[1] = g1;
        c.face.attr_count = 1;
        c.face.age_history.assign(1, c.face.attributes[1]);
        c.face.gender_history1.push_back(u0);
        c.face.gender_history2.push_back(u1);
        candidates.push_back(std::move(c));
    }

    if (m_stored.empty())
        for (const Candidate& c : candidates) m_stored.push_back(c.face);
    for (Candidate& c : candidates)
        for (const zr_mobile_faceinfo& s : m_stored)
            if (s.face_id > 0 && s.face_id == c.face.face_id) zr_face::merge_attributes(c.face, s);

    m_stored.clear();
    for (const Candidate& c : candidates) {
        m_stored.push_back(c.face);
        action->faces[c.index] = c.face;
    }
}
