// Small stream utilities of the publishing core.
#ifndef ZRVK_PUBLISHER_UTILS_H
#define ZRVK_PUBLISHER_UTILS_H

#include <cstddef>
#include <cstdint>

class Utils {
public:
    // Picture size from an H.264 SPS given without its one-byte NAL header.
    // Both outputs are set to 0 first; false (and 0 x 0) for a truncated or
    // malformed SPS.
    static bool get_width_and_heigth_from_sps(const uint8_t* sps, int size, uint32_t* width, uint32_t* height);

    // --- onMetaData writer (FLV stream metadata), defined in Utils_meta.cpp ---
    // onMetaData body for the FLV writer: "@setDataFrame", "onMetaData" and
    // the AMF0 object (picture keys only with video). Returns its length
    // (264 bytes with video, 141 without), or -1 when `capacity` is too small.
    static int get_meta_info(uint8_t* buffer, size_t capacity, uint32_t width, uint32_t height, int sample_rate,
                             int channels, int fps, bool has_video, bool hevc);

    // Standard base64 decoding up to the first character outside the
    // alphabet (padding included). `out` must hold Base64decode_len(in)
    // bytes; a terminating zero is written. Returns the decoded length.
    static int Base64decode(char* out, const char* in);
    // Bytes Base64decode may write for `in`, terminating zero included.
    static int Base64decode_len(const char* in);

    // `length` random characters of [0-9a-z] (C library rand()), then a
    // terminating zero: `buffer` holds length + 1 bytes.
    static void gen_randrom_str(char* buffer, int length);

    // Prints bytes as "%02x ", 32 to a line, to standard output.
    static void hex_dump(const uint8_t* data, int length);
};

#endif
