/* H.264 encoding of planar 4:2:0 pictures with libx264. Fixed GOP (no extra
 * key frames at scene cuts), average bitrate held by a VBV of one second at
 * the peak rate, parameter sets repeated in every key frame. At constant
 * bitrate (peak not above the average) a bitrate change takes effect in
 * place; with a higher peak the encoder restarts with a key frame, because
 * libx264 then changes only its VBV, not its average. */
#ifndef ZRVK_X264_CODEC_H
#define ZRVK_X264_CODEC_H

#include "encoder/SoftVideoCodec.h"

struct x264_t;

class X264Codec : public SoftVideoCodec {
public:
    X264Codec();
    ~X264Codec() override;

    bool open(const SoftVideoConfig& config) override;
    void close() override;
    bool is_open() const override { return m_encoder != nullptr; }
    int encode(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v, int vStride,
               int64_t pts, bool forceKey, SoftVideoFrame* out) override;
    int flush(SoftVideoFrame* out) override;
    bool set_bitrate(int bitrate, int peakBitrate) override;
    bool parameter_sets(std::vector<uint8_t>* annexb) override;

private:
    struct Params;  /* x264_param_t, kept for reconfiguration */
    int collect(int frameSize, void* nals, int nalCount, const void* picOut, SoftVideoFrame* out);

    x264_t* m_encoder = nullptr;
    std::unique_ptr<Params> m_params;
};

#endif
