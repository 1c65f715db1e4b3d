// Connection events against a real nginx RTMP server on loopback: what the
// application is told and what the companion layer is told when a session
// connects and publishes, when the server restarts under it, and when the
// retry window runs out; the respawn record of the first connection
// re-creating the stream on another session (checked with ffprobe); forced
// reconnections to a given address.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "events_test_util.h"
#include "nginx_fixture.h"
#include "respawn_record.h"
#include "zrvk_log.h"
#include "zrvk_timer.h"

using namespace eventstest;

namespace {

// Sends encoded H.264 access units in a loop from its own thread, one every
// `everyMs`, until stopped (results are not checked: a closed session refuses).
class Pusher {
public:
    Pusher(int handle, const std::vector<Bytes>& aus, int everyMs = 40) : m_handle(handle), m_aus(aus) {
        m_thread = std::thread([this, everyMs] {
            uint64_t pts = 0;
            size_t i = 0;
            while (!m_stop.load()) {
                Bytes au = m_aus[i++ % m_aus.size()];
                pts += 40;
                if (publish_send_frame(m_handle, 1, au.data(), int(au.size()), pts, pts, nullptr) == 0) ++m_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            }
        });
    }
    ~Pusher() { stop(); }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    int sent() const { return m_sent.load(); }

private:
    int m_handle;
    std::vector<Bytes> m_aus;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

class NginxEvents : public EventsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::have_tool("nginx") && testutil::have_tool("ffprobe")) << "nginx or ffprobe missing";
        EventsTest::SetUp();
        ASSERT_TRUE(m_server.Start()) << m_server.last_error();
        m_savedTick = zrvk_test_set_timer_tick_ms(10);
        testutil::VideoFixture vf;
        vf.frames = 10;
        vf.gop = 5;
        std::string log;
        ASSERT_TRUE(testutil::make_h264_fixture(m_dir.file("a.h264"), vf, &log)) << log;
        m_aus = testutil::split_access_units(testutil::read_file(m_dir.file("a.h264")), testutil::Codec::H264);
        ASSERT_EQ(m_aus.size(), 10u);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        zrvk_test_set_timer_tick_ms(m_savedTick);
        EventsTest::TearDown();
        m_server.Stop();
    }

    int open(const std::string& name, const std::string& url, AppEvents* events, int retryWindow = 0) {
        const int handle = new_session(name, events, url.empty() ? nullptr : url.c_str(), retryWindow);
        if (handle == 0) return 0;
        media_settings_t m = media(PUB_VIDEO_H264);
        if (publish_media_settings(handle, &m) != 0) return 0;
        return handle;
    }

    testutil::NginxRtmpServer m_server;
    testutil::TempDir m_dir{"events-nginx"};
    std::vector<Bytes> m_aus;
    uint32_t m_savedTick = 250;
};

