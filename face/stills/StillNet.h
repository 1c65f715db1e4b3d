/* The network the still-image handlers run: the part of caffe::CaffeFace
 * they call, behind an interface so that a handler can be built over the
 * runtime's network or over a scripted one in tests.
 *
 * Calls come from the handler that owns the network, under the handle's
 * model lock; an implementation needs no lock of its own. */
#ifndef ZRVK_FACE_STILLS_STILLNET_H
#define ZRVK_FACE_STILLS_STILLNET_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zr_face {

class StillNet {
public:
    virtual ~StillNet() = default;
    /* Loads a model bundle: 0, or -1 when it cannot be loaded. */
    virtual int32_t init(const std::string& bundle_path) = 0;
    /* Per-channel means (B, G, R) subtracted from every input. */
    virtual void SetMean(const std::vector<float>& means) = 0;
    /* Gender (2 values), beauty (10) and age (80) outputs for a face crop. */
    virtual std::vector<std::vector<float>> forwardfaceatr(const cv::Mat& image) = 0;
    /* The values of blob `blob` for `image` (resized in place to the
     * network's input) replace *features. */
    virtual void ExtractFeatures(cv::Mat& image, const std::string& blob, std::vector<float>* features) = 0;
    /* Whether the loaded network fits the pass: 0, or -1 (logged). */
    virtual int32_t CheckForwardFaceAtr() const = 0;
    virtual int32_t CheckExtractFeatures(const std::string& blob) const = 0;
};

/* Makes the network of one handler; may return null (no runtime). */
using StillNetFactory = std::function<std::unique_ptr<StillNet>()>;

/* The runtime's network (caffe::CaffeFace). */
std::unique_ptr<StillNet> make_caffe_still_net();

}  // namespace zr_face

#endif
