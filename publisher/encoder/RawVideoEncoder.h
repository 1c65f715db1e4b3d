/* Last stage of a raw-picture chain: encodes packed I420 pictures of the
 * output size with a software encoder and reports each access unit as the
 * pass-through stage reports the host's encoded frames (Annex B with an
 * H264_context_t carrying the key-frame flag). X264Encoder and ZX265Encoder
 * choose the codec and the form of the report.
 *
 * Settings used: output size, fps, IDRInterval (frames between key frames)
 * and bitrate, encoded at constant bitrate (peekBitrate bounds the session's
 * automatic adjustment, not the encoder). set_bitrate() changes the rate
 * from the next picture on;
 * update_resolution() reopens the encoder at the new size (the next picture
 * is a key frame with new parameter sets). Calls are serialised by the
 * owner of the chain. */
#ifndef ZRVK_RAW_VIDEO_ENCODER_H
#define ZRVK_RAW_VIDEO_ENCODER_H

#include <cstdint>
#include <memory>

#include "encoder/I420Layout.h"
#include "encoder/IEncoder.h"
#include "encoder/SoftVideoCodec.h"

class RawVideoEncoder : public VideoEncoder {
public:
    ~RawVideoEncoder() override;

    /* False when the encoder cannot be opened for the settings (bad size,
     * bitrate below 1,000 bit/s). */
    bool initialize(const media_settings_t* settings) override;
    /* One I420 picture of exactly the output size. False for another length,
     * without an output callback, when the encoder is closed or fails, or
     * when the receiver refuses the access unit. */
    bool add(void* data, int length, uint64_t pts, uint64_t dts) override;
    /* Hands on what the encoder still holds, then closes it. */
    void finish() override;
    void set_bitrate(uint64_t pts, int bitrate) override;
    /* 0 when the encoder runs at the new size, -1 when it cannot. */
    int update_resolution(int width, int height) override;

    int bitrate() const { return m_config.bitrate; }
    int width() const { return m_layout.width; }
    int height() const { return m_layout.height; }
    int keyint() const { return m_config.keyint; }
    bool is_open() const { return m_codec && m_codec->is_open(); }

protected:
    /* `tuning` supplies preset, tune, threads and bframes; sizes, rates and
     * the key-frame interval come from the media settings. */
    RawVideoEncoder(SoftVideoCodec::Kind kind, const SoftVideoConfig& tuning, const char* name);

    /* Reports one access unit to the output callback; its result. */
    virtual bool deliver(const SoftVideoFrame& frame, uint64_t pts, uint64_t dts) = 0;

    const char* m_name;

private:
    bool open_codec();
    bool deliver_checked(const SoftVideoFrame& frame);

    std::unique_ptr<SoftVideoCodec> m_codec;
    SoftVideoConfig m_config;
    I420Layout m_layout;
    uint32_t m_rejected = 0;
    bool m_configured = false;  /* initialize() succeeded once */
};

#endif