TEST_F(NginxEvents, ConnectPublishRestartAndExhaustedRetryWindow) {
    notify_test_set_auto_feedback(1);
    AppEvents events;
    const std::string sid = "ev-seq";
    const std::string url = m_server.url("ev1");
    const int handle = open(sid, url, &events, 4);
    ASSERT_GT(handle, 0);
    const int base = base_of(handle);

    ASSERT_EQ(publish_session_connect(handle), 0);
    EXPECT_EQ(publish_session_connect(handle), PUB_ERR_STATE) << "a second connect while connecting";
    Pusher pusher(handle, m_aus);
    ASSERT_TRUE(events.wait(EEVENT_CONNECTED, 1, 10000));
    ASSERT_TRUE(wait_for([&] { return core_is_started(base); }, 10000));
    EXPECT_FALSE(core_is_connecting(base));
    EXPECT_FALSE(core_is_closed(base));
    ASSERT_TRUE(events.wait(EEVENT_STREAM_PUBLISHED, 1, 5000)) << "positive first feedback";

    // Event 1 carries the respawn record of this connection.
    const auto connected = events.of(EEVENT_CONNECTED);
    ASSERT_EQ(connected[0].kind, 2);
    respawn::Record record;
    const respawn::ParseResult parsed = respawn::parse(connected[0].bytes, &record);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(record.proto, "public");
    EXPECT_EQ(record.sn, sid);
    EXPECT_EQ(record.addr, url);
    ASSERT_TRUE(record.hasAddress);
    EXPECT_EQ(record.address.ss_family, AF_INET);

    auto results = records_of("connection_result", sid);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ints, std::vector<int64_t>({0, 0, results[0].ints[2], ETRANS_PROTO_RTMP, m_server.port()}));
    EXPECT_EQ(results[0].texts[1], "127.0.0.1");
    EXPECT_EQ(results[0].texts[0].find("ev1"), std::string::npos) << "the stream name is masked";
    EXPECT_TRUE(records_of("inc_retry_count", sid).empty());
    ASSERT_FALSE(records_of("stream_status", sid).empty()) << "the timer started with the publish";

    // The server goes and comes back within the retry window.
    m_server.Stop(300);
    ASSERT_TRUE(wait_for([&] { return records_of("connection_start", sid).size() >= 2; }, 10000))
        << "a new attempt began";
    ASSERT_TRUE(m_server.Start()) << m_server.last_error();
    ASSERT_TRUE(wait_for([&] { return records_of("inc_retry_count", sid).size() == 1; }, 10000))
        << "published again";
    results = records_of("connection_result", sid);
    EXPECT_EQ(results.back().ints[0], 0) << "the reconnection's result is reported";
    EXPECT_FALSE(core_is_closed(base));
    core_test_wait_idle(5000);
    EXPECT_EQ(events.codes(), std::vector<int>({EEVENT_CONNECTED, EEVENT_STREAM_PUBLISHED}))
        << "a reconnection posts nothing and writes no new record";

    // Gone for longer than the window: broken, once, and nothing connecting.
    m_server.Stop(300);
    ASSERT_TRUE(events.wait(EEVENT_BROKEN, 1, 15000));
    EXPECT_TRUE(wait_for([&] { return core_is_closed(base); }, 1000));
    EXPECT_FALSE(core_is_connecting(base));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pusher.stop();
    core_test_wait_idle(5000);
    EXPECT_EQ(events.codes(), std::vector<int>({EEVENT_CONNECTED, EEVENT_STREAM_PUBLISHED, EEVENT_BROKEN}));
    bool sawBreakReport = false;
    for (const auto& r : records_of("connection_break", sid))
        if (r.ints == std::vector<int64_t>({3, 0})) sawBreakReport = true;
    EXPECT_TRUE(sawBreakReport) << "the end of the window is reported as a break";
    // Later reports say the session no longer streams.
    ASSERT_TRUE(wait_for([&] {
        auto st = records_of("stream_status", sid);
        return !st.empty() && st.back().status.notStreaming == 1;
    }, 3000));
    EXPECT_EQ(publish_free_session(handle, 0, false), 0);
}

