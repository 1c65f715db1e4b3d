// The AAC converter: exactly one packet per 1,024 frames taken whatever
// the procedure hands out, input errors before a full frame come back with
// no packet, the output capacity is respected without losing the packet,
// and formats it cannot take are refused.
#include "AudioToolbox/AudioToolbox.h"

#include "facade_media.h"

#include <gtest/gtest.h>

namespace {

// Drives the AAC converter through its pull interface with synthetic PCM. A test builds a
// converter with make, loads a Source and calls fill, which passes that Source as the user
// pointer; the converter then calls give for input, and give moves the Source's offset forward.
// The read position lives in the Source, so the same one must serve successive fills on a
// converter and must outlive them. Its bytesPerFrame has to match the format given to make, or
// frame counts and byte counts drift apart.
struct Source {
    facadetest::Bytes pcm;
    size_t offset = 0;
    // Channels times bits over 8; the default of 2 fits 16-bit mono only, so other formats must
    // set it.
    UInt32 bytesPerFrame = 2;
    // The default of 2^30 lies far above the PCM used here, so it acts as no limit.
    UInt32 maxFrames = 1u << 30;  // per call
    // Differs from noErr so that a test can recognise the procedure's own error when fill returns
    // it.
    OSStatus errorAtEnd = -1;
    int calls = 0;
};

// Lends the converter a pointer into pcm instead of copying, so pcm must not be resized while a
// fill is running. For PCM one packet is one frame, hence packets counts frames in both
// directions.
OSStatus give(AudioConverterRef, UInt32* packets, AudioBufferList* data, AudioStreamPacketDescription**, void* user) {
    auto* s = static_cast<Source*>(user);
    ++s->calls;
    // The division rounds down, so trailing bytes short of a whole frame count as the end of the
    // source.
    const size_t left = (s->pcm.size() - s->offset) / s->bytesPerFrame;
    if (left == 0) {
        *packets = 0;
        return s->errorAtEnd;
    }
    // The least of what is asked, the cap per call and what is left: with a cap of 100 and 10,740
    // frames left, a request for 1,024 gets 100.
    const UInt32 n = std::min<UInt32>({*packets, s->maxFrames, static_cast<UInt32>(left)});
    data->mBuffers[0].mData = s->pcm.data() + s->offset;
    data->mBuffers[0].mDataByteSize = n * s->bytesPerFrame;
    *packets = n;
    s->offset += size_t(n) * s->bytesPerFrame;
    return noErr;
}

// Output is mono whatever the input, which makes the two-channel case a downmix. Failures use
// EXPECT because ASSERT macros need a function returning void; callers therefore check the result
// for null.
AudioConverterRef make(int rate, int channels, int bits) {
    const auto in = facadetest::pcm_format(rate, channels, bits);
    AudioStreamBasicDescription out{};
    out.mFormatID = kAudioFormatMPEG4AAC;
    out.mFormatFlags = kMPEG4Object_AAC_LC;
    out.mChannelsPerFrame = 1;
    UInt32 size = sizeof out;
    // Completes the description from the format ID, flags and channel count set above. The sample
    // rate stays 0, and creation below still succeeds with it.
    EXPECT_EQ(noErr, AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &out));
    EXPECT_EQ(1024u, out.mFramesPerPacket);
    EXPECT_EQ(0, out.mSampleRate);
    const AudioClassDescription d{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                  kAppleSoftwareAudioCodecManufacturer};
    AudioConverterRef c = nullptr;
    EXPECT_EQ(noErr, AudioConverterNewSpecific(&in, &out, 1, &d, &c));
    return c;
}

// Makes one pull with a single output buffer. On entry packets holds the number wanted and on
// return the number made; written is taken from the buffer's byte size even when the status is an
// error.
OSStatus fill(AudioConverterRef c, Source& s, UInt32* packets, uint8_t* buffer, UInt32 capacity, UInt32* written,
              AudioStreamPacketDescription* descs = nullptr) {
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0].mData = buffer;
    list.mBuffers[0].mDataByteSize = capacity;
    const OSStatus st = AudioConverterFillComplexBuffer(c, give, &s, packets, &list, descs);
    *written = list.mBuffers[0].mDataByteSize;
    return st;
}

