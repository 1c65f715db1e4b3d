/* The tracking handler (feature bit 0x20): owns the multi-face tracker and
 * runs it in the caller's thread inside every detect call, with the grey
 * tracking image and the detection handler's latest boxes; asks for a new
 * detection every tenth call; and turns the tracked faces into the action
 * record's faces, in input-image coordinates (tracking pixels divided by the
 * slot's scale). For still images it runs the tracker's still path.
 *
 * create(folder) needs, in this order, folder + "/facetrack.bin",
 * "/facetrackcdcn95.bin" and "/model95_lbf_403.bin" readable (-2 for the
 * first that is not), then loads the pool with the folder's blend-shape
 * model, the regressor and both networks: -1 when any of them fails to load
 * (the tracker is then dropped, so no step runs on half a model).
 *
 * setparam takes the camera's vertical field of view in degrees (a float);
 * 0, a value that is not finite, or one of 180 and more has no camera and is
 * ignored. Until a usable one arrives the field of view is -1.
 *
 * A face slot whose id changes gets its attribute fields (scores and
 * histories of the attribute handler) cleared: they belonged to another
 * face. The frame buffer is the engine's (filled before the handlers run).
 *
 * Threads and locks: as VisualHandler (engine/VisualHandler.h). */
#ifndef ZRVK_FACE_FACETRACKHANDLER_H
#define ZRVK_FACE_FACETRACKHANDLER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/VisualHandler.h"
#include "tracker/Tracker.h"

class FaceTrackHandler : public VisualHandler {
public:
    static constexpr int32_t kPoolSize = 5;
    static constexpr int32_t kDetectionInterval = 10;

    FaceTrackHandler() = default;
    ~FaceTrackHandler() override;

    int32_t create(const char* model_folder) override;
    void setparam(void* value) override;
    int32_t destroy() override;
    void preprocess(zr_image_in* in) override;
    void process(zr_mobile_action* action) override;
    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override;

    /* Fills action face i from a tracked item: id, key points and landmarks
     * divided by `scale`, pose (+ 1, 1, 1), vertices, action flags and the
     * box of estimate_box_from_5p; identity and expression when asked. */
    static void fill_face(const TrackerItem& item, float scale, bool coefficients, zr_mobile_faceinfo& face);

    const Tracker* tracker() const { return m_tracker.get(); }
    float field_of_view() const { return m_fov; }
    int32_t call_counter() const { return m_calls; }

private:
    void fill_faces(zr_mobile_action* action, bool coefficients) const;
    static std::vector<cv::Rect> detection_boxes(const zr_mobile_action& action);

    uint64_t m_frameId = 0;
    int32_t m_poolSize = kPoolSize;
    std::unique_ptr<Tracker> m_tracker;
    int32_t m_calls = 0;
    float m_scale = 1.0f;
    float m_fov = -1.0f;
};

#endif
