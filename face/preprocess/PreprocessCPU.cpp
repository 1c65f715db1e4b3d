/*
 * Turns one host frame into the BGR and grey images asked for, keeping nothing between calls.
 * process() picks one request per output kind and hands it to convert(); the kind's other requests
 * are served from that result. convert() sends 4:2:0 frames through conv_pix_to_mat() and wraps
 * other formats in place, scales to the size scaled_size() gives and turns the image last. A
 * refusal travels between these steps as an empty matrix, while exceptions from OpenCV end in
 * process().
 */
#include "preprocess/PreprocessCPU.h"

#include <algorithm>
#include <climits>
#include <exception>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zrvk_log.h"

namespace visual_parsing {

namespace {

bool is_420(zr_pixel_format f) {
    return f == ZR_PIX_FMT_YUV420P || f == ZR_PIX_FMT_NV12 || f == ZR_PIX_FMT_NV21;
}

bool known_mode(zr_resize_mode m) { return m == ZR_RESIZE_LONG_SIDE || m == ZR_RESIZE_SHORT_SIDE; }

bool usable(const zr_preprocess_param& r) {
    return (r.format == ZR_PIX_FMT_BGR || r.format == ZR_PIX_FMT_GRAY) && known_mode(r.resize_mode) &&
           r.target_side >= 1 && r.target_side <= ZR_MAX_IMAGE_SIDE;
}

int chosen_side(int w, int h, zr_resize_mode mode) { return mode == ZR_RESIZE_LONG_SIDE ? std::max(w, h) : std::min(w, h); }

// OpenCV colour-conversion code by input and output format; -1: none (copy
// or no image).
int colour_code(zr_pixel_format in, zr_pixel_format out) {
    const bool bgr = out == ZR_PIX_FMT_BGR;
    switch (in) {
    // The 4:2:0 layouts share one grey code because each starts with the full luma plane; they
    // differ only in the chroma, which grey drops.
    case ZR_PIX_FMT_YUV420P: return bgr ? cv::COLOR_YUV2BGR_YV12 : cv::COLOR_YUV2GRAY_420;  // 99, 106
    case ZR_PIX_FMT_NV12: return bgr ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2GRAY_420;     // 91, 106
    case ZR_PIX_FMT_NV21: return bgr ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2GRAY_420;     // 93, 106
    case ZR_PIX_FMT_BGRA: return bgr ? cv::COLOR_BGRA2BGR : cv::COLOR_BGRA2GRAY;            // 1, 10
    case ZR_PIX_FMT_BGR: return bgr ? -1 : cv::COLOR_BGR2GRAY;                              // copy, 6
    case ZR_PIX_FMT_RGBA: return bgr ? cv::COLOR_RGBA2BGR : cv::COLOR_RGBA2GRAY;            // 3, 11
    // A grey frame lands here. convert() copies it for grey output and returns early for BGR, so
    // -1 never reaches cvtColor.
    default: return -1;
    }
}

// The host's bytes as a matrix header (no copy).
cv::Mat wrap(const uint8_t* data, int w, int h, int type) {
    // A matrix built over outside memory has a null u, by which convert() recognises it later. The
    // cast only satisfies the constructor: the pixels are read, not written.
    return cv::Mat(h, w, type, const_cast<uint8_t*>(data));
}

// A quarter turn is a transpose and a mirror: the top-left pixel stays put in the transpose, then
// flip code 1 moves it to the top right (clockwise) and code 0 to the bottom left
// (counter-clockwise).
void rotate(const cv::Mat& src, cv::Mat& dst, int32_t rotation) {
    cv::Mat t;
    switch (rotation) {
    case ZR_ROTATE_CW_90:
        cv::transpose(src, t);
        cv::flip(t, dst, 1);
        break;
    case ZR_ROTATE_180:
        cv::flip(src, dst, -1);
        break;
    case ZR_ROTATE_CCW_90:
        cv::transpose(src, t);
        cv::flip(t, dst, 0);
        break;
    default:
        dst = src;
        break;
    }
}

}  // namespace

size_t image_bytes(zr_pixel_format format, int32_t width, int32_t height) {
    if (width < 1 || height < 1 || width > ZR_MAX_IMAGE_SIDE || height > ZR_MAX_IMAGE_SIDE) return 0;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (format) {
    case ZR_PIX_FMT_GRAY: return pixels;
    case ZR_PIX_FMT_YUV420P:
    case ZR_PIX_FMT_NV12:
    // With both sides even the division is exact: 640 x 480 gives 307200 * 3 / 2 = 460800 bytes.
    case ZR_PIX_FMT_NV21: return (width % 2 == 0 && height % 2 == 0) ? pixels * 3 / 2 : 0;
    case ZR_PIX_FMT_BGRA:
    case ZR_PIX_FMT_RGBA: return pixels * 4;
    case ZR_PIX_FMT_BGR: return pixels * 3;
    default: return 0;
    }
}

// Fractions are cut, not rounded: 1280 x 721 with long side 320 has factor 0.25 and gives 320 x
// 180 (from 180.25). The floor of 1 keeps thin images alive: 2000 x 3 at 250 gives 250 x 1.
cv::Size PreprocessCPU::scaled_size(int32_t width, int32_t height, int32_t target_side, zr_resize_mode mode) {
    if (width < 1 || height < 1 || !known_mode(mode)) return cv::Size(width, height);
    const float factor = static_cast<float>(target_side) / static_cast<float>(chosen_side(width, height, mode));
    if (factor == 1.0f) return cv::Size(width, height);
    const float w = factor * static_cast<float>(width), h = factor * static_cast<float>(height);
    // Beyond INT_MAX the conversion is undefined; such sizes are refused anyway.
    if (!(w < 2e9f) || !(h < 2e9f)) return cv::Size(INT_MAX, INT_MAX);
    return cv::Size(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
}

// Doubling overshoots the target by less than a factor of two once it has to start: side 1280 and
// target 400 give 320, then 640. A target of 200 is already met by 320. The bound on q keeps the
// result within int32.
int32_t PreprocessCPU::working_side(int32_t side, int32_t target_side) {
    // A side below 4 would start at 0 and never reach the target.
    int64_t q = std::max<int32_t>(side / 4, 1);
    while (q < target_side && q <= INT32_MAX / 2) q *= 2;
    return static_cast<int32_t>(q);
}

void PreprocessCPU::resize_mat_to_mat(const cv::Mat& src, cv::Mat& dst, int32_t target_side, zr_resize_mode mode) {
    if (src.empty() || !known_mode(mode)) {
        dst = src;
        return;
    }
    if (target_side < 1) {
        dst.release();
        return;
    }
    const cv::Size size = scaled_size(src.cols, src.rows, target_side, mode);
    if (size == src.size()) {
        dst = src;
        return;
    }
    if (size.width > ZR_MAX_IMAGE_SIDE || size.height > ZR_MAX_IMAGE_SIDE) {
        dst.release();
        return;
    }
    // Resizing into a fresh matrix leaves the pixels of src untouched even when dst already shares
    // them.
    cv::Mat scaled;
    cv::resize(src, scaled, size, 0, 0, cv::INTER_LINEAR);
    dst = scaled;
}

cv::Mat PreprocessCPU::conv_pix_to_mat(const uint8_t* data, int32_t width, int32_t height, int code,
                                       zr_pixel_format out_format, zr_pixel_format in_format,
                                       const zr_preprocess_param& request, int32_t working_side) {
    cv::Mat result;
    if (!data || !is_420(in_format) || image_bytes(in_format, width, height) == 0) return result;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);

    // Grey comes back at full frame size and ignores the request and the working side; convert()
    // scales it afterwards.
    if (out_format == ZR_PIX_FMT_GRAY) {
        // The whole 4:2:0 buffer as one plane of 1.5 x height rows.
        cv::cvtColor(wrap(data, width, height * 3 / 2, CV_8UC1), result, code);
        return result;
    }
    if (out_format != ZR_PIX_FMT_BGR || !known_mode(request.resize_mode) || working_side < 1) return result;

    // Working size: the working side on the side the mode names, the other
    // in proportion; both even, as the 4:2:0 conversions need.
    const bool width_named = (request.resize_mode == ZR_RESIZE_LONG_SIDE) == (width >= height);
    const int64_t named = width_named ? width : height, other = width_named ? height : width;
    // 1000 x 750 with working side 250 gives 250 x 187 (from 187.5); the masks below then clear
    // the low bit, leaving 250 x 186. The product is taken in 64 bits.
    int64_t ww = working_side, wh = int64_t(working_side) * other / named;
    if (!width_named) std::swap(ww, wh);
    // Twice the maximum leaves room for the overshoot of working_side() and still bounds the
    // buffers allocated below.
    if (ww > 2 * ZR_MAX_IMAGE_SIDE || wh > 2 * ZR_MAX_IMAGE_SIDE) return result;
    const int sw = static_cast<int>(std::max<int64_t>(2, ww & ~int64_t(1)));
    const int sh = static_cast<int>(std::max<int64_t>(2, wh & ~int64_t(1)));
    const size_t small_luma = static_cast<size_t>(sw) * static_cast<size_t>(sh);

    std::vector<uint8_t> scaled(small_luma * 3 / 2);
    uint8_t* dy = scaled.data();
    uint8_t* d1 = dy + small_luma;
    uint8_t* d2 = d1 + small_luma / 4;
    const uint8_t* sy = data;
    // For NV12 and NV21 this is the interleaved chroma plane, and s2 is not read.
    const uint8_t* s1 = data + luma;
    const uint8_t* s2 = s1 + luma / 4;
    const int cw = width / 2, scw = sw / 2;

    if (in_format == ZR_PIX_FMT_YUV420P) {
        // The planes keep their order (V, then U) through the scaling.
        if (libyuv::I420Scale(sy, width, s1, cw, s2, cw, width, height, dy, sw, d1, scw, d2, scw, sw, sh,
                              libyuv::kFilterNone) != 0)
            return result;
        cv::cvtColor(wrap(scaled.data(), sw, sh * 3 / 2, CV_8UC1), result, code);
        return result;
    }

    // I420Scale wants separate chroma planes, so a semi-planar frame is split, scaled and
    // interleaved again. Ending in the input's own layout lets the caller's colour code fit the
    // small frame too.
    std::vector<uint8_t> planar(luma * 3 / 2);
    uint8_t* py = planar.data();
    uint8_t* pu = py + luma;
    uint8_t* pv = pu + luma / 4;
    const int to_planar = in_format == ZR_PIX_FMT_NV12
                              ? libyuv::NV12ToI420(sy, width, s1, width, py, width, pu, cw, pv, cw, width, height)
                              : libyuv::NV21ToI420(sy, width, s1, width, py, width, pu, cw, pv, cw, width, height);
    if (to_planar != 0) return result;
    if (libyuv::I420Scale(py, width, pu, cw, pv, cw, width, height, dy, sw, d1, scw, d2, scw, sw, sh,
                          libyuv::kFilterNone) != 0)
        return result;
    // Swapping with an empty vector frees the full-size buffer before the next allocation; clear()
    // would keep its capacity.
    std::vector<uint8_t>().swap(planar);

    std::vector<uint8_t> semi(small_luma * 3 / 2);
    uint8_t* ny = semi.data();
    uint8_t* nc = ny + small_luma;
    const int back = in_format == ZR_PIX_FMT_NV12 ? libyuv::I420ToNV12(dy, sw, d1, scw, d2, scw, ny, sw, nc, sw, sw, sh)
                                                  : libyuv::I420ToNV21(dy, sw, d1, scw, d2, scw, ny, sw, nc, sw, sw, sh);
    if (back != 0) return result;
    cv::cvtColor(wrap(semi.data(), sw, sh * 3 / 2, CV_8UC1), result, code);
    return result;
}

void PreprocessCPU::convert(const uint8_t* data, int32_t width, int32_t height, zr_pixel_format format,
                            const zr_preprocess_param& request, cv::Mat& out) {
    out.release();
    if (!data || !usable(request) || image_bytes(format, width, height) == 0) return;
    const cv::Size size = scaled_size(width, height, request.target_side, request.resize_mode);
    if (size.width > ZR_MAX_IMAGE_SIDE || size.height > ZR_MAX_IMAGE_SIDE) return;
    const int code = colour_code(format, request.format);
    const int target = request.target_side;
    const zr_resize_mode mode = request.resize_mode;

    cv::Mat image;
    if (request.format == ZR_PIX_FMT_BGR) {
        switch (format) {
        case ZR_PIX_FMT_BGRA:
        case ZR_PIX_FMT_RGBA: {
            // Four-channel frames shrink first, then convert at the small size.
            cv::Mat small;
            // Scaling 1280 x 720 to 320 x 180 first leaves 57600 pixels to convert instead of
            // 921600. The size check above matters here: an oversized result would come back
            // empty, and cvtColor throws on an empty source.
            resize_mat_to_mat(wrap(data, width, height, CV_8UC4), small, target, mode);
            cv::cvtColor(small, image, code);
            break;
        }
        case ZR_PIX_FMT_BGR:
            resize_mat_to_mat(wrap(data, width, height, CV_8UC3), image, target, mode);
            break;
        case ZR_PIX_FMT_GRAY:
            return;  // no colour from a grey frame
        default: {
            // The working size is even and only near the target, so a second, bilinear step sets
            // the exact size: 1000 x 750 at 250 arrives as 250 x 186 and leaves as 250 x 187.
            const cv::Mat work = conv_pix_to_mat(data, width, height, code, ZR_PIX_FMT_BGR, format, request,
                                                 working_side(chosen_side(width, height, mode), target));
            if (work.empty()) return;
            // The size the grey image of the same frame gets.
            if (work.size() == size)
                image = work;
            else
                cv::resize(work, image, size, 0, 0, cv::INTER_LINEAR);
            break;
        }
        }
    } else {
        cv::Mat grey;
        switch (format) {
        case ZR_PIX_FMT_BGRA:
        case ZR_PIX_FMT_RGBA:
            cv::cvtColor(wrap(data, width, height, CV_8UC4), grey, code);
            break;
        case ZR_PIX_FMT_BGR:
            cv::cvtColor(wrap(data, width, height, CV_8UC3), grey, code);
            break;
        case ZR_PIX_FMT_GRAY:
            grey = wrap(data, width, height, CV_8UC1);
            break;
        default:
            grey = conv_pix_to_mat(data, width, height, code, ZR_PIX_FMT_GRAY, format, request, 0);
            break;
        }
        resize_mat_to_mat(grey, image, target, mode);
    }
    if (image.empty()) return;
    // A header over the host's bytes (the factor was 1) becomes a copy.
    if (!image.u) image = image.clone();
    // The copy has to come before this call, because rotate() without a turn hands on the same
    // pixels. A quarter turn swaps the sides: 320 x 180 becomes 180 x 320.
    rotate(image, out, request.rotation);
}

int32_t PreprocessCPU::process(const uint8_t* data, int32_t width, int32_t height, zr_pixel_format format,
                               const std::vector<zr_preprocess_param>& requests, std::vector<cv::Mat>* out) {
    if (!out || requests.empty()) return -2;
    // Per output kind (0 BGR, 1 grey): the usable request with the largest
    // target side, the first one on a tie.
    int kept[2] = {-1, -1};
    // Formats are checked for the whole list before anything is appended, so -2 leaves out as it
    // was. BGR targets 320 and 640 followed by grey 320 give kept = {1, 2}.
    for (size_t i = 0; i < requests.size(); ++i) {
        const zr_preprocess_param& r = requests[i];
        if (r.format != ZR_PIX_FMT_BGR && r.format != ZR_PIX_FMT_GRAY) return -2;
        const int kind = r.format == ZR_PIX_FMT_BGR ? 0 : 1;
        if (usable(r) && (kept[kind] < 0 || r.target_side > requests[kept[kind]].target_side))
            kept[kind] = static_cast<int>(i);
    }
    const size_t first = out->size();
    if (!data || image_bytes(format, width, height) == 0) {
        out->resize(first + requests.size());
        return -1;
    }
    try {
        cv::Mat converted[2];
        for (int kind = 0; kind < 2; ++kind)
            if (kept[kind] >= 0) convert(data, width, height, format, requests[kept[kind]], converted[kind]);
        for (const zr_preprocess_param& r : requests) {
            const int kind = r.format == ZR_PIX_FMT_BGR ? 0 : 1;
            cv::Mat image;
            if (kept[kind] >= 0 && usable(r)) {
                // Equal target sides share one pixel buffer, since copying a cv::Mat copies only
                // its header. An empty conversion stays empty through either branch.
                if (r.target_side == requests[kept[kind]].target_side)
                    image = converted[kind];
                else
                    resize_mat_to_mat(converted[kind], image, r.target_side, r.resize_mode);
            }
            out->push_back(image);
        }
        return 0;
    } catch (const std::exception& e) {
        ZLOGE("preprocess: %dx%d frame of format %d not converted: %s", width, height, format, e.what());
        // Shrinking first drops images already appended, then growing adds empty ones: with 2
        // earlier entries and 3 requests, out ends with 5, the last 3 empty.
        out->resize(first);
        out->resize(first + requests.size());
        return -1;
    }
}

}  // namespace visual_parsing
