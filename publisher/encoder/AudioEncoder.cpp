/*
 * Cuts interleaved 16-bit PCM into codec frames and stamps the encoded output from sample counts
 * instead of copying the caller's times. add() has adjust() compare each chunk's pts with the PCM
 * received so far, then joins leftovers in m_pcm and sends whole frames through encode_one() to
 * the codec stage's encode_frame(). That stage hands its results back through output_frame(),
 * which derives the time stamp and delivers them. initialize() has to succeed first, because add()
 * refuses input until m_ready is set.
 */
#include "encoder/AudioEncoder.h"

#include <cinttypes>
#include <cstring>

#include "zrvk_log.h"

namespace {
constexpr uint64_t kJumpAheadMs = 200;
constexpr uint64_t kRebaseFrames = 10000;
}  // namespace

bool AudioEncoder::initialize(const media_settings_t* settings) {
    // Cleared first, so a failed second initialize() leaves add() refusing input instead of using
    // half-changed settings.
    m_ready = false;
    if (!settings) {
        return false;
    }
    if (settings->bitsPerSample != 16) {
        ZLOGE("AudioEncoder::initialize unsupported bits per sample [%d], only 16-bit PCM is accepted",
              settings->bitsPerSample);
        return false;
    }
    if (settings->channels < 1 || settings->channels > 8) {
        ZLOGE("AudioEncoder::initialize unsupported channels [%d]", settings->channels);
        return false;
    }
    if (settings->sampleRate < 1000 || settings->sampleRate > 192000) {
        ZLOGE("AudioEncoder::initialize unsupported sample rate [%d]", settings->sampleRate);
        return false;
    }
    m_sampleRate = settings->sampleRate;
    m_channels = settings->channels;
    m_bitrate = settings->audioBitrate;
    m_bytesPerSample = settings->bitsPerSample / 8;
    m_bytesPerUnit = m_bytesPerSample * m_channels;
    if (!create_encoder()) {
        return false;
    }
    // create_encoder() reports both sizes through members. They must be positive: a frame size of
    // 0 would keep the loop in add() from ending.
    if (m_frameSize < 1 || m_outputSize < 1) {
        ZLOGE("AudioEncoder::initialize codec gave frame size [%d] output size [%d]", m_frameSize, m_outputSize);
        return false;
    }
    m_output.assign(static_cast<size_t>(m_outputSize), 0);
    m_pcm.assign(static_cast<size_t>(m_frameSize) * m_bytesPerUnit, 0);
    m_pcmUnits = 0;
    m_framesEncoded = m_framesOutput = 0;
    m_outBase = m_outSinceFrames = m_outSinceScaled = 0;
    m_inBase = m_inBytes = 0;
    m_lastTs = 0;
    m_hasLastTs = false;
    m_ready = true;
    ZLOGD("AudioEncoder::initialize rate [%d] channels [%d] bitrate [%d] frame [%d]", m_sampleRate, m_channels,
          m_bitrate, m_frameSize);
    return true;
}

void AudioEncoder::adjust(uint64_t pts) {
    // Time at which the current chunk should start, since its bytes are not yet counted. At 48000
    // Hz stereo a unit is 4 bytes, so 192000 bytes are 48000 units, or 1000 ms after m_inBase.
    uint64_t expected = m_inBase + (m_inBytes / m_bytesPerUnit) * 1000 / m_sampleRate;
    if (pts > expected + kJumpAheadMs) {
        uint64_t d = pts - expected;
        m_inBase += d;
        m_outBase += d;
    } else if (pts < expected) {
        // Going back has no tolerance, unlike going forward. Each base stops at 0 instead of
        // wrapping around.
        uint64_t d = expected - pts;
        m_inBase -= d < m_inBase ? d : m_inBase;
        m_outBase -= d < m_outBase ? d : m_outBase;
    }
}

bool AudioEncoder::encode_one(const uint8_t* pcm) {
    ++m_framesEncoded;
    return encode_frame(const_cast<uint8_t*>(pcm), m_frameSize * m_bytesPerUnit);
}

