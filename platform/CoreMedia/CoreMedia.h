/* Media times, block buffers, format descriptions and sample buffers: what
 * travels between the capture side, the encoder sessions and the facade.
 *
 * Ownership is shared (the platform's retain and release). A block buffer
 * holds one or more memory segments; a pointer into it covers only the
 * segment at the offset, so readers that want every byte copy them out.
 * A sample buffer carries either a block buffer (encoded or PCM data) or a
 * pixel buffer, a format description and its timing. Its sample
 * attachments exist only once asked for with creation allowed; the sample
 * guards them, so any thread may ask. */
#ifndef ZRVK_COREMEDIA_H
#define ZRVK_COREMEDIA_H

#include "CoreVideo/CoreVideo.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using OSStatus = int32_t;
using Float64 = double;
using UInt32 = uint32_t;
using FourCharCode = uint32_t;

enum : OSStatus {
    noErr = 0,
    kCMBlockBufferBadOffsetParameterErr = -12703,
    kCMBlockBufferBadLengthParameterErr = -12704,
    kCMBlockBufferBadPointerParameterErr = -12705,
    kCMBlockBufferEmptyBBufErr = -12706,
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionBridgeError_InvalidParameter = -12712,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_InvalidMediaFormat = -12743,
};

/* --- geometry (the platform's size of two doubles) */
struct CGSize {
    double width;
    double height;
};

/* --- time */
using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
enum : uint32_t { kCMTimeFlags_Valid = 1 };
struct CMTime {
    CMTimeValue value;
    CMTimeScale timescale;
    uint32_t flags;
    int64_t epoch;
};
extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeZero;
CMTime CMTimeMake(int64_t value, int32_t timescale);
inline bool CMTIME_IS_VALID(const CMTime& t) { return (t.flags & kCMTimeFlags_Valid) && t.timescale > 0; }
/* Seconds; 0 for an invalid time. */
Float64 CMTimeGetSeconds(CMTime time);
/* The time in `timescale` units, rounded to nearest; 0 for an invalid time. */
int64_t CMTimeConvertValue(CMTime time, int32_t timescale);
CMTime CMTimeAdd(CMTime a, CMTime b);

/* --- block buffers */
class CMBlockBuffer {
public:
    std::vector<std::vector<uint8_t>> segments;
    size_t length() const;
};
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

/* A block buffer of one segment holding a copy of `length` bytes of
 * `memoryBlock` (the platform's own allocation and flags are not taken);
 * a null block gives a zeroed segment. */
OSStatus CMBlockBufferCreateWithMemoryBlock(const void* allocator, const void* memoryBlock, size_t blockLength,
                                            const void* blockAllocator, const void* customBlockSource,
                                            size_t offsetToData, size_t dataLength, uint32_t flags,
                                            CMBlockBufferRef* blockBufferOut);
/* Appends a copy of `length` bytes as a new segment. */
OSStatus CMBlockBufferAppendMemoryBlock(const CMBlockBufferRef& buffer, const void* memoryBlock, size_t length);
size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& buffer);
/* Pointer to the byte at `offset`; *lengthAtOffset: bytes contiguous from
 * there (to the end of that segment); *totalLength: bytes of the whole
 * buffer. Any out pointer may be null. */
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& buffer, size_t offset, size_t* lengthAtOffset,
                                     size_t* totalLength, char** dataPointer);
/* Copies `length` bytes from `offset` across segments. */
OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& buffer, size_t offset, size_t length, void* destination);

/* --- format descriptions */
using CMMediaType = FourCharCode;
enum : CMMediaType { kCMMediaType_Video = 0x76696465 /* 'vide' */, kCMMediaType_Audio = 0x736f756e /* 'soun' */ };
using CMVideoCodecType = FourCharCode;
enum : CMVideoCodecType { kCMVideoCodecType_H264 = 0x61766331 /* 'avc1' */, kCMVideoCodecType_HEVC = 0x68766331 /* 'hvc1' */ };

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
enum : UInt32 {
    kAudioFormatLinearPCM = 0x6c70636d, /* 'lpcm' */
    kAudioFormatMPEG4AAC = 0x61616320,  /* 'aac ' */
};
enum : UInt32 {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};
enum : UInt32 { kMPEG4Object_AAC_LC = 2 };

