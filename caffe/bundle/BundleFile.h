/* The model bundle file: one network (text and weights), enciphered.
 *
 * Layout (offsets from the start of the file, size = its length):
 *   0        16     lead block, not deciphered (the writer's choice of bytes)
 *   16       size-16 ciphertext, AES-128 ECB, whole 16-byte blocks
 * Payload (the deciphered bytes):
 *   0        8      T, length of the text field, ASCII decimal read as atol reads
 *   8        T      network text; its last byte is not part of it (so T - 1
 *                   characters, ending earlier at an embedded NUL)
 *   8+T      8      W, length of the weights, ASCII decimal
 *   16+T     W      weights: a binary NetParameter
 *   16+T+W   ...    padding, not read
 *
 * ReadBundle() refuses, with one log line and never reading outside the file
 * or the payload: a file under 32 bytes, over the size limit, or whose size
 * less 16 is not a whole number of blocks; T under 1 or W under 0; a W field
 * or weights that would lie past the payload. Lengths are checked in 64 bits.
 * Nothing of the key, the text or the weights is logged. */
#ifndef ZRVK_CAFFE_BUNDLE_BUNDLEFILE_H
#define ZRVK_CAFFE_BUNDLE_BUNDLEFILE_H

#include <cstdint>
#include <string>

#include "bundle/Wipe.h"

namespace caffe {
namespace bundle {

constexpr uint64_t kMinBundleBytes = 32;
constexpr int kLengthFieldChars = 8;

/* A deciphered bundle. The text and the weights are wiped when it goes. */
struct BundleContents {
    std::string text;               /* the network text */
    SecureBytes payload;            /* the deciphered payload; weights point into it */
    const unsigned char* weights = nullptr;
    long long weights_size = 0;

    BundleContents() = default;
    ~BundleContents() { Wipe(text); }
    BundleContents(const BundleContents&) = delete;
    BundleContents& operator=(const BundleContents&) = delete;
};

enum class BundleResult {
    Ok,
    CannotOpen,
    CannotRead,     /* seeking or reading failed, or the file changed size */
    BadSize,        /* under 32 bytes, over the limit, or not 16 + whole blocks */
    BadTextLength,  /* T not a number of 1 or more, or the W field past the payload */
    BadWeightsLength,  /* W negative or the weights past the payload */
};

/* The atol reading of exactly `chars` characters: leading white space, an
 * optional sign, then decimal digits up to the first other character. */
long long ReadLengthField(const unsigned char* field, int chars);

/* Splits an already deciphered payload of `size` bytes into *out (text and
 * the weights' place); the payload is moved into out. */
BundleResult SplitPayload(SecureBytes payload, uint64_t size, BundleContents* out);

/* Reads, deciphers and splits the bundle at path with a 16-byte key. */
BundleResult ReadBundle(const std::string& path, const unsigned char* key, uint64_t max_bytes,
                        BundleContents* out);

/* A short description of a result for log lines. */
const char* BundleResultText(BundleResult result);

}  // namespace bundle
}  // namespace caffe

#endif
