// zrvk-live end to end: the synthetic camera and microphone pushed in real
// time through the facade to Debian's nginx-rtmp, and what nginx recorded
// read back with Debian's ffprobe/ffmpeg and the tests' FLV reader. One run
// per case (a few seconds each, alone on the machine: they are paced).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "facade_media.h"
#include "flv_reader.h"
#include "nginx_fixture.h"
#include "test_util.h"

namespace {

const std::string kLive = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-live/zrvk-live";
constexpr double kSeconds = 4;
constexpr int kFps = 30, kGopSeconds = 1;
// The camera's size. Under TSan our instrumented picture path cannot keep a
// 720p camera in real time (the encoder's bounded queue would drop), so
// there the same checks run at a quarter of the pixels.
#if defined(__SANITIZE_THREAD__)
constexpr int kWidth = 640, kHeight = 360;
#else
constexpr int kWidth = 1280, kHeight = 720;
#endif

struct LiveCase {
    const char* name;
    int type;            // 0 audio and video, 1 video only (silent audio), 2 audio only
    bool hevc;
    const char* keys;    // --at options
};

std::ostream& operator<<(std::ostream& os, const LiveCase& c) { return os << c.name; }

// What one video tag of the recording holds.
struct VideoFrame {
    uint32_t ms;
    bool key;
    bool picture;        // carries a coded slice (not only private units)
    bool userData;
};

bool is_slice(int codecId, int type) { return codecId == 12 ? (type >= 0 && type <= 31) : (type == 1 || type == 5); }
bool is_user_data(int codecId, int type) { return codecId == 12 ? type == 44 : type == 22; }

std::string probe(const std::string& path, const std::string& what, const std::string& inputArgs = "") {
    auto r = testutil::run_command("ffprobe -v error " + inputArgs + " " + what + " -of compact=p=0:nk=0 " +
                                   testutil::shell_quote(path));
    return r.exitCode == 0 ? r.out : "ffprobe failed: " + r.err;
}

class ZrvkLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(ZrvkLive, NginxRecordsTheStreamAsFed) {
    const LiveCase& c = GetParam();
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    testutil::TempDir dir("zrvk-live");
    const std::string stream = c.name;

