#include "encoder/X264Encoder.h"

X264Encoder::X264Encoder(const SoftVideoConfig& tuning)
    : RawVideoEncoder(SoftVideoCodec::Kind::H264, tuning, "X264Encoder") {}

bool X264Encoder::deliver(const SoftVideoFrame& frame, uint64_t pts, uint64_t dts) {
    // The record lives until the callback has returned; the receiver holds
    // only a weak reference to it.
    auto context = std::make_shared<H264_context_t>(m_context, frame.key, false, 0);
    std::weak_ptr<Object> weak = context;
    return output(const_cast<uint8_t*>(frame.data), static_cast<int32_t>(frame.size), pts, dts, weak);
}
