/*
 * Runs packed I420 pictures through a software codec and passes each finished access unit to
 * deliver(), which the derived class supplies. The codec may hold pictures back, so one add() can
 * produce no output, and finish() drains the remainder before closing. m_config holds the settings
 * in force: bitrate and size changes are written there first, so that any reopening picks them up.
 * m_layout must describe the same size as m_config, because add() checks lengths and finds the
 * planes with it.
 */
#include "encoder/RawVideoEncoder.h"

#include <cinttypes>

#include "zrvk_log.h"

RawVideoEncoder::RawVideoEncoder(SoftVideoCodec::Kind kind, const SoftVideoConfig& tuning, const char* name)
    : m_name(name), m_codec(SoftVideoCodec::create(kind)), m_config(tuning) {}

RawVideoEncoder::~RawVideoEncoder() = default;

bool RawVideoEncoder::initialize(const media_settings_t* settings) {
    // Closing first means a failed initialize() leaves no encoder running on old settings, and
    // update_resolution() is refused until one succeeds.
    m_codec->close();
    m_configured = false;
    if (!settings) {
        return false;
    }
    if (!m_layout.set(settings->outputWidth, settings->outputHeight)) {
        ZLOGE("%s::initialize bad output size [%d] [%d]", m_name, settings->outputWidth, settings->outputHeight);
        return false;
    }
    m_config.width = m_layout.width;
    m_config.height = m_layout.height;
    m_config.fps = settings->fps;
    if (m_config.fps < 1) {
        ZLOGW("%s::initialize no frame rate given [%d], using 25", m_name, settings->fps);
        m_config.fps = 25;
    }
    m_config.keyint = settings->IDRInterval;
    if (m_config.keyint < 1) {
        ZLOGW("%s::initialize no key-frame interval given [%d], using two seconds", m_name, settings->IDRInterval);
        // Uses the frame rate after its own fallback: with neither value given, 25 fps leads to a
        // key frame every 50 frames.
        m_config.keyint = 2 * m_config.fps;
    }
    // Constant bitrate: what a live stream wants, and what lets x264 follow
    // a bitrate change in place. The peak of the settings bounds the
    // session's automatic adjustment, not the encoder.
    m_config.bitrate = settings->bitrate;
    m_config.peakBitrate = settings->bitrate;
    if (!open_codec()) {
        return false;
    }
    m_configured = true;
    ZLOGI("%s::initialize [%d x %d] fps [%d] IDRInterval [%d] bitrate [%d] (constant) preset [%s]", m_name,
          m_layout.width, m_layout.height, m_config.fps, m_config.keyint, m_config.bitrate, m_config.preset.c_str());
    return true;
}

bool RawVideoEncoder::open_codec() {
    if (!m_codec->open(m_config)) {
        ZLOGE("%s: cannot open the encoder [%d x %d] bitrate [%d]", m_name, m_config.width, m_config.height,
              m_config.bitrate);
        return false;
    }
    return true;
}

bool RawVideoEncoder::deliver_checked(const SoftVideoFrame& frame) {
    // Codec time stamps are signed, and decoding times can start below zero when frames are
    // reordered. Casting -40 directly would wrap to a huge unsigned value, so negative stamps
    // become 0.
    uint64_t pts = frame.pts > 0 ? static_cast<uint64_t>(frame.pts) : 0;
    uint64_t dts = frame.dts > 0 ? static_cast<uint64_t>(frame.dts) : 0;
    return deliver(frame, pts, dts);
}

bool RawVideoEncoder::add(void* data, int length, uint64_t pts, uint64_t dts) {
    (void)dts;  // the encoder gives each access unit its own decoding time
    if (!has_output_cb() || !data || !is_open()) {
        return false;
    }
    // The codec receives plane pointers and strides but no length, so a shorter buffer would be
    // read past its end.
    if (length < 0 || static_cast<size_t>(length) != m_layout.total) {
        if (m_rejected++ % 100 == 0) {
            ZLOGW("%s::add wrong picture length [%d], expected [%d] (%u refused)", m_name, length,
                  static_cast<int>(m_layout.total), m_rejected);
        }
        return false;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    SoftVideoFrame frame;
    int ret = m_codec->encode(m_layout.y(src), m_layout.width, m_layout.u(src), m_layout.chromaWidth,
                              m_layout.v(src), m_layout.chromaWidth, static_cast<int64_t>(pts), false, &frame);
    if (ret < 0) {
        ZLOGW("%s::add encoding failed, pts [%" PRIu64 "]", m_name, pts);
        return false;
    }
    if (ret == 0) {
        return true;  // held by the encoder; it comes out with a later picture
    }
    return deliver_checked(frame);
}

void RawVideoEncoder::finish() {
    if (is_open() && has_output_cb()) {
        SoftVideoFrame frame;
        // The callback's answer is ignored here, so one refused frame does not stop the rest from
        // being drained.
        while (m_codec->flush(&frame) == 1) {
            deliver_checked(frame);
        }
    }
    m_codec->close();
}

void RawVideoEncoder::set_bitrate(uint64_t pts, int bitrate) {
    // Returns before m_config is touched, so the previous rate stays in force.
    if (bitrate < 1000) {
        ZLOGW("%s::set_bitrate ignored [%d]", m_name, bitrate);
        return;
    }
    int old = m_config.bitrate;
    m_config.bitrate = bitrate;
    m_config.peakBitrate = bitrate;
    // With the encoder closed, the rate is only stored and applies at the next opening.
    if (is_open() && !m_codec->set_bitrate(m_config.bitrate, m_config.peakBitrate)) {
        // The encoder kept its old rate; reopening applies the new one at the
        // price of a key frame.
        ZLOGW("%s::set_bitrate reconfiguration refused, reopening", m_name);
        open_codec();
    }
    ZLOGI("%s::set_bitrate pts [%" PRIu64 "] bitrate [%d] -> [%d]", m_name, pts, old, m_config.bitrate);
}

int RawVideoEncoder::update_resolution(int width, int height) {
    if (!m_configured) {
        return -1;
    }
    // Checked in a local layout, so a bad size leaves the running encoder and m_layout unchanged.
    I420Layout layout;
    if (!layout.set(width, height)) {
        ZLOGW("%s::update_resolution bad size [%d] [%d]", m_name, width, height);
        return -1;
    }
    // An unchanged size avoids a needless reopening and its key frame. If the encoder is closed,
    // for example after finish(), the same size goes on and opens it again.
    if (layout.width == m_layout.width && layout.height == m_layout.height && is_open()) {
        return 0;
    }
    m_layout = layout;
    m_config.width = width;
    m_config.height = height;
    if (!open_codec()) {
        return -1;
    }
    ZLOGI("%s::update_resolution [%d x %d]", m_name, width, height);
    return 0;
}
