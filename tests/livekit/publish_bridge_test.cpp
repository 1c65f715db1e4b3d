// The publishing bridge: samples of the hardware-encoder stand-ins through
// the bridge and the publishing session into a real nginx-rtmp server, read
// back with Debian's ffprobe/ffmpeg (H.264) and the tests' FLV reader
// (H.265, FLV codec 12); parameter sets handed over once and only to a
// session that took them; exact millisecond times; forwarding results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "flv_reader.h"
#include "livekit_test_env.h"
#include "nginx_fixture.h"
#include "publish.h"
#include "publishing/ZRVKPublishKit.h"
#include "test_util.h"

namespace {

struct Clip {
    std::vector<facadetest::RecordingReceiver::Video> video;
    std::vector<facadetest::RecordingReceiver::Audio> audio;
};

// Pictures and PCM through the routing centre's encoders, recorded.
// The camera's size. Under TSan the instrumented encoders cannot keep up
// with 720p pictures, so the session's bounded queue would drop some.
#if defined(__SANITIZE_THREAD__)
constexpr int kClipWidth = 640, kClipHeight = 360;
#else
constexpr int kClipWidth = 1280, kClipHeight = 720;
#endif

Clip encode_clip(uint64_t codec, int pictures, int audioBuffers, int width = kClipWidth, int height = kClipHeight) {
    auto receiver = facadetest::reset_routing_centre();
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoCodecType(codec);
    centre->setVideoEncoderOutputSize(CGSize{double(width), double(height)});
    centre->setVideoEncoderKeyframeInterval(1);  // a key frame every 15 pictures
    centre->setVideoPushStreamWedge(true);
    centre->setAudioPushStreamWedge(true);
    centre->startEncoder();
    const auto asbd = facadetest::pcm_format(44100, 1, 16);
    for (int i = 0; i < pictures; ++i) {
        centre->videoBufferInput(
            facadetest::pattern_buffer(i, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
            CMTimeMake(i * 1000 / 15, 1000));
        // At the clip's own rate, like a camera: faster, a busy machine's
        // encoder falls behind and its bounded queue drops pictures.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 15));
    }
    for (int i = 0; i < audioBuffers; ++i)
        centre->audioBufferInput(facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, i * 1024, 1024), asbd,
                                                        i * 1024));
    // x265 outside real time keeps its look-ahead until the stop completes
    // the session's frames, so this wait may end short of every picture.
    testutil::wait_for([&] { return receiver->video_count() >= size_t(pictures) && (audioBuffers == 0 || receiver->audio_count() > 0); },
                       5000);
    centre->stopEncoder();
    Clip clip{receiver->video(), receiver->audio()};
    facadetest::reset_routing_centre();
    return clip;
}

media_settings_t media_for(bool hevc, int width = kClipWidth, int height = kClipHeight) {
    media_settings_t m{};
    m.inputVideoFormat = m.outputVideoFormat = hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264;
    m.inputWidth = m.outputWidth = width;
    m.inputHeight = m.outputHeight = height;
    m.reserved2 = 2;
    m.bitrate = m.peekBitrate = 800000;
    m.fps = 15;
    m.IDRInterval = 30;
    m.inputAudioFormat = PUB_AUDIO_AAC;
    m.targetAudioFormat = PUB_AUDIO_AAC;
    m.sampleRate = 44100;
    m.audioBitrate = 64000;
    m.channels = 1;
    m.bitsPerSample = 16;
    return m;
}

// Session records with an event callback that notes "connected".
struct Settings {
    std::string name, address;
    publish_settings_t record{};
    std::atomic<bool> connected{false};
    explicit Settings(const std::string& url) : name("bridge-test"), address(url) {
        record.base.name = &name[0];
        record.base.intParam1 = 9;
        record.base.eventCB = [](int, EEvent event, const void*, void* context) {
            if (event == EEVENT_CONNECTED) static_cast<Settings*>(context)->connected.store(true);
        };
        record.base.eventContext = this;
        record.rtmpPushAddr = address.empty() ? nullptr : &address[0];
    }
};

double ms_of(CMTime t) { return double(t.value) * 1000.0 / t.timescale; }

