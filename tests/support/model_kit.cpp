#include "model_kit.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "bundle/ModelKey.h"
#include "kit/BundleWriter.h"
#include "kit/HalfFloat.h"
#include "kit/RandomWeights.h"

namespace modeltest {

const char kKeyText[] = "271828182845904523536028747135266249";

std::vector<unsigned char> key_bytes() {
    unsigned char* bytes = caffe::bundle::HexStringToByteArray(kKeyText, 32);
    std::vector<unsigned char> key(bytes, bytes + 16);
    delete[] bytes;
    return key;
}

ScopedKey::ScopedKey(const std::string& text) { caffe::bundle::SetModelKeyText(text.data(), text.size()); }

ScopedKey::~ScopedKey() { caffe::bundle::ClearModelKeyText(); }

std::string tiny_net_text() {
    return R"(name: "tiny"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 16 dim: 16 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 4 kernel_size: 3 pad: 1
    weight_filler { type: "gaussian" std: 0.3 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "fc" type: "InnerProduct" bottom: "pool1" top: "fc"
  inner_product_param { num_output: 5 weight_filler { type: "xavier" } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
)";
}

std::string wide_net_text() {
    return R"(name: "wide"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 4 dim: 12 dim: 12 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 6 kernel_size: 3 pad: 1 group: 2
    weight_filler { type: "gaussian" std: 0.3 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "bn1" type: "BatchNorm" bottom: "conv1" top: "conv1" }
layer { name: "scale1" type: "Scale" bottom: "conv1" top: "conv1"
  scale_param { bias_term: true filler { type: "gaussian" mean: 1 std: 0.2 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "prelu1" type: "PReLU" bottom: "conv1" top: "conv1" prelu_param { filler { type: "uniform" min: 0.1 max: 0.3 } } }
layer { name: "conv2a" type: "Convolution" bottom: "conv1" top: "conv2a"
  convolution_param { num_output: 3 kernel_size: 1 weight_filler { type: "msra" } } }
layer { name: "conv2b" type: "Convolution" bottom: "conv1" top: "conv2b"
  convolution_param { num_output: 3 kernel_h: 3 kernel_w: 1 pad_h: 1 pad_w: 0 weight_filler { type: "xavier" } } }
layer { name: "cat" type: "Concat" bottom: "conv2a" bottom: "conv2b" top: "cat" }
layer { name: "sum" type: "Eltwise" bottom: "cat" bottom: "conv1" top: "sum" eltwise_param { operation: SUM coeff: 0.5 coeff: 1 } }
layer { name: "sig" type: "Sigmoid" bottom: "sum" top: "sum" }
layer { name: "pool" type: "Pooling" bottom: "sum" top: "pool" pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 } }
layer { name: "flat" type: "Flatten" bottom: "pool" top: "flat" }
layer { name: "fc" type: "InnerProduct" bottom: "flat" top: "fc"
  inner_product_param { num_output: 7 weight_filler { type: "gaussian" std: 0.2 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "tanh" type: "TanH" bottom: "fc" top: "fc" }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
)";
}

std::string weights_for(const std::string& text, unsigned seed) {
    std::string weights;
    if (!caffe::kit::MakeWeights(text, seed, &weights)) return {};
    // BatchNorm starts with zero statistics: give it a mean, a variance and
    // a scale factor of 1, so that its output stays in a useful range.
    caffe::NetParameter record;
    record.ParseFromString(weights);
    for (caffe::LayerParameter& layer : *record.mutable_layer()) {
        if (layer.type() != "BatchNorm" || layer.blobs_size() != 3) continue;
        const int channels = layer.blobs(0).data_size();
        const std::vector<float> values = pattern(2 * channels, seed + 11);
        for (int c = 0; c < channels; ++c) {
            layer.mutable_blobs(0)->set_data(c, 0.2f * values[c]);
            layer.mutable_blobs(1)->set_data(c, 0.5f + std::fabs(values[channels + c]));
        }
        layer.mutable_blobs(2)->set_data(0, 1.f);
    }
    weights.clear();
    record.SerializeToString(&weights);
    return weights;
}

std::string half_weights(const std::string& weights) {
    caffe::NetParameter record;
    record.ParseFromString(weights);
    caffe::kit::ConvertWeightsToHalf(&record);
    std::string out;
    record.SerializeToString(&out);
    return out;
}

std::vector<unsigned char> bundle_bytes(const std::string& text, const std::string& weights) {
    std::vector<unsigned char> file;
    caffe::kit::PackBundle(text, weights, key_bytes().data(), &file);
    return file;
}

bool write_bundle(const std::string& path, const std::string& text, const std::string& weights) {
    const std::vector<unsigned char> file = bundle_bytes(text, weights);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return !file.empty() && static_cast<bool>(out);
}

std::vector<float> pattern(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    std::vector<float> out(count);
    for (float& v : out) v = value(random);
    return out;
}

std::vector<float> forward(caffe::Net<float>& net, const std::vector<float>& input, const std::string& output) {
    caffe::Blob<float>* in = net.input_blobs().at(0);
    if (static_cast<size_t>(in->count()) != input.size()) return {};
    std::copy(input.begin(), input.end(), in->mutable_cpu_data());
    net.Forward();
    const boost::shared_ptr<caffe::Blob<float>> out = net.blob_by_name(output);
    if (!out) return {};
    return std::vector<float>(out->cpu_data(), out->cpu_data() + out->count());
}

std::string patched(const std::string& base, const uint8_t* data, size_t size) {
    std::string out = base;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const size_t offset = (size_t(data[i + 1]) << 8 | data[i + 2]);
        const char value = static_cast<char>(data[i + 3]);
        switch (data[i] % 3) {
        case 0:
            if (!out.empty()) out[offset % out.size()] = value;
            break;
        case 1:
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(offset % (out.size() + 1)), value);
            break;
        default:
            if (!out.empty()) out.erase(offset % out.size(), 1);
            break;
        }
    }
    return out;
}

double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    return worst;
}

}  // namespace modeltest
