/*
 * Converts each NV21 picture into one reused I420 buffer and passes that buffer to the output
 * callback within the same call. The buffer also serves as the open flag: it is empty until
 * initialize() succeeds and again after finish(), and add() refuses pictures while it is empty.
 * The next picture overwrites it, so a receiver that needs the data longer has to copy it.
 */
#include "encoder/NV21ToI420Encoder.h"

#include <libyuv/convert.h>

#include "zrvk_log.h"

bool NV21ToI420Encoder::initialize(const media_settings_t* settings) {
    m_buffer.clear();
    if (!settings || !m_layout.set(settings->inputWidth, settings->inputHeight)) {
        ZLOGE("NV21ToI420Encoder::initialize bad input size [%d] [%d]", settings ? settings->inputWidth : 0,
              settings ? settings->inputHeight : 0);
        return false;
    }
    m_buffer.resize(m_layout.total);
    ZLOGD("NV21ToI420Encoder::initialize [%d] [%d] [%d]", m_layout.width, m_layout.height,
          static_cast<int>(m_layout.total));
    return true;
}

bool NV21ToI420Encoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    if (!has_output_cb() || m_buffer.empty() || !data) {
        return false;
    }
    // libyuv gets only pointers and strides, so this check alone ties the length to the planes
    // read; 640 x 480 needs exactly 460800 bytes.
    if (length < 0 || static_cast<size_t>(length) != m_layout.total) {
        // Logs refusal 1, 101, 201 and so on, so a steady mismatch does not flood the log.
        if (m_rejected++ % 100 == 0) {
            ZLOGW("NV21ToI420Encoder::add wrong picture length [%d], expected [%d] (%u refused)", length,
                  static_cast<int>(m_layout.total), m_rejected);
        }
        return false;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t* dst = m_buffer.data();
    // libyuv's NV21 conversion puts the first byte of each chroma pair (V) into
    // its V destination, the second (U) into its U destination.
    int ret = libyuv::NV21ToI420(m_layout.y(src), m_layout.width, m_layout.vu(src), m_layout.vuStride(),
                                 m_layout.y(dst), m_layout.width, m_layout.u(dst), m_layout.chromaWidth,
                                 m_layout.v(dst), m_layout.chromaWidth, m_layout.width, m_layout.height);
    if (ret != 0) {
        ZLOGW("NV12ToI420 failed");
        return false;
    }
    return output(dst, static_cast<int32_t>(m_layout.total), pts, dts, m_context);
}

// Keeps m_layout, so input_size() still reports the last size.
void NV21ToI420Encoder::finish() {
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}
