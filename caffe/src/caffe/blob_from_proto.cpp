// Blob::FromProto with half-float weights: copied into Caffe's tree by
// deps/setup.sh and compiled into libcaffe in place of the stock definition.
//
// Values come from the first source present: double_data, data, raw_data
// (little-endian IEEE 754 half floats, whatever raw_data_type says). The
// gradient comes from double_diff, else diff. Each source must hold at least
// the blob's count; raw_data shorter than that leaves the remaining values 0.
// Into integer blobs values are truncated toward zero and saturated, NaN
// gives 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "caffe/blob.hpp"
#include "caffe/common.hpp"
#include "caffe/util/io.hpp"

namespace caffe {

namespace {

// Exact half to single precision (every half is a float).
float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise, k shifts until the leading one reaches bit 10.
      int k = 0;
      while ((mantissa & 0x200u) == 0) {
        mantissa <<= 1;
        ++k;
      }
      mantissa = (mantissa << 1) & 0x3ffu;  // drop the leading one
      bits = sign | (static_cast<uint32_t>(112 - k) << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

template <typename Dtype>
Dtype FromValue(double v) {
  return static_cast<Dtype>(v);
}

// Truncation toward zero, saturated to the type's range; NaN gives 0.
template <typename Int>
Int SaturatedInt(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(t);
}

template <>
int FromValue<int>(double v) { return SaturatedInt<int>(v); }

template <>
unsigned int FromValue<unsigned int>(double v) {
  return SaturatedInt<unsigned int>(v);
}

void Trace(const char* line) {
  if (LoadingTrace()) std::printf("%s\n", line);
}

}  // namespace

template <typename Dtype>
void Blob<Dtype>::FromProto(const BlobProto& proto, bool reshape) {
  if (reshape) {
    vector<int> shape;
    if (proto.has_num() || proto.has_channels() ||
        proto.has_height() || proto.has_width()) {
      // Legacy 4-D dimensions: (num, channels, height, width).
      shape.resize(4);
      shape[0] = proto.num();
      shape[1] = proto.channels();
      shape[2] = proto.height();
      shape[3] = proto.width();
      if (LoadingTrace()) {
        std::printf("shap:%d,%d,%d,%d\n", shape[0], shape[1], shape[2],
                    shape[3]);
      }
    } else {
      shape.resize(proto.shape().dim_size());
      for (int i = 0; i < proto.shape().dim_size(); ++i) {
        shape[i] = static_cast<int>(proto.shape().dim(i));
      }
    }
    Reshape(shape);
  } else {
    Trace("FromProto-reshape-no");
    CHECK(ShapeEquals(proto)) << "shape mismatch (reshape not set)";
  }
  const int n = count_;
  // A blob of no elements has no memory to ask for (Caffe would abort).
  if (n == 0) return;
  Dtype* data_vec = mutable_cpu_data();
  if (proto.double_data_size() > 0) {
    Trace("FromProto1-0");
    CHECK_GE(proto.double_data_size(), n) << "too few double_data values";
    for (int i = 0; i < n; ++i) {
      data_vec[i] = FromValue<Dtype>(proto.double_data(i));
    }
    Trace("FromProto1-2");
  } else if (proto.data_size() > 0) {
    if (LoadingTrace()) {
      std::printf("FromProto1-3:%d,%d,%d\n", n, proto.data_size(),
                  static_cast<int>(proto.raw_data().size()));
    }
    CHECK_GE(proto.data_size(), n) << "too few data values";
    for (int i = 0; i < n; ++i) {
      data_vec[i] = FromValue<Dtype>(proto.data(i));
    }
  } else {
    const std::string& raw = proto.raw_data();
    std::vector<uint16_t> words(n, 0);
    const size_t bytes = std::min(raw.size(), words.size() * 2);
    for (size_t i = 0; i < bytes; ++i) {
      const unsigned b = static_cast<unsigned char>(raw[i]);
      words[i / 2] = static_cast<uint16_t>(words[i / 2] | (i % 2 ? b << 8 : b));
    }
    for (int i = 0; i < n; ++i) {
      data_vec[i] = FromValue<Dtype>(HalfToFloat(words[i]));
    }
  }
  if (proto.double_diff_size() > 0) {
    CHECK_GE(proto.double_diff_size(), n) << "too few double_diff values";
    Dtype* diff_vec = mutable_cpu_diff();
    for (int i = 0; i < n; ++i) {
      diff_vec[i] = FromValue<Dtype>(proto.double_diff(i));
    }
  } else if (proto.diff_size() > 0) {
    CHECK_GE(proto.diff_size(), n) << "too few diff values";
    Dtype* diff_vec = mutable_cpu_diff();
    for (int i = 0; i < n; ++i) {
      diff_vec[i] = FromValue<Dtype>(proto.diff(i));
    }
  } else {
    Trace("FromProto=----=--------------");
  }
}

template void Blob<float>::FromProto(const BlobProto&, bool);
template void Blob<double>::FromProto(const BlobProto&, bool);
template void Blob<int>::FromProto(const BlobProto&, bool);
template void Blob<unsigned int>::FromProto(const BlobProto&, bool);

}  // namespace caffe
