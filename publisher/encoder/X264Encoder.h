/* H.264 stage for raw pictures: the last stage of an NV21 or I420 chain whose
 * output format is not H.265. Each access unit goes to the output callback
 * as Annex B, with an H264_context_t {session, key flag, not H.265, 0}. */
#ifndef ZRVK_X264_ENCODER_H
#define ZRVK_X264_ENCODER_H

#include "encoder/RawVideoEncoder.h"

class X264Encoder : public RawVideoEncoder {
public:
    /* `tuning`: x264 preset, tune, threads (defaults: veryfast, zerolatency, automatic). */
    explicit X264Encoder(const SoftVideoConfig& tuning = SoftVideoConfig());
    ~X264Encoder() override = default;

protected:
    bool deliver(const SoftVideoFrame& frame, uint64_t pts, uint64_t dts) override;
};

#endif