struct CMVideoDimensions {
    int32_t width;
    int32_t height;
};

class CMFormatDescription {
public:
    CMMediaType mediaType = 0;
    FourCharCode subType = 0;
    CMVideoDimensions dimensions{0, 0};
    std::vector<std::vector<uint8_t>> parameterSets; /* H.264: SPS, PPS; H.265: VPS, SPS, PPS */
    int nalUnitHeaderLength = 4;
    AudioStreamBasicDescription asbd{};
};
using CMFormatDescriptionRef = std::shared_ptr<const CMFormatDescription>;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(const void* allocator, size_t parameterSetCount,
                                                             const uint8_t* const* parameterSetPointers,
                                                             const size_t* parameterSetSizes,
                                                             int nalUnitHeaderLength,
                                                             CMFormatDescriptionRef* formatDescriptionOut);
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(const void* allocator, size_t parameterSetCount,
                                                             const uint8_t* const* parameterSetPointers,
                                                             const size_t* parameterSetSizes,
                                                             int nalUnitHeaderLength, const void* extensions,
                                                             CMFormatDescriptionRef* formatDescriptionOut);
/* Parameter set `index` (H.264: 0 SPS, 1 PPS); any out pointer may be null. */
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& description,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* nalUnitHeaderLengthOut);
/* Parameter set `index` (H.265: 0 VPS, 1 SPS, 2 PPS). */
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMFormatDescriptionRef& description,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* nalUnitHeaderLengthOut);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMFormatDescriptionRef& description);
CMMediaType CMFormatDescriptionGetMediaType(const CMFormatDescriptionRef& description);
FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& description);
/* A description of `asbd` (layout and magic cookie are not taken). */
OSStatus CMAudioFormatDescriptionCreate(const void* allocator, const AudioStreamBasicDescription* asbd,
                                        size_t layoutSize, const void* layout, size_t magicCookieSize,
                                        const void* magicCookie, const void* extensions,
                                        CMFormatDescriptionRef* formatDescriptionOut);
/* The stream description of an audio description, null for any other. */
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMFormatDescriptionRef& description);

/* --- sample buffers */
struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
};

extern const char* const kCMSampleAttachmentKey_NotSync;
extern const char* const kCMSampleAttachmentKey_DependsOnOthers;
/* One sample's attachments: key to boolean value. */
using CMSampleAttachments = std::map<std::string, bool>;

class CMSampleBuffer {
public:
    CMBlockBufferRef dataBuffer;
    CVImageBufferRef imageBuffer;
    CMFormatDescriptionRef formatDescription;
    bool dataReady = false;
    long numSamples = 0;
    CMSampleTimingInfo timing{};

    /* The attachments of every sample; null when none exist and `create` is false. */
    std::vector<CMSampleAttachments>* attachments(bool create);
    /* Copies of the attachments, for readers on other threads. */
    std::vector<CMSampleAttachments> attachments_copy() const;
    /* Sets one key of every sample's attachments (creating them). */
    void set_attachment(const std::string& key, bool value);

private:
    mutable std::mutex m_attachmentsMutex;
    bool m_hasAttachments = false;
    std::vector<CMSampleAttachments> m_attachments;
};
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;

/* A sample buffer over a block buffer: `numSamples` samples sharing one
 * timing entry (more entries are not taken), no sizes. */
OSStatus CMSampleBufferCreate(const void* allocator, const CMBlockBufferRef& dataBuffer, bool dataReady,
                              const void* makeDataReadyCallback, void* makeDataReadyRefcon,
                              const CMFormatDescriptionRef& formatDescription, long numSamples,
                              long numSampleTimingEntries, const CMSampleTimingInfo* sampleTimingArray,
                              long numSampleSizeEntries, const size_t* sampleSizeArray,
                              CMSampleBufferRef* sampleBufferOut);
CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& sample);
CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& sample);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& sample);
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& sample);
long CMSampleBufferGetNumSamples(const CMSampleBufferRef& sample);
/* False for a null sample. */
bool CMSampleBufferDataIsReady(const CMSampleBufferRef& sample);
/* The sample's attachments, created on request; null when there are none
 * (or no sample). The array stays owned by the sample. */
std::vector<CMSampleAttachments>* CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& sample,
                                                                         bool createIfNecessary);

#endif
