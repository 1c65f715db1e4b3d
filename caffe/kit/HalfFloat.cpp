/*
 * Narrows weights to 16-bit floats: ConvertWeightsToHalf visits each layer's blobs, toRaw packs
 * their values as bytes, and ToHalf rounds each value.
 */
#include "kit/HalfFloat.h"

#include <cmath>
#include <string>

namespace caffe {
namespace kit {

uint16_t ToHalf(double value) {
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    if (std::isnan(value)) return sign | 0x7e00;
    const double a = std::fabs(value);
    if (std::isinf(a)) return sign | 0x7c00;
    // nearbyint rounds to nearest, ties to even (the default rounding mode);
    // scaling by powers of two is exact.
    if (a < 0x1p-14) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 0x1p24)));
    int e;
    // 1.0 gives m = 0.5 and e = 1, hence exponent 0, significand 1024 and the result 0x3c00.
    const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    int exponent = e - 1;
    double significand = std::nearbyint(m * 2048);  // 11 bits, leading one included
    // Rounding can carry into a twelfth bit. 65520 scales to 2047.5, rounds to 2048 and becomes
    // 1024 with exponent 16, which the next test turns into infinity.
    if (significand == 2048) {
        significand = 1024;
        ++exponent;
    }
    if (exponent > 15) return sign | 0x7c00;
    return static_cast<uint16_t>(sign | (exponent + 15) << 10 | (static_cast<int>(significand) - 1024));
}

namespace {

template <typename Values>
void toRaw(const Values& values, BlobProto* blob) {
    std::string raw(static_cast<size_t>(values.size()) * 2, '\0');
    for (int i = 0; i < values.size(); ++i) {
        const uint16_t h = ToHalf(values.Get(i));
        // The low byte goes first whatever the host's byte order: 1.0 is stored as 00 3c.
        raw[2 * i] = static_cast<char>(h & 0xff);
        raw[2 * i + 1] = static_cast<char>(h >> 8);
    }
    blob->set_raw_data(raw);
}

}  // namespace

int ConvertWeightsToHalf(NetParameter* weights) {
    int converted = 0;
    for (int i = 0; i < weights->layer_size(); ++i) {
        LayerParameter* layer = weights->mutable_layer(i);
        for (int j = 0; j < layer->blobs_size(); ++j) {
            BlobProto* blob = layer->mutable_blobs(j);
            if (blob->double_data_size() > 0) {
                toRaw(blob->double_data(), blob);
            } else if (blob->data_size() > 0) {
                toRaw(blob->data(), blob);
            } else {
                // A blob already in raw_data lands here, so a second run converts nothing and
                // returns 0.
                continue;
            }
            // Clearing must follow toRaw, which reads these very fields.
            blob->clear_double_data();
            blob->clear_data();
            blob->clear_double_diff();
            blob->clear_diff();
            blob->set_raw_data_type(FLOAT16);
            ++converted;
        }
    }
    return converted;
}

}  // namespace kit
}  // namespace caffe
