/*
 * Rotates I420 pictures with libyuv into a buffer the object owns and hands the result to the
 * output callback within the same call. initialize() and update_resolution() both go through
 * set_source(), which derives the source and rotated layouts that add() works from. A filled
 * buffer is also the sign that the stage is set up: add() refuses pictures while it is empty, as
 * after finish().
 */
#include "encoder/RotateEncoder.h"

#include <libyuv/rotate.h>

#include "zrvk_log.h"

const int RotateEncoder::m_rotate_table[4] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                              libyuv::kRotate270};

namespace {
// Only these angles make rotation / 90 an exact index into m_rotate_table; 45 would give 0 and
// pass for no rotation. The -1 of a stage that is not set up fails here too.
bool is_right_angle(int rotation) {
    return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}
bool swaps_sides(int rotation) { return rotation == 90 || rotation == 270; }
}  // namespace

bool RotateEncoder::initialize(const media_settings_t* settings) {
    m_rotation = -1;
    m_buffer.clear();
    if (!settings) {
        return false;
    }
    if (!is_right_angle(settings->rotation)) {
        ZLOGE("RotateEncoder::initialize unsupported rotation [%d]", settings->rotation);
        return false;
    }
    // Must be stored before set_source(), which reads it to decide whether the sides are
    // exchanged.
    m_rotation = settings->rotation;
    if (!set_source(settings->outputWidth, settings->outputHeight)) {
        m_rotation = -1;
        return false;
    }
    ZLOGD("RotateEncoder::initialize [%d x %d] rotation [%d]", m_source.width, m_source.height, m_rotation);
    return true;
}

// Output 720 x 1280 at 90 degrees gives a source of 1280 x 720. Both layouts are built in locals,
// so a refused size leaves the earlier layouts and buffer in use.
bool RotateEncoder::set_source(int outputWidth, int outputHeight) {
    I420Layout source, rotated;
    bool swap = swaps_sides(m_rotation);
    if (!source.set(swap ? outputHeight : outputWidth, swap ? outputWidth : outputHeight) ||
        !rotated.set(outputWidth, outputHeight)) {
        ZLOGE("RotateEncoder bad output size [%d] [%d]", outputWidth, outputHeight);
        return false;
    }
    m_source = source;
    m_rotated = rotated;
    m_buffer.assign(m_rotated.total, 0);
    return true;
}

int RotateEncoder::update_resolution(int width, int height) {
    if (!is_right_angle(m_rotation)) {
        return -1;
    }
    return set_source(width, height) ? 0 : -1;
}

bool RotateEncoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    if (!has_output_cb() || m_buffer.empty() || !data) {
        return false;
    }
    // The plane pointers and strides come from m_source, so a shorter picture would be read past
    // its end.
    if (length < 0 || static_cast<size_t>(length) != m_source.total) {
        if (m_rejected++ % 100 == 0) {
            ZLOGW("RotateEncoder::add wrong picture length [%d], expected [%d] (%u refused)", length,
                  static_cast<int>(m_source.total), m_rejected);
        }
        return false;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t* dst = m_buffer.data();
    // The destination strides follow the rotated picture: for 90 and 270 its
    // rows are as long as the source is high.
    int ret = libyuv::I420Rotate(m_source.y(src), m_source.width, m_source.u(src), m_source.chromaWidth,
                                 m_source.v(src), m_source.chromaWidth, m_rotated.y(dst), m_rotated.width,
                                 m_rotated.u(dst), m_rotated.chromaWidth, m_rotated.v(dst), m_rotated.chromaWidth,
                                 m_source.width, m_source.height,
                                 static_cast<libyuv::RotationMode>(m_rotate_table[m_rotation / 90]));
    if (ret != 0) {
        ZLOGW("I420Rotate failed [%d]", ret);
        return false;
    }
    // The receiver gets a pointer into m_buffer, which the next rotated picture overwrites.
    return output(dst, static_cast<int32_t>(m_rotated.total), pts, dts, m_context);
}

void RotateEncoder::finish() {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}
