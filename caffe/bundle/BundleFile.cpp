#include "bundle/BundleFile.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <utility>

#include "bundle/AES.h"

namespace caffe {
namespace bundle {

long long ReadLengthField(const unsigned char* field, int chars) {
    int i = 0;
    while (i < chars && std::isspace(field[i])) ++i;
    bool negative = false;
    if (i < chars && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    long long value = 0;  // at most 8 digits: no overflow
    for (; i < chars && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

BundleResult SplitPayload(SecureBytes payload, uint64_t size, BundleContents* out) {
    if (size > payload.size()) return BundleResult::BadSize;
    const unsigned char* p = payload.data();
    const uint64_t fields = 2 * kLengthFieldChars;
    if (size < fields) return BundleResult::BadTextLength;
    const long long t = ReadLengthField(p, kLengthFieldChars);
    // The W field must fit after the text: 16 + T <= size.
    if (t < 1 || static_cast<uint64_t>(t) > size - fields) return BundleResult::BadTextLength;
    const uint64_t text_length = static_cast<uint64_t>(t);
    const long long w = ReadLengthField(p + kLengthFieldChars + text_length, kLengthFieldChars);
    if (w < 0 || static_cast<uint64_t>(w) > size - fields - text_length) return BundleResult::BadWeightsLength;
    const char* text = reinterpret_cast<const char*>(p + kLengthFieldChars);
    Wipe(out->text);
    // The field's last byte is not text; an embedded NUL ends it earlier.
    out->text.assign(text, strnlen(text, text_length - 1));
    out->payload = std::move(payload);
    out->weights = out->payload.data() + fields + text_length;
    out->weights_size = w;
    return BundleResult::Ok;
}

BundleResult ReadBundle(const std::string& path, const unsigned char* key, uint64_t max_bytes,
                        BundleContents* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return BundleResult::CannotOpen;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return BundleResult::CannotRead;
    const uint64_t size = static_cast<uint64_t>(end);
    if (size < kMinBundleBytes || size > max_bytes || (size - 16) % 16 != 0) return BundleResult::BadSize;
    in.seekg(0, std::ios::beg);
    if (!in) return BundleResult::CannotRead;
    SecureBytes file(size);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof()) {
        return BundleResult::CannotRead;
    }
    unsigned char* data = file.data();
    if (!AES::decrypt(128, size, data, const_cast<unsigned char*>(key))) return BundleResult::BadSize;
    return SplitPayload(std::move(file), size - 16, out);
}

const char* BundleResultText(BundleResult result) {
    switch (result) {
    case BundleResult::Ok: return "ok";
    case BundleResult::CannotOpen: return "cannot be opened";
    case BundleResult::CannotRead: return "cannot be read";
    case BundleResult::BadSize: return "has a size that is no bundle's";
    case BundleResult::BadTextLength: return "has a bad text length";
    case BundleResult::BadWeightsLength: return "has a bad weights length";
    }
    return "?";
}

}  // namespace bundle
}  // namespace caffe
