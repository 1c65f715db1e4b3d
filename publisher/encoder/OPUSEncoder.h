/* Opus stage for PCM input over libopus: 40 ms frames, general-audio
 * application, complexity 4, automatic signal type. */
#ifndef ZRVK_OPUS_ENCODER_H
#define ZRVK_OPUS_ENCODER_H

#include "encoder/AudioEncoder.h"

struct OpusEncoder;

class OPUSEncoder : public AudioEncoder {
public:
    /* Size of the per-packet output buffer. */
    static constexpr int kOutputBytes = 4000;

    OPUSEncoder() = default;
    ~OPUSEncoder() override;

protected:
    bool create_encoder() override;
    bool encode_frame(void* pcm, int bytes) override;
    /* Destroys the encoder; later frames are refused. */
    void finish_encode() override;

private:
    OpusEncoder* m_encoder = nullptr;
};

#endif