// The record that event 1 hands out re-creates the stream on a new session:
// the same server, the same socket address (no name resolution), the same
// stream name; ffprobe reads what the new session published.
TEST_F(NginxEvents, RespawnRecordRecreatesTheStreamOnAnotherSession) {
    const std::string url = m_server.url("rs1", "localhost");
    AppEvents first;
    const int h1 = open("rs-first", url, &first);
    ASSERT_GT(h1, 0);
    ASSERT_EQ(publish_session_connect(h1), 0);
    std::string record;
    {
        Pusher pusher(h1, m_aus, 10);
        ASSERT_TRUE(first.wait(EEVENT_CONNECTED, 1, 10000));
        record = first.of(EEVENT_CONNECTED)[0].bytes;
        // Video goes out once the writer has stopped waiting for audio.
        ASSERT_TRUE(wait_for([&] {
            stat_info_t st{};
            return pusher.sent() > 20 && publish_get_stats(h1, &st) == 0 && st.sentFrames[STAT_KIND_VIDEO_KEY] > 0;
        }, 10000));
    }
    const auto r1 = records_of("connection_result", "rs-first");
    ASSERT_EQ(r1.size(), 1u);
    const std::string firstIp = r1[0].texts[1];
    ASSERT_TRUE(firstIp == "127.0.0.1" || firstIp == "::1") << firstIp;
    EXPECT_EQ(publish_free_session(h1, 0, false), 0);
    ASSERT_FALSE(m_server.WaitForRecording("rs1").empty());

    // A smaller picture tells the new session's stream from the first one's.
    testutil::VideoFixture vf;
    vf.width = 176;
    vf.height = 144;
    vf.frames = 40;
    vf.gop = 10;
    ASSERT_TRUE(testutil::make_h264_fixture(m_dir.file("b.h264"), vf));
    const auto small = testutil::split_access_units(testutil::read_file(m_dir.file("b.h264")), testutil::Codec::H264);
    ASSERT_EQ(small.size(), 40u);
    // Audio beside the video, so that the writer need not wait for an audio configuration.
    testutil::AudioFixture af;
    af.seconds = 2.0;
    ASSERT_TRUE(testutil::make_aac_fixture(m_dir.file("b.aac"), af));
    const auto adts = testutil::split_adts(testutil::read_file(m_dir.file("b.aac")));
    ASSERT_GE(adts.size(), small.size());

    AppEvents second;
    const int h2 = open("rs-second", "", &second);
    ASSERT_GT(h2, 0);
    const int base2 = base_of(h2);
    ASSERT_EQ(publish_session_respawn(h2, reinterpret_cast<const uint8_t*>(record.data()), record.size()), 0);
    EXPECT_TRUE(core_is_connecting(base2) || core_is_started(base2));
    // The session takes frames a moment before the companion layer hears of
    // the connection: wait for both.
    ASSERT_TRUE(wait_for([&] { return core_is_started(base2) && !records_of("connection_result", "rs-second").empty(); },
                         10000));
    EXPECT_FALSE(core_is_connecting(base2));
    char sn[128];
    ASSERT_EQ(core_get_sn(base2, sn, sizeof(sn)), 0);
    EXPECT_STREQ(sn, "rs-first") << "the stream name of the record";
    const auto r2 = records_of("connection_result", "rs-second");
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].ints[0], 0);
    EXPECT_EQ(r2[0].ints[2], 0) << "no name resolution: the record's address was used";
    EXPECT_EQ(r2[0].texts[1], firstIp);
    const auto oem = records_of("set_oem", "rs-second");
    ASSERT_EQ(oem.size(), 1u);
    EXPECT_EQ(oem[0].texts[0], "public");

    uint64_t pts = 0;
    for (size_t i = 0; i < small.size(); ++i) {
        Bytes audio = adts[i], au = small[i];
        pts += 40;
        ASSERT_EQ(publish_send_frame(h2, 0, audio.data(), int(audio.size()), pts, pts, nullptr), 0);
        ASSERT_EQ(publish_send_frame(h2, 1, au.data(), int(au.size()), pts, pts, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stat_info_t st;
    EXPECT_TRUE(wait_for([&] { return publish_get_stats(h2, &st) == 0 && st.queueLength == 0; }, 5000));
    EXPECT_EQ(publish_free_session(h2, 0, false), 0);

    const std::string flv = m_server.WaitForRecording("rs1");
    ASSERT_FALSE(flv.empty()) << m_server.errorLog();
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(flv, w, h));
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    // Every frame of the new session reached the server, then the end-of-stream tag.
    const std::vector<bool> keys = testutil::ffprobe_key_flags(flv);
    ASSERT_EQ(keys.size(), small.size() + 1);
    for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(keys[i], i % 10 == 0) << "frame " << i;
}

// A respawn on a session that is connected replaces its connection: the old
// one is closed (and, under ASan, nothing of it leaks).
TEST_F(NginxEvents, RespawnOfAConnectedSessionReplacesItsConnection) {
    const std::string sid = "rs-again";
    AppEvents events;
    const int handle = open(sid, m_server.url("ra1"), &events);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(publish_session_connect(handle), 0);
    Pusher pusher(handle, m_aus, 20);
    ASSERT_TRUE(events.wait(EEVENT_CONNECTED, 1, 10000));
    const std::string record = events.of(EEVENT_CONNECTED)[0].bytes;
    ASSERT_TRUE(wait_for([&] { return core_is_started(base_of(handle)); }, 10000));
    auto disconnects = [&] {
        size_t n = 0;
        const std::string text = m_server.errorLog();
        for (size_t at = text.find("disconnect"); at != std::string::npos; at = text.find("disconnect", at + 1)) ++n;
        return n;
    };
    const size_t before = disconnects();
    ASSERT_EQ(publish_session_respawn(handle, reinterpret_cast<const uint8_t*>(record.data()), record.size()), 0);
    ASSERT_TRUE(wait_for([&] { return records_of("connection_result", sid).size() == 2; }, 10000));
    EXPECT_TRUE(wait_for([&] { return disconnects() > before; }, 5000)) << "the old connection was closed";
    EXPECT_TRUE(wait_for([&] { return records_of("inc_retry_count", sid).size() == 1; }, 5000));
    core_test_wait_idle(5000);
    EXPECT_EQ(events.of(EEVENT_CONNECTED).size(), 1u);
    pusher.stop();
    EXPECT_EQ(publish_free_session(handle, 0, false), 0);
}

TEST_F(NginxEvents, ForcedReconnectionToAGivenAddress) {
    const std::string sid = "fr-sid";
    AppEvents events;
    const int handle = open(sid, m_server.url("fr1", "localhost"), &events);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(publish_session_connect(handle), 0);
    Pusher pusher(handle, m_aus, 20);
    ASSERT_TRUE(wait_for([&] { return core_is_started(base_of(handle)); }, 10000));
    const uint16_t port = uint16_t(m_server.port());

    {
        zrvk::LogCapture logs(ZLOG_LEVEL_WARN);
        publish_force_reconnect_with_new(handle, "other-sid", "127.0.0.1", port);
        EXPECT_TRUE(logs.Contains("do not reconnect because of the mismatch sid[other-sid] ours[fr-sid]"));
        publish_force_reconnect_with_new(handle, sid.c_str(), "not-an-ip", port);
        EXPECT_TRUE(logs.Contains("not a numeric address"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(records_of("inc_retry_count", sid).empty()) << "neither reconnected";

    struct Target {
        const char* ip;
        std::string reported;
    };
    std::vector<Target> targets = {{"127.0.0.1", "127.0.0.1:" + std::to_string(port)}};
    if (m_server.hasIPv6()) targets.push_back({"::1", "[::1]:" + std::to_string(port)});
    size_t reconnects = 0;
    for (const Target& t : targets) {
        publish_force_reconnect_with_new(handle, sid.c_str(), t.ip, port);
        ++reconnects;
        ASSERT_TRUE(wait_for([&] { return records_of("inc_retry_count", sid).size() == reconnects; }, 10000)) << t.ip;
        const auto results = records_of("connection_result", sid);
        EXPECT_EQ(results.back().texts[1], t.ip);
        EXPECT_EQ(results.back().ints[2], 0) << "no name resolution";
        // Stream-status reports name the new address.
        EXPECT_EQ(publish_session_notify_stream_status_immediate(handle), 0);
        EXPECT_EQ(records_of("stream_status", sid).back().texts[1], t.reported);
    }
    core_test_wait_idle(5000);
    EXPECT_EQ(events.of(EEVENT_CONNECTED).size(), 1u) << "reconnections post no event 1";
    pusher.stop();
    EXPECT_EQ(publish_free_session(handle, 0, false), 0);
}

}  // namespace
