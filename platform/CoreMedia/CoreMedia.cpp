/*
 * Implements media times, segmented byte buffers, format descriptions and sample buffers as plain
 * shared objects. A sample buffer ties the rest together: it refers to a block buffer and a format
 * description and stores its own timing. The create functions clear their result first and assign
 * it only once the object is complete, so a failed call leaves it empty. Getters given a null
 * reference return a neutral value such as 0, null or an invalid time. Sample attachments are made
 * on first demand and have a mutex of their own.
 */
#include "CoreMedia/CoreMedia.h"

#include <algorithm>
#include <cstring>

// Differs from kCMTimeZero by the missing valid flag, not by its value; zero is a real time with a
// timescale of 1.
const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};
const char* const kCMSampleAttachmentKey_NotSync = "NotSync";
const char* const kCMSampleAttachmentKey_DependsOnOthers = "DependsOnOthers";

// A timescale of zero or less yields the invalid time, so times made here can be divided by their
// timescale.
CMTime CMTimeMake(int64_t value, int32_t timescale) {
    if (timescale <= 0) return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

// Returns 0 for an invalid time, the same as for time zero, so a caller that must tell them apart
// has to check validity first.
Float64 CMTimeGetSeconds(CMTime t) {
    if (!CMTIME_IS_VALID(t)) return 0;
    return static_cast<Float64>(t.value) / t.timescale;
}

// Expresses the time in another timescale, rounded to the nearest unit. An invalid time or a
// non-positive timescale gives 0.
int64_t CMTimeConvertValue(CMTime t, int32_t timescale) {
    if (!CMTIME_IS_VALID(t) || timescale <= 0) return 0;
    if (t.timescale == timescale) return t.value;
    // Split to keep value * timescale inside 64 bits for any realistic time.
    const int64_t whole = t.value / t.timescale, rest = t.value % t.timescale;
    // Adding half a divisor, with the sign of the remainder, makes the truncating division round
    // halves away from zero. For 2/3 s in thousandths, (2*1000*2 + 3) / 6 = 4003 / 6 gives 667,
    // and -2/3 s gives -667.
    const int64_t scaled = (rest * timescale * 2 + (rest >= 0 ? t.timescale : -t.timescale)) / (2 * t.timescale);
    return whole * timescale + scaled;
}

CMTime CMTimeAdd(CMTime a, CMTime b) {
    if (!CMTIME_IS_VALID(a) || !CMTIME_IS_VALID(b)) return kCMTimeInvalid;
    if (a.timescale == b.timescale) return CMTimeMake(a.value + b.value, a.timescale);
    // The finer timescale is kept, not a common multiple, so the coarser operand may be rounded:
    // 1/30 + 1/1000 becomes 33 + 1 = 34 thousandths.
    const int32_t scale = a.timescale > b.timescale ? a.timescale : b.timescale;
    return CMTimeMake(CMTimeConvertValue(a, scale) + CMTimeConvertValue(b, scale), scale);
}

// Adds up the segments on every call; no total is stored that an append would have to update.
size_t CMBlockBuffer::length() const {
    size_t n = 0;
    for (const auto& s : segments) n += s.size();
    return n;
}

// Copies the chosen range into a segment of its own, so the caller's block is not needed
// afterwards. With a data length of 0 the buffer is created without segments.
OSStatus CMBlockBufferCreateWithMemoryBlock(const void*, const void* block, size_t blockLength, const void*,
                                            const void*, size_t offsetToData, size_t dataLength, uint32_t,
                                            CMBlockBufferRef* out) {
    if (!out) return kCMBlockBufferBadPointerParameterErr;
    out->reset();
    // Subtracting instead of adding the two lengths avoids wrap-around in size_t. For a block of
    // 10 and an offset of 4, a length of 7 is refused because only 6 bytes remain.
    if (offsetToData > blockLength || dataLength > blockLength - offsetToData) {
        return kCMBlockBufferBadLengthParameterErr;
    }
    auto buffer = std::make_shared<CMBlockBuffer>();
    const uint8_t* from = static_cast<const uint8_t*>(block);
    if (dataLength > 0) {
        buffer->segments.emplace_back(dataLength);
        // A null block is accepted: the segment gets its full length and the copy is skipped,
        // leaving the bytes to be filled later.
        if (from) memcpy(buffer->segments.back().data(), from + offsetToData, dataLength);
    }
    *out = buffer;
    return noErr;
}

// Adds a separate segment and does not extend the last one, so the data is no longer contiguous
// once there are two. Appending nothing succeeds and adds no segment, so segments made here are
// never empty.
OSStatus CMBlockBufferAppendMemoryBlock(const CMBlockBufferRef& buffer, const void* block, size_t length) {
    if (!buffer) return kCMBlockBufferBadPointerParameterErr;
    if (length == 0) return noErr;
    const uint8_t* from = static_cast<const uint8_t*>(block);
    buffer->segments.emplace_back(length);
    if (from) memcpy(buffer->segments.back().data(), from, length);
    return noErr;
}

size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& buffer) { return buffer ? buffer->length() : 0; }

