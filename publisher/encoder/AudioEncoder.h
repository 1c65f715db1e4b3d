/* Common base of the software audio stages for PCM input: cuts the incoming
 * PCM into codec frames, keeps output time stamps continuous and strictly
 * increasing against the input time stamps, and wraps every encoded frame in
 * an AudioContext for the session's audio callback.
 *
 * Framing and time stamps count sample frames (one sample of every channel),
 * so mono and multi-channel PCM advance time alike. Input is interleaved
 * signed 16-bit little-endian PCM; other sample sizes are refused at
 * initialize(). A chunk must hold whole sample frames. */
#ifndef ZRVK_AUDIO_ENCODER_H
#define ZRVK_AUDIO_ENCODER_H

#include <cstdint>
#include <vector>

#include "encoder/IEncoder.h"

class AudioEncoder : public IEncoder {
public:
    ~AudioEncoder() override = default;

    /* Stores the PCM format and bitrate, opens the codec (create_encoder) and
     * allocates the buffers. False for an unsupported format or codec failure. */
    bool initialize(const media_settings_t* settings) override;
    /* Appends PCM and encodes every complete frame. False when nothing can be
     * delivered (no output callback, not initialised), for a chunk that is
     * not whole sample frames, or when an encode or a delivery failed. */
    bool add(void* pcm, int bytes, uint64_t pts, uint64_t dts) override;
    void finish() override;
    int get_extra(uint8_t* buffer, int size) override;
    /* Moves both time bases after an input jump: forward when pts is more
     * than 200 ms after the time the received PCM implies, back when it is
     * earlier. */
    virtual void adjust(uint64_t pts);

    int frame_size() const { return m_frameSize; }      /* sample frames per codec frame */
    int sample_rate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    uint32_t frames_encoded() const { return m_framesEncoded; }
    uint32_t frames_output() const { return m_framesOutput; }

protected:
    AudioEncoder() = default;

    virtual bool create_encoder() = 0;
    /* Encodes `bytes` of PCM (one frame, frame_size() x bytes_per_unit()). */
    virtual bool encode_frame(void* pcm, int bytes) = 0;
    virtual void finish_encode() = 0;

    /* Called by the codec stage for every encode call that produced output;
     * the receiver's result (false without an output callback). */
    bool output_frame(uint8_t* data, int length, bool aac);

    int bytes_per_sample() const { return m_bytesPerSample; }
    int bytes_per_unit() const { return m_bytesPerUnit; }

    int m_sampleRate = 0;
    int m_channels = 0;
    int m_bitrate = 0;
    int m_frameSize = 2;                /* set by create_encoder */
    std::vector<uint8_t> m_output;      /* sized by the codec stage (m_outputSize) */
    int m_outputSize = 0;

private:
    bool encode_one(const uint8_t* pcm);

    int m_bytesPerSample = 0;
    int m_bytesPerUnit = 0;             /* one sample frame */
    bool m_ready = false;

    std::vector<uint8_t> m_pcm;         /* one frame */
    int m_pcmUnits = 0;

    uint32_t m_framesEncoded = 0;
    uint32_t m_framesOutput = 0;

    /* Output time: base + m_outSinceScaled / sample rate, where the scaled
     * counter holds sample frames x 1000 so that rebasing keeps the
     * remainder and time never drifts. */
    uint64_t m_outBase = 0;
    uint64_t m_outSinceFrames = 0;
    uint64_t m_outSinceScaled = 0;
    uint64_t m_inBase = 0;
    uint64_t m_inBytes = 0;
    uint64_t m_lastTs = 0;
    bool m_hasLastTs = false;
    uint32_t m_rejected = 0;
};

#endif
