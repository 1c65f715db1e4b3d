/*
 * Provides an SPS size lookup, a base64 decoder, a random-string filler and a hex printer, none of
 * which keeps state of its own. The SPS lookup leaves the parsing to h264_parse_sps. Both base64
 * calls measure the decodable prefix with b64_run, so a caller sizes its buffer with
 * Base64decode_len and then passes the same text to Base64decode.
 */
#include "bitstream/Utils.h"

#include <cstdio>
#include <cstdlib>

#include "bitstream/sps_parser.h"

bool Utils::get_width_and_heigth_from_sps(const uint8_t* sps, int size, uint32_t* width, uint32_t* height) {
    if (width == nullptr || height == nullptr) {
        return false;
    }
    *width = 0;
    *height = 0;
    h264_sps_info_t info;
    if (h264_parse_sps(sps, size, &info) != 1) {
        return false;
    }
    *width = info.width;
    *height = info.height;
    return true;
}

namespace {

// Value of a base64 character, or -1 outside the alphabet.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

size_t b64_run(const char* in) {
    size_t n = 0;
    while (in[n] != '\0' && b64_value(static_cast<unsigned char>(in[n])) >= 0) {
        ++n;
    }
    return n;
}

}  // namespace

int Utils::Base64decode_len(const char* in) {
    if (in == nullptr) {
        return 1;
    }
    size_t n = b64_run(in);
    // An upper bound: "TWFu" gives 3 + 0 + 1 = 4, and "TWE" gives 0 + 3 + 1 = 4 although only 2
    // bytes and the zero get written.
    return static_cast<int>((n / 4) * 3 + (n % 4) + 1);
}

int Utils::Base64decode(char* out, const char* in) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr) {
        out[0] = '\0';
        return 0;
    }
    size_t n = b64_run(in);
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(b64_value(static_cast<unsigned char>(in[i])));
        bits += 6;
        // Fewer than 8 bits are pending before each step, so one character completes at most one
        // byte. "TWE" collects 18 bits, yields 'M' and 'a', and drops the last 2.
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

void Utils::gen_randrom_str(char* buffer, int length) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (buffer == nullptr || length < 0) {
        return;
    }
    for (int i = 0; i < length; ++i) {
        buffer[i] = alphabet[rand() % 36];
    }
    buffer[length] = '\0';
}

void Utils::hex_dump(const uint8_t* data, int length) {
    if (data == nullptr || length < 0) {
        length = 0;
    }
    for (int i = 0; i < length; ++i) {
        std::printf((i + 1) % 32 == 0 ? "%02x\n" : "%02x ", data[i]);
    }
    std::printf("\n");
}
