/*
 * Turns PCM frames into Opus packets with a libopus encoder that create_encoder() opens and
 * finish_encode() destroys. A null handle marks the closed state, in which encode_frame() refuses
 * input.
 */
#include "encoder/OPUSEncoder.h"

#include <opus/opus.h>

#include "zrvk_log.h"

// Destroys the handle here because a base class destructor could no longer reach this override.
OPUSEncoder::~OPUSEncoder() { finish_encode(); }

bool OPUSEncoder::create_encoder() {
    // Frees an earlier encoder first, so creating again does not leak it.
    finish_encode();
    int err = OPUS_OK;
    m_encoder = opus_encoder_create(m_sampleRate, m_channels, OPUS_APPLICATION_AUDIO, &err);
    if (!m_encoder || err != OPUS_OK) {
        ZLOGW("opus_encoder_create fail [%d]", err);
        if (m_encoder) {
            opus_encoder_destroy(m_encoder);
            m_encoder = nullptr;
        }
        return false;
    }
    if (opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(m_bitrate)) != OPUS_OK) {
        ZLOGW("opus: bitrate [%d] refused, keeping the default", m_bitrate);
    }
    opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(4));
    opus_encoder_ctl(m_encoder, OPUS_SET_SIGNAL(OPUS_AUTO));
    // 40 ms in samples per channel: 48000 Hz gives 1920.
    m_frameSize = m_sampleRate / 25;
    m_outputSize = kOutputBytes;
    return true;
}

bool OPUSEncoder::encode_frame(void* pcm, int bytes) {
    if (!m_encoder) {
        ZLOGW("error to encode Opus frame, encoder doesn't open");
        return false;
    }
    // Opus counts samples per channel: one sample frame is one unit.
    int perChannel = bytes / bytes_per_unit();
    opus_int32 n = opus_encode(m_encoder, static_cast<const opus_int16*>(pcm), perChannel, m_output.data(),
                               static_cast<opus_int32>(m_output.size()));
    if (n < 0) {
        ZLOGW("opus_encode failed [%d]", static_cast<int>(n));
        return false;
    }
    // No packet is not an error: the callback is skipped and the frame counts as accepted.
    if (n == 0) {
        return true;
    }
    return output_frame(m_output.data(), static_cast<int>(n), false);
}

void OPUSEncoder::finish_encode() {
    if (m_encoder) {
        // Clearing the handle makes a second call, such as the destructor's, do nothing.
        opus_encoder_destroy(m_encoder);
        m_encoder = nullptr;
    }
}
