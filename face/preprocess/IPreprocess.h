/* Image preprocessing: the host's pixel buffer turned into the images the
 * handlers work on (a BGR image for detection, a grey image for tracking),
 * scaled to a target side and turned by the host's rotation code.
 *
 * An implementation keeps no state between calls, so one object serves every
 * handle and thread at once. Every output image owns its pixels: none refers
 * to the host's buffer. */
#ifndef ZRVK_FACE_IPREPROCESS_H
#define ZRVK_FACE_IPREPROCESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zr_human_action.h"

/* Which side of the image becomes the target side (an int32 code); any other
 * value: the request yields no image. */
typedef int32_t zr_resize_mode;
enum {
    ZR_RESIZE_LONG_SIDE = 0,
    ZR_RESIZE_SHORT_SIDE = 1
};

/* One requested image. */
struct zr_preprocess_param {
    int32_t rotation = ZR_ROTATE_NONE;     /* rotation code, applied after scaling */
    zr_pixel_format format = ZR_PIX_FMT_BGR;  /* ZR_PIX_FMT_BGR or ZR_PIX_FMT_GRAY only */
    zr_resize_mode resize_mode = ZR_RESIZE_LONG_SIDE;
    int32_t target_side = 320;             /* pixels, 1 to ZR_MAX_IMAGE_SIDE */
};

namespace visual_parsing {

/* Bytes a frame of this format and size needs (rows packed), or 0 when the
 * frame is not accepted: null sizes or sizes above ZR_MAX_IMAGE_SIDE, an
 * unknown format, a 4:2:0 frame of odd width or height. */
size_t image_bytes(zr_pixel_format format, int32_t width, int32_t height);

class IPreprocess {
public:
    /* Appends one image per request to `out`, in request order; a request
     * that yields nothing gets an empty matrix. Returns 0; -2 for an empty
     * request list or an output format other than BGR and grey (nothing
     * appended); -1 for a frame image_bytes() refuses or a failure inside
     * the conversion (one empty matrix per request). `data` must hold
     * image_bytes(format, width, height) bytes. */
    virtual int32_t process(const uint8_t* data, int32_t width, int32_t height, zr_pixel_format format,
                            const std::vector<zr_preprocess_param>& requests, std::vector<cv::Mat>* out) = 0;
    virtual ~IPreprocess() = default;
};

}  // namespace visual_parsing

#endif
