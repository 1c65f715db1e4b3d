// A scripted stand-in for the still-image handlers' network, and synthetic
// faces to feed them. Nothing here uses GoogleTest.
//
// ScriptedNet records every input it gets; its outputs come from functions
// of that input, so a test can tell which crop reached it:
//  - forwardfaceatr: `attributes` (default: the fixed outputs of `outputs`);
//  - ExtractFeatures: `features` (default: pooled_feature).
#ifndef ZRVK_TEST_STILL_NET_DOUBLE_H
#define ZRVK_TEST_STILL_NET_DOUBLE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "stills/StillNet.h"

namespace facetest {

using Outputs = std::vector<std::vector<float>>;

// What every ScriptedNet of one script saw.
struct NetLog {
    std::vector<std::string> init_paths;
    std::vector<float> means;
    std::vector<cv::Mat> attribute_inputs;  // deep copies
    std::vector<cv::Mat> feature_inputs;    // deep copies, before the resize
    std::vector<std::string> feature_blobs;
};

struct NetScript {
    int init_result = 0;
    bool fits = true;  // the loaded network fits the pass
    std::function<Outputs(const cv::Mat&)> attributes;
    std::function<std::vector<float>(const cv::Mat&)> features;
    std::shared_ptr<NetLog> log = std::make_shared<NetLog>();
};

class ScriptedNet : public zr_face::StillNet {
public:
    explicit ScriptedNet(NetScript script) : m_script(std::move(script)) {}
    int32_t init(const std::string& path) override;
    void SetMean(const std::vector<float>& means) override;
    Outputs forwardfaceatr(const cv::Mat& image) override;
    void ExtractFeatures(cv::Mat& image, const std::string& blob, std::vector<float>* features) override;
    int32_t CheckForwardFaceAtr() const override { return m_script.fits ? 0 : -1; }
    int32_t CheckExtractFeatures(const std::string&) const override { return m_script.fits ? 0 : -1; }

private:
    NetScript m_script;
};

// A factory of ScriptedNets sharing `script` (and its log).
zr_face::StillNetFactory scripted_factory(const NetScript& script);

// Gender, beauty and age outputs: gender (g0, g1), beauty zero but for
// `beauty` at its bins, age zero but a peak at bin `age_peak` (1 there, 0.5
// beside it; none for -1).
Outputs outputs(float g0, float g1, int age_peak, const std::vector<std::pair<int, float>>& beauty = {});

// 12 x 12 average pooling of each channel, less the channel's mean: a feature that
// follows the crop's content.
std::vector<float> pooled_feature(const cv::Mat& image);
// Cosine of two equally long vectors.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// One synthetic face: a textured square of five eye distances (its texture
// drawn from `seed`), dark eyes and a dark mouth, upright with eye distance `eye_distance` around
// `centre` on `canvas` (8-bit BGR). Returns its five key points (eyes, nose
// tip, mouth corners) as 10 values in canvas pixels.
std::vector<float> draw_face(cv::Mat& canvas, cv::Point2f centre, float eye_distance, unsigned seed);
// Turns the canvas by `degrees` about `centre` (counter-clockwise on screen
// for positive values, as OpenCV's rotation matrix) and the key points with it.
void roll(cv::Mat& canvas, std::vector<float>& keypoints, cv::Point2f centre, double degrees);

// Small networks of the runtime for the two handlers, with weights from
// their fillers: the attribute network (input 3 x 128 x 128; softmax outputs
// "gender_class" 2, "beauty_class" 10 and, unless left out, "age_class" 80)
// and the verification network (input 3 x 144 x 144; feature "pool1").
std::string attribute_net_text(bool with_age = true);
std::string verify_net_text();
// "/faceatr.bin" and "/faceverify.bin" in `folder`, as bundles under the
// test key (modeltest::kKeyText) of these networks.
bool write_still_bundles(const std::string& folder, bool attribute_age = true);

}  // namespace facetest

#endif
