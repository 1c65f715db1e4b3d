/* The handler of the attribute feature (0x40).
 *
 * For a still image it aligns every tracked face with key points to a
 * 128 x 128 crop (getRotateFaceByEyeMouseCenter), runs the attribute
 * network on it and turns the gender, beauty and age outputs into the five
 * attribute values of the face (attr), then merges them with what it kept
 * for the same face id (merge_attributes). Each face is written back to its
 * own place in the action record; a face that cannot be aligned is left
 * with its attributes cleared. The per-frame detect never runs it.
 *
 * Called by the engine under the handle's model lock (preprocess under its
 * slots lock), in the caller's thread. */
#ifndef ZRVK_FACE_STILLS_FACEATRHANDLER_H
#define ZRVK_FACE_STILLS_FACEATRHANDLER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/VisualHandler.h"
#include "stills/StillNet.h"

namespace zr_face {

/* Side of the attribute crop. */
constexpr int kAttributeCrop = 128;
/* Most ages and gender values a face keeps. */
constexpr size_t kAgeHistory = 20;
constexpr size_t kGenderHistory = 3;

/* The age of an 80-bin age output: the centre of the largest sum of three
 * neighbouring bins (the first on a tie), -1 when no sum is above 0, then
 * lowered by decade from 30. -1 for fewer than 80 bins. */
int32_t age_from_distribution(const std::vector<float>& age);
/* truncate(10 x sum(s (k + 1)) / sum(s)) over the first three of `slots`
 * (value, bin) slots kept while the top values of `values` pass through
 * them; 0 when the values sum to 0 or the result is not finite. */
int32_t beauty_score(const std::vector<float>& values, size_t slots);
/* The merged beauty score of an inner score: truncate((inner - 10) / 9 x 11 + 12). */
int32_t beauty_from_inner(int32_t inner);
/* |L89 - L93|^2 / |L87 - L91|^2 of a 95-point landmark set (x, y pairs);
 * infinity for fewer points or a zero width. */
float mouth_ratio(const std::vector<float>& landmarks);
/* Merges the new evaluation `c` of a face with the kept one `s` of the same
 * id: counts, ages, gender scores, beauty and histories. */
void merge_attributes(zr_mobile_faceinfo& c, const zr_mobile_faceinfo& s);

}  // namespace zr_face

class FaceAtrHandler : public VisualHandler {
public:
    /* Means (B, G, R) of the attribute network's input. */
    static const std::vector<float>& means();

    explicit FaceAtrHandler(zr_face::StillNetFactory factory = zr_face::make_caffe_still_net);

    /* 0, -2 when "/faceatr.bin" is missing or not readable, -1 when it cannot be loaded. */
    int32_t create(const char* model_folder) override;
    void setparam(void* value) override;  /* no effect */
    int32_t destroy() override;
    void preprocess(zr_image_in* in) override;
    /* With a frame in the buffer: the attributes of its faces, and the
     * action's frame id becomes the one of the last slot taken. */
    void process(zr_mobile_action* action) override;
    /* Clears the attributes of the faces and the kept faces, then evaluates
     * the frame buffer's image: 0, or -1 without a frame in the buffer or
     * without a network. */
    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override;

    /* The 128 x 128 crop with the eye centre at (64, 40), the mouth centre at
     * (64, 80) and the point one eye-mouth distance beside the mouth at
     * (102, 80); empty for fewer than 10 values, points that are not finite,
     * or a mouth on the eyes' row. */
    static cv::Mat getRotateFaceByEyeMouseCenter(const cv::Mat& image, const std::vector<float>& keypoints);
    /* Gender class, age, 0, 0, beauty of a crop, with the two gender scores
     * and the 10 beauty outputs; `unused0` and `unused1` are not written.
     * Empty when the network gives fewer outputs than it should. */
    std::vector<int32_t> attr(const cv::Mat& crop, float* gender0, float* gender1, float* unused0, float* unused1,
                              std::vector<float>* beauty);

    const std::vector<zr_mobile_faceinfo>& stored_faces() const { return m_stored; }

private:
    void process(const cv::Mat& image, float scale, zr_mobile_action* action);

    zr_face::StillNetFactory m_factory;
    std::unique_ptr<zr_face::StillNet> m_net;
    float m_scale = 0.0f;
    uint64_t m_frameId = 0;
    std::vector<zr_mobile_faceinfo> m_stored;  /* faces of the last evaluation */
};

#endif
