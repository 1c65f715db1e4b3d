/*
 * Turns network output into frame-space landmarks for one face and decides after each step whether
 * that face is kept. A prediction from a box or from five points replaces landmarks, derives
 * key_points from them and ends in the score test; lbf_refine then starts from those landmarks,
 * smooths the refined shape against landmark_history and writes the result back for update_3d to
 * fit. New coordinates are built in local matrices and assigned only after a finiteness test, so a
 * step refused for bad numbers leaves the former landmarks. init comes first, because the
 * smoothing needs its temporal weights.
 */
#include "tracker/TrackerItem.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "geometry/FaceGeometry.h"
#include "lbf/ShapeRegressor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// An empty matrix has no value to fail on and passes.
bool all_finite(const cv::Mat& m) { return m.empty() || cv::checkRange(m); }

// The rows are not range-checked in release builds, so the caller tests the row count first, as
// bilater_smooth does.
float distance(const cv::Mat_<float>& shape, int a, int b) {
    const float dx = shape(a, 0) - shape(b, 0), dy = shape(a, 1) - shape(b, 1);
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

TrackerItem::TrackerItem() = default;

// Copied cv::Mat headers share their data, and clear() zeroes in place, so without the clones
// clearing one item would wipe the other. No move constructor is declared, so a vector that
// relocates its items comes through here too.
TrackerItem::TrackerItem(const TrackerItem& other)
    : id(other.id),
      score_history(other.score_history),
      landmarks(other.landmarks.clone()),
      key_points(other.key_points.clone()),
      temporal_weights(other.temporal_weights),
      head_pose(other.head_pose),
      attributes(other.attributes) {
    landmark_history.reserve(other.landmark_history.size());
    for (const cv::Mat_<float>& s : other.landmark_history) landmark_history.push_back(s.clone());
}

TrackerItem& TrackerItem::operator=(const TrackerItem& other) {
    // Without this test a self-assignment would empty landmark_history before the loop below reads
    // it.
    if (this != &other) {
        // Clones straight from the source: a temporary's destructor would
        // zero the data its matrices share.
        id = other.id;
        score_history = other.score_history;
        landmarks = other.landmarks.clone();
        key_points = other.key_points.clone();
        landmark_history.clear();
        for (const cv::Mat_<float>& s : other.landmark_history) landmark_history.push_back(s.clone());
        temporal_weights = other.temporal_weights;
        head_pose = other.head_pose;
        attributes = other.attributes;
    }
    return *this;
}

// The zeroing reaches any outside matrix header that still shares landmarks or key_points; clone
// them to outlive the item.
TrackerItem::~TrackerItem() { clear(); }

int TrackerItem::init(const std::string& model_folder) {
    // All-zero landmarks also serve as the mark of "no shape yet" that lbf_refine tests for.
    landmarks = cv::Mat_<float>::zeros(kLandmarks, 2);
    key_points = cv::Mat_<float>::zeros(5, 2);
    temporal_weights.resize(kShapeHistory);
    // Gaussian over the age i in frames with a sigma of 10: about 0.0399 for the newest shape,
    // 0.0242 at age 10 and 0.0006 at age 29. The constant divisor cancels in the weighted average.
    for (int i = 0; i < kShapeHistory; ++i)
        temporal_weights[size_t(i)] = float(std::exp(-double(i * i) / 200.0) / (10.0 * std::sqrt(2.0 * kPi)));
    // A failed fit does not stop the set-up: the attributes are still initialised and the result
    // is only reported.
    const int fit = head_pose.init(model_folder);
    attributes.init();
    return fit;
}

void TrackerItem::clear() {
    // Zeroed in place, so the row count stays as it was, 95 or 101.
    if (landmarks.rows > 0) landmarks.setTo(0.0f);
    if (key_points.rows > 0) key_points.setTo(0.0f);
    landmark_history.clear();
    score_history.clear();
    head_pose.clear();
    attributes.clear();
}

int TrackerItem::extract_feature(zr_face::TrackNetwork* network, const cv::Mat& crop,
                                 std::vector<std::vector<float>>& output) {
    if (!network) return -1;
    output = network->forwardtrack(crop, crop.cols, crop.rows, int(crop.step[0]));
    return 0;
}

// With a = 0 and b = 2 the score is 1 / (1 + e^-2), about 0.88. A network without a score vector
// gives 1 and so never loses a face by score, while a score vector that is too short gives 0.
float TrackerItem::face_score(const std::vector<std::vector<float>>& output) {
    if (output.size() < 2) return 1.0f;
    const std::vector<float>& s = output[1];
    if (s.size() < 2) return 0.0f;
    // e^b / (e^b + e^a) overflows to inf / inf = NaN for a large b; this form
    // only ever divides 1 by something at least 1.
    const float score = 1.0f / (1.0f + std::exp(s[0] - s[1]));
    return std::isfinite(score) ? score : 0.0f;
}

// After four scores of 0.9, a 0.2 gives a mean of 0.76 and keeps the face; a 0.005 loses it at
// once although the mean is still 0.72. A cleared item has no history to lean on, so its first
// score must itself exceed 0.5.
bool TrackerItem::is_face(float score) {
    if (!std::isfinite(score)) score = 0.0f;
    score_history.push_back(score);
    if (score_history.size() > size_t(kScoreHistory)) score_history.erase(score_history.begin());
    if (score < 0.01f) return false;
    float sum = 0.0f;
    for (float s : score_history) sum += s;
    return sum / float(score_history.size()) > 0.5f;
}

// The values come interleaved as x0, y0, x1, y1. The points may already be overwritten when this
// returns false, so callers pass a local matrix.
bool TrackerItem::decode(const std::vector<std::vector<float>>& output, cv::Mat_<float>& points) {
    if (output.empty() || output[0].size() < size_t(2 * kLandmarks)) return false;
    points.create(kLandmarks, 2);
    for (int i = 0; i < kLandmarks; ++i) {
        points(i, 0) = output[0][size_t(2 * i)];
        points(i, 1) = output[0][size_t(2 * i + 1)];
    }
    return cv::checkRange(points);
}

bool TrackerItem::predict_95p_by_rect(zr_face::TrackNetwork* network, const cv::Mat& frame, const cv::Rect& box) {
    if (frame.rows == 0) return false;
    cv::Mat crop, resized;
    handle_boundary_crop(box, frame, crop);
    if (crop.empty()) return false;
    cv::resize(crop, resized, cv::Size(kCropSide, kCropSide), 0, 0, cv::INTER_LINEAR);
    std::vector<std::vector<float>> output;
    if (extract_feature(network, resized, output) != 0 || output.empty()) return false;
    cv::Mat_<float> points;
    if (!decode(output, points)) return false;
    cv::Mat_<float> shape(kLandmarks, 2);
    for (int i = 0; i < kLandmarks; ++i) {
        for (int c = 0; c < 2; ++c) {
            const double v = double(points(i, c));
            // Maps -1 ... 1 over the crop to the box: for x = 40 and width 200, v = 0.5 gives 45 /
            // 60 = 0.75 and lands at 190. Both axes scale with the width, so the box is expected
            // to be square.
            shape(i, c) = float((v * kCropSide / 2.0 + kCropSide / 2.0) / kCropSide * double(box.width) +
                                double(c == 0 ? box.x : box.y));
        }
    }
    if (!cv::checkRange(shape)) return false;
    // Replaced before the score is judged, so a false from is_face leaves the new landmarks in
    // place.
    landmarks = shape;
    estimate_5p_from_95p(landmarks, key_points);
    return is_face(face_score(output));
}

bool TrackerItem::predict_95p_by_pts(zr_face::TrackNetwork* network, const cv::Mat& frame,
                                     const cv::Mat_<float>& points_in) {
    // A run that cannot happen returns true without recording a score: the face lives on with its
    // former landmarks.
    if (frame.rows == 0) return true;
    cv::Mat crop, transform;
    if (crop_image(frame, points_in, crop, transform) != 0) return true;
    std::vector<std::vector<float>> output;
    if (extract_feature(network, crop, output) != 0 || output.empty()) return true;
    cv::Mat_<float> points;
    if (output[0].size() < size_t(2 * kLandmarks)) return true;  // nothing to read: a run that did not happen
    // The length was tested above, so this fails only on non-finite values, which lose the face.
    if (!decode(output, points)) return false;
    // The identity supplies the bottom row 0 0 1 that makes the 2 x 3 crop transform invertible.
    cv::Mat t = cv::Mat::eye(3, 3, CV_64F);
    transform.copyTo(t.rowRange(0, 2));
    cv::Mat inverse;
    // A singular crop transform has no way back to the frame: the face is lost.
    if (cv::invert(t.t(), inverse, cv::DECOMP_LU) == 0.0) return false;
    cv::Mat_<float> m;
    inverse.convertTo(m, CV_32F);
    cv::Mat_<float> world;
    normax_2_worldax(points, m, world);
    if (world.empty() || !cv::checkRange(world)) return false;
    landmarks = world;
    estimate_5p_from_95p(landmarks, key_points);
    return is_face(face_score(output));
}

bool TrackerItem::lbf_refine(const ShapeRegressor* regressor, const cv::Mat& frame) {
    if (!regressor || !regressor->IsUsable101() || frame.empty() || frame.type() != CV_8UC1) return false;
    cv::Mat_<float> refined = cv::Mat_<float>::zeros(kRefinedLandmarks, 2);
    if (landmarks.rows < kLandmarks || landmarks.cols != 2) return false;
    // The regressor's extension reads exactly 95 rows; the landmarks hold 101
    // right after a refine from zero.
    const cv::Mat_<float> shape95 = landmarks.rowRange(0, kLandmarks).clone();
    // The box is taken once from the unrefined shape; the conversion fills all 101 rows, which the
    // regressor stages then refine inside that same box.
    BoundingBox box;
    ShapeRegressor::ExtendBoundingBox(shape95, box, kRefineBoxFactor);
    regressor->Convert95To101(shape95, box, refined);
    const cv::Mat_<unsigned char> grey(frame);
    regressor->PredictionCNN101(grey, refined, box, kRefineStages);
    if (!cv::checkRange(refined)) return false;
    // With no earlier shape there is nothing to smooth: the refined one is taken whole and does
    // not enter the history.
    if (cv::norm(landmarks, cv::NORM_L2) == 0.0) {
        landmarks = refined.clone();
    } else if (!bilater_smooth(refined)) {
        return false;
    }
    estimate_5p_from_95p(landmarks, key_points);
    return true;
}

bool TrackerItem::bilater_smooth(const cv::Mat_<float>& shape) {
    if (shape.rows < kLandmarks || shape.cols != 2 || landmarks.rows < kLandmarks) return false;
    const float e1x = (shape(45, 0) + shape(39, 0)) * 0.5f, e1y = (shape(45, 1) + shape(39, 1)) * 0.5f;
    const float e2x = (shape(51, 0) + shape(57, 0)) * 0.5f, e2y = (shape(51, 1) + shape(57, 1)) * 0.5f;
    const float eyes = std::sqrt((e2x - e1x) * (e2x - e1x) + (e2y - e1y) * (e2y - e1y));
    // s is a quarter of the sum of both distances: 60 and 140 pixels give 50, and the group
    // factors below then give sigmas from 1 pixel (0.02) to 2.5 pixels (0.05).
    const float s = (eyes * 0.5f + distance(shape, 17, 1) * 0.5f) * 0.5f;
    // A face without size has no smoothing scale (sigma 0 divides by zero).
    if (!std::isfinite(s) || s <= 0.0f) return false;

    // Pushed before smoothing, so the newest entry equals the shape itself and keeps the weight
    // sums above zero.
    landmark_history.push_back(shape.clone());
    if (landmark_history.size() > size_t(kShapeHistory)) landmark_history.erase(landmark_history.begin());

    cv::Mat_<float> out = landmarks.clone();
    static const struct {
        int first, last;
        float factor;
    } kGroups[] = {{0, 18, 0.05f}, {19, 38, 0.035f}, {39, 62, 0.02f}, {63, 74, 0.03f}, {75, 94, 0.03f}};
    // The groups cover rows 0 ... 94 without gap or overlap; any further rows keep their values
    // from the clone.
    for (const auto& g : kGroups) bilater_smooth_part(shape, out, g.first, g.last, s * g.factor);
    if (!cv::checkRange(out)) return false;
    landmarks = out;
    return true;
}

void TrackerItem::bilater_smooth_part(const cv::Mat_<float>& shape, cv::Mat_<float>& output, int first, int last,
                                      float sigma) {
    if (first > last) return;
    // c is 1 / (sigma * sqrt(2 pi)) and m is 2 * sigma^2. With sigma 2.5 an old value 2.5 pixels
    // away keeps 0.61 of its weight and one 10 pixels away about 0.0003, so jitter is averaged out
    // while a real movement is followed without lag.
    const float c = float(1.0 / std::sqrt(double(sigma) * (2.0 * kPi * double(sigma))));
    const float m = (sigma + sigma) * sigma;
    const size_t n = landmark_history.size();
    for (int i = first; i <= last; ++i) {
        const float x = shape(i, 0), y = shape(i, 1);
        float sx = 0, sy = 0, swx = 0, swy = 0;
        for (size_t k = 0; k < n && k < temporal_weights.size(); ++k) {
            // Walks from newest to oldest to match temporal_weights, whose index is the age.
            const cv::Mat_<float>& h = landmark_history[n - 1 - k];
            const float tx = h(i, 0), ty = h(i, 1);
            const float gx = float(c * std::exp(-(x - tx) * (x - tx) / m));
            const float gy = float(c * std::exp(-(y - ty) * (y - ty) / m));
            const float wx = gx * temporal_weights[k], wy = gy * temporal_weights[k];
            sx += tx * wx;
            sy += ty * wy;
            swx += wx;
            swy += wy;
        }
        output(i, 0) = sx / swx;
        output(i, 1) = sy / swy;
    }
}

bool TrackerItem::update_3d(const cv::Mat& frame, float fov) {
    // The fit must run first, since the attributes read the pitch and yaw it leaves.
    head_pose.fittingModel(landmarks, frame.cols, frame.rows, fov);
    attributes.updateItemAttributes(landmarks, head_pose.pitch, head_pose.yaw);
    return true;
}

bool TrackerItem::finite() const {
    return all_finite(landmarks) && all_finite(key_points) && std::isfinite(head_pose.pitch) &&
           std::isfinite(head_pose.yaw) && std::isfinite(head_pose.roll) && head_pose.translation.allFinite() &&
           head_pose.identity_coeffs.allFinite() && head_pose.expression_coeffs.allFinite() &&
           (head_pose.mesh.size() == 0 || head_pose.mesh.allFinite());
}
