// Frames for the face-engine tests: colour-block pictures, their conversion
// to every input format by Debian's ffmpeg, and plain frames.
#ifndef ZRVK_FACE_TEST_UTIL_H
#define ZRVK_FACE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "zr_human_action.h"

namespace facetest {

using testutil::Bytes;

struct Colour {
    uint8_t b, g, r;
};

// Eight colours away from the range ends, so no conversion clips them.
inline const Colour kBlocks[8] = {{200, 60, 30}, {30, 180, 90}, {90, 40, 200}, {128, 128, 128},
                                  {230, 230, 230}, {25, 25, 25}, {60, 200, 220}, {180, 90, 160}};

// A packed BGR picture of 4 x 2 blocks of kBlocks (left to right, top row first).
inline Bytes colour_blocks(int w, int h) {
    Bytes out(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Colour& c = kBlocks[(y * 2 / h) * 4 + x * 4 / w];
            uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    return out;
}

// ffmpeg's name of the layout of one of our formats (YV12 is yuv420p with
// its chroma planes swapped, see to_format).
inline const char* ffmpeg_pix_fmt(zr_pixel_format f) {
    switch (f) {
    case ZR_PIX_FMT_GRAY: return "gray";
    case ZR_PIX_FMT_YUV420P: return "yuv420p";
    case ZR_PIX_FMT_NV12: return "nv12";
    case ZR_PIX_FMT_NV21: return "nv21";
    case ZR_PIX_FMT_BGRA: return "bgra";
    case ZR_PIX_FMT_BGR: return "bgr24";
    case ZR_PIX_FMT_RGBA: return "rgba";
    default: return "";
    }
}

// Raw picture `in` (ffmpeg pixel format `from`, w x h) through ffmpeg with
// the filter chain `vf` (may be empty) into raw `to`. Empty on failure, with
// ffmpeg's messages in *log.
inline Bytes ffmpeg_raw(const Bytes& in, const std::string& from, int w, int h, const std::string& to,
                        const std::string& vf, std::string* log) {
    testutil::TempDir dir("zrvk-face");
    const std::string src = dir.file("in.raw"), dst = dir.file("out.raw");
    if (!testutil::write_file(src, in)) return {};
    std::string args = "-f rawvideo -pix_fmt " + from + " -s " + std::to_string(w) +
                       "x" + std::to_string(h) + " -i " + testutil::shell_quote(src);
    if (!vf.empty()) args += " -vf " + testutil::shell_quote(vf);
    args += " -pix_fmt " + to + " -f rawvideo " + testutil::shell_quote(dst);
    if (!testutil::run_ffmpeg(args, log)) return {};
    return testutil::read_file(dst);
}

// The BGR picture as a frame of our format `f`, converted by ffmpeg.
inline Bytes to_format(const Bytes& bgr, int w, int h, zr_pixel_format f, std::string* log) {
    Bytes out = ffmpeg_raw(bgr, "bgr24", w, h, ffmpeg_pix_fmt(f), "", log);
    if (f == ZR_PIX_FMT_YUV420P && out.size() == static_cast<size_t>(w) * h * 3 / 2) {
        // yuv420p carries U first; our planar format carries V first.
        const size_t luma = static_cast<size_t>(w) * h, quarter = luma / 4;
        Bytes swapped(out);
        std::memcpy(&swapped[luma], &out[luma + quarter], quarter);
        std::memcpy(&swapped[luma + quarter], &out[luma], quarter);
        return swapped;
    }
    return out;
}

// A 4:2:0 frame of one colour (NV12 or NV21 layout alike when u == v).
inline Bytes flat_420(int w, int h, uint8_t y, uint8_t u, uint8_t v, bool nv21 = false) {
    Bytes out(static_cast<size_t>(w) * h * 3 / 2, y);
    for (size_t i = static_cast<size_t>(w) * h; i + 1 < out.size(); i += 2) {
        out[i] = nv21 ? v : u;
        out[i + 1] = nv21 ? u : v;
    }
    return out;
}

}  // namespace facetest

#endif
