/* The handler of the verification feature (0x80).
 *
 * For a still image it picks the widest tracked face with key points, turns
 * it upright by its eyes and mouth (rotate), cuts the 144 x 144 crop
 * (get_010) and runs the verification network on it; the values of its
 * blob "pool1" become the action's feature. The per-frame detect never runs
 * it. A face that cannot be aligned leaves the feature as it was.
 *
 * Called by the engine under the handle's model lock (preprocess under its
 * slots lock), in the caller's thread. */
#ifndef ZRVK_FACE_STILLS_FACEVERIFYHANDLER_H
#define ZRVK_FACE_STILLS_FACEVERIFYHANDLER_H

#include <memory>
#include <vector>

#include "engine/VisualHandler.h"
#include "stills/StillNet.h"

class FaceVerifyHandler : public VisualHandler {
public:
    /* Means (B, G, R) of the verification network's input. */
    static const std::vector<float>& means();

    explicit FaceVerifyHandler(zr_face::StillNetFactory factory = zr_face::make_caffe_still_net);

    /* 0, -2 when "/faceverify.bin" is missing or not readable, -1 when it cannot be loaded. */
    int32_t create(const char* model_folder) override;
    void setparam(void* value) override;  /* no effect */
    int32_t destroy() override;
    void preprocess(zr_image_in* in) override;
    void process(zr_mobile_action* action) override;  /* no effect */
    /* The feature of the frame buffer's image: 0, or -1 without a frame in
     * the buffer or without a network. */
    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override;

private:
    void process(const cv::Mat& image, float scale, zr_mobile_action* action);

    zr_face::StillNetFactory m_factory;
    std::unique_ptr<zr_face::StillNet> m_net;
    float m_scale = 0.0f;
};

#endif
