// One real run of the bitrate adjustment: a hardware-mode session pushes
// large H.264 frames to nginx in real time; the server is stopped (SIGSTOP)
// so that the socket fills and the send queue grows until frames are
// dropped; the session must lower its bitrate (event 101) and report the
// drops; once the server runs again (SIGCONT) the bitrate must come back.
// Small cloud intervals keep the run short; every phase has a deadline.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "events_test_util.h"
#include "nginx_fixture.h"
#include "zrvk_log.h"

using namespace eventstest;

namespace {

constexpr uint32_t U = 8192;
constexpr uint32_t kMinUnits = 20;
constexpr uint32_t kUpUnits = 30;

// Lets a stopped server run again whatever happens to the test.
struct Continue {
    pid_t pid;
    ~Continue() {
        if (pid > 0) kill(pid, SIGCONT);
    }
};

TEST(AdjustAgainstNginx, StalledServerLowersAndRecoveryRaisesTheBitrate) {
    ASSERT_TRUE(testutil::have_tool("nginx")) << "nginx missing";
    testutil::NginxRtmpServer::Options options;
    options.record = false;
    testutil::NginxRtmpServer server(options);
    ASSERT_TRUE(server.Start()) << server.last_error();

    testutil::TempDir dir("adjust-nginx");
    testutil::VideoFixture vf;
    vf.width = 640;
    vf.height = 360;
    vf.frames = 25;
    vf.gop = 25;
    vf.encoderParams = "qp=10";
    vf.extraArgs = "-vf noise=alls=60:allf=t";  // large frames fill the socket quickly
    std::string log;
    ASSERT_TRUE(testutil::make_h264_fixture(dir.file("big.h264"), vf, &log)) << log;
    const auto aus = testutil::split_access_units(testutil::read_file(dir.file("big.h264")), testutil::Codec::H264);
    ASSERT_EQ(aus.size(), 25u);

    ASSERT_EQ(publish_initialize(), 0);
    notify_test_clear();
    CloudControlPubAll cloud = cloud_none();
    cloud.enable = 1;
    cloud.autoAdjust = 1;
    cloud.vbMin = kMinUnits;
    cloud.vbHigher = kUpUnits;
    cloud.intervalAA = 1;         // one second of calm frames raises
    cloud.intervalAA_lower = 2;   // two seconds between changes
    cloud.trans.dropFrameCounts = 40;  // the send queue drops at 40 entries
    publish_set_cloud_control_info(&cloud);

    AppEvents events;
    const std::string sid = "adjust-run";
    const std::string url = server.url("adj1");
    const int handle = new_session(sid, &events, url.c_str());
    ASSERT_GT(handle, 0);
    media_settings_t m = media(PUB_VIDEO_H264);
    m.bitrate = 800000;      // 97 units
    m.peekBitrate = 1000000; // 122 units
    m.fps = 25;
    ASSERT_EQ(publish_media_settings(handle, &m), 0);
    ASSERT_EQ(publish_session_connect(handle), 0);
    ASSERT_TRUE(wait_for([&] { return core_is_started(base_of(handle)); }, 10000));

    // Frames in real time (25 per second) until `done` or the deadline.
    uint64_t pts = 0;
    size_t next = 0;
    auto push_until = [&](auto done, int limitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            Bytes au = aus[next++ % aus.size()];
            pts += 40;
            publish_send_frame(handle, 1, au.data(), int(au.size()), pts, pts, nullptr);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return false;
    };
    auto drops = [&] { return records_of("pub_drop", sid).size(); };
    auto bitrates = [&] { return events.values(EEVENT_SET_ENCODER_BITRATE); };

    push_until([] { return false; }, 1000);
    EXPECT_EQ(drops(), 0u) << "a running server keeps up";

    Continue guard{server.pid()};
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    const bool lowered =
        push_until([&] { return drops() > 0 && publish_get_adjust_bitrate(handle) == kMinUnits * U; }, 20000);
    stat_info_t st;
    ASSERT_EQ(publish_get_stats(handle, &st), 0);
    ASSERT_TRUE(lowered) << "drops " << drops() << " bitrate " << publish_get_adjust_bitrate(handle) << " queue "
                         << st.queueLength;
    EXPECT_GT(st.droppedFrames[STAT_KIND_VIDEO_INTER] + st.droppedFrames[STAT_KIND_VIDEO_KEY], 0u);
    ASSERT_TRUE(wait_for([&] {
        const auto b = bitrates();
        return !b.empty() && b.back() == int64_t(kMinUnits * U);
    }, 5000)) << "the application was asked for the minimum";

    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    guard.pid = 0;
    const bool recovered =
        push_until([&] { return publish_get_adjust_bitrate(handle) >= (kMinUnits + kUpUnits) * U; }, 20000);
    EXPECT_TRUE(recovered) << "bitrate " << publish_get_adjust_bitrate(handle) / U << " units";
    core_test_wait_idle(5000);
    const auto b = bitrates();
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.back(), int64_t((kMinUnits + kUpUnits) * U)) << "the application was asked to raise it again";
    for (int64_t v : b) {
        EXPECT_GE(v, int64_t(kMinUnits * U));
        EXPECT_LE(v, int64_t(1000000));
    }
    EXPECT_TRUE(events.of(EEVENT_BROKEN).empty()) << "a stalled server is no broken connection";

    EXPECT_EQ(publish_free_session(handle, 0, false), 0);
    const CloudControlPubAll none = cloud_none();
    publish_set_cloud_control_info(&none);
    publish_cleanup();
    notify_test_clear();
    server.Stop();
}

}  // namespace
