// libFuzzer target for the audio path's outside input: a PCM stream
// description of any field values and PCM bytes of any length, in any
// number of segments. The converter either refuses the description or
// takes the bytes through any number of fill calls with any output capacity
// and packet count; each packet fits the capacity it was given and gets an
// ADTS header that describes it, or none when it is too long.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AudioToolbox/AudioToolbox.h"
#include "CoreMedia/CoreMedia.h"
#include "encoding/ZRVKHardEncodeAudio.h"

namespace {

// Drives one converter through eight fill calls that draw on a single block of PCM. The
// description and segments come from the input first; if creation succeeds, each fill call pulls
// frames through the callback, which advances an offset kept across calls. Packet descriptions
// coming back are then used to build headers, whose length field is decoded again and compared.
struct Feed {
    CMBlockBufferRef block;
    size_t offset = 0;
    std::vector<uint8_t> chunk;
    UInt32 bytesPerFrame = 1;
    UInt32 maxFrames = 1;
};

OSStatus give(AudioConverterRef, UInt32* packets, AudioBufferList* data, AudioStreamPacketDescription**, void* user) {
    auto* f = static_cast<Feed*>(user);
    const size_t total = CMBlockBufferGetDataLength(f->block);
    // Takes the smallest of the request, the per-call limit and the whole frames left. With 10
    // bytes left and 4 bytes per frame that is at most 2 frames, and the last 2 bytes are never
    // supplied. The division needs a nonzero bytesPerFrame.
    const size_t frames = std::min<size_t>({*packets, f->maxFrames, (total - f->offset) / f->bytesPerFrame});
    if (frames == 0) {
        *packets = 0;
        // Zero packets with an error status marks the end of the PCM; the offset stays put, so
        // later fill calls end up here too.
        return -1;
    }
    // The bytes are kept in Feed, not in a local, because mData must still point at them after
    // this callback returns. The next call overwrites them.
    f->chunk.resize(frames * f->bytesPerFrame);
    if (CMBlockBufferCopyDataBytes(f->block, f->offset, f->chunk.size(), f->chunk.data()) != noErr) abort();
    f->offset += f->chunk.size();
    data->mBuffers[0].mData = f->chunk.data();
    data->mBuffers[0].mDataByteSize = static_cast<UInt32>(f->chunk.size());
    *packets = static_cast<UInt32>(frames);
    return noErr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    static const double kRates[] = {44100, 48000, 8000, 96000, 44000, 0, -1, 1e12};
    AudioStreamBasicDescription f{};
    f.mSampleRate = in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<int>(0, 7)] : in.ConsumeFloatingPoint<double>();
    f.mFormatID = in.ConsumeBool() ? kAudioFormatLinearPCM : in.ConsumeIntegral<UInt32>();
    f.mFormatFlags = in.ConsumeIntegralInRange<UInt32>(0, 63);
    f.mChannelsPerFrame = in.ConsumeIntegralInRange<UInt32>(0, 3);
    f.mBitsPerChannel = in.ConsumeBool() ? 16 : in.ConsumeIntegralInRange<UInt32>(0, 32);
    // About half the inputs get a size that matches the other fields, such as 2 channels * 16 bits
    // / 8 = 4; the rest get an arbitrary one, to reach the mismatch cases.
    f.mBytesPerFrame = in.ConsumeBool() ? f.mChannelsPerFrame * f.mBitsPerChannel / 8 : in.ConsumeIntegral<UInt32>();
    AudioStreamBasicDescription out{};
    out.mFormatID = kAudioFormatMPEG4AAC;
    out.mFormatFlags = kMPEG4Object_AAC_LC;
    out.mChannelsPerFrame = in.ConsumeIntegralInRange<UInt32>(0, 2);
    const AudioClassDescription soft{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                     kAppleSoftwareAudioCodecManufacturer};
    AudioConverterRef converter = nullptr;
    const OSStatus created = AudioConverterNewSpecific(&f, &out, 1, &soft, &converter);
    // Success and a non-null converter must go together, in both directions.
    if ((created == noErr) != (converter != nullptr)) abort();

    // The PCM in segments, as a capture buffer may hold it.
    Feed feed;
    const int segments = in.ConsumeIntegralInRange<int>(1, 5);
    for (int i = 0; i < segments; ++i) {
        // A segment may be empty, either by the drawn length or because the input has run out.
        const std::vector<uint8_t> part = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20000));
        if (!feed.block) {
            CMBlockBufferCreateWithMemoryBlock(nullptr, part.data(), part.size(), nullptr, nullptr, 0, part.size(), 0,
                                               &feed.block);
        } else {
            CMBlockBufferAppendMemoryBlock(feed.block, part.data(), part.size());
        }
    }
    // Comes after the block is built, so the block buffer calls run for refused descriptions as
    // well.
    if (!converter) return 0;
    feed.bytesPerFrame = f.mBytesPerFrame;
    feed.maxFrames = in.ConsumeIntegralInRange<UInt32>(1, 3000);
    for (int call = 0; call < 8; ++call) {
        const UInt32 capacity = in.ConsumeIntegralInRange<UInt32>(0, 4096);
        std::vector<uint8_t> buffer(capacity);
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        // Zero capacity is passed as a null pointer with size 0.
        list.mBuffers[0].mData = capacity ? buffer.data() : nullptr;
        list.mBuffers[0].mDataByteSize = capacity;
        UInt32 packets = in.ConsumeIntegralInRange<UInt32>(0, 4);
        std::vector<AudioStreamPacketDescription> descs(packets);
        const UInt32 asked = packets;
        // The status is ignored, since running out of PCM is expected; only the counts and sizes
        // written back are judged.
        AudioConverterFillComplexBuffer(converter, give, &feed, &packets, &list, descs.empty() ? nullptr : descs.data());
        // Must precede the loop: descs has just the requested number of entries, so a larger count
        // would index past its end.
        if (packets > asked || list.mBuffers[0].mDataByteSize > capacity) abort();
        for (UInt32 i = 0; i < packets; ++i) {
            int length = 0;
            uint8_t* h = newAdtsDataForPacketLengthAndRate(descs[i].mDataByteSize, static_cast<int>(f.mSampleRate),
                                                           &length);
            if (h) {
                // The 13-bit ADTS frame length spans three bytes: 2 bits, 8 bits, 3 bits. A
                // 300-byte packet gives 307, stored as 0, 38 and 3, and 38 * 8 + 3 = 307 again.
                const unsigned frameLength = ((h[3] & 3u) << 11) | (unsigned(h[4]) << 3) | (h[5] >> 5);
                // The stored length counts the 7 header bytes too.
                if (length != 7 || frameLength != descs[i].mDataByteSize + 7) abort();
            }
            // The caller owns the header; free accepts the null returned for a packet without one.
            free(h);
        }
    }
    AudioConverterDispose(converter);
    return 0;
}