// Video and audio into the bridge in time order, like the two encoder threads.
void feed(ZRVKPublishKit& bridge, const Clip& clip) {
    size_t v = 0, a = 0;
    while (v < clip.video.size() || a < clip.audio.size()) {
        const bool videoNext =
            a >= clip.audio.size() ||
            (v < clip.video.size() &&
             ms_of(CMSampleBufferGetPresentationTimeStamp(clip.video[v].sample)) <= ms_of(clip.audio[a].pts));
        if (videoNext) {
            bridge.videoEncodedFrame(clip.video[v++].sample);
        } else {
            auto data = std::make_shared<const std::vector<uint8_t>>(clip.audio[a].data);
            bridge.audioEncodedFrame(data, clip.audio[a++].pts);
        }
    }
}

std::string ffprobe_streams(const std::string& path) {
    auto r = testutil::run_command("ffprobe -v error -show_entries "
                                   "stream=codec_type,codec_name,profile,width,height,sample_rate,channels "
                                   "-of default=nw=1 " + testutil::shell_quote(path));
    return r.out + r.err;
}

struct CodecCase {
    const char* name;
    bool hevc;
};

class PublishBridgeRtmp : public ::testing::TestWithParam<CodecCase> {};

TEST_P(PublishBridgeRtmp, EncodersOutputReachesNginxAndDecodesFromTheFirstFrame) {
    const CodecCase c = GetParam();
    ASSERT_TRUE(testutil::have_tool("ffprobe") && testutil::have_tool("ffmpeg")) << "Debian's ffmpeg is required";
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    const int pictures = 45;
    Clip clip = encode_clip(c.hevc ? 1 : 0, pictures, 90);
    ASSERT_EQ(clip.video.size(), size_t(pictures));
    ASSERT_FALSE(clip.audio.empty());

    const std::string stream = std::string("bridge_") + c.name;
    ZRVKPublishKit bridge;
    Settings settings(server.url(stream));
    media_settings_t media = media_for(c.hevc);
    ASSERT_TRUE(bridge.openStream(&settings.record, &media));
    EXPECT_TRUE(bridge.sessionInited());
    EXPECT_EQ(bridge.isHevc(), c.hevc);
    // Connected before the frames, so none meets a connecting session.
    ASSERT_TRUE(testutil::wait_for([&] { return settings.connected.load(); }, 10000));
    feed(bridge, clip);
    EXPECT_EQ(bridge.parameterSetHandOvers(), 1);
    EXPECT_EQ(bridge.vps().empty(), !c.hevc);
    EXPECT_FALSE(bridge.sps().empty());
    EXPECT_FALSE(bridge.pps().empty());
    // The writer holds video back until the audio configuration is known,
    // and audio follows the first key frame, so the stream may begin at the
    // second key frame; from there on every frame goes out.
    const int minimumSent = pictures - 15;
    EXPECT_TRUE(testutil::wait_for(
        [&] {
            stat_info_t st{};
            return bridge.publish_get_stats(&st) == 0 && st.queueLength == 0 &&
                   st.sentFrames[1] + st.sentFrames[2] + st.sentFrames[3] >= uint32_t(minimumSent);
        },
        10000));
    EXPECT_EQ(bridge.publish_free_sessionWithReason(1, false), 0);
    EXPECT_TRUE(bridge.sps().empty());

    const std::string flv = server.WaitForRecording(stream);
    ASSERT_FALSE(flv.empty()) << server.errorLog();
    flvreader::File file;
    std::string err;
    ASSERT_TRUE(flvreader::read_file(flv, file, &err)) << err;
    EXPECT_GT(flvreader::count_aac_frames(file), 0u);
    // Every audio tag: AAC, 44.1 kHz, mono.
    for (const auto& tag : file.tags) {
        if (tag.type != 8) continue;
        flvreader::AudioTag at;
        ASSERT_TRUE(flvreader::parse_audio(tag, at));
        EXPECT_EQ(at.soundFormat, 10);
    }
    if (!c.hevc) {
        const std::string probe = ffprobe_streams(flv);
        EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find("Baseline"), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=" + std::to_string(kClipWidth)), std::string::npos) << probe;
        EXPECT_NE(probe.find("height=" + std::to_string(kClipHeight)), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
        auto keys = testutil::ffprobe_key_flags(flv);
        ASSERT_FALSE(keys.empty());
        EXPECT_TRUE(keys.front());
        std::string log;
        const size_t decoded = testutil::video_framemd5(flv, &log).size();
        EXPECT_LE(decoded, keys.size()) << log;  // the end-of-stream unit decodes to no picture
        EXPECT_GE(decoded, size_t(minimumSent)) << log;
    } else {
        bool sawVideo = false;
        for (const auto& tag : file.tags) {
            if (tag.type != 9) continue;
            flvreader::VideoTag vt;
            ASSERT_TRUE(flvreader::parse_video(tag, vt));
            EXPECT_EQ(vt.codecId, 12);
            if (!sawVideo) {
                EXPECT_EQ(vt.packetType, 0) << "the sequence header comes first";
            }
            sawVideo = true;
        }
        testutil::Bytes es;
        ASSERT_TRUE(flvreader::video_to_annexb(file, es, &err, {41, 42, 43, 44})) << err;
        const std::string hevcPath = flv + ".hevc";
        ASSERT_TRUE(testutil::write_file(hevcPath, es));
        int w = 0, h = 0;
        EXPECT_TRUE(testutil::ffprobe_video_size(hevcPath, w, h, "-f hevc"));
        EXPECT_EQ(w, kClipWidth);
        EXPECT_EQ(h, kClipHeight);
        size_t frames = 0;
        for (const auto& tag : file.tags) {
            flvreader::VideoTag vt;
            if (tag.type == 9 && flvreader::parse_video(tag, vt) && vt.packetType == 1) ++frames;
        }
        EXPECT_LE(testutil::framemd5(hevcPath, "-f hevc").size(), frames);  // as above
        EXPECT_GE(testutil::framemd5(hevcPath, "-f hevc").size(), size_t(minimumSent));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PublishBridgeRtmp,
                         ::testing::Values(CodecCase{"h264", false}, CodecCase{"h265", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublishBridge, ParameterSetsWaitForASessionThatTakesThem) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    Clip clip = encode_clip(0, 3, 0, 320, 240);
    ASSERT_FALSE(clip.video.empty());
    ZRVKPublishKit bridge;
    // Before any session: the sets are copied but the hand-over is refused.
    bridge.videoEncodedFrame(clip.video[0].sample);
    EXPECT_FALSE(bridge.sps().empty());
    EXPECT_FALSE(bridge.parameterSetsHandedOver());
    EXPECT_EQ(bridge.parameterSetHandOvers(), 0);
    // No session: the free is refused and keeps the copies.
    EXPECT_EQ(bridge.publish_free_sessionWithReason(1, false), PUB_ERR_NO_SESSION);
    EXPECT_FALSE(bridge.sps().empty());

    Settings settings(server.url("late"));
    media_settings_t media = media_for(false, 320, 240);
    ASSERT_TRUE(bridge.openStream(&settings.record, &media));
    bridge.videoEncodedFrame(clip.video[0].sample);
    EXPECT_TRUE(bridge.parameterSetsHandedOver());
    EXPECT_EQ(bridge.parameterSetHandOvers(), 1);
    bridge.videoEncodedFrame(clip.video[1].sample);
    EXPECT_EQ(bridge.parameterSetHandOvers(), 1);
    // A reset starts the configuration afresh: the next frame hands them over again.
    bridge.resetStreamConfiguration();
    EXPECT_TRUE(bridge.sps().empty());
    EXPECT_FALSE(bridge.parameterSetsHandedOver());
    bridge.videoEncodedFrame(clip.video[2].sample);
    EXPECT_EQ(bridge.parameterSetHandOvers(), 2);
    EXPECT_EQ(bridge.publish_free_sessionWithReason(1, false), 0);
}

TEST(PublishBridge, TimesBecomeExactMillisecondsOrTheFrameIsDropped) {
    struct Row {
        CMTime time;
        bool usable;
        uint64_t ms;
    } rows[] = {
        {CMTimeMake(90000, 90000), true, 1000},
        {CMTimeMake(1, 3), true, 333},
        {CMTimeMake(2999, 3000), true, 999},
        {CMTimeMake(0, 1000), true, 0},
        {CMTimeMake(INT64_MAX, 1000000000), true, uint64_t(INT64_MAX / 1000000000) * 1000 + 854},
        {CMTimeMake(1000, 0), false, 0},
        {CMTimeMake(1000, -90000), false, 0},
        {CMTimeMake(-1, 1000), false, 0},
        {kCMTimeInvalid, false, 0},
    };
    for (const auto& r : rows) {
        uint64_t ms = 12345;
        EXPECT_EQ(ZRVKPublishKit::millisecondsOf(r.time, &ms), r.usable) << r.time.value << "/" << r.time.timescale;
        if (r.usable) {
            EXPECT_EQ(ms, r.ms) << r.time.value << "/" << r.time.timescale;
        }
    }
}

TEST(PublishBridge, WithoutASessionEveryForwardedCallAnswersNoSession) {
    ZRVKPublishKit bridge;
    stat_info_t st{};
    StatisticsBriefInfo brief{};
    const uint8_t userData[4] = {1, 2, 3, 4};
    struct Row {
        const char* name;
        int32_t result;
    } rows[] = {
        {"stats", bridge.publish_get_stats(&st)},
        {"brief", bridge.publish_get_brief_stats(&brief)},
        {"resolution", bridge.publish_update_resolutionWithWidth(640, 360)},
        {"autoadjust", bridge.publish_set_autoadjust_stateWithopen(true)},
        {"pause", bridge.publish_session_pause()},
        {"resume", bridge.publish_session_resume()},
        {"userdata", bridge.publish_session_send_userdata(userData, 4, true)},
        {"free", bridge.publish_free_sessionWithReason(1, false)},
    };
    for (const auto& r : rows) EXPECT_EQ(r.result, PUB_ERR_NO_SESSION) << r.name;
    EXPECT_EQ(bridge.publish_get_adjust_bitrate(), 0);
    EXPECT_EQ(bridge.publish_get_sn(), "");
    bridge.transH264();
    bridge.publish_force_reconnect_with_newSid("sid", "127.0.0.1", 1935);
    // Frames without a session are dropped without a crash (an empty one too).
    bridge.audioEncodedFrame(std::make_shared<const std::vector<uint8_t>>(7, 0), CMTimeMake(1, 1000));
    bridge.audioEncodedFrame(nullptr, CMTimeMake(1, 1000));
    CMSampleBufferRef empty = std::make_shared<CMSampleBuffer>();
    EXPECT_FALSE(bridge.videoEncodedFrame(empty));
    EXPECT_FALSE(bridge.sessionInited());
}

TEST(PublishBridge, FailedOpenLeavesNoSessionInited) {
    ZRVKPublishKit bridge;
    media_settings_t media = media_for(false);
    EXPECT_FALSE(bridge.openStream(nullptr, &media));  // no session could be made
    EXPECT_FALSE(bridge.sessionInited());
    Settings settings("rtmp://127.0.0.1:1/live/x");
    media_settings_t bad = media_for(false);
    bad.inputVideoFormat = 77;  // no such format: the media settings refuse it
    EXPECT_FALSE(bridge.openStream(&settings.record, &bad));
    EXPECT_FALSE(bridge.sessionInited());
    EXPECT_GT(bridge.publishHandle(), 0);  // kept, as the bridge's owner frees it
    EXPECT_EQ(bridge.publish_free_sessionWithReason(1, false), 0);

    // A respawn from a record that is not one fails the reopen the same way.
    ZRVKPublishKit again;
    Settings relay("");
    media_settings_t good = media_for(false);
    const uint8_t garbage[24] = {1, 2, 3};
    EXPECT_FALSE(again.reOpenStream(&relay.record, &good, garbage, sizeof garbage));
    EXPECT_FALSE(again.sessionInited());
    EXPECT_EQ(again.publish_free_sessionWithReason(1, false), 0);
}

TEST(PublishBridge, WriteVideoFramesJoinsInOrder) {
    auto a = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2});
    auto b = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{3});
    ZRVKData joined = ZRVKPublishKit::writeVideoFrames({a, nullptr, b});
    EXPECT_EQ(*joined, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(ZRVKPublishKit::writeVideoFrames({})->empty());
}

}  // namespace
