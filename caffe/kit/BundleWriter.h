/* Writing model bundles (see bundle/BundleFile.h for the layout), for the
 * packing tool and the tests.
 *
 * MakePayload() lays out T (the text's length plus one NUL), the text, the
 * NUL, W and the weights, both lengths as zero-padded 8-digit decimals;
 * EncipherPayload() puts a lead block in front (16 random bytes unless given)
 * and enciphers it all with AES-128 (AES::encrypt, which pads to whole
 * blocks). Nothing is checked here beyond the 8-digit limit of the lengths:
 * the tests build hostile payloads with the same calls. */
#ifndef ZRVK_CAFFE_KIT_BUNDLEWRITER_H
#define ZRVK_CAFFE_KIT_BUNDLEWRITER_H

#include <string>
#include <vector>

namespace caffe {
namespace kit {

constexpr long long kMaxFieldLength = 99999999;  /* 8 decimal digits */

/* False when the text (plus its NUL) or the weights are longer than 8 digits can say. */
bool MakePayload(const std::string& text, const std::string& weights, std::string* payload);

/* Bundle file bytes for a payload and a 16-byte key; lead, when given, is 16 bytes. */
bool EncipherPayload(const std::string& payload, const unsigned char* key, std::vector<unsigned char>* file,
                     const unsigned char* lead = nullptr);

/* MakePayload then EncipherPayload. */
bool PackBundle(const std::string& text, const std::string& weights, const unsigned char* key,
                std::vector<unsigned char>* file, const unsigned char* lead = nullptr);

}  // namespace kit
}  // namespace caffe

#endif
