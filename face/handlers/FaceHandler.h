/* The detection handler (feature bit 0x2).
 *
 * FaceHandler owns the region-proposal face detector (frcnn/Detector.h),
 * takes the BGR image of the colour slot and writes at most ZR_MAX_FACES
 * face boxes into the action record, where the tracking handler reads them.
 * In the per-frame path preprocess and process run on the handle's worker
 * thread (preprocess under the slots lock, process under the model lock);
 * in the still-image path processimg runs in the caller's thread under the
 * model lock.
 *
 * Detector rows are x, y, width, height, score, class. A row that is not
 * finite, lies outside the integer range or has a width or height below 1
 * (a box regressed past the image's edge) is dropped before the first
 * ZR_MAX_FACES rows are written; a box is left = trunc(x), top = trunc(y),
 * right = left + trunc(width), bottom = top + trunc(height).
 *
 * Without a detector (before create, after a failed create, after destroy)
 * every step does nothing and processimg returns -1. */
#ifndef ZRVK_FACE_HANDLERS_FACEHANDLER_H
#define ZRVK_FACE_HANDLERS_FACEHANDLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "engine/VisualHandler.h"

class Detector;

class FaceHandler : public VisualHandler {
public:
    /* The anchor table handed to the detector configuration: nine anchors
     * (left, top, right, bottom around a 16-pixel cell centred at 7.5, 7.5)
     * of base size 16, ratios 0.5, 1, 2 and scales 8, 16, 32, ratio-major. */
    static constexpr int kAnchorValues = 36;
    static constexpr int kClasses = 2;
    static void anchors(float out[kAnchorValues]);

    /* What a detection yields on an image: rows of x, y, width, height,
     * score, class (fddb_test_caffe_out's form). */
    using RowSource = std::function<std::vector<std::vector<float>>(const cv::Mat&)>;

    FaceHandler();
    /* A handler whose detections come from `rows` instead of a loaded
     * detector, for tests; create and destroy then change nothing. */
    explicit FaceHandler(RowSource rows);
    ~FaceHandler() override;

    /* Loads folder + "/face.bin": 0, -2 when the file is missing or not
     * readable, -1 when the detector cannot load it (no detector is kept). */
    int32_t create(const char* model_folder) override;
    void setparam(void* value) override;  /* no effect */
    int32_t destroy() override;           /* releases the detector; 0 */
    /* Copies the slot image (an image of one row or none clears the copy)
     * and takes the slot's frame id. */
    void preprocess(zr_image_in* in) override;
    /* Clears the detection request, detects on the copied image (when it
     * has a row) and sets the action's frame id to the copy's. */
    void process(zr_mobile_action* action) override;
    /* Detects on the slot image: 0, or -1 without a detector or a face (the
     * action's frame id then stays). */
    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override;

    /* Writes the usable rows (see above), at most ZR_MAX_FACES, into
     * action->detections and sets action->detection_count; returns it. */
    static int32_t write_detections(const std::vector<std::vector<float>>& rows, zr_mobile_action* action);

    bool has_detector() const { return static_cast<bool>(m_rows); }
    uint64_t frame_id() const { return m_frameId; }

private:
    std::unique_ptr<Detector> m_detector;
    RowSource m_rows;          /* empty without a detector */
    bool m_external = false;   /* m_rows came from the constructor */
    uint64_t m_frameId = 0;    /* of the copied image */
};

#endif
