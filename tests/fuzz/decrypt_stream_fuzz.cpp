// libFuzzer target for the stream and buffer forms of the bundle cipher: any
// input through decryptStream (which must check the padding of the last
// block and never write more than it read), through the in-place buffer
// form, and enciphered as a stream, which must decipher back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/AES.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    const int bits = size > 0 ? 128 + 64 * (data[0] % 3) : 128;
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::istringstream in(input);
    std::ostringstream out;
    const bool ok = caffe::AES::decryptStream(bits, &in, &out, key);
    if (out.str().size() + 16 > std::max<size_t>(input.size(), 16)) __builtin_trap();
    if (ok && (input.size() < 32 || input.size() % 16 != 0)) __builtin_trap();

    std::vector<unsigned char> buffer(input.begin(), input.end());
    unsigned char* p = buffer.data();
    const bool deciphered = caffe::AES::decrypt(bits, buffer.size(), p, key);
    if (deciphered != (buffer.size() >= 16)) __builtin_trap();

    unsigned char lead[16] = {0};
    std::istringstream plain(input);
    std::ostringstream cipher;
    if (!caffe::AES::encryptStream(bits, lead, &plain, &cipher, key)) __builtin_trap();
    std::istringstream back(cipher.str());
    std::ostringstream again;
    if (!caffe::AES::decryptStream(bits, &back, &again, key) || again.str() != input) __builtin_trap();
    return 0;
}
