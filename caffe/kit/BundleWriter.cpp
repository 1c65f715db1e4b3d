/*
 * Builds an enciphered model bundle in memory: text and weights are joined into one
 * length-prefixed payload, which is then enciphered behind a 16-byte lead block.
 */
#include "kit/BundleWriter.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "bundle/AES.h"
#include "bundle/Wipe.h"

namespace caffe {
namespace kit {

namespace {

// 6 becomes "00000006". The width is a minimum, so a larger value would spill into a ninth digit;
// MakePayload's limit prevents that.
std::string lengthField(long long value) {
    char field[24];
    std::snprintf(field, sizeof field, "%08lld", value);
    return field;
}

}  // namespace

bool MakePayload(const std::string& text, const std::string& weights, std::string* payload) {
    const long long t = static_cast<long long>(text.size()) + 1;
    const long long w = static_cast<long long>(weights.size());
    if (t > kMaxFieldLength || w > kMaxFieldLength) return false;
    payload->clear();
    // 16 is the two 8-digit fields; t already counts the NUL.
    payload->reserve(16 + t + w);
    *payload += lengthField(t);
    *payload += text;
    *payload += '\0';
    *payload += lengthField(w);
    *payload += weights;
    return true;
}

bool EncipherPayload(const std::string& payload, const unsigned char* key, std::vector<unsigned char>* file,
                     const unsigned char* lead) {
    unsigned char chosen[16];
    if (lead) {
        std::memcpy(chosen, lead, sizeof chosen);
    } else {
        std::random_device random;
        for (unsigned char& b : chosen) b = static_cast<unsigned char>(random());
    }
    // AES::encrypt reads the payload from offset 16 of its input.
    bundle::SecureBytes plain(16 + payload.size());
    std::memcpy(plain.data() + 16, payload.data(), payload.size());
    unsigned char* data = plain.data();
    if (!AES::encrypt(128, plain.size(), chosen, data, const_cast<unsigned char*>(key))) return false;
    // Rounds down to whole blocks and adds two: a 20-byte payload makes 36 bytes here and a
    // 64-byte file, and an exact 48 makes 80.
    const size_t size = plain.size() - plain.size() % 16 + 32;
    file->assign(data, data + size);
    delete[] data;
    return true;
}

bool PackBundle(const std::string& text, const std::string& weights, const unsigned char* key,
                std::vector<unsigned char>* file, const unsigned char* lead) {
    std::string payload;
    if (!MakePayload(text, weights, &payload)) return false;
    // The result is kept so that the plaintext payload is passed to Wipe on failure too.
    const bool ok = EncipherPayload(payload, key, file, lead);
    bundle::Wipe(payload);
    return ok;
}

}  // namespace kit
}  // namespace caffe
