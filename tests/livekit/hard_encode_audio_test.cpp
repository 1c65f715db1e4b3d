// The hardware audio encoder end to end: PCM sample buffers of several
// formats and buffer plans become ADTS AAC-LC frames that Debian's ffprobe
// and ffmpeg read as mono at the input rate, with the tone that went in,
// the whole duration and times that follow the audio; mute gives silence;
// the header bytes; the encoder list walk.
#include "encoding/ZRVKHardEncodeAudio.h"

#include "livekit_test_env.h"
#include "test_util.h"
#include "zrvk_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using facadetest::Bytes;

// A rate of 0 in a case selects the helper without a rate argument; any other value goes to the
// one that takes it. The paired rows show that both forms must give identical bytes at 44,100. The
// largest accepted payload comes from the 13-bit frame length of ADTS, which counts the header
// too: 8,184 + 7 = 8,191, which is 2^13 - 1, so 8,185 is refused.
TEST(AdtsHeader, BytesForLengthsAndRates) {
    struct Case {
        unsigned long payload;
        int rate;        // 0: the fixed 44.1 kHz form
        Bytes expected;  // empty: refused
    };
    const Case cases[] = {
        {100, 0, {0xFF, 0xF9, 0x50, 0x40, 0x0D, 0x7F, 0xFC}},
        {400, 0, {0xFF, 0xF9, 0x50, 0x40, 0x32, 0xFF, 0xFC}},
        {100, 44100, {0xFF, 0xF9, 0x50, 0x40, 0x0D, 0x7F, 0xFC}},
        {400, 44100, {0xFF, 0xF9, 0x50, 0x40, 0x32, 0xFF, 0xFC}},
        {100, 48000, {0xFF, 0xF9, 0x4C, 0x40, 0x0D, 0x7F, 0xFC}},
        {100, 8000, {0xFF, 0xF9, 0x6C, 0x40, 0x0D, 0x7F, 0xFC}},
        {8184, 0, {0xFF, 0xF9, 0x50, 0x43, 0xFF, 0xFF, 0xFC}},  // 8,191 with the header: the largest
        {8185, 0, {}},
        {8185, 48000, {}},
        {100, 44000, {}},
    };
    for (const auto& c : cases) {
        // Starts at a value that no header has, so a helper that returns a header without writing
        // the length fails the check for 7.
        int length = -1;
        uint8_t* h = c.rate ? newAdtsDataForPacketLengthAndRate(c.payload, c.rate, &length)
                            : newAdtsDataForPacketLength(c.payload, &length);
        // A refusal is a null pointer, either for a payload that is too long or for a rate without
        // an entry, such as 44,000. Nothing is asked of the length in that case.
        if (c.expected.empty()) {
            EXPECT_EQ(nullptr, h) << c.payload << " at " << c.rate;
        } else {
            ASSERT_NE(nullptr, h) << c.payload << " at " << c.rate;
            EXPECT_EQ(7, length);
            EXPECT_EQ(testutil::hex(c.expected), testutil::hex(h, 7)) << c.payload << " at " << c.rate;
        }
        // The caller owns the header. Refused cases come here with null, which free accepts.
        free(h);
    }
}

struct Format {
    const char* name;
    int rate, channels, bits;
};
// Exactly one of the two lists must be filled. feed() uses the byte list when the frame list is
// empty and takes the buffer index modulo its size, so a plan with both empty would divide by
// zero.
struct Plan {
    const char* name;
    // Bytes of buffer i (the plan repeats), and segments per buffer.
    std::vector<int> frames;   // frames per buffer, or...
    std::vector<int> bytes;    // ...bytes per buffer (when frames is empty)
    int segments;
};

// Other tests pick formats by position: index 0 is the 16-bit mono case and index 3 the 8-bit one,
// so new entries belong at the end. The names become parts of test names and may hold only
// letters, digits and underscores.
const Format kFormats[] = {
    {"44k_mono", 44100, 1, 16}, {"48k_mono", 48000, 1, 16}, {"48k_stereo", 48000, 2, 16}, {"44k_mono_8bit", 44100, 1, 8}};
// Most plans do not line up with the 1,024-sample AAC frame, so the encoder has to carry a
// remainder from buffer to buffer. A plan in bytes gives different frame counts per format: 4,096
// bytes are 2,048 frames of 16-bit mono, 1,024 of 16-bit stereo and 4,096 of 8-bit mono.
const Plan kPlans[] = {
    {"1024_samples", {1024}, {}, 1},
    {"1000_1100_bytes", {}, {1000, 1100}, 1},
    {"441_samples", {441}, {}, 1},
    {"4096_bytes", {}, {4096}, 1},
    {"three_segments", {1500}, {}, 3},
};

