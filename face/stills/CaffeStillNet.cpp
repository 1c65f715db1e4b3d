/*
 * Adapts CaffeFace to the StillNet interface by forwarding each call to a network object held by
 * value, which lives and dies with the adapter.
 */
#include "nets/CaffeFace.h"
#include "stills/StillNet.h"

namespace zr_face {

namespace {

class CaffeStillNet : public StillNet {
public:
    int32_t init(const std::string& bundle_path) override { return m_face.init(bundle_path); }
    void SetMean(const std::vector<float>& means) override { m_face.SetMean(means); }
    std::vector<std::vector<float>> forwardfaceatr(const cv::Mat& image) override {
        // The pass does not read its three ints, so the interface leaves them out.
        return m_face.forwardfaceatr(image, 0, 0, 0);
    }
    void ExtractFeatures(cv::Mat& image, const std::string& blob, std::vector<float>* features) override {
        m_face.ExtractFeatures(image, blob, features);
    }
    int32_t CheckForwardFaceAtr() const override { return m_face.CheckForwardFaceAtr(); }
    int32_t CheckExtractFeatures(const std::string& blob) const override { return m_face.CheckExtractFeatures(blob); }

private:
    caffe::CaffeFace m_face;
};

}  // namespace

// The caller owns the result, which holds no network until init() returns 0.
std::unique_ptr<StillNet> make_caffe_still_net() { return std::unique_ptr<StillNet>(new CaffeStillNet()); }

}  // namespace zr_face
