// libFuzzer target for the conversions: the input is split into a decoder
// configuration record and a frame; both record readers, both length-
// prefixed filters at every length size, the Annex-B helpers and the key
// tests run on them.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "bitstream/hevc_utils.h"

// Pairs one record's parameter sets with many framings of one frame. Each codec pass parses the
// record once, then hands the resulting buffer to the filter at every length size, and a
// successful output goes on to the Annex-B key test before it is freed. The parameter sets are
// freed only after the last length size.
static void check_output(int ret, const uint8_t* out, int outSize) {
    if (ret == 1) {
        if (out == nullptr || outSize < 0) __builtin_trap();
        for (int i = 0; i < ZRVK_NAL_PADDING; ++i) {
            if (out[outSize + i] != 0) __builtin_trap();
        }
    } else if (out != nullptr || outSize != 0) {
        // Any result but 1 must leave a null buffer and size 0.
        __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    // The modulus leaves the frame at least one byte: with size 10 and data[0] 20, the record
    // takes 20 % 9 = 2 bytes and the frame 7.
    const size_t recordSize = data[0] % (size - 1);
    // Exact-size copies so reads past either part are caught.
    std::vector<uint8_t> record(data + 1, data + 1 + recordSize);
    std::vector<uint8_t> frame(data + 1 + recordSize, data + size);
    const int frameSize = int(frame.size());

    for (int hevc = 0; hevc <= 1; ++hevc) {
        uint8_t* ps = nullptr;
        int psSize = 0;
        int ppsOffset = -1;
        int ls = hevc ? hevc_extradata2annexb(record.data(), int(record.size()), &ps, &psSize)
                      : h264_extradata2annexb(record.data(), int(record.size()), &ps, &psSize, &ppsOffset);
        if (ls > 4 || (ls < 0 && ps != nullptr)) __builtin_trap();
        // Binds only the H.264 pass; for HEVC the offset stays at -1.
        if (ppsOffset > psSize) __builtin_trap();

        // Ignores ls, so the parameter sets also meet length sizes the record did not give,
        // including 0 and 5.
        for (int lengthSize = 0; lengthSize <= 5; ++lengthSize) {
            uint8_t* out = nullptr;
            // Starting at -1 means a refusing filter must store the 0 itself, or check_output
            // traps.
            int outSize = -1;
            int ret;
            if (hevc) {
                int key = 0;
                ret = hevc_mp42annexb_filter(frame.data(), frameSize, &out, &outSize, lengthSize, ps, psSize, &key);
            } else {
                ret = h264_mp42annexb_filter(frame.data(), frameSize, &out, &outSize, lengthSize, ps, psSize, ppsOffset);
            }
            check_output(ret, out, outSize);
            if (ret == 1) {
                annexb_frame_is_key(out, size_t(outSize), hevc);
            }
            av_free(out);
            length_prefixed_frame_is_key(frame.data(), frame.size(), lengthSize, hevc);
            nal_is_length_prefixed(frame.data(), frame.size(), lengthSize);
        }
        av_free(ps);
        annexb_frame_is_key(frame.data(), frame.size(), hevc);
    }
    annexb_startcode_len(frame.data(), frame.size());

    uint8_t* prefixed = nullptr;
    // Holds the input size on entry and the output size after a successful call.
    int prefixedSize = frameSize;
    if (frameSize > 0 && my_hevc_annexb2mp4_buf(frame.data(), &prefixed, &prefixedSize, data[0] & 1, nullptr) == 0) {
        if (prefixedSize > 0 && !nal_is_length_prefixed(prefixed, size_t(prefixedSize), 4)) __builtin_trap();
        av_free(prefixed);
    }
    return 0;
}
