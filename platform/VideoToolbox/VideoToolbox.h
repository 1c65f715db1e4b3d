/* Compression sessions of the platform's video toolbox, run here on the
 * software H.264 (x264) and H.265 (x265) codecs of the publishing core.
 *
 * A session takes NV12 or I420 pixel buffers of any size (converted with
 * libyuv, scaled to the session size when they differ) and returns each
 * picture as a sample: the NAL units behind 4-byte big-endian lengths, the
 * parameter sets moved into the format description (H.264: 0 SPS, 1 PPS;
 * H.265: 0 VPS, 1 SPS, 2 PPS), `kCMSampleAttachmentKey_NotSync` on every
 * picture that is not a key frame. There are no B-frames: samples come out
 * in presentation order, decoding time equal to presentation time.
 *
 * Threads: the caller converts the picture and queues it; the session's own
 * output thread encodes and calls the output callback, one sample at a
 * time. The queue is bounded: a picture that finds it full is dropped and
 * reported to the callback as status 0 with kVTEncodeInfo_FrameDropped and
 * no sample. After VTCompressionSessionInvalidate returns (or the last
 * reference goes) the callback never runs again; pictures still queued are
 * dropped without a call. Settings and calls on one session may come from
 * any thread.
 *
 * Property mapping: AverageBitRate (bit/s) is the codec's average rate;
 * DataRateLimits [bytes, seconds] its peak with a one-second buffer;
 * MaxKeyFrameInterval its fixed key-frame spacing in frames; RealTime the
 * codecs' zero-latency tuning; ProfileLevel Baseline (H.264) or Main
 * (H.265). Rate changes after preparation take effect at once. */
#ifndef ZRVK_VIDEOTOOLBOX_H
#define ZRVK_VIDEOTOOLBOX_H

#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

using VTEncodeInfoFlags = uint32_t;
enum : VTEncodeInfoFlags { kVTEncodeInfo_Asynchronous = 1u << 0, kVTEncodeInfo_FrameDropped = 1u << 1 };

enum : OSStatus {
    kVTPropertyNotSupportedErr = -12900,
    kVTPropertyReadOnlyErr = -12901,
    kVTParameterErr = -12902,
    kVTInvalidSessionErr = -12903,
    kVTAllocationFailedErr = -12904,
    kVTPixelTransferNotSupportedErr = -12905,
    kVTCouldNotFindVideoEncoderErr = -12908,
    kVTVideoEncoderMalfunctionErr = -12911,
    kVTFormatDescriptionChangeNotSupportedErr = -12916,
};

using CFStringRef = const char*;

extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTCompressionPropertyKey_DataRateLimits;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTProfileLevel_H264_Baseline_AutoLevel;
extern const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel;

/* A property value: a boolean, a number, a text or a list of numbers. */
class VTPropertyValue {
public:
    enum class Kind { Boolean, Number, String, Array };
    static VTPropertyValue Boolean(bool b);
    static VTPropertyValue Number(double n);
    static VTPropertyValue String(CFStringRef s);
    static VTPropertyValue Array(std::vector<double> a);
    Kind kind() const { return m_kind; }
    bool boolean() const { return m_bool; }
    double number() const { return m_number; }
    const std::string& string() const { return m_string; }
    const std::vector<double>& array() const { return m_array; }

private:
    Kind m_kind = Kind::Number;
    bool m_bool = false;
    double m_number = 0;
    std::string m_string;
    std::vector<double> m_array;
};

/* Output callback: the output context given at creation, the picture's own
 * context, status, flags and the sample (null when dropped or failed). */
using VTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                             VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

class VTCompressionSession;
using VTCompressionSessionRef = std::shared_ptr<VTCompressionSession>;

/* Codec 'avc1' or 'hvc1'; sides of at least 2 pixels. The allocators,
 * encoder specification and source attributes are not taken. */
OSStatus VTCompressionSessionCreate(const void* allocator, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, const void* encoderSpecification,
                                    const void* sourceImageBufferAttributes, const void* compressedDataAllocator,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut);
OSStatus VTSessionSetProperty(const VTCompressionSessionRef& session, CFStringRef key, const VTPropertyValue& value);
/* Opens the codec with the properties set so far (encoding a first
 * picture does it otherwise). */
OSStatus VTCompressionSessionPrepareToEncodeFrames(const VTCompressionSessionRef& session);
/* Per-picture options (the platform's frame-properties dictionary): only
 * kVTEncodeFrameOptionKey_ForceKeyFrame, a boolean, is read. */
extern const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame;
using VTEncodeFrameProperties = std::map<std::string, VTPropertyValue>;

/* Queues one picture; *infoFlagsOut gets kVTEncodeInfo_Asynchronous (or
 * FrameDropped when the queue was full). `frameProperties`: null or a
 * VTEncodeFrameProperties; ForceKeyFrame true makes this picture a key frame. */
OSStatus VTCompressionSessionEncodeFrame(const VTCompressionSessionRef& session, const CVImageBufferRef& imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration, const void* frameProperties,
                                         void* sourceFrameRefcon, VTEncodeInfoFlags* infoFlagsOut);
/* Returns once every queued picture has been output (an invalid time: all
 * of them; a valid one is treated the same). */
OSStatus VTCompressionSessionCompleteFrames(const VTCompressionSessionRef& session,
                                            CMTime completeUntilPresentationTimeStamp);
/* Stops the session: queued pictures are dropped, the output thread ends,
 * no callback runs afterwards. Repeatable. */
void VTCompressionSessionInvalidate(const VTCompressionSessionRef& session);

/* Pictures a session queues before it drops. */
constexpr int kVTSessionQueueLimit = 16;

#endif