struct Fed {
    int64_t frames = 0;                 // frames handed in
    std::vector<int64_t> bufferStarts;  // first frame of each buffer
    int64_t longestBuffer = 0;
};

// Two seconds of a 440 Hz tone through an encoder.
Fed feed(ZRVKHardEncodeAudio& encoder, const Format& f, const Plan& p, double seconds = 2.0) {
    Fed fed;
    const auto asbd = facadetest::pcm_format(f.rate, f.channels, f.bits);
    const int bpf = f.channels * f.bits / 8;
    // Whole buffers are fed until the duration is reached, so the last one may run past it. At
    // 44,100 Hz with 1,024-frame buffers, 2 seconds ask for 88,200 frames and 87 buffers hand in
    // 89,088. Callers must therefore compute from fed.frames and not from the seconds.
    for (size_t i = 0; fed.frames < int64_t(seconds * f.rate); ++i) {
        int frames = p.frames.empty() ? p.bytes[i % p.bytes.size()] / bpf : p.frames[i % p.frames.size()];
        // The running total is passed as the start of the tone and, below, as the time of the
        // sample buffer, so that the sine goes on without a jump where two buffers meet.
        Bytes pcm = facadetest::pcm_sine(f.rate, f.channels, f.bits, fed.frames, frames);
        encoder.encodeSmapleBuffer(facadetest::pcm_sample(pcm, asbd, fed.frames, p.segments));
        fed.bufferStarts.push_back(fed.frames);
        fed.longestBuffer = std::max<int64_t>(fed.longestBuffer, frames);
        fed.frames += frames;
    }
    return fed;
}

// Plain concatenation gives a readable stream because ADTS has no file header: each frame brings
// its own.
Bytes join(const std::vector<facadetest::RecordingReceiver::Audio>& frames) {
    Bytes out;
    for (const auto& a : frames) out.insert(out.end(), a.data.begin(), a.data.end());
    return out;
}

class AudioRoundTrip : public ::testing::TestWithParam<std::tuple<Format, Plan>> {};

TEST_P(AudioRoundTrip, DecodesAsMonoAtTheInputRateWithToneDurationAndTimes) {
    const Format f = std::get<0>(GetParam());
    const Plan p = std::get<1>(GetParam());
    // Taken before the encoder exists, so that this receiver sees the output from the first frame
    // on.
    auto receiver = facadetest::reset_routing_centre();
    Fed fed;
    {
        ZRVKHardEncodeAudio encoder;
        fed = feed(encoder, f, p);
    }  // the destructor finishes every queued buffer
    const auto frames = receiver->audio();
    // Integer division leaves out the tail that does not fill a frame. With 441-sample buffers,
    // 88,200 frames give 86 AAC frames and the last 136 samples produce none.
    ASSERT_EQ(size_t(fed.frames / 1024), frames.size()) << "one AAC frame per full 1,024 frames";

    // Times rise, and each frame's time stays within one buffer (or one
    // frame) of where its audio really is: audio never falls behind.
    const double slack = double(std::max<int64_t>(fed.longestBuffer, 1024)) / f.rate + 0.001;
    // With 1,024-frame buffers at 44,100 Hz the slack is 23.2 ms plus 1 ms for rounding; the
    // 4,096-byte plan in 8-bit mono allows 92.9 ms plus 1.
    for (size_t k = 0; k < frames.size(); ++k) {
        const double t = CMTimeGetSeconds(frames[k].pts);
        if (k > 0) {
            EXPECT_GT(t, CMTimeGetSeconds(frames[k - 1].pts)) << "frame " << k;
        }
        EXPECT_NEAR(double(k) * 1024 / f.rate, t, slack) << "frame " << k;
    }

    testutil::TempDir dir("adts");
    const std::string path = dir.file("out.aac");
    ASSERT_TRUE(testutil::write_file(path, join(frames)));
    auto probe = testutil::run_command("ffprobe -v error -f aac -i " + testutil::shell_quote(path) +
                                       " -show_entries stream=codec_name,profile,sample_rate,channels -of "
                                       "default=nw=1");
    ASSERT_EQ(0, probe.exitCode) << probe.err;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=aac")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("profile=LC")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("sample_rate=" + std::to_string(f.rate))) << probe.out;
    // Holds for the stereo input as well, which must come out mixed or reduced to one channel.
    EXPECT_NE(std::string::npos, probe.out.find("channels=1")) << probe.out;

    Bytes pcm;
    std::string log;
    ASSERT_TRUE(facadetest::decode_audio_s16(path, &pcm, &log)) << log;
    // Two bytes per sample and one channel, so this is a count of frames that compares directly
    // with fed.frames.
    const size_t decoded = pcm.size() / 2;
    EXPECT_NEAR(double(fed.frames), double(decoded), 1024.0) << "duration within a frame";
    // Past the encoder's start-up, the tone is the input's.
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    // Leaves n at 0 when the decoded audio is too short for the skipped part plus the window, so
    // the assertion below stops the test before tone_power could read past the end.
    const size_t skip = 4096, n = decoded > skip + 8192 ? 8192 : 0;
    ASSERT_GT(n, 0u);
    const double at440 = facadetest::tone_power(s + skip, n, f.rate, 440);
    // A ratio is checked and not a level, since lossy coding may change the amplitude a little but
    // must not move the energy to other frequencies.
    for (double other : {220.0, 660.0, 1000.0, 3000.0}) {
        EXPECT_GT(at440, 100 * facadetest::tone_power(s + skip, n, f.rate, other)) << "against " << other << " Hz";
    }
}

