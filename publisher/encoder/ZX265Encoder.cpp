/*
 * Passes each encoded H.265 access unit on in two byte forms, both borrowed: the descriptor and
 * its buffers hold only during the output call.
 */
#include "encoder/ZX265Encoder.h"

#include "encoder/X265Codec.h"

ZX265Encoder::ZX265Encoder(std::weak_ptr<Object> session, const SoftVideoConfig& tuning)
    : RawVideoEncoder(SoftVideoCodec::Kind::H265, tuning, "ZX265Encoder"), m_session(std::move(session)) {}

bool ZX265Encoder::is_keyframe(int nal_type) { return X265Codec::is_key_nal(nal_type); }

bool ZX265Encoder::deliver(const SoftVideoFrame& frame, uint64_t pts, uint64_t dts) {
    // Other frames keep the stored length, so a delta frame reports that of an earlier key frame.
    if (frame.key && frame.paramSetSize > 0) {
        m_paramSetLength = static_cast<int32_t>(frame.paramSetSize);
    }
    SoftVideoCodec::to_length_prefixed(frame.data, frame.size, &m_lengthPrefixed);
    // The zeroed list and parameter-set fields make FLVWriter take its units from the
    // length-prefixed form.
    hevc_frame_desc_t desc{};
    desc.annexb = const_cast<uint8_t*>(frame.data);
    desc.annexbLength = frame.size;
    desc.lengthPrefixed = m_lengthPrefixed.data();
    desc.lengthPrefixedLength = static_cast<uint32_t>(m_lengthPrefixed.size());
    auto context = std::make_shared<H264_context_t>(m_context, frame.key, true, m_paramSetLength);
    // Only the local `context` owns the object, so this expires on return unless the receiver
    // locks it during the call.
    std::weak_ptr<Object> weak = context;
    return output(&desc, static_cast<int32_t>(frame.size), pts, dts, weak);
}