TEST(AudioConverter, OnePacketPerFullFrameWhateverTheProcedureGives) {
    struct Case {
        const char* name;
        int channels, bits;
        UInt32 maxFrames;
        UInt32 packetsAsked;
    };
    // The caps of 100, 333 and 500 do not divide 1,024, so a packet has to be gathered over
    // several calls of give, with input left over at the frame boundary.
    const Case cases[] = {{"mono_all_at_once", 1, 16, 1u << 30, 1}, {"mono_100_frames_a_call", 1, 16, 100, 1},
                          {"stereo_downmixed", 2, 16, 1u << 30, 1}, {"eight_bit", 1, 8, 333, 1},
                          {"three_packets_a_call", 1, 16, 500, 3}};
    for (const auto& k : cases) {
        AudioConverterRef c = make(44100, k.channels, k.bits);
        ASSERT_NE(nullptr, c) << k.name;
        Source s;
        s.bytesPerFrame = UInt32(k.channels * k.bits / 8);
        s.maxFrames = k.maxFrames;
        // 10 * 1024 + 500 is 10,740 frames: ten full packets and a remainder of 500 that must not
        // become an eleventh.
        s.pcm = facadetest::pcm_sine(44100, k.channels, k.bits, 0, 10 * 1024 + 500);
        int total = 0;
        for (;;) {
            uint8_t out[8192];
            UInt32 packets = k.packetsAsked, written = 0;
            // Three entries match the largest packetsAsked in the table; a case asking for more
            // needs a larger array.
            AudioStreamPacketDescription descs[3];
            const OSStatus st = fill(c, s, &packets, out, sizeof out, &written, descs);
            UInt32 sum = 0;
            for (UInt32 i = 0; i < packets; ++i) {
                // Packets lie back to back, so each offset equals the summed sizes before it, and
                // the final sum equals the bytes written.
                EXPECT_EQ(sum, UInt32(descs[i].mStartOffset));
                sum += descs[i].mDataByteSize;
            }
            EXPECT_EQ(sum, written) << k.name;
            total += int(packets);
            // A short count ends the loop. Asking for three gives 3, 3, 3 and then 1 with the
            // error; asking for one gives ten single packets and then 0 with the error.
            if (packets < k.packetsAsked) {
                // The source ran out: its error comes back once no full frame is left.
                EXPECT_EQ(-1, st) << k.name;
                break;
            }
            EXPECT_EQ(noErr, st) << k.name;
        }
        EXPECT_EQ(10, total) << k.name;
        AudioConverterDispose(c);
    }
}

TEST(AudioConverter, SmallOutputKeepsThePacketForTheNextCall) {
    AudioConverterRef c = make(48000, 1, 16);
    ASSERT_NE(nullptr, c);
    Source s;
    // Exactly one packet's worth of input. Had the first call lost the packet, the second would
    // find the source empty and return -1.
    s.pcm = facadetest::pcm_sine(48000, 1, 16, 0, 1024);
    uint8_t out[4096];
    // 99 is a marker: the check for 0 below passes only if the failed call resets the size.
    UInt32 packets = 1, written = 99;
    EXPECT_EQ(kAudioConverterErr_InvalidOutputSize, fill(c, s, &packets, out, 8, &written));
    EXPECT_EQ(0u, packets);
    EXPECT_EQ(0u, written);
    packets = 1;
    EXPECT_EQ(noErr, fill(c, s, &packets, out, sizeof out, &written));
    EXPECT_EQ(1u, packets);
    EXPECT_GT(written, 8u);
    AudioConverterDispose(c);
}

TEST(AudioConverter, RefusesFormatsEncodersAndPropertiesItCannotTake) {
    const AudioClassDescription soft{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                     kAppleSoftwareAudioCodecManufacturer};
    const AudioClassDescription hard{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                     kAppleHardwareAudioCodecManufacturer};
    // The rate is left at 0, so only the resampling case names an output rate.
    AudioStreamBasicDescription aac{};
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mChannelsPerFrame = 1;
    struct Case {
        const char* name;
        AudioStreamBasicDescription in, out;
        AudioClassDescription encoder;
    };
    auto withRate = [&](double r) {
        auto o = aac;
        o.mSampleRate = r;
        return o;
    };
    auto floatPcm = facadetest::pcm_format(44100, 1, 16);
    floatPcm.mFormatFlags |= kAudioFormatFlagIsFloat;
    const Case cases[] = {
        {"hardware_encoder", facadetest::pcm_format(44100, 1, 16), aac, hard},
        {"zeroed_description", facadetest::pcm_format(44100, 1, 16), aac, AudioClassDescription{0, 0, 0}},
        {"unknown_rate", facadetest::pcm_format(44000, 1, 16), aac, soft},
        {"six_channels", facadetest::pcm_format(44100, 6, 16), aac, soft},
        {"float_pcm", floatPcm, aac, soft},
        {"resampling", facadetest::pcm_format(44100, 1, 16), withRate(48000), soft},
    };
    for (const auto& k : cases) {
        // A non-null marker, not to be dereferenced, shows that a refused creation writes null
        // instead of leaving the variable alone.
        AudioConverterRef c = reinterpret_cast<AudioConverterRef>(1);
        EXPECT_NE(noErr, AudioConverterNewSpecific(&k.in, &k.out, 1, &k.encoder, &c)) << k.name;
        EXPECT_EQ(nullptr, c) << k.name;
    }
    AudioConverterRef c = make(44100, 1, 16);
    ASSERT_NE(nullptr, c);
    UInt32 v = 96;
    EXPECT_EQ(noErr, AudioConverterSetProperty(c, kAudioConverterCodecQuality, sizeof v, &v));
    v = 96000;
    EXPECT_EQ(noErr, AudioConverterSetProperty(c, kAudioConverterEncodeBitRate, sizeof v, &v));
    UInt32 got = 0, size = sizeof got;
    // Reads the rate back, so the setter must store the value and not merely return noErr.
    EXPECT_EQ(noErr, AudioConverterGetProperty(c, kAudioConverterEncodeBitRate, &size, &got));
    EXPECT_EQ(96000u, got);
    v = 1000000;
    EXPECT_NE(noErr, AudioConverterSetProperty(c, kAudioConverterEncodeBitRate, sizeof v, &v));
    EXPECT_NE(noErr, AudioConverterSetProperty(c, kAudioConverterEncodeBitRate, 2, &v));
    AudioConverterDispose(c);
}

}  // namespace
