/* Half-float weights for the model tools: IEEE 754 binary16 in raw_data.
 * (Reading them back is Caffe's Blob::FromProto.) */
#ifndef ZRVK_CAFFE_KIT_HALFFLOAT_H
#define ZRVK_CAFFE_KIT_HALFFLOAT_H

#include <cstdint>

#include "caffe/proto/caffe.pb.h"

namespace caffe {
namespace kit {

/* The nearest half float, ties to even; beyond 65504 rounds to infinity the
 * way IEEE 754 does (65520 and up), NaN stays a quiet NaN of the same sign. */
uint16_t ToHalf(double value);

/* Rewrites the values of every weights blob (double_data or data) as
 * little-endian halfs in raw_data with raw_data_type FLOAT16, clearing the
 * other sources and the gradients. Returns the number of blobs rewritten. */
int ConvertWeightsToHalf(NetParameter* weights);

}  // namespace kit
}  // namespace caffe

#endif
