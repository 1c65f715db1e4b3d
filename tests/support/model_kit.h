// Helpers for the model-bundle tests and fuzz targets: a test key, small
// networks written here, weights from their fillers, bundles on disk and
// forward passes. Networks and bundles are made at test time, never stored.
#ifndef ZRVK_TEST_MODEL_KIT_H
#define ZRVK_TEST_MODEL_KIT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "caffe/net.hpp"

namespace modeltest {

// A key text for tests only (36 digits; the first 32 make the key) and its bytes.
extern const char kKeyText[];
std::vector<unsigned char> key_bytes();

// Sets the process-wide model key text to kKeyText (or `text`) while it
// lives; clears it when it goes.
class ScopedKey {
public:
    explicit ScopedKey(const std::string& text = kKeyText);
    ~ScopedKey();
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
};

// Input 1x3x16x16, Convolution 4 3x3 pad 1, ReLU in place, MAX pooling 2/2,
// InnerProduct 5, Softmax ("prob"). Gaussian and xavier fillers.
std::string tiny_net_text();
// More standard types on one path: Convolution (group 2), BatchNorm + Scale
// in place, PReLU, a branch joined by Concat and Eltwise, AVE pooling,
// Flatten, InnerProduct, Softmax ("prob").
std::string wide_net_text();

// Weights made from the network's fillers with Caffe's seed (kit/RandomWeights.h).
std::string weights_for(const std::string& text, unsigned seed = 1);
// The same record with every blob as half floats.
std::string half_weights(const std::string& weights);

// A bundle of text and weights under kKeyText.
std::vector<unsigned char> bundle_bytes(const std::string& text, const std::string& weights);
bool write_bundle(const std::string& path, const std::string& text, const std::string& weights);

// `count` deterministic inputs in [-1, 1).
std::vector<float> pattern(size_t count, unsigned seed = 3);
// Fills input 0 of the network with `input` (its size must match), runs it
// forward and returns the values of blob `output`.
std::vector<float> forward(caffe::Net<float>& net, const std::vector<float>& input, const std::string& output);

// For fuzz targets: `base` with the edits that `data` describes, four
// bytes each (operation, offset high and low byte, value): set, insert or
// erase one byte at the offset (taken modulo the length).
std::string patched(const std::string& base, const uint8_t* data, size_t size);

// The largest absolute difference of two equally long vectors (infinity when
// the sizes differ).
double max_difference(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace modeltest

#endif
