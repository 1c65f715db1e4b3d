/*
 * Scales I420 pictures with libyuv, or passes them through when input and target sizes agree.
 * initialize() fixes the input layout, while set_target() derives the target layout from the
 * output size and rotation and can run again through update_resolution(). Because passing through
 * needs no buffer, m_ready and not the buffer tells add() whether the stage can work.
 */
#include "encoder/ScaleEncoder.h"

#include <libyuv/scale.h>

#include "zrvk_log.h"

namespace {
bool is_right_angle(int rotation) {
    return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}
bool swaps_sides(int rotation) { return rotation == 90 || rotation == 270; }
}  // namespace

bool ScaleEncoder::initialize(const media_settings_t* settings) {
    // State is reset before the first check, so a failed initialize() leaves add() and
    // update_resolution() refusing.
    m_rotation = -1;
    m_ready = false;
    m_buffer.clear();
    if (!settings) {
        return false;
    }
    if (!is_right_angle(settings->rotation)) {
        ZLOGE("ScaleEncoder::initialize unsupported rotation [%d]", settings->rotation);
        return false;
    }
    if (!m_input.set(settings->inputWidth, settings->inputHeight)) {
        ZLOGE("ScaleEncoder::initialize bad input size [%d] [%d]", settings->inputWidth, settings->inputHeight);
        return false;
    }
    // set_target() reads the rotation, so it is stored first and taken back if the size is
    // refused.
    m_rotation = settings->rotation;
    if (!set_target(settings->outputWidth, settings->outputHeight)) {
        m_rotation = -1;
        return false;
    }
    ZLOGD("ScaleEncoder::initialize [%d x %d] -> [%d x %d] rotation [%d]", m_input.width, m_input.height,
          m_target.width, m_target.height, m_rotation);
    return true;
}

// Output 720 x 1280 at 90 degrees gives a target of 1280 x 720, so a 1280 x 720 input then passes
// through. A refused size changes nothing.
bool ScaleEncoder::set_target(int outputWidth, int outputHeight) {
    int w = swaps_sides(m_rotation) ? outputHeight : outputWidth;
    int h = swaps_sides(m_rotation) ? outputWidth : outputHeight;
    I420Layout target;
    if (!target.set(w, h)) {
        ZLOGE("ScaleEncoder bad output size [%d] [%d]", outputWidth, outputHeight);
        return false;
    }
    m_target = target;
    // At equal sizes pictures pass through unchanged and need no buffer.
    if (same_size()) {
        m_buffer.clear();
        m_buffer.shrink_to_fit();
    } else {
        m_buffer.assign(m_target.total, 0);
    }
    m_ready = true;
    return true;
}

// The input size stays as it was; the new output size may switch the stage between scaling and
// passing through.
int ScaleEncoder::update_resolution(int width, int height) {
    if (!is_right_angle(m_rotation)) {
        return -1;
    }
    return set_target(width, height) ? 0 : -1;
}

bool ScaleEncoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    if (!has_output_cb() || !m_ready || !data) {
        return false;
    }
    if (length < 0 || static_cast<size_t>(length) != m_input.total) {
        // Logs refusals 1, 101, 201 and so on, so a steady stream of wrong pictures does not flood
        // the log.
        if (m_rejected++ % 100 == 0) {
            ZLOGW("ScaleEncoder::add wrong picture length [%d], expected [%d] (%u refused)", length,
                  static_cast<int>(m_input.total), m_rejected);
        }
        return false;
    }
    // Here the callback receives the caller's own memory, not a copy.
    if (same_size()) {
        return output(data, length, pts, dts, m_context);
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t* dst = m_buffer.data();
    // kFilterBox averages the source pixels under each target pixel when shrinking, which limits
    // aliasing.
    int ret = libyuv::I420Scale(m_input.y(src), m_input.width, m_input.u(src), m_input.chromaWidth, m_input.v(src),
                                m_input.chromaWidth, m_input.width, m_input.height, m_target.y(dst), m_target.width,
                                m_target.u(dst), m_target.chromaWidth, m_target.v(dst), m_target.chromaWidth,
                                m_target.width, m_target.height, libyuv::kFilterBox);
    if (ret != 0) {
        ZLOGW("I420Scale failed [%d]", ret);
        return false;
    }
    return output(dst, static_cast<int32_t>(m_target.total), pts, dts, m_context);
}

void ScaleEncoder::finish() {
    m_ready = false;
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}
