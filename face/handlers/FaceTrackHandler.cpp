#include "handlers/FaceTrackHandler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "engine/ModelPath.h"
#include "geometry/FaceGeometry.h"
#include "zrvk_log.h"

namespace {

/* Truncation towards zero into an int, clamped to its range. */
int32_t to_pixel(double v) {
    if (!std::isfinite(v)) return 0;
    const double t = std::trunc(v);
    if (t <= double(INT_MIN)) return INT_MIN;
    if (t >= double(INT_MAX)) return INT_MAX;
    return int32_t(t);
}

void clear_attribute_fields(zr_mobile_faceinfo& face) {
    face.score = 0.0f;
    face.attributes.clear();
    face.attr_count = 0;
    face.gender_score[0] = face.gender_score[1] = 0.0f;
    face.gender_history1.clear();
    face.gender_history2.clear();
    face.beauty_dist.clear();
    face.age_history.clear();
}

}  // namespace

FaceTrackHandler::~FaceTrackHandler() { destroy(); }

int32_t FaceTrackHandler::create(const char* model_folder) {
    m_tracker.reset();
    std::string track_path, points_path, lbf_path;
    const struct {
        const char* name;
        std::string* path;
    } files[] = {{zr_face::kTrackingModel, &track_path},
                 {zr_face::kTrackingModel95, &points_path},
                 {zr_face::kLandmarkModel, &lbf_path}};
    for (const auto& f : files) {
        if (!zr_face::model_file(model_folder, f.name, f.path)) {
            ZLOGW("tracking: model file %s missing or not readable", f.name);
            return -2;
        }
    }
    auto tracker = std::make_unique<Tracker>();
    // Every load is checked: a tracker on half a model would crash or
    // report nonsense at the first frame.
    const int pool = tracker->create(model_folder, m_poolSize);
    const int lbf = tracker->createLBF(lbf_path.c_str());
    const int track = tracker->createTrack(track_path.c_str());
    const int points = tracker->createTrackdcn95(points_path.c_str());
    if (pool != 0 || lbf != 0 || track != 0 || points != 0) {
        ZLOGE("tracking: models not loaded (blend-shape %d, regressor %d, box network %d, points network %d)", pool,
              lbf, track, points);
        return -1;
    }
    m_tracker = std::move(tracker);
    return 0;
}

void FaceTrackHandler::setparam(void* value) {
    if (!value) return;
    const float fov = *static_cast<const float*>(value);
    // No pinhole camera has these; the fit would divide by zero.
    if (!std::isfinite(fov) || fov == 0.0f || fov >= 180.0f) return;
    m_fov = fov;
}

int32_t FaceTrackHandler::destroy() {
    m_tracker.reset();
    return 0;
}

void FaceTrackHandler::preprocess(zr_image_in* in) {
    if (!in) return;
    m_scale = in->scale;
    m_frameId = in->frame_id;
    if (in->image.rows > 1) image = in->image.clone();
}

std::vector<cv::Rect> FaceTrackHandler::detection_boxes(const zr_mobile_action& action) {
    std::vector<cv::Rect> boxes;
    const int n = std::min(std::max(action.detection_count, 0), ZR_MAX_FACES);
    for (int i = 0; i < n; ++i) {
        const zr_mobile_faceinfo& d = action.detections[i];
        const int64_t w = int64_t(d.right) - d.left, h = int64_t(d.bottom) - d.top;
        if (w > INT_MAX || h > INT_MAX || w < INT_MIN || h < INT_MIN) continue;
        boxes.emplace_back(d.left, d.top, int(w), int(h));
    }
    return boxes;
}

void FaceTrackHandler::fill_face(const TrackerItem& item, float scale, bool coefficients, zr_mobile_faceinfo& face) {
    const double s = (std::isfinite(scale) && scale > 0.0f) ? double(scale) : 1.0;
    if (face.face_id != item.id) clear_attribute_fields(face);
    face.face_id = item.id;

    auto scaled = [s](const cv::Mat_<float>& m, std::vector<float>& out) {
        out.clear();
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) out.push_back(float(double(m(r, c)) / s));
    };
    scaled(item.key_points, face.keypoints);
    scaled(item.landmarks, face.landmarks);

    const CHPEN_BS& fit = item.head_pose;
    face.pose = {fit.pitch, fit.yaw, fit.roll, fit.translation[0], fit.translation[1], fit.translation[2],
                 1.0f, 1.0f, 1.0f};
    face.vertices.assign(fit.mesh.data(), fit.mesh.data() + fit.mesh.size());
    if (coefficients) {
        face.identity.assign(fit.identity_coeffs.data(), fit.identity_coeffs.data() + fit.identity_coeffs.size());
        face.expression.assign(fit.expression_coeffs.data(),
                               fit.expression_coeffs.data() + fit.expression_coeffs.size());
    }
    const ItemAttribute& a = item.attributes;
    face.actions = {a.checkIsMouthOpen(), a.checkIsEyeBlinked(), a.checkIsEyebrowUp(), a.checkIsHeadUD(),
                    a.checkIsHeadLR()};

    cv::Rect box;
    estimate_box_from_5p(item.key_points, box);
    const double x = box.x / s, y = box.y / s;
    face.left = to_pixel(x);
    face.top = to_pixel(y);
    face.right = to_pixel(x + box.width / s);
    face.bottom = to_pixel(y + box.height / s);
}

void FaceTrackHandler::fill_faces(zr_mobile_action* action, bool coefficients) const {
    int i = 0;
    for (const TrackerItem* item : m_tracker->tracked) {
        if (i >= ZR_MAX_FACES) break;
        fill_face(*item, m_scale, coefficients, action->faces[i++]);
    }
    action->face_count = i;
}

void FaceTrackHandler::process(zr_mobile_action* action) {
    if (!m_tracker || !action) return;
    if (++m_calls >= kDetectionInterval) {
        m_calls = 0;
        action->detection_request = true;
    }
    std::vector<cv::Rect> boxes = detection_boxes(*action);
    if (image.rows >= 2) m_tracker->face_track_by_rect(image, boxes, m_fov);
    action->image_width = image.cols;
    action->image_height = image.rows;
    fill_faces(action, true);
    action->frame_id = m_frameId;
}

int32_t FaceTrackHandler::processimg(zr_image_in* in, zr_mobile_action* action) {
    if (!m_tracker) return -1;
    if (!in || !action) return -1;
    m_scale = in->scale;
    image = in->image.clone();
    std::vector<cv::Rect> boxes = detection_boxes(*action);
    if (image.rows > 1) m_tracker->detect95_image(image, boxes, m_fov);
    action->image_width = image.cols;
    action->image_height = image.rows;
    fill_faces(action, false);
    return 0;
}
