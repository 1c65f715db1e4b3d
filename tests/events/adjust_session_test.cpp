// The bitrate adjustment inside a session over the relay: real H.264 frames
// go through publish_send_frame, the relay statistics that drive the
// adjustment are reported through the companion layer, the clocks are the
// test clocks. Hardware mode asks the application (event 101); software
// mode changes its own encoder; the cloud record and the switch decide
// whether anything moves.
#include <gtest/gtest.h>

#include <cstring>

#include "events_test_util.h"
#include "zrvk_log.h"

using namespace eventstest;

namespace {

constexpr uint32_t U = 8192;
const uint64_t kWall = 0x0000018C2F3A4B5CULL;
const uint64_t kSteady = 1000000;

class AdjustSession : public EventsTest {
protected:
    void SetUp() override {
        EventsTest::SetUp();
        testutil::VideoFixture vf;
        vf.frames = 4;
        vf.gop = 2;
        std::string log;
        ASSERT_TRUE(testutil::make_h264_fixture(m_dir.file("v.h264"), vf, &log)) << log;
        m_aus = testutil::split_access_units(testutil::read_file(m_dir.file("v.h264")), testutil::Codec::H264);
        ASSERT_EQ(m_aus.size(), 4u);
        zrvk_test_clock_freeze(kWall, kSteady);
    }
    void TearDown() override {
        if (m_handle != 0) publish_free_session(m_handle, 0, false);
        EventsTest::TearDown();
    }

    // A connected relay session of input format `format`.
    void open(int format, media_settings_t m) {
        m.inputVideoFormat = format;
        m_handle = new_session("adjust", &m_events);
        ASSERT_GT(m_handle, 0);
        ASSERT_EQ(publish_media_settings(m_handle, &m), 0);
        ASSERT_EQ(publish_session_connect(m_handle), 0);
        ASSERT_TRUE(core_test_wait_idle(5000));
        m_relay = core_get_relay_handle(base_of(m_handle));
        ASSERT_GT(m_relay, 0);
        m_events.clear();
    }

    // The connection reports `drops` dropped inter frames and `queue` queued frames.
    void report(uint32_t drops, uint32_t queue, uint32_t tag = 1) {
        stat_info_t st;
        std::memset(&st, 0, sizeof(st));
        st.connectionTag = tag;
        st.droppedFrames[STAT_KIND_VIDEO_INTER] = drops;
        st.queueLength = queue;
        ASSERT_EQ(relay_test_report_stats(m_relay, &st, sizeof(st)), 0);
        ASSERT_TRUE(core_test_wait_idle(5000));
    }

    // One encoded frame through the C interface; the adjustment runs after it.
    void frame() {
        Bytes au = m_aus[m_next % m_aus.size()];
        ++m_next;
        const uint64_t pts = 40 * m_next;
        ASSERT_EQ(publish_send_frame(m_handle, 1, au.data(), int(au.size()), pts, pts, nullptr), 0);
    }

    void advance(uint64_t ms) { zrvk_test_clock_advance(ms); }

    std::vector<int64_t> bitrate_events() const { return m_events.values(EEVENT_SET_ENCODER_BITRATE); }
    bool wait_events(size_t n) {
        core_test_wait_idle(5000);
        return bitrate_events().size() >= n;
    }

    testutil::TempDir m_dir{"adjust-session"};
    std::vector<Bytes> m_aus;
    AppEvents m_events;
    int m_handle = 0;
    int m_relay = -1;
    size_t m_next = 0;
};

TEST_F(AdjustSession, HardwareModeAsksTheApplicationForEveryChange) {
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    report(0, 0);
    frame();
    advance(3001);
    report(2, 0);  // new drops after the wait: straight to the minimum
    frame();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U}));
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 40 * U);
    EXPECT_EQ(m_events.of(EEVENT_SET_ENCODER_BITRATE)[0].kind, 1) << "a number parameter";

    // The first calm frame after the wait gives one unit back.
    report(2, 0);
    advance(3001);
    frame();
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U, 41 * U}));
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 41 * U);
}

