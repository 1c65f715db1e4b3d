// libFuzzer target for the hvcC builder and reader: Annex-B input of any
// shape (the first byte picks the output capacity), a state fed twice, and
// the produced record read back.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "bitstream/hevc_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const size_t capacity = size_t(data[0]) * 8 + 1;
    const uint8_t* in = data + 1;
    const int inSize = int(size - 1);

    // Guard bytes behind the capacity must stay untouched.
    std::vector<uint8_t> out(capacity + 32, 0xA5);
    uint64_t len = 0;
    int ret = hevc_get_hvcc(out.data(), capacity, &len, in, inSize);
    if (ret == 0 && (len > capacity || len == 0)) __builtin_trap();
    if (ret != 0 && len != 0) __builtin_trap();
    for (size_t i = capacity; i < out.size(); ++i) {
        if (out[i] != 0xA5) __builtin_trap();
    }
    if (ret == 0) {
        uint8_t* annexb = nullptr;
        int annexbSize = 0;
        int ls = hevc_extradata2annexb(out.data(), int(len), &annexb, &annexbSize);
        if (ls > 0 && (ls > 4 || annexbSize < 0)) __builtin_trap();
        av_free(annexb);
    }

    HEVCDecoderConfigurationRecord state;
    hvcc_init(&state);
    hevc_get_hvcc2(&state, in, inSize, nullptr);
    hevc_get_hvcc2(&state, in, inSize, nullptr);
    for (unsigned i = 0; i < state.numOfArrays; ++i) {
        const HVCCNALUnitArray& a = state.array[i];
        for (unsigned j = 0; j < a.numNalus; ++j) {
            volatile uint8_t sink = a.nalUnitLength[j] ? a.nalUnit[j][a.nalUnitLength[j] - 1] : 0;
            (void)sink;
        }
    }
    hvcc_close(&state);

    // The raw input read as an hvcC record.
    uint8_t* annexb = nullptr;
    int annexbSize = 0;
    if (hevc_extradata2annexb(in, inSize, &annexb, &annexbSize) > 0) {
        uint8_t* prefixed = nullptr;
        int prefixedSize = annexbSize;
        if (annexbSize > 0 && my_hevc_annexb2mp4_buf(annexb, &prefixed, &prefixedSize, data[0] & 1, nullptr) == 0) {
            av_free(prefixed);
        }
    }
    av_free(annexb);
    return 0;
}