// Four formats times five plans make 20 tests, with names such as 44k_mono_441_samples.
INSTANTIATE_TEST_SUITE_P(FormatsAndBuffers, AudioRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kPlans)),
                         [](const ::testing::TestParamInfo<std::tuple<Format, Plan>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Gives 0 for an empty buffer, the same as for perfect silence, so a caller must check separately
// that something was decoded.
double rms(const Bytes& pcm) {
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    double sum = 0;
    for (size_t i = 0; i < pcm.size() / 2; ++i) sum += double(s[i]) * s[i];
    return pcm.empty() ? 0 : std::sqrt(sum / (pcm.size() / 2));
}

TEST(HardEncodeAudio, MuteKeepsFramesComingAsSilence) {
    for (const Format& f : {kFormats[0], kFormats[3]}) {
        auto receiver = facadetest::reset_routing_centre();
        // The mute lives in the shared routing centre and not in the encoder, so it can be set
        // before the encoder is built.
        ZRVKDataDistributeCenter::sharedInstance()->setAudioEncoderMute(true);
        Fed fed;
        {
            ZRVKHardEncodeAudio encoder;
            fed = feed(encoder, f, kPlans[0], 1.0);
        }
        // Cleared before the first check, so a failed assertion cannot leave the shared centre
        // muted for the tests that follow.
        ZRVKDataDistributeCenter::sharedInstance()->setAudioEncoderMute(false);
        const auto frames = receiver->audio();
        // One second is 44 buffers of 1,024 frames, so 44 AAC frames are due, as many as without
        // mute.
        EXPECT_EQ(size_t(fed.frames / 1024), frames.size()) << f.name;
        testutil::TempDir dir("mute");
        ASSERT_TRUE(testutil::write_file(dir.file("m.aac"), join(frames)));
        Bytes pcm;
        std::string log;
        ASSERT_TRUE(facadetest::decode_audio_s16(dir.file("m.aac"), &pcm, &log)) << log;
        EXPECT_GT(pcm.size(), 0u);
        // A small bound in 16-bit units instead of exact zero leaves room for codec rounding.
        EXPECT_LT(rms(pcm), 8.0) << f.name;
    }
}

TEST(HardEncodeAudio, EncoderListWalkFindsTheSoftwareEncoderAnywhere) {
    struct Case {
        const char* name;
        std::vector<AudioClassDescription> list;  // empty: the built-in list
        bool encodes;
    };
    const AudioClassDescription appl{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                     kAppleSoftwareAudioCodecManufacturer};
    const AudioClassDescription hw{kAudioEncoderComponentType, kAudioFormatMPEG4AAC,
                                   kAppleHardwareAudioCodecManufacturer};
    // Shares the manufacturer with the wanted encoder but not the format. In the no_appl case it
    // is the only entry of that manufacturer, and nothing may be encoded: the manufacturer alone
    // is no match.
    const AudioClassDescription other{kAudioEncoderComponentType, 0x6f707573 /* 'opus' */,
                                      kAppleSoftwareAudioCodecManufacturer};
    const Case cases[] = {
        {"built_in", {}, true},
        {"appl_after_two", {hw, other, appl}, true},
        {"appl_first", {appl, hw}, true},
        {"no_appl", {hw, other}, false},
    };
    // The built-in list does not start with the software encoder.
    UInt32 format = kAudioFormatMPEG4AAC, size = 0;
    // The size comes back in bytes, hence the division for the number of entries. These checks
    // secure the premise of the built_in case, where the wanted encoder is not the first entry.
    ASSERT_EQ(noErr, AudioFormatGetPropertyInfo(kAudioFormatProperty_Encoders, sizeof format, &format, &size));
    std::vector<AudioClassDescription> builtIn(size / sizeof(AudioClassDescription));
    ASSERT_EQ(noErr, AudioFormatGetProperty(kAudioFormatProperty_Encoders, sizeof format, &format, &size,
                                            builtIn.data()));
    ASSERT_GE(builtIn.size(), 2u);
    EXPECT_NE(kAppleSoftwareAudioCodecManufacturer, builtIn[0].mManufacturer);
    EXPECT_EQ(kAppleSoftwareAudioCodecManufacturer, builtIn[1].mManufacturer);

    for (const auto& c : cases) {
        auto receiver = facadetest::reset_routing_centre();
        // The setter gets a pointer to the list of the case. It is set back to null once the
        // encoder is gone, so later tests see the built-in list again.
        ZRVKAudioFormatSetEncoders(c.list.empty() ? nullptr : &c.list);
        zrvk::LogCapture capture;
        {
            ZRVKHardEncodeAudio encoder;
            feed(encoder, kFormats[0], kPlans[0], 0.2);
        }
        ZRVKAudioFormatSetEncoders(nullptr);
        EXPECT_EQ(c.encodes, receiver->audio_count() > 0) << c.name;
        // The 0.2 seconds are nine buffers, yet just one failure line is expected: a failed
        // creation is not reported again for each buffer.
        EXPECT_EQ(c.encodes ? 0u : 1u, capture.Count("创建编码器失败")) << c.name;
    }
}

TEST(HardEncodeAudio, OneHugeBufferKeepsAboutTheLastSecond) {
    auto receiver = facadetest::reset_routing_centre();
    zrvk::LogCapture capture;
    const Format f = kFormats[0];
    const auto asbd = facadetest::pcm_format(f.rate, 1, 16);
    {
        ZRVKHardEncodeAudio encoder;
        encoder.encodeSmapleBuffer(
            facadetest::pcm_sample(facadetest::pcm_sine(f.rate, 1, 16, 0, 3 * f.rate), asbd, 0));
    }
    // The single buffer holds 132,300 frames, but only 44,100 / 1,024 = 43 AAC frames come out,
    // and the drop is logged once.
    EXPECT_EQ(size_t(f.rate / 1024), receiver->audio_count());
    EXPECT_EQ(1u, capture.Count("oldest bytes dropped"));
}

TEST(HardEncodeAudio, BadBuffersAreDroppedWithTheirLines) {
    auto receiver = facadetest::reset_routing_centre();
    zrvk::LogCapture capture;
    const auto asbd = facadetest::pcm_format(44100, 1, 16);
    {
        ZRVKHardEncodeAudio encoder;
        // The first buffer sets the format; one of another format, and an empty one, are refused.
        encoder.encodeSmapleBuffer(facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, 0, 1024), asbd, 0));
        encoder.encodeSmapleBuffer(facadetest::pcm_sample(facadetest::pcm_sine(48000, 2, 16, 0, 1024),
                                                          facadetest::pcm_format(48000, 2, 16), 1024));
        encoder.encodeSmapleBuffer(facadetest::pcm_sample(Bytes(), asbd, 2048));
        encoder.encodeSmapleBuffer(nullptr);
    }
    // Just the first buffer, exactly 1,024 frames long, yields an AAC frame; the refused ones add
    // no audio to it.
    EXPECT_EQ(1u, receiver->audio_count());
    EXPECT_EQ(1u, capture.Count("another format"));
    // One line for the two last calls together: the empty buffer and the null one do not both log
    // it.
    EXPECT_EQ(1u, capture.Count("从block众获取pcm数据失败"));

    // A first buffer without an audio format: no converter, nothing encoded.
    receiver->clear();
    {
        ZRVKHardEncodeAudio encoder;
        CMSampleBufferRef bare;
        CMSampleBufferCreate(nullptr, nullptr, true, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, &bare);
        encoder.encodeSmapleBuffer(bare);
        // A good buffer after the bare one is not encoded either: the first buffer decides for the
        // whole life of the encoder. The failure is again logged once for both.
        encoder.encodeSmapleBuffer(facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, 0, 1024), asbd, 0));
    }
    EXPECT_EQ(0u, receiver->audio_count());
    EXPECT_EQ(1u, capture.Count("创建编码器失败"));
}

}  // namespace
