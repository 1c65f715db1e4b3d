/* The CPU preprocessing: colour conversion, resizing, flips and transposes
 * with OpenCV; 4:2:0 frames are scaled down with libyuv (point sampling)
 * before their colour conversion, so that conversion runs at about the
 * target size, never at camera resolution. Stateless and thread-safe.
 *
 * Sizes: a request's image has truncate(f x width) x truncate(f x height)
 * pixels (at least 1 each), f = target side / chosen side in float, before
 * the rotation; the BGR image of a 4:2:0 frame is scaled to that same size
 * after its conversion at the working size, so the BGR and grey images of
 * one frame always match pixel for pixel. */
#ifndef ZRVK_FACE_PREPROCESSCPU_H
#define ZRVK_FACE_PREPROCESSCPU_H

#include <opencv2/core/mat.hpp>

#include "preprocess/IPreprocess.h"

namespace visual_parsing {

class PreprocessCPU : public IPreprocess {
public:
    /* For each output kind (BGR, grey) the request with the largest target
     * side converts the frame once; the other requests of that kind get that
     * image (same target side) or a bilinear resize of it. */
    int32_t process(const uint8_t* data, int32_t width, int32_t height, zr_pixel_format format,
                    const std::vector<zr_preprocess_param>& requests, std::vector<cv::Mat>* out) override;

    /* One image for one request; `out` is left empty when the request yields
     * none (grey input to BGR, unknown resize mode, target side out of
     * range, a refused frame, an output above ZR_MAX_IMAGE_SIDE). */
    static void convert(const uint8_t* data, int32_t width, int32_t height, zr_pixel_format format,
                        const zr_preprocess_param& request, cv::Mat& out);

    /* `src` scaled (bilinear) so that the side chosen by `mode` becomes
     * `target_side`; `dst` shares `src` when the factor is exactly 1 or the
     * mode is unknown, and is empty for a target side below 1. */
    static void resize_mat_to_mat(const cv::Mat& src, cv::Mat& dst, int32_t target_side, zr_resize_mode mode);

    /* A 4:2:0 frame (`data` as image_bytes() describes it) converted with
     * `code`: grey at the input size, or BGR at the working size (the
     * working side on the side the request's mode names, the other side in
     * proportion, both even). Empty when it cannot be made. */
    static cv::Mat conv_pix_to_mat(const uint8_t* data, int32_t width, int32_t height, int code,
                                   zr_pixel_format out_format, zr_pixel_format in_format,
                                   const zr_preprocess_param& request, int32_t working_side);

    /* Size of a width x height image after resize_mat_to_mat. */
    static cv::Size scaled_size(int32_t width, int32_t height, int32_t target_side, zr_resize_mode mode);

    /* The first of q, 2q, 4q, ... (q = side / 4, at least 1) that reaches
     * the target side. */
    static int32_t working_side(int32_t side, int32_t target_side);
};

}  // namespace visual_parsing

#endif
