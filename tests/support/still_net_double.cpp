#include "still_net_double.h"

#include "model_kit.h"

#include <cmath>
#include <random>

#include <opencv2/imgproc.hpp>

namespace facetest {

int32_t ScriptedNet::init(const std::string& path) {
    m_script.log->init_paths.push_back(path);
    return m_script.init_result;
}

void ScriptedNet::SetMean(const std::vector<float>& means) { m_script.log->means = means; }

Outputs ScriptedNet::forwardfaceatr(const cv::Mat& image) {
    m_script.log->attribute_inputs.push_back(image.clone());
    if (m_script.attributes) return m_script.attributes(image);
    return outputs(0.2f, 0.8f, 30, {{5, 1.0f}});
}

void ScriptedNet::ExtractFeatures(cv::Mat& image, const std::string& blob, std::vector<float>* features) {
    m_script.log->feature_inputs.push_back(image.clone());
    m_script.log->feature_blobs.push_back(blob);
    features->clear();
    *features = m_script.features ? m_script.features(image) : pooled_feature(image);
}

zr_face::StillNetFactory scripted_factory(const NetScript& script) {
    return [script] { return std::unique_ptr<zr_face::StillNet>(new ScriptedNet(script)); };
}

Outputs outputs(float g0, float g1, int age_peak, const std::vector<std::pair<int, float>>& beauty) {
    Outputs o{{g0, g1}, std::vector<float>(10, 0.0f), std::vector<float>(80, 0.0f)};
    for (const auto& b : beauty) o[1][b.first] = b.second;
    if (age_peak >= 0) {
        o[2][age_peak] = 1.0f;
        if (age_peak > 0) o[2][age_peak - 1] = 0.5f;
        if (age_peak < 79) o[2][age_peak + 1] = 0.5f;
    }
    return o;
}

std::vector<float> pooled_feature(const cv::Mat& image) {
    if (image.empty()) return {};
    cv::Mat small, f;
    cv::resize(image, small, cv::Size(12, 12), 0, 0, cv::INTER_AREA);
    small.convertTo(f, CV_32F);
    f -= cv::mean(f);  // each channel's own mean
    f = f.reshape(1, 1);
    return std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.cols);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::vector<float> draw_face(cv::Mat& canvas, cv::Point2f centre, float d, unsigned seed) {
    // The texture: smooth noise in cells of a quarter of the eye distance,
    // over a square of five eye distances (the whole crop, also when rolled).
    const int cell = std::max(2, static_cast<int>(d / 4));
    cv::Mat coarse(std::max(canvas.rows / cell, 2), std::max(canvas.cols / cell, 2), CV_8UC3), noise;
    cv::RNG rng(seed);
    rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar(40, 60, 90), cv::Scalar(170, 200, 240));
    cv::resize(coarse, noise, canvas.size(), 0, 0, cv::INTER_CUBIC);
    const cv::Rect square = cv::Rect(cv::Point(static_cast<int>(centre.x - 2.5f * d), static_cast<int>(centre.y - 2.5f * d)),
                                     cv::Size(static_cast<int>(5 * d), static_cast<int>(5 * d))) &
                            cv::Rect(0, 0, canvas.cols, canvas.rows);
    noise(square).copyTo(canvas(square));
    const cv::Point2f le = centre + cv::Point2f(-d / 2, -0.2f * d), re = centre + cv::Point2f(d / 2, -0.2f * d);
    const cv::Point2f nose = centre + cv::Point2f(0, 0.25f * d);
    const cv::Point2f lm = centre + cv::Point2f(-0.38f * d, 0.75f * d), rm = centre + cv::Point2f(0.38f * d, 0.75f * d);
    const int r = std::max(1, static_cast<int>(0.12f * d));
    cv::circle(canvas, le, r, cv::Scalar(30, 30, 30), cv::FILLED, cv::LINE_AA);
    cv::circle(canvas, re, r, cv::Scalar(30, 30, 30), cv::FILLED, cv::LINE_AA);
    cv::line(canvas, lm, rm, cv::Scalar(40, 40, 140), std::max(1, r / 2), cv::LINE_AA);
    cv::circle(canvas, nose, std::max(1, r / 2), cv::Scalar(50, 70, 100), cv::FILLED, cv::LINE_AA);
    return {le.x, le.y, re.x, re.y, nose.x, nose.y, lm.x, lm.y, rm.x, rm.y};
}

void roll(cv::Mat& canvas, std::vector<float>& kp, cv::Point2f centre, double degrees) {
    const cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(canvas, out, m, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    canvas = out;
    for (size_t i = 0; i + 1 < kp.size(); i += 2) {
        const double x = kp[i], y = kp[i + 1];
        kp[i] = static_cast<float>(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2));
        kp[i + 1] = static_cast<float>(m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2));
    }
}

std::string attribute_net_text(bool with_age) {
    std::string text = R"(name: "attributes"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 128 dim: 128 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 8 kernel_size: 5 stride: 2 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 4 stride: 4 } }
layer { name: "fc_gender" type: "InnerProduct" bottom: "pool1" top: "fc_gender"
  inner_product_param { num_output: 2 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "gender_class" type: "Softmax" bottom: "fc_gender" top: "gender_class" }
layer { name: "fc_beauty" type: "InnerProduct" bottom: "pool1" top: "fc_beauty"
  inner_product_param { num_output: 10 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "beauty_class" type: "Softmax" bottom: "fc_beauty" top: "beauty_class" }
)";
    if (with_age)
        text += R"(layer { name: "fc_age" type: "InnerProduct" bottom: "pool1" top: "fc_age"
  inner_product_param { num_output: 80 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "age_class" type: "Softmax" bottom: "fc_age" top: "age_class" }
)";
    return text;
}

std::string verify_net_text() {
    return R"(name: "verification"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 144 dim: 144 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 8 kernel_size: 5 stride: 2 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: AVE kernel_size: 10 stride: 10 } }
)";
}

bool write_still_bundles(const std::string& folder, bool attribute_age) {
    const std::string atr = attribute_net_text(attribute_age), ver = verify_net_text();
    return modeltest::write_bundle(folder + "/faceatr.bin", atr, modeltest::weights_for(atr, 5)) &&
           modeltest::write_bundle(folder + "/faceverify.bin", ver, modeltest::weights_for(ver, 6));
}

}  // namespace facetest
