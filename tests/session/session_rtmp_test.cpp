// The RTMP side of Send: a session with an rtmp:// push address publishes
// real H.264 and AAC to a local nginx; what nginx recorded must decode to the
// source. The session is marked started by hand as soon as its RTMP session
// exists, so these tests do not depend on the connection-event handling;
// frames go out in real time, and those offered before the server has
// accepted the stream are not sent (the stream then begins at a key frame).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "flv_reader.h"
#include "nginx_fixture.h"
#include "session_test_util.h"

using namespace sessiontest;
using testutil::Codec;

namespace {

using Clock = std::chrono::steady_clock;

struct RtmpSession {
    int handle = 0;
    int base = 0;
    bool open(const std::string& name, const std::string& url, media_settings_t m) {
        handle = testutil::new_session(name, nullptr, url.c_str());
        if (handle == 0) return false;
        base = base_of(handle);
        if (publish_media_settings(handle, &m) != 0) return false;
        if (publish_session_connect(handle) != 0) return false;
        if (core_get_protocol(base) != ETRANS_PROTO_RTMP) return false;
        core_set_connecting(base, false);
        core_set_started(base, true);
        return true;
    }
    // Waits until the send queue has sent `frames` frames and is empty.
    bool drain(uint32_t frames, int timeoutMs = 15000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            stat_info_t s;
            if (publish_get_stats(handle, &s) == 0) {
                uint32_t sent = 0;
                for (int i = 0; i < 4; ++i) sent += s.sentFrames[i];
                if (sent >= frames && s.queueLength == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~RtmpSession() {
        if (handle != 0) publish_free_session(handle, 0, false);
    }
};

TEST_F(SessionTest, H264AndAacOverRtmpReachTheServerIntact) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << "no RTMP server: " << server.last_error();
    testutil::TempDir dir("session-rtmp");
    testutil::VideoFixture vf;
    vf.frames = 50;
    vf.gop = 10;
    const std::string video = dir.file("src.h264");
    const std::string audio = dir.file("src.aac");
    ASSERT_TRUE(testutil::make_h264_fixture(video, vf));
    testutil::AudioFixture af;
    af.seconds = 2.0;
    ASSERT_TRUE(testutil::make_aac_fixture(audio, af));
    const std::vector<Bytes> aus = testutil::split_access_units(testutil::read_file(video), Codec::H264);
    const std::vector<Bytes> adts = split_adts(testutil::read_file(audio));

    RtmpSession s;
    ASSERT_TRUE(s.open("rtmp-h264", server.url("s1"), media(PUB_VIDEO_H264)));
    auto session = session_of(s.handle);
    // Opus cannot travel in FLV, and kind 4 is no frame kind at all.
    const uint8_t opus[3] = {0xFC, 0xFF, 0xFE};
    EXPECT_EQ(session->Send(EFRAME_OPUS, opus, 3, 0, 0, false, 0, nullptr), -2);
    EXPECT_EQ(session->Send(4, opus, 3, 0, 0, false, 0, nullptr), -2);

    size_t a = 0;
    uint32_t sent = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < aus.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 40));
        Bytes au = aus[i];
        ASSERT_EQ(publish_send_frame(s.handle, 1, au.data(), static_cast<int>(au.size()), i * 40, i * 40, nullptr), 0);
        ++sent;
        for (; a < adts.size() && a * 23 < (i + 1) * 40; ++a, ++sent) {
            Bytes f = adts[a];
            ASSERT_EQ(publish_send_frame(s.handle, 0, f.data(), static_cast<int>(f.size()), a * 23, a * 23, nullptr), 0);
        }
    }
    EXPECT_TRUE(s.drain(sent / 2));
    publish_free_session(s.handle, 0, false);
    s.handle = 0;

    const std::string flv = server.WaitForRecording("s1");
    ASSERT_FALSE(flv.empty()) << server.errorLog();
    flvreader::File file;
    std::string error;
    ASSERT_TRUE(flvreader::read_file(flv, file, &error)) << error;
    Bytes annexb;
    ASSERT_TRUE(flvreader::video_to_annexb(file, annexb, &error, {11, 17, 18, 21, 22})) << error;
    const std::string got = dir.file("got.h264");
    ASSERT_TRUE(testutil::write_file(got, annexb));
    const std::vector<std::string> want = testutil::framemd5(video, "-f h264");
    const std::vector<std::string> received = testutil::framemd5(got, "-f h264");
    ASSERT_EQ(want.size(), aus.size());
    // The stream starts at one of the first key frames and is complete from there.
    ASSERT_GE(received.size(), want.size() / 2);
    ASSERT_EQ(received.size() % static_cast<size_t>(vf.gop), 0u);
    EXPECT_EQ(received, std::vector<std::string>(want.end() - static_cast<long>(received.size()), want.end()));

    const size_t audioFrames = flvreader::count_aac_frames(file);
    EXPECT_GE(audioFrames, adts.size() / 2);
}

TEST_F(SessionTest, AudioOnlyRtmpSessionAnnouncesItselfWithoutVideo) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << "no RTMP server: " << server.last_error();
    testutil::TempDir dir("session-rtmp-audio");
    testutil::AudioFixture af;
    af.seconds = 1.5;
    ASSERT_TRUE(testutil::make_aac_fixture(dir.file("a.aac"), af));
    const std::vector<Bytes> adts = split_adts(testutil::read_file(dir.file("a.aac")));

    RtmpSession s;
    ASSERT_TRUE(s.open("rtmp-audio", server.url("a1"), media(PUB_VIDEO_NONE)));
    const auto start = Clock::now();
    for (size_t i = 0; i < adts.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 23));
        Bytes f = adts[i];
        ASSERT_EQ(publish_send_frame(s.handle, 0, f.data(), static_cast<int>(f.size()), i * 23, i * 23, nullptr), 0);
    }
    EXPECT_TRUE(s.drain(static_cast<uint32_t>(adts.size() / 2)));
    publish_free_session(s.handle, 0, false);
    s.handle = 0;

    const std::string flv = server.WaitForRecording("a1");
    ASSERT_FALSE(flv.empty()) << server.errorLog();
    flvreader::File file;
    ASSERT_TRUE(flvreader::read_file(flv, file));
    size_t audioFrames = 0, videoTags = 0;
    for (const auto& tag : file.tags) {
        flvreader::AudioTag at;
        if (tag.type == 8 && flvreader::parse_audio(tag, at) && at.aacPacketType == 1) ++audioFrames;
        if (tag.type == 9) ++videoTags;
    }
    EXPECT_EQ(videoTags, 0u) << "the placeholder key frame never becomes a video tag";
    EXPECT_GE(audioFrames, adts.size() / 2);
}

}  // namespace