// Gives direct access to the bytes from an offset up to the end of the segment that holds it. Any
// output may be null, and those given are cleared before the checks. To read everything, a caller
// must advance by lengthAtOffset until the total is reached.
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& buffer, size_t offset, size_t* lengthAtOffset,
                                     size_t* totalLength, char** dataPointer) {
    if (lengthAtOffset) *lengthAtOffset = 0;
    if (totalLength) *totalLength = 0;
    if (dataPointer) *dataPointer = nullptr;
    if (!buffer) return kCMBlockBufferBadPointerParameterErr;
    const size_t total = buffer->length();
    // An empty buffer has its own error, returned even for offset 0.
    if (total == 0) return kCMBlockBufferEmptyBBufErr;
    if (offset >= total) return kCMBlockBufferBadOffsetParameterErr;
    size_t base = 0;
    for (auto& s : buffer->segments) {
        // With segments of 4 and 6 bytes and offset 5, base is 4 at the second segment: the
        // pointer goes to its byte 1, with 5 bytes there and a total of 10.
        if (offset < base + s.size()) {
            if (lengthAtOffset) *lengthAtOffset = base + s.size() - offset;
            if (totalLength) *totalLength = total;
            if (dataPointer) *dataPointer = reinterpret_cast<char*>(s.data() + (offset - base));
            return noErr;
        }
        base += s.size();
    }
    return kCMBlockBufferBadOffsetParameterErr;
}

// Copies across segment borders, which a pointer from CMBlockBufferGetDataPointer cannot span. The
// whole range is checked first, so a range that is too long copies nothing. A length of 0 is valid
// even at the very end.
OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& buffer, size_t offset, size_t length, void* destination) {
    if (!buffer || (!destination && length > 0)) return kCMBlockBufferBadPointerParameterErr;
    const size_t total = buffer->length();
    if (offset > total || length > total - offset) return kCMBlockBufferBadLengthParameterErr;
    uint8_t* to = static_cast<uint8_t*>(destination);
    size_t base = 0;
    for (const auto& s : buffer->segments) {
        if (length == 0) break;
        const size_t end = base + s.size();
        // The offset advances with the copy, so later segments are read from their start. With
        // segments of 4 and 6, offset 3 and length 4, the first gives 1 byte, the offset becomes
        // 4, and the second gives 3.
        if (offset < end) {
            const size_t from = offset - base;
            const size_t n = std::min(length, s.size() - from);
            memcpy(to, s.data() + from, n);
            to += n;
            offset += n;
            length -= n;
        }
        base = end;
    }
    return noErr;
}

