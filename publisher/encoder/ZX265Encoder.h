/* H.265 stage for raw pictures: the last stage of an NV21 or I420 chain whose
 * output format is 16. Each access unit goes to the output callback as a
 * hevc_frame_desc_t (Annex B and length-prefixed forms, no pre-split list,
 * no separate parameter sets) with an H264_context_t {session, key flag,
 * H.265, length of the Annex-B parameter sets that open key frames}. */
#ifndef ZRVK_ZX265_ENCODER_H
#define ZRVK_ZX265_ENCODER_H

#include <vector>

#include "encoder/RawVideoEncoder.h"

class ZX265Encoder : public RawVideoEncoder {
public:
    /* `session` is the session the chain belongs to (kept for reference; the
     * frames report the weak context given with the output callback).
     * `tuning`: x265 preset, tune, threads (defaults: veryfast, zerolatency, automatic). */
    explicit ZX265Encoder(std::weak_ptr<Object> session = std::weak_ptr<Object>(),
                          const SoftVideoConfig& tuning = SoftVideoConfig());
    ~ZX265Encoder() override = default;

    /* Picture types that make an access unit a key frame: IDR (19, 20) and CRA (21). */
    static bool is_keyframe(int nal_type);

protected:
    bool deliver(const SoftVideoFrame& frame, uint64_t pts, uint64_t dts) override;

private:
    std::weak_ptr<Object> m_session;
    std::vector<uint8_t> m_lengthPrefixed;
    int32_t m_paramSetLength = 0;   /* of the last key frame */
};

#endif