bool AudioEncoder::add(void* pcm, int bytes, uint64_t pts, uint64_t dts) {
    (void)dts;
    if (!m_ready || !has_output_cb() || bytes < 0 || (bytes > 0 && !pcm)) {
        return false;
    }
    // Half a sample frame would shift the channels of all later PCM, so the chunk is refused
    // before any time base or buffer changes. The 1st, 101st and 201st refusals are logged.
    if (bytes % m_bytesPerUnit != 0) {
        if (m_rejected++ % 100 == 0) {
            ZLOGW("AudioEncoder::add [%d] bytes is not a whole number of %d-byte sample frames (%u refused)", bytes,
                  m_bytesPerUnit, m_rejected);
        }
        return false;
    }
    if (m_framesEncoded == 0 && m_pcmUnits == 0) {
        m_outBase = pts;
        m_inBase = pts;
    }
    adjust(pts);
    m_inBytes += static_cast<uint64_t>(bytes);
    int n = bytes / m_bytesPerUnit;
    const uint8_t* in = static_cast<const uint8_t*>(pcm);
    if (m_pcmUnits + n < m_frameSize) {
        if (n > 0) {
            memcpy(m_pcm.data() + static_cast<size_t>(m_pcmUnits) * m_bytesPerUnit, in,
                   static_cast<size_t>(n) * m_bytesPerUnit);
            m_pcmUnits += n;
        }
        return true;
    }
    bool ok = true;
    if (m_pcmUnits > 0) {
        // With 1024-unit frames, 300 buffered units and 1000 new ones give need = 724; the
        // remaining 276 are stored in m_pcm at the end.
        int need = m_frameSize - m_pcmUnits;
        memcpy(m_pcm.data() + static_cast<size_t>(m_pcmUnits) * m_bytesPerUnit, in,
               static_cast<size_t>(need) * m_bytesPerUnit);
        in += static_cast<size_t>(need) * m_bytesPerUnit;
        n -= need;
        m_pcmUnits = 0;
        ok = encode_one(m_pcm.data()) && ok;
    }
    const size_t frameBytes = static_cast<size_t>(m_frameSize) * m_bytesPerUnit;
    // Codecs read samples as 16-bit words: a chunk at an odd address is
    // staged through the aligned frame buffer.
    const bool aligned = reinterpret_cast<uintptr_t>(in) % alignof(int16_t) == 0;
    while (n >= m_frameSize) {
        if (aligned) {
            ok = encode_one(in) && ok;
        } else {
            memcpy(m_pcm.data(), in, frameBytes);
            ok = encode_one(m_pcm.data()) && ok;
        }
        in += frameBytes;
        n -= m_frameSize;
    }
    if (n > 0) {
        memcpy(m_pcm.data(), in, static_cast<size_t>(n) * m_bytesPerUnit);
        m_pcmUnits = n;
    }
    return ok;
}

bool AudioEncoder::output_frame(uint8_t* data, int length, bool aac) {
    if (!has_output_cb()) {
        return false;
    }
    // At 44100 Hz one 1024-unit frame adds 1024000, giving 23 ms; two give 46 ms, with no rounding
    // error carried along.
    uint64_t ts = m_outBase + m_outSinceScaled / static_cast<uint64_t>(m_sampleRate);
    // After adjust() moves back, the computed time can lag the last stamp; stamps then rise by 1
    // ms per frame until it catches up.
    if (m_hasLastTs && ts <= m_lastTs) {
        ts = m_lastTs + 1;
    }
    bool ok = true;
    if (length > 0) {
        auto context = std::make_shared<AudioContext>(m_context, aac);
        if (aac) {
            if (auto session = lock_as<IEncoderSession>(m_context)) {
                session->EncodedFrameCB(EFRAME_AAC, data, length, ts);
            }
        }
        // The context is passed weakly and owned only by this block, so a receiver that needs it
        // later must take its own strong reference.
        std::weak_ptr<Object> weak = context;
        ok = output(data, length, ts, 0, weak);
    }
    m_lastTs = ts;
    m_hasLastTs = true;
    ++m_framesOutput;
    ++m_outSinceFrames;
    m_outSinceScaled += static_cast<uint64_t>(m_frameSize) * 1000;
    // Runs on the 10001st frame since the last rebase. With 1024-unit frames at 44100 Hz,
    // 10241024000 / 44100 moves 232222 ms into the base and leaves 33800.
    if (m_outSinceFrames > kRebaseFrames) {
        m_outBase += m_outSinceScaled / static_cast<uint64_t>(m_sampleRate);
        m_outSinceScaled %= static_cast<uint64_t>(m_sampleRate);
        m_outSinceFrames = 0;
    }
    return ok;
}

void AudioEncoder::finish() { finish_encode(); }

int AudioEncoder::get_extra(uint8_t* buffer, int size) {
    (void)buffer;
    (void)size;
    return -1;
}