TEST_F(AdjustSession, SoftwareModeChangesItsOwnEncoder) {
    media_settings_t m = media(PUB_VIDEO_RAW_I420);
    m.inputAudioFormat = PUB_AUDIO_AAC;
    CloudControlPubAll cloud = cloud_none();
    cloud.enable = 1;
    cloud.vbMin_soft = 20;
    cloud.vbMin = 30;  // hardware floor: not for this session
    publish_set_cloud_control_info(&cloud);
    open(PUB_VIDEO_RAW_I420, m);

    zrvk::LogCapture logs(ZLOG_LEVEL_INFO);
    report(0, 0);
    std::vector<uint8_t> y(320 * 240, 16), u(160 * 120, 128), v(160 * 120, 128);
    auto picture = [&](uint64_t pts) {
        ASSERT_EQ(publish_send_frame2(m_handle, 1, y.data(), 320, u.data(), 160, v.data(), 160, pts, nullptr), 0);
    };
    picture(40);
    advance(3001);
    report(1, 0);
    picture(80);
    core_test_wait_idle(5000);
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 20 * U);
    EXPECT_TRUE(bitrate_events().empty()) << "software mode asks nobody";
    EXPECT_TRUE(logs.Contains("set_bitrate pts [80] bitrate [800000] -> [163840]")) << "the chain got the new rate";
}

TEST_F(AdjustSession, SwitchedFromEncodedToRawInputChangesItsOwnEncoder) {
    CloudControlPubAll cloud = cloud_none();
    cloud.enable = 1;
    cloud.vbMin_soft = 20;
    cloud.vbMin = 30;
    publish_set_cloud_control_info(&cloud);
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    // The application now hands over pictures: the session owns the encoder.
    media_settings_t m = media(PUB_VIDEO_RAW_I420);
    m.inputAudioFormat = PUB_AUDIO_AAC;
    ASSERT_EQ(publish_media_settings(m_handle, &m), 0);

    zrvk::LogCapture logs(ZLOG_LEVEL_INFO);
    report(0, 0);
    std::vector<uint8_t> y(320 * 240, 16), u(160 * 120, 128), v(160 * 120, 128);
    ASSERT_EQ(publish_send_frame2(m_handle, 1, y.data(), 320, u.data(), 160, v.data(), 160, 40, nullptr), 0);
    advance(3001);
    report(1, 0);
    ASSERT_EQ(publish_send_frame2(m_handle, 1, y.data(), 320, u.data(), 160, v.data(), 160, 80, nullptr), 0);
    core_test_wait_idle(5000);
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 20 * U) << "the software floor";
    EXPECT_TRUE(bitrate_events().empty()) << "nobody outside is asked";
    EXPECT_TRUE(logs.Contains("set_bitrate pts [80] bitrate [800000] -> [163840]")) << "the chain got the new rate";
}

TEST_F(AdjustSession, WallClockStepsDoNotMoveTheWait) {
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    report(0, 0);
    frame();
    // The wall clock jumps an hour ahead: no time has passed for the adjustment.
    zrvk_test_clock_freeze(kWall + 3600 * 1000, kSteady + 10);
    report(1, 0);
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty());
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 800000u);
    // An hour back, but the wait has passed on the monotonic clock.
    zrvk_test_clock_freeze(kWall - 3600 * 1000, kSteady + 3002);
    report(2, 0);
    frame();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U}));
}

TEST_F(AdjustSession, ReconnectionDoesNotLookLikeABurstOfDrops) {
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    report(30, 0, 1);
    frame();  // within the wait: nothing yet
    advance(3001);
    report(30, 0, 1);
    frame();  // no new drops: calm
    // The next connection's counters start at zero.
    advance(3001);
    report(0, 0, 2);
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty());
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 800000u);
    report(1, 0, 2);
    frame();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U}));
}

TEST_F(AdjustSession, SwitchOffStopsAndSwitchOnStartsFromFreshCounters) {
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    report(0, 0);
    frame();
    ASSERT_EQ(publish_set_autoadjust_state(m_handle, false), 0);
    advance(3001);
    report(5, 0);
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty()) << "switched off";
    // Back on: the drops of the pause are old news.
    ASSERT_EQ(publish_set_autoadjust_state(m_handle, true), 0);
    frame();
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty());
    report(6, 0);
    frame();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U}));
}