namespace {

// Shared by both codecs. The parameter sets are copied, so the caller's arrays can go away after
// the call.
OSStatus make_video_description(CMVideoCodecType codec, size_t count, const uint8_t* const* pointers,
                                const size_t* sizes, int nalHeaderLength, CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionBridgeError_InvalidParameter;
    out->reset();
    // HEVC needs a VPS, an SPS and a PPS, H.264 an SPS and a PPS. Only the number is checked, not
    // which kinds are present; extra sets are kept in the given order.
    const size_t needed = codec == kCMVideoCodecType_HEVC ? 3 : 2;
    if (count < needed || !pointers || !sizes) return kCMFormatDescriptionBridgeError_InvalidParameter;
    if (nalHeaderLength != 1 && nalHeaderLength != 2 && nalHeaderLength != 4) {
        return kCMFormatDescriptionBridgeError_InvalidParameter;
    }
    auto d = std::make_shared<CMFormatDescription>();
    d->mediaType = kCMMediaType_Video;
    d->subType = codec;
    d->nalUnitHeaderLength = nalHeaderLength;
    for (size_t i = 0; i < count; ++i) {
        // One bad entry fails the whole call; the half-built description is dropped and the result
        // stays empty.
        if (!pointers[i] || sizes[i] == 0) return kCMFormatDescriptionBridgeError_InvalidParameter;
        d->parameterSets.emplace_back(pointers[i], pointers[i] + sizes[i]);
    }
    *out = d;
    return noErr;
}

// The pointer returned goes into the description's own storage, so the caller must keep a
// reference to it while reading. A description of the other codec is refused.
OSStatus parameter_set_at(const CMFormatDescriptionRef& d, CMVideoCodecType codec, size_t index,
                          const uint8_t** pointer, size_t* size, size_t* count, int* nalHeaderLength) {
    if (pointer) *pointer = nullptr;
    if (size) *size = 0;
    if (!d || d->mediaType != kCMMediaType_Video || d->subType != codec) {
        return kCMFormatDescriptionBridgeError_InvalidParameter;
    }
    // Written before the index is checked, so a call with an index out of range still learns the
    // count.
    if (count) *count = d->parameterSets.size();
    if (nalHeaderLength) *nalHeaderLength = d->nalUnitHeaderLength;
    // With neither pointer nor size requested the index is ignored.
    if (!pointer && !size) return noErr;  // asking for the count only
    if (index >= d->parameterSets.size()) return kCMFormatDescriptionBridgeError_InvalidParameter;
    if (pointer) *pointer = d->parameterSets[index].data();
    if (size) *size = d->parameterSets[index].size();
    return noErr;
}

}  // namespace

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(const void*, size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalHeaderLength,
                                                             CMFormatDescriptionRef* out) {
    return make_video_description(kCMVideoCodecType_H264, count, pointers, sizes, nalHeaderLength, out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(const void*, size_t count, const uint8_t* const* pointers,
                                                             const size_t* sizes, int nalHeaderLength, const void*,
                                                             CMFormatDescriptionRef* out) {
    return make_video_description(kCMVideoCodecType_HEVC, count, pointers, sizes, nalHeaderLength, out);
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(const CMFormatDescriptionRef& d, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalHeaderLength) {
    return parameter_set_at(d, kCMVideoCodecType_H264, index, pointer, size, count, nalHeaderLength);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(const CMFormatDescriptionRef& d, size_t index,
                                                            const uint8_t** pointer, size_t* size, size_t* count,
                                                            int* nalHeaderLength) {
    return parameter_set_at(d, kCMVideoCodecType_HEVC, index, pointer, size, count, nalHeaderLength);
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMFormatDescriptionRef& d) {
    return d ? d->dimensions : CMVideoDimensions{0, 0};
}
CMMediaType CMFormatDescriptionGetMediaType(const CMFormatDescriptionRef& d) { return d ? d->mediaType : 0; }
FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& d) { return d ? d->subType : 0; }

// Copies the stream description and takes the subtype from its format id. The values are not
// validated, and the unnamed arguments are ignored.
OSStatus CMAudioFormatDescriptionCreate(const void*, const AudioStreamBasicDescription* asbd, size_t, const void*,
                                        size_t, const void*, const void*, CMFormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    out->reset();
    if (!asbd) return kCMFormatDescriptionError_InvalidParameter;
    auto d = std::make_shared<CMFormatDescription>();
    d->mediaType = kCMMediaType_Audio;
    d->subType = asbd->mFormatID;
    d->asbd = *asbd;
    *out = d;
    return noErr;
}

// Points into the description and is valid only while that lives; null for anything but audio.
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(const CMFormatDescriptionRef& d) {
    if (!d || d->mediaType != kCMMediaType_Audio) return nullptr;
    return &d->asbd;
}

// Returns null if no attachments exist and none are to be created, so a caller can tell "never
// set" from "set but empty". Later calls return the same array and do not resize it.
std::vector<CMSampleAttachments>* CMSampleBuffer::attachments(bool create) {
    std::lock_guard<std::mutex> lock(m_attachmentsMutex);
    if (!m_hasAttachments) {
        if (!create) return nullptr;
        // One entry per sample, but at least one, so a buffer with zero samples can carry
        // attachments too.
        m_attachments.assign(numSamples > 0 ? static_cast<size_t>(numSamples) : 1, CMSampleAttachments());
        m_hasAttachments = true;
    }
    return &m_attachments;
}

// Takes a snapshot under the lock and creates nothing; the result is empty if there are no
// attachments yet.
std::vector<CMSampleAttachments> CMSampleBuffer::attachments_copy() const {
    std::lock_guard<std::mutex> lock(m_attachmentsMutex);
    return m_attachments;
}

void CMSampleBuffer::set_attachment(const std::string& key, bool value) {
    // Must come before the lock below: attachments() takes the same mutex, and std::mutex cannot
    // be locked twice by one thread.
    attachments(true);
    std::lock_guard<std::mutex> lock(m_attachmentsMutex);
    // Sets the key for every sample in the buffer, replacing an earlier value.
    for (auto& a : m_attachments) a[key] = value;
}

// Keeps references to the data and format rather than copies, so bytes appended to the block
// buffer later show up in the sample as well. The data may be null, and a format is required only
// when there are samples.
OSStatus CMSampleBufferCreate(const void*, const CMBlockBufferRef& dataBuffer, bool dataReady, const void*, void*,
                              const CMFormatDescriptionRef& format, long numSamples, long numTimingEntries,
                              const CMSampleTimingInfo* timing, long, const size_t*, CMSampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    out->reset();
    if (numSamples < 0 || (numSamples > 0 && !format)) return kCMSampleBufferError_RequiredParameterMissing;
    auto s = std::make_shared<CMSampleBuffer>();
    s->dataBuffer = dataBuffer;
    s->dataReady = dataReady;
    s->formatDescription = format;
    s->numSamples = numSamples;
    s->timing = CMSampleTimingInfo{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
    // Only the first timing entry is used, however many are passed. Without one, all three times
    // stay invalid rather than zero.
    if (numTimingEntries > 0 && timing) s->timing = timing[0];
    *out = s;
    return noErr;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(const CMSampleBufferRef& s) { return s ? s->dataBuffer : nullptr; }
CVImageBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& s) { return s ? s->imageBuffer : nullptr; }
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& s) {
    return s ? s->formatDescription : nullptr;
}
// A null sample and one without timing both give the invalid time.
CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& s) {
    return s ? s->timing.presentationTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDecodeTimeStamp(const CMSampleBufferRef& s) {
    return s ? s->timing.decodeTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& s) { return s ? s->timing.duration : kCMTimeInvalid; }
long CMSampleBufferGetNumSamples(const CMSampleBufferRef& s) { return s ? s->numSamples : 0; }
bool CMSampleBufferDataIsReady(const CMSampleBufferRef& s) { return s && s->dataReady; }
std::vector<CMSampleAttachments>* CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& s, bool create) {
    return s ? s->attachments(create) : nullptr;
}
