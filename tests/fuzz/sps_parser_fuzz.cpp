// libFuzzer target for the H.264 SPS readers: any bytes must give either a
// size inside 1..65535 or a refusal, without hang or out-of-bounds access.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "bitstream/sps_parser.h"
#include "bitstream/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    h264_sps_info_t info;
    int ok = h264_parse_sps(data, int(size), &info);
    if (ok != 0 && ok != 1) __builtin_trap();
    if (ok == 1 && (info.width == 0 || info.height == 0)) __builtin_trap();
    if (ok == 0 && (info.width != 0 || info.height != 0 || info.sar_num != 0)) __builtin_trap();

    uint32_t w = 1, h = 1;
    bool good = Utils::get_width_and_heigth_from_sps(data, int(size), &w, &h);
    if (good != (ok == 1) || (good && (w != info.width || h != info.height)) || (!good && (w || h))) __builtin_trap();
    return 0;
}
