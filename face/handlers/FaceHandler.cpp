#include "handlers/FaceHandler.h"

#include <cmath>
#include <exception>
#include <string>

#include "engine/ModelPath.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/Detector.h"
#include "zrvk_log.h"

namespace {

constexpr int kRowValues = 5;          /* x, y, width, height, score (the class is not used) */
constexpr float kCoordinateBound = 1073741824.0f;  /* 2^30: left + width stays an int32 */

bool Usable(float v) { return std::isfinite(v) && std::fabs(v) <= kCoordinateBound; }

}  // namespace

void FaceHandler::anchors(float out[kAnchorValues]) {
    // Standard anchor generation: base size 16, so a cell centre of 7.5;
    // rounding halves to the even neighbour (the default rounding mode).
    const float ratios[3] = {0.5f, 1.0f, 2.0f};
    const float scales[3] = {8.0f, 16.0f, 32.0f};
    const float centre = 7.5f;
    int k = 0;
    for (float r : ratios) {
        const float base_w = std::nearbyint(std::sqrt(256.0f / r));
        const float base_h = std::nearbyint(base_w * r);
        for (float s : scales) {
            const float w = base_w * s, h = base_h * s;
            out[k++] = centre - (w - 1) / 2;
            out[k++] = centre - (h - 1) / 2;
            out[k++] = centre + (w - 1) / 2;
            out[k++] = centre + (h - 1) / 2;
        }
    }
}

FaceHandler::FaceHandler() = default;

FaceHandler::FaceHandler(RowSource rows) : m_rows(std::move(rows)), m_external(static_cast<bool>(m_rows)) {}

FaceHandler::~FaceHandler() = default;

int32_t FaceHandler::create(const char* model_folder) {
    if (m_external) return 0;
    float table[kAnchorValues];
    anchors(table);
    detection::DetectionParam::load_param(table, kAnchorValues, kClasses);
    m_rows = nullptr;
    m_detector.reset();

    std::string path;
    if (!zr_face::model_file(model_folder, zr_face::kDetectionModel, &path)) {
        ZLOGW("face detection: model %s missing or not readable", zr_face::kDetectionModel);
        return -2;
    }
    int r = -1;
    try {
        m_detector.reset(new Detector(path));
        r = m_detector->init(path);
        m_detector->setparatem(table, kAnchorValues, kClasses);
    } catch (const std::exception& e) {
        ZLOGE("face detection: detector not created: %s", e.what());
        r = -1;
    }
    if (r != 0) {
        // A detector without a network detects nothing; keep none.
        m_detector.reset();
        return -1;
    }
    Detector* detector = m_detector.get();
    m_rows = [detector](const cv::Mat& image) { return fddb_test_caffe_out(detector, image, 8, 280, 400); };
    return 0;
}

void FaceHandler::setparam(void*) {}

int32_t FaceHandler::destroy() {
    if (m_external) return 0;
    m_rows = nullptr;
    if (m_detector) m_detector->destroy();
    m_detector.reset();
    image.release();
    return 0;
}

void FaceHandler::preprocess(zr_image_in* in) {
    if (!m_rows || !in) return;
    // An image of one row or none is no frame: keeping the previous copy
    // would report its faces under this frame's id.
    if (in->image.rows > 1)
        image = in->image.clone();
    else
        image.release();
    m_frameId = in->frame_id;
}

int32_t FaceHandler::write_detections(const std::vector<std::vector<float>>& rows, zr_mobile_action* action) {
    int32_t n = 0;
    for (const std::vector<float>& row : rows) {
        if (n == ZR_MAX_FACES) break;
        if (row.size() < size_t(kRowValues)) continue;
        const float x = row[0], y = row[1], w = row[2], h = row[3], score = row[4];
        if (!Usable(x) || !Usable(y) || !Usable(w) || !Usable(h) || !std::isfinite(score)) continue;
        if (w < 1 || h < 1) continue;
        zr_mobile_faceinfo& d = action->detections[n++];
        d.left = int32_t(x);
        d.top = int32_t(y);
        d.right = d.left + int32_t(w);
        d.bottom = d.top + int32_t(h);
        d.score = score;
    }
    action->detection_count = n;
    return n;
}

void FaceHandler::process(zr_mobile_action* action) {
    if (!m_rows || !action) return;
    action->detection_request = false;
    if (image.rows >= 1) write_detections(m_rows(image), action);
    action->frame_id = m_frameId;
}

int32_t FaceHandler::processimg(zr_image_in* in, zr_mobile_action* action) {
    if (!m_rows || !in || !action) return -1;
    const uint64_t frame_id = in->frame_id;
    m_frameId = frame_id;
    const int32_t n = in->image.empty() ? write_detections({}, action) : write_detections(m_rows(in->image), action);
    if (n == 0) return -1;
    action->frame_id = frame_id;
    return 0;
}