TEST_F(AdjustSession, CloudSwitchOffKeepsTheBitrate) {
    CloudControlPubAll cloud = cloud_none();
    cloud.enable = 1;
    cloud.autoAdjust = 0;
    publish_set_cloud_control_info(&cloud);
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    report(0, 0);
    frame();
    advance(3001);
    report(9, 400);
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty());
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 800000u);
    // The application may switch it on again; the cloud switch still says no.
    ASSERT_EQ(publish_set_autoadjust_state(m_handle, true), 0);
    frame();
    advance(3001);
    report(12, 400);
    frame();
    core_test_wait_idle(5000);
    EXPECT_TRUE(bitrate_events().empty());
}

// A disabled record changes neither the settings nor the adjustment.
TEST_F(AdjustSession, DisabledCloudRecordChangesNothing) {
    CloudControlPubAll cloud = cloud_none();
    cloud.fps = 10;
    cloud.vb = 2000000;
    cloud.ab = 16000;
    cloud.w = 1280;
    cloud.h = 720;
    cloud.IDRInterval = 3;
    cloud.heAAC = 1;
    cloud.autoAdjust = 0;
    cloud.vbMin = 90;
    cloud.intervalAA_lower = 60;
    cloud.enable = 0;
    publish_set_cloud_control_info(&cloud);
    media_settings_t m = media(PUB_VIDEO_H264);
    const media_settings_t before = m;
    open(PUB_VIDEO_H264, m);
    // publish_media_settings works on the caller's record in place.
    media_settings_t again = before;
    ASSERT_EQ(publish_media_settings(m_handle, &again), 0);
    EXPECT_EQ(std::memcmp(&again, &before, sizeof(before)), 0);

    report(0, 0);
    frame();
    advance(3001);
    report(1, 0);
    frame();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(bitrate_events(), std::vector<int64_t>({40 * U})) << "default floor and wait";
}

TEST_F(AdjustSession, EnabledCloudRecordOverridesTheSettingsInPlace) {
    CloudControlPubAll cloud = cloud_none();
    cloud.fps = 10;
    cloud.vb = 1000000;
    cloud.w = 640;
    cloud.heAAC = 0;
    cloud.enable = 1;
    publish_set_cloud_control_info(&cloud);
    m_handle = new_session("cloud", &m_events);
    ASSERT_GT(m_handle, 0);
    media_settings_t m = media(PUB_VIDEO_H264);
    m.isHEAAC = true;
    ASSERT_EQ(publish_media_settings(m_handle, &m), 0);
    EXPECT_EQ(m.fps, 10);
    EXPECT_EQ(m.bitrate, 1000000);
    EXPECT_EQ(m.peekBitrate, 1200000);
    EXPECT_EQ(m.outputWidth, 640);
    EXPECT_EQ(m.outputHeight, 240);
    EXPECT_FALSE(m.isHEAAC);
    EXPECT_EQ(publish_get_adjust_bitrate(m_handle), 1000000u);
    // The transport part went to the companion layer with the record's enable flag.
    const auto sets = notify_test_records("set_cloud_control_from_pub");
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().ints, std::vector<int64_t>({1, 1}));
}

TEST_F(AdjustSession, BitrateLogEverySecondOfVideo) {
    open(PUB_VIDEO_H264, media(PUB_VIDEO_H264));
    zrvk::LogCapture logs(ZLOG_LEVEL_DEBUG);
    report(0, 3);
    // The counters are the process's: a first line takes what came before.
    frame();
    advance(1001);
    frame();
    logs.Clear();
    frame();
    frame();
    advance(999);
    frame();
    EXPECT_EQ(logs.Count("autoAdjust real_bitreate:"), 0u) << "not more than a second yet";
    advance(1);
    frame();
    ASSERT_EQ(logs.Count("autoAdjust real_bitreate:"), 1u);
    bool found = false;
    for (const auto& l : logs.Lines())
        if (l.text.find("autoAdjust real_bitreate:") != std::string::npos)
            found = l.text.find("set_bitrate:97, real_fps:4, set_fps:25") != std::string::npos &&
                    l.text.find("queued:3") != std::string::npos;
    EXPECT_TRUE(found);
}

}  // namespace
