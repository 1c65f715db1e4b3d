#include "stills/FaceVerifyHandler.h"

#include <algorithm>
#include <string>

#include "engine/ModelPath.h"
#include "stills/FaceAlign.h"
#include "zrvk_log.h"

namespace {
// The verification network's blob whose values are the feature.
const std::string kFeatureBlob = "pool1";
}  // namespace

const std::vector<float>& FaceVerifyHandler::means() {
    static const std::vector<float> m{104.008f, 116.669f, 122.675f};
    return m;
}

FaceVerifyHandler::FaceVerifyHandler(zr_face::StillNetFactory factory) : m_factory(std::move(factory)) {}

int32_t FaceVerifyHandler::create(const char* model_folder) {
    std::string path;
    if (!zr_face::model_file(model_folder, zr_face::kVerificationModel, &path)) return -2;
    m_net = m_factory ? m_factory() : nullptr;
    if (!m_net) {
        ZLOGE("face: verification: no network runtime to load %s", zr_face::kVerificationModel);
        return -1;
    }
    int32_t r = m_net->init(path);
    // A bundle whose network does not fit this handler's pass fails here,
    // not on every picture.
    if (r == 0) r = m_net->CheckExtractFeatures(kFeatureBlob);
    if (r != 0) {
        m_net.reset();
        return r;
    }
    m_net->SetMean(means());
    return 0;
}

void FaceVerifyHandler::setparam(void*) {}

int32_t FaceVerifyHandler::destroy() {
    m_net.reset();
    return 0;
}

void FaceVerifyHandler::preprocess(zr_image_in* in) {
    image = in->image.clone();
    m_scale = in->scale;
}

void FaceVerifyHandler::process(zr_mobile_action*) {}

int32_t FaceVerifyHandler::processimg(zr_image_in* in, zr_mobile_action* action) {
    m_scale = in->scale;
    if (!action->frame_buffer) return -1;
    const cv::Mat frame = action->frame_image();
    if (frame.empty() || !m_net) return -1;
    process(frame, m_scale, action);
    return 0;
}

void FaceVerifyHandler::process(const cv::Mat& frame, float scale, zr_mobile_action* action) {
    // The widest face with an id and key points; the first on a tie.
    const zr_mobile_faceinfo* best = nullptr;
    int64_t best_width = 0;
    const int n = std::min(std::max(action->face_count, 0), ZR_MAX_FACES);
    for (int i = 0; i < n; ++i) {
        const zr_mobile_faceinfo& f = action->faces[i];
        if (f.face_id <= 0 || f.keypoints.size() != 10) continue;
        const int64_t width = static_cast<int64_t>(f.right) - f.left;
        if (!best || width > best_width) {
            best = &f;
            best_width = width;
        }
    }
    if (!best) return;

    float kp[10];
    for (int i = 0; i < 10; ++i) kp[i] = best->keypoints[i] * scale;
    cv::Mat points(4, 2, CV_32F);
    for (int r = 0; r < 3; ++r) {
        points.at<float>(r, 0) = kp[2 * r];
        points.at<float>(r, 1) = kp[2 * r + 1];
    }
    points.at<float>(3, 0) = (kp[6] + kp[8]) / 2;
    points.at<float>(3, 1) = (kp[7] + kp[9]) / 2;

    cv::Mat rotated, rotated_points, crop;
    if (!zr_face::rotate(frame, rotated, rotated_points, points) || !zr_face::get_010(rotated, rotated_points, crop)) {
        ZLOGW("face: verification: face %d cannot be aligned; feature left as it was", best->face_id);
        return;
    }
    std::vector<float> features;
    m_net->ExtractFeatures(crop, kFeatureBlob, &features);
    action->feature = std::move(features);
}
