/* H.265 encoding of planar 4:2:0 pictures with libx265 (8-bit Main profile).
 * Same rules as the H.264 codec: fixed closed GOP, one-second VBV at the
 * peak rate, VPS, SPS and PPS repeated in every key frame. A bitrate change
 * restarts the encoder, so the picture after it is a key frame. */
#ifndef ZRVK_X265_CODEC_H
#define ZRVK_X265_CODEC_H

#include "encoder/SoftVideoCodec.h"

struct x265_encoder;
struct x265_param;
struct x265_picture;

class X265Codec : public SoftVideoCodec {
public:
    X265Codec();
    ~X265Codec() override;

    bool open(const SoftVideoConfig& config) override;
    void close() override;
    bool is_open() const override { return m_encoder != nullptr; }
    int encode(const uint8_t* y, int yStride, const uint8_t* u, int uStride, const uint8_t* v, int vStride,
               int64_t pts, bool forceKey, SoftVideoFrame* out) override;
    int flush(SoftVideoFrame* out) override;
    bool set_bitrate(int bitrate, int peakBitrate) override;
    bool parameter_sets(std::vector<uint8_t>* annexb) override;

    /* Random-access picture types that start a decodable stream (IDR, CRA). */
    static bool is_key_nal(int nalType) { return nalType >= 19 && nalType <= 21; }

private:
    int collect(int ret, void* nals, uint32_t nalCount, SoftVideoFrame* out);

    x265_encoder* m_encoder = nullptr;
    x265_param* m_param = nullptr;
    x265_picture* m_picOut = nullptr;
    bool m_flushing = false;
};

#endif
