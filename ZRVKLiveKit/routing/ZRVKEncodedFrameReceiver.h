/* What the routing centre hands encoded frames to: the stream publisher of
 * the running push implements it. Called on the encoders' threads (video:
 * the compression session's output thread; audio: the audio encoder's
 * queue), never after the encoders were stopped. */
#ifndef ZRVK_ENCODED_FRAME_RECEIVER_H
#define ZRVK_ENCODED_FRAME_RECEIVER_H

#include "CoreMedia/CoreMedia.h"

#include <cstdint>
#include <memory>
#include <vector>

/* An immutable byte object (one ADTS header and its AAC frame). */
using ZRVKData = std::shared_ptr<const std::vector<uint8_t>>;

class ZRVKEncodedFrameReceiver {
public:
    virtual ~ZRVKEncodedFrameReceiver() = default;
    /* One encoded picture (length-prefixed NAL units, parameter sets in its format description). */
    virtual void videoEncodedFrame(const CMSampleBufferRef& sampleBuffer, bool keyFrame) {}
    /* One ADTS frame with the time of the PCM it came from. */
    virtual void audioEncodedFrame(const ZRVKData& data, CMTime pts) {}
};

#endif
