/* AAC stage for PCM input over the FDK AAC encoder: AAC-LC (object type 2)
 * or HE-AAC (5), ADTS output, constant bitrate. Hands its
 * AudioSpecificConfig to the session when it opens. Used both for AAC
 * streams and as the recording-only encoder beside an Opus stream. */
#ifndef ZRVK_FDK_AAC_ENCODER_H
#define ZRVK_FDK_AAC_ENCODER_H

#include "encoder/AudioEncoder.h"

struct AACENCODER;

class FDK_AACEncoder : public AudioEncoder {
public:
    enum { kAotAacLc = 2, kAotHeAac = 5 };
    /* Size of the per-call output buffer. */
    static constexpr int kOutputBytes = 20480;

    explicit FDK_AACEncoder(int aot);
    ~FDK_AACEncoder() override;

    /* False unless the weak context given with the output callback leads to
     * a live session; then the common set-up. */
    bool initialize(const media_settings_t* settings) override;
    /* The AudioSpecificConfig: its length; -1 without buffer or encoder, -2
     * when the encoder information cannot be read, -3 without a
     * configuration, -4 when the buffer is too small. */
    int get_extra(uint8_t* buffer, int size) override;

    int aot() const { return m_aot; }

protected:
    bool create_encoder() override;
    bool encode_frame(void* pcm, int bytes) override;
    void finish_encode() override;

private:
    void close_encoder();

    AACENCODER* m_encoder = nullptr;
    int m_aot;
};

#endif