    std::string cmd = testutil::shell_quote(kLive) + " --size " + std::to_string(kWidth) + "x" +
                      std::to_string(kHeight) + " --duration " + std::to_string(kSeconds) + " --fps " +
                      std::to_string(kFps) + " --gop " + std::to_string(kGopSeconds) + " --type " +
                      std::to_string(c.type) + (c.hevc ? " --hevc " : " ") + c.keys + " --log-dir " +
                      testutil::shell_quote(dir.file("logs")) + " </dev/null";
    // The address through the environment, as a stream key would travel.
    cmd = "ZRVK_LIVE_URL=" + testutil::shell_quote(server.url(stream)) + " " + cmd;
    const testutil::CommandResult run = testutil::run_command(cmd, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("delegate: prepare YES"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("OK, nothing lost"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(stream), std::string::npos) << "the stream key is never printed";

    const std::string flv = server.WaitForRecording(stream);
    ASSERT_FALSE(flv.empty()) << server.errorLog();
    flvreader::File file;
    std::string error;
    ASSERT_TRUE(flvreader::read_file(flv, file, &error)) << error;

    // The tags: pictures, private units, audio.
    std::vector<VideoFrame> video;
    int codecId = 0;
    std::vector<uint32_t> audioMs;
    flvreader::Bytes asc;
    for (const auto& tag : file.tags) {
        if (tag.type == 9) {
            flvreader::VideoTag v;
            ASSERT_TRUE(flvreader::parse_video(tag, v));
            codecId = v.codecId;
            if (v.packetType != 1) continue;
            std::vector<flvreader::NalView> nals;
            ASSERT_TRUE(flvreader::split_length_prefixed(v.payload, v.payloadSize, 4, nals)) << tag.timestamp;
            VideoFrame f{tag.timestamp, v.frameType == 1, false, false};
            for (const auto& n : nals) {
                const int t = flvreader::nal_type(v.codecId, n.first, n.second);
                f.picture |= is_slice(v.codecId, t);
                f.userData |= is_user_data(v.codecId, t);
            }
            video.push_back(f);
        } else if (tag.type == 8) {
            flvreader::AudioTag a;
            ASSERT_TRUE(flvreader::parse_audio(tag, a));
            ASSERT_EQ(a.soundFormat, 10);
            if (a.aacPacketType == 0) asc.assign(a.payload, a.payload + a.payloadSize);
            if (a.aacPacketType == 1) audioMs.push_back(tag.timestamp);
        }
    }
    std::vector<VideoFrame> pictures;
    for (const auto& f : video)
        if (f.picture) pictures.push_back(f);

    // Audio: AAC-LC, 44.1 kHz, mono, as long as the time fed.
    ASSERT_GE(asc.size(), 2u);
    EXPECT_EQ(asc[0] >> 3, 2) << "AAC LC";
    EXPECT_EQ(((asc[0] & 7) << 1) | (asc[1] >> 7), 4) << "44,100 Hz";
    EXPECT_EQ((asc[1] >> 3) & 15, 1) << "one channel";
    ASSERT_FALSE(audioMs.empty());
    EXPECT_NEAR((audioMs.back() - audioMs.front()) / 1000.0, kSeconds, 0.5);

    // Decoded audio: the sine, or silence for a video-only push.
    std::string log;
    ASSERT_TRUE(testutil::run_ffmpeg("-y -v error -i " + testutil::shell_quote(flv) +
                                         " -map 0:a -f s16le -acodec pcm_s16le -ac 1 " +
                                         testutil::shell_quote(dir.file("audio.s16")),
                                     &log))
        << log;
    facadetest::Bytes pcm;
    ASSERT_TRUE(testutil::read_file(dir.file("audio.s16"), pcm));
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t count = pcm.size() / 2;
    ASSERT_GT(count, 44100u);
    int peak = 0;
    for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    if (c.type == 1) {
        EXPECT_LT(peak, 64) << "a video-only push carries silence";
    } else {
        EXPECT_GT(facadetest::tone_power(samples, count, 44100, 440),
                  100 * facadetest::tone_power(samples, count, 44100, 1000))
            << "the 440 Hz sine";
    }

    if (c.type == 2) {
        EXPECT_TRUE(pictures.empty()) << "audio only";
        return;
    }

    // Video: the codec, key frames every interval x fps, 30 fps time stamps.
    EXPECT_EQ(codecId, c.hevc ? 12 : 7);
    const bool background = std::string(c.keys).find(":b") != std::string::npos;
    ASSERT_GE(pictures.size(), static_cast<size_t>((kSeconds - (background ? 1 : 0)) * kFps * 0.9));
    EXPECT_TRUE(pictures.front().key) << "the stream starts at a key frame";
    EXPECT_LE(pictures.front().ms, audioMs.front()) << "no audio before the first key frame";
    size_t resumed = 0;
    for (size_t i = 1; i < pictures.size(); ++i) {
        const uint32_t gap = pictures[i].ms - pictures[i - 1].ms;
        if (gap > 300) {
            // Back from the background: the stream resumes with a key frame.
            EXPECT_TRUE(pictures[i].key) << "after a gap of " << gap << " ms at " << pictures[i].ms;
            ++resumed;
            continue;
        }
        EXPECT_NEAR(gap, 1000.0 / kFps, 1.01) << "at " << pictures[i].ms;
    }
    EXPECT_EQ(resumed, background ? 1u : 0u);
    if (!resumed) {
        for (size_t i = 0; i < pictures.size(); ++i)
            EXPECT_EQ(pictures[i].key, i % (kFps * kGopSeconds) == 0) << "picture " << i;
        EXPECT_NEAR((pictures.back().ms - pictures.front().ms) / 1000.0, kSeconds, 0.5);
    }
    bool userData = false;
    for (const auto& f : video) userData |= f.userData;
    EXPECT_EQ(userData, std::string(c.keys).find(":u") != std::string::npos) << "the private user-data unit";

    // Debian's tools agree and decode every picture from the first on.
    if (!c.hevc) {
        const std::string streams = probe(flv, "-show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels");
        const std::string size = "|width=" + std::to_string(kWidth) + "|height=" + std::to_string(kHeight);
        EXPECT_NE(streams.find("codec_name=h264" + size + "|r_frame_rate=30/1"), std::string::npos) << streams;
        EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100|channels=1"), std::string::npos) << streams;
        const std::string format = probe(flv, "-show_entries format=duration");
        const double duration = std::atof(format.substr(format.find('=') + 1).c_str());
        EXPECT_NEAR(duration, kSeconds, 0.5) << format;
        const auto decoded = testutil::video_framemd5(flv, &log);
        EXPECT_EQ(decoded.size(), pictures.size()) << log;
        const auto keys = testutil::ffprobe_key_flags(flv);
        ASSERT_FALSE(keys.empty());
        EXPECT_TRUE(keys.front());
    } else {
        // Debian's FLV demuxer does not know H.265: its elementary stream, through our reader.
        flvreader::Bytes annexb;
        ASSERT_TRUE(flvreader::video_to_annexb(file, annexb, &error, {44, 41, 42, 43, 37})) << error;
        const std::string es = dir.file("video.hevc");
        ASSERT_TRUE(testutil::write_file(es, annexb));
        const std::string streams = probe(es, "-show_entries stream=codec_name,width,height", "-f hevc");
        EXPECT_NE(streams.find("codec_name=hevc|width=" + std::to_string(kWidth) + "|height=" + std::to_string(kHeight)),
                  std::string::npos)
            << streams;
        const auto decoded = testutil::framemd5(es, "-f hevc", &log);
        EXPECT_EQ(decoded.size(), pictures.size()) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrvkLive,
                         ::testing::Values(LiveCase{"h264_av_user_data", 0, false, "--at 1.5:u"},
                                           LiveCase{"h264_video_only", 1, false, ""},
                                           LiveCase{"audio_only", 2, false, ""},
                                           LiveCase{"h265_av", 0, true, "--at 2.2:u"},
                                           LiveCase{"h264_background_foreground", 0, false, "--at 1.5:b --at 2.5:f"}),
                         [](const ::testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.name); });

TEST(ZrvkLiveArgs, OnlyRtmpAddressesAndKnownOptions) {
    struct Case {
        const char* args;
    } cases[] = {{"--duration 1 srt://127.0.0.1:1/live/key4242"}, {"--bogus rtmp://127.0.0.1:1/live/key4242"},
                 {"--type 3 rtmp://127.0.0.1:1/live/key4242"}, {"--size 13x7 rtmp://127.0.0.1:1/live/key4242"}, {""}};
    for (const auto& c : cases) {
        const auto r = testutil::run_command("env -u ZRVK_LIVE_URL " + testutil::shell_quote(kLive) + " " + c.args +
                                             " </dev/null");
        EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("key4242"), std::string::npos) << c.args << ": the address is not echoed";
    }
}

TEST(ZrvkLiveArgs, AServerThatIsNotThereIsALoss) {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(testutil::free_tcp_port()) + "/live/key4242";
    const auto r = testutil::run_command(testutil::shell_quote(kLive) + " --size 320x240 --duration 1.5 " +
                                         testutil::shell_quote(url) + " </dev/null");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("delegate: prepare NO"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LOST"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("key4242"), std::string::npos);
}

}  // namespace
