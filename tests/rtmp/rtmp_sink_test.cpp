// One connection attempt (RTMPSink) against a real nginx RTMP server and
// against listeners that refuse or never answer: connection events and what
// the set-up recorded, prompt stops, the end-of-stream tag, a server that
// goes away mid-stream, the drop policy, statistics, the health check, and
// stream names kept out of the log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "flv_reader.h"
#include "nginx_fixture.h"
#include "rtmp/RTMPSink.h"
#include "rtmp_test_common.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_utils.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

namespace {

using namespace rtmptest;

// A queue entry of `kind` with a body of `size` bytes (content irrelevant to the queue).
RTMPPacket* make_packet(EFrameTypeRTMP kind, uint32_t ts, size_t size = 100) {
    RTMPPacketPtr p = rtmp_new_packet(size);
    if (!p) {
        return nullptr;
    }
    std::memset(p->m_body, 0, size);
    const bool video = kind != ERTMP_AUDIO;
    p->m_nChannel = video ? 5 : 4;
    p->m_packetType = video ? RTMP_PACKET_TYPE_VIDEO : RTMP_PACKET_TYPE_AUDIO;
    p->m_headerType = RTMP_PACKET_SIZE_LARGE;
    p->m_nTimeStamp = ts;
    if (video && size >= 5) {
        p->m_body[0] = static_cast<char>(kind == ERTMP_VIDEO_KEY || kind == ERTMP_HEADER ? 0x17 : 0x27);
        p->m_body[1] = kind == ERTMP_HEADER ? 0 : 1;
    }
    return p.release();
}

// An AVC sequence header (x264, 64x64): nginx records H.264 frames only
// after one.
RTMPPacket* make_avc_header() {
    static const uint8_t body[] = {0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x10, 0x0a, 0xff, 0xe1, 0x00, 0x13, 0x67, 0x64,
                                   0x10, 0x0a, 0xac, 0xb8, 0x84, 0xd8, 0x08, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80,
                                   0x00, 0x00, 0x19, 0x02, 0x01, 0x00, 0x05, 0x68, 0xee, 0x0f, 0x2c, 0x8b};
    RTMPPacket* p = make_packet(ERTMP_HEADER, 0, sizeof(body));
    std::memcpy(p->m_body, body, sizeof(body));
    return p;
}

std::shared_ptr<RTMPSink> new_sink(const std::string& url, std::shared_ptr<EventLog> log,
                                   const sockaddr_storage* preset = nullptr, uint32_t tag = 1) {
    return std::make_shared<RTMPSink>(url.c_str(), preset, "sid-sink", tag, &EventLog::Callback, log);
}

class CloudControl {
public:
    CloudControl(uint32_t counts, uint32_t durationMs, bool healthy = false, uint32_t poorMax = 0,
                 double ratio = 0) {
        CloudControlTrans t{};
        t.dropFrameCounts = counts;
        t.dropFrameSeconds = durationMs;
        t.transHealthyEnable = healthy;
        t.transNotHealthyMax = poorMax;
        t.transHealthyPer = ratio;
        notify_set_cloud_control_from_pub(&t, 1);
    }
    ~CloudControl() { notify_set_cloud_control_from_pub(nullptr, 0); }
};

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override { notify_test_clear(); }
    void TearDown() override {
        notify_set_cloud_control_from_pub(nullptr, 0);
        notify_test_clear();
    }
};

// ---- connecting --------------------------------------------------------------

TEST_F(SinkTest, PublishesOverEveryLoopbackForm) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();

    struct Case {
        const char* name;
        std::string url;
        bool presetV6;
        std::string expectIp;
        bool needsV6;
    };
    const std::vector<Case> cases = {
        {"IPv4 literal", server.url("a"), false, "127.0.0.1", false},
        {"localhost", server.url("b", "localhost"), false, "", false},
        {"IPv6 literal", server.url("c", "::1"), false, "::1", true},
        // The preset address is used as it is: the URL's host is never resolved.
        {"preset IPv6", "rtmp://no-such-host.invalid:" + std::to_string(server.port()) + "/live/d", true, "::1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsV6 && !server.hasIPv6()) {
            continue;
        }
        auto log = std::make_shared<EventLog>();
        sockaddr_storage preset = loopback_address(AF_INET6, server.port());
        auto sink = new_sink(c.url, log, c.presetV6 ? &preset : nullptr);
        ASSERT_TRUE(sink->start_thread(false));
        ASSERT_TRUE(wait_for([&] { return sink->published(); }, 10s));
        ASSERT_TRUE(wait_for([&] { return log->count(EEVENT_STREAM_PUBLISHED) == 1; }, 2s));
        auto events = log->events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(EEVENT_CONNECTED, events[0].event);
        EXPECT_EQ(EEVENT_STREAM_PUBLISHED, events[1].event);
        ASSERT_TRUE(events[0].hasInfo);
        const rtmp_conn_info_t& info = events[0].info;
        EXPECT_EQ(RTMP_STAGE_PUBLISHED, info.stage);
        EXPECT_EQ(-1, info.firstError);
        EXPECT_EQ(server.port(), info.port);
        EXPECT_EQ(c.url, info.url);
        if (!c.expectIp.empty()) {
            EXPECT_STREQ(c.expectIp.c_str(), info.ip);
        } else {
            EXPECT_TRUE(std::string(info.ip) == "127.0.0.1" || std::string(info.ip) == "::1") << info.ip;
        }
        EXPECT_EQ(c.presetV6 || c.needsV6 ? AF_INET6 : info.connectAddr.ss_family, info.connectAddr.ss_family);
        if (c.presetV6) {
            EXPECT_EQ(0, info.dnsTime);
        }
        EXPECT_GT(sink->get_stream_id(), 0);
        const auto t0 = Clock::now();
        EXPECT_TRUE(sink->stop_thread());
        EXPECT_LT(ms_since(t0), 1500);
    }
}

TEST_F(SinkTest, ReportsWhereAFailedAttemptStopped) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    const int refusedPort = testutil::free_tcp_port();
    struct Case {
        const char* name;
        std::string url;
        bool retry;
        int stage;
        int firstError;  // -1: none recorded
    };
    const std::vector<Case> cases = {
        {"refused, first attempt", "rtmp://127.0.0.1:" + std::to_string(refusedPort) + "/live/x", false,
         RTMP_STAGE_TCP_CONNECT, ECONNREFUSED},
        {"refused, retry", "rtmp://127.0.0.1:" + std::to_string(refusedPort) + "/live/x", true,
         RTMP_STAGE_TCP_CONNECT, ECONNREFUSED},
        // The TCP handshake completes; the RTMP handshake times out.
        {"silent listener", silent.url(), false, RTMP_STAGE_HANDSHAKE, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notify_test_clear();
        auto log = std::make_shared<EventLog>();
        auto sink = new_sink(c.url, log);
        sink->set_link_timeout(1);
        const auto t0 = Clock::now();
        ASSERT_TRUE(sink->start_thread(c.retry));
        ASSERT_TRUE(wait_for([&] { return sink->exited(); }, 6s));
        EXPECT_LT(ms_since(t0), 4000) << "a connection attempt must give up within its link time-out";
        EXPECT_FALSE(sink->published());
        if (!c.retry) {
            // The first attempt goes to the session as "connect failed".
            auto failed = log->of(EEVENT_CONNECT_FAILED);
            ASSERT_EQ(1u, failed.size());
            ASSERT_TRUE(failed[0].hasInfo);
            EXPECT_EQ(c.stage, failed[0].info.stage);
            EXPECT_EQ(c.firstError, failed[0].info.firstError);
            EXPECT_STREQ("127.0.0.1", failed[0].info.ip);
            EXPECT_TRUE(notify_test_records("connection_result").empty());
        } else {
            // Later attempts report to the companion layer directly.
            EXPECT_TRUE(log->events().empty());
            auto results = notify_test_records("connection_result");
            ASSERT_EQ(1u, results.size());
            ASSERT_GE(results[0].ints.size(), 5u);
            EXPECT_EQ(c.stage, results[0].ints[0]);
            EXPECT_EQ(c.firstError, results[0].ints[1]);
            EXPECT_EQ(ETRANS_PROTO_RTMP, results[0].ints[3]);
            EXPECT_EQ(refusedPort, results[0].ints[4]);
            ASSERT_GE(results[0].texts.size(), 2u);
            EXPECT_EQ("rtmp://127.0.0.1:" + std::to_string(refusedPort) + "/live/***", results[0].texts[0]);
        }
        EXPECT_EQ(1u, notify_test_records("connection_start").size());
        sink->stop_thread();
    }
}

TEST_F(SinkTest, StopReturnsPromptlyWhileTheServerIsSilent) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    auto log = std::make_shared<EventLog>();
    auto sink = new_sink(silent.url(), log);  // default link time-out: 30 s
    ASSERT_TRUE(sink->start_thread(false));
    std::this_thread::sleep_for(300ms);
    zrvk::LogCapture capture(ZLOG_LEVEL_DEBUG);
    const auto t0 = Clock::now();
    EXPECT_TRUE(sink->stop_thread());
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_TRUE(sink->exited());
    // Never published: the plain stop line, not the one of a published connection.
    EXPECT_EQ(1u, capture.Count("stop_thread, wait 1000 ms to stop"));
    EXPECT_EQ(0u, capture.Count("try send signal"));
    EXPECT_EQ(0u, capture.Count("RTMPSockBuf_Close"));
    // A stop is no failure of the connection.
    EXPECT_EQ(0u, log->count(EEVENT_CONNECT_FAILED));
}

// ---- sending -----------------------------------------------------------------

TEST_F(SinkTest, EndOfStreamTagFollowsTheLastVideo) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    struct Case {
        const char* name;
        bool hevc;
        bool noCloseNotify;
        bool forced;
        std::vector<uint8_t> eos;  // empty: no end-of-stream tag
    };
    const std::vector<Case> cases = {
        {"H.264", false, false, false, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x0B}},
        {"H.265", true, false, false, {0x2C, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x4A, 0x01}},
        {"switching session", false, true, false, {}},
        {"forced reconnect", false, false, true, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = "eos" + std::to_string(n++);
        auto log = std::make_shared<EventLog>();
        auto sink = new_sink(server.url(stream), log);
        ASSERT_TRUE(sink->start_thread(false));
        ASSERT_TRUE(wait_for([&] { return sink->published(); }, 10s));
        if (c.hevc) {
            sink->set_hevc(1);
        }
        ASSERT_TRUE(sink->queue_packet(make_avc_header(), ERTMP_HEADER, 0, 1));
        ASSERT_TRUE(sink->queue_packet(make_packet(ERTMP_VIDEO_KEY, 1000, 64), ERTMP_VIDEO_KEY, 1000, 1));
        ASSERT_TRUE(sink->queue_packet(make_packet(ERTMP_VIDEO_INTER, 1040, 32), ERTMP_VIDEO_INTER, 1040, 1));
        ASSERT_TRUE(wait_for(
            [&] {
                stat_info_t st;
                sink->GetStats(&st);
                return st.sentFrames[STAT_KIND_VIDEO_KEY] + st.sentFrames[STAT_KIND_VIDEO_INTER] == 2;
            },
            5s));
        if (c.noCloseNotify) {
            sink->set_no_close_notify();
        }
        if (c.forced) {
            sink->force_reconnect();
        }
        sink->stop_thread();
        sink.reset();
        const std::string path = server.WaitForRecording(stream);
        ASSERT_FALSE(path.empty());
        flvreader::File file;
        ASSERT_TRUE(flvreader::read_file(path, file));
        std::vector<const flvreader::Tag*> video;
        for (auto& t : file.tags) {
            if (t.type == 9 && !(t.body.size() > 1 && t.body[1] == 0)) {  // frames, not the sequence header
                video.push_back(&t);
            }
        }
        ASSERT_GE(video.size(), 2u);
        if (c.eos.empty()) {
            EXPECT_EQ(2u, video.size());
            EXPECT_EQ(40u, video.back()->timestamp - video.front()->timestamp);
        } else {
            ASSERT_EQ(3u, video.size());
            EXPECT_EQ(c.eos, video.back()->body);
            EXPECT_EQ(50u, video.back()->timestamp - video.front()->timestamp);  // last video + 10
        }
    }
}

TEST_F(SinkTest, ServerGoingAwayEndsTheConnectionWithoutKillingTheProcess) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    auto log = std::make_shared<EventLog>();
    auto sink = new_sink(server.url("gone"), log);
    ASSERT_TRUE(sink->start_thread(false));
    ASSERT_TRUE(wait_for([&] { return sink->published(); }, 10s));
    ASSERT_TRUE(server.Stop());
    // Keep sending into the dead connection: a send to a reset socket must
    // fail with an error, not raise SIGPIPE.
    uint32_t ts = 0;
    const bool ended = wait_for(
        [&] {
            sink->queue_packet(make_packet(ERTMP_AUDIO, ts, 2000), ERTMP_AUDIO, ts, 2);
            ts += 20;
            return !sink->running();
        },
        10s);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(wait_for([&] { return sink->exited(); }, 3s));
    const auto t0 = Clock::now();
    sink->stop_thread();
    sink.reset();
    EXPECT_LT(ms_since(t0), 1000);
}

// ---- queue, drop policy, statistics -------------------------------------------

struct DropCase {
    const char* name;
    bool cloud;
    uint32_t counts;
    uint32_t durationMs;
    // Builds the sequence: (kind, ts) pairs.
    std::vector<std::pair<EFrameTypeRTMP, uint32_t>> sequence;
    size_t bodySize;
    // Expectations.
    std::vector<uint32_t> dropEvents;  // counts of the events 10, in order; empty with maxLength set
    int finalLength;                   // -1: not checked
    uint32_t maxLength;                // 0: not checked; else the queue never grows beyond
};

std::vector<std::pair<EFrameTypeRTMP, uint32_t>> sequence(EFrameTypeRTMP kind, int n, uint32_t step,
                                                          uint32_t start = 40) {
    std::vector<std::pair<EFrameTypeRTMP, uint32_t>> s;
    for (int i = 0; i < n; ++i) {
        s.emplace_back(kind, start + step * i);
    }
    return s;
}

TEST_F(SinkTest, DropPolicy) {
    std::vector<DropCase> cases;
    {
        // Default settings (500 entries, no window): a key frame that carries
        // the newest time stamp is the cut.
        auto s = sequence(ERTMP_VIDEO_INTER, 498, 40);
        s.insert(s.begin(), {ERTMP_HEADER, 0});
        s.emplace_back(ERTMP_VIDEO_KEY, s.back().second);
        cases.push_back({"default, key frame cut", false, 0, 0, s, 100, {499}, 2, 0});
    }
    {
        // No such key frame: everything but the headers goes, and the whole
        // length is reported.
        auto s = sequence(ERTMP_VIDEO_INTER, 499, 40);
        s.insert(s.begin(), {ERTMP_HEADER, 0});
        cases.push_back({"default, no cut", false, 0, 0, s, 100, {500}, 1, 0});
    }
    cases.push_back({"single entry", true, 1, 0, sequence(ERTMP_VIDEO_INTER, 1, 40), 100, {}, 1, 0});
    // The window reaches back to the head: nothing to drop.
    cases.push_back({"window holds the head", true, 500, 3000, sequence(ERTMP_VIDEO_INTER, 50, 40), 100, {}, 50, 0});
    {
        // Windowed with C = 0: a key frame inside the window is the cut.
        std::vector<std::pair<EFrameTypeRTMP, uint32_t>> s;
        for (int i = 0; i < 100; ++i) {
            s.emplace_back(i % 25 == 0 ? ERTMP_VIDEO_KEY : ERTMP_VIDEO_INTER, 40 + 40 * i);
        }
        // Each time the head falls out of the 1 s window (25 entries) the
        // queue is cut at the next key frame: 25 entries go each time and
        // the queue ends at the last key frame.
        cases.push_back({"window, key cut", true, 0, 1000, s, 100, {25, 25, 25}, 25, 0});
    }
    // An audio-only queue has no key frames: the settings alone (C = 0) would
    // let it grow without bound.
    cases.push_back({"no count, window, audio only", true, 0, 1000, sequence(ERTMP_AUDIO, 2000, 20), 100, {}, -1,
                     RTMPSink::kHardQueueLength});
    cases.push_back({"no count, no window", true, 0, 0, sequence(ERTMP_AUDIO, 1200, 20), 100, {}, -1,
                     RTMPSink::kHardQueueLength});
    // Big frames: the byte limit applies before the count.
    cases.push_back({"byte limit", false, 0, 0, sequence(ERTMP_AUDIO, 40, 20), 2 * 1024 * 1024, {}, -1,
                     static_cast<uint32_t>(RTMPSink::kHardQueueBytes / (2 * 1024 * 1024))});

    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CloudControl> cc;
        if (c.cloud) {
            cc.reset(new CloudControl(c.counts, c.durationMs));
        }
        auto log = std::make_shared<EventLog>();
        // Never started: nothing is sent, the queue only grows or drops.
        auto sink = new_sink("rtmp://127.0.0.1:1935/live/drop", log);
        uint32_t maxSeen = 0;
        for (auto& [kind, ts] : c.sequence) {
            sink->queue_packet(make_packet(kind, ts, c.bodySize), kind, ts, 1);
            stat_info_t st;
            sink->GetStats(&st);
            maxSeen = std::max(maxSeen, st.queueLength);
        }
        stat_info_t st;
        sink->GetStats(&st);
        std::vector<uint32_t> drops;
        for (auto& e : log->of(EEVENT_FRAMES_DROPPED)) {
            drops.push_back(e.dropped);
        }
        if (c.maxLength == 0) {
            EXPECT_EQ(c.dropEvents, drops);
        } else {
            EXPECT_LE(maxSeen, c.maxLength);
            EXPECT_FALSE(drops.empty());
        }
        if (c.finalLength >= 0) {
            EXPECT_EQ(static_cast<uint32_t>(c.finalLength), st.queueLength);
        }
        uint32_t queued = 0, dropped = 0;
        for (int k = 0; k < STAT_KIND_COUNT; ++k) {
            queued += st.queuedFrames[k];
            dropped += st.droppedFrames[k];
        }
        EXPECT_EQ(c.sequence.size(), queued);
        EXPECT_EQ(queued - dropped, st.queueLength) << "every entry is queued, dropped or still there";
        EXPECT_EQ(0u, st.droppedFrames[STAT_KIND_HEADER]) << "headers are never dropped";
    }
}

TEST_F(SinkTest, InterFramesWaitForAKeyFrameAfterAFullDrop) {
    auto log = std::make_shared<EventLog>();
    auto sink = new_sink("rtmp://127.0.0.1:1935/live/wait", log);
    for (uint32_t i = 0; i < RTMPSink::kDefaultDropCount; ++i) {
        sink->queue_packet(make_packet(ERTMP_VIDEO_INTER, 40 + 40 * i), ERTMP_VIDEO_INTER, 40 + 40 * i, 1);
    }
    ASSERT_EQ(1u, log->count(EEVENT_FRAMES_DROPPED));
    EXPECT_FALSE(sink->queue_packet(make_packet(ERTMP_VIDEO_INTER, 30000), ERTMP_VIDEO_INTER, 30000, 1));
    EXPECT_FALSE(sink->queue_packet(make_packet(ERTMP_VIDEO_OTHER, 30000), ERTMP_VIDEO_OTHER, 30000, 1));
    EXPECT_TRUE(sink->queue_packet(make_packet(ERTMP_AUDIO, 30000), ERTMP_AUDIO, 30000, 2));
    EXPECT_TRUE(sink->queue_packet(make_packet(ERTMP_VIDEO_KEY, 30040), ERTMP_VIDEO_KEY, 30040, 1));
    EXPECT_TRUE(sink->queue_packet(make_packet(ERTMP_VIDEO_INTER, 30080), ERTMP_VIDEO_INTER, 30080, 1));
    stat_info_t st;
    sink->GetStats(&st);
    EXPECT_EQ(3u, st.queueLength);
}

TEST_F(SinkTest, StatisticsCountKindsBytesAndGaps) {
    auto log = std::make_shared<EventLog>();
    auto sink = new_sink("rtmp://user:pw@127.0.0.1:19350/live/secret?token=1", log, nullptr, 7);
    struct Item {
        EFrameTypeRTMP kind;
        uint32_t ts;
    };
    // Audio gaps: 23, 23, 254 (201-300). Video gaps: 150 (101-200), 450 (>300), 40.
    const std::vector<Item> items = {{ERTMP_HEADER, 0},       {ERTMP_AUDIO, 0},       {ERTMP_AUDIO, 23},
                                     {ERTMP_AUDIO, 46},       {ERTMP_AUDIO, 300},     {ERTMP_VIDEO_KEY, 100},
                                     {ERTMP_VIDEO_INTER, 250}, {ERTMP_VIDEO_OTHER, 700}, {ERTMP_VIDEO_INTER, 740},
                                     {ERTMP_HEADER, 0}};
    for (auto& it : items) {
        ASSERT_TRUE(sink->queue_packet(make_packet(it.kind, it.ts, 10), it.kind, it.ts, 1));
    }
    stat_info_t st;
    sink->GetStats(&st);
    EXPECT_EQ(4u, st.queuedFrames[STAT_KIND_AUDIO]);
    EXPECT_EQ(1u, st.queuedFrames[STAT_KIND_VIDEO_KEY]);
    EXPECT_EQ(1u, st.queuedFrames[STAT_KIND_VIDEO_OTHER]);
    EXPECT_EQ(2u, st.queuedFrames[STAT_KIND_VIDEO_INTER]);
    EXPECT_EQ(2u, st.queuedFrames[STAT_KIND_HEADER]);
    EXPECT_EQ(items.size() * (10 + RTMPSink::kEntryOverhead), st.queuedBytes);
    EXPECT_EQ(items.size(), st.queueLength);
    EXPECT_EQ(st.queuedBytes, st.queueBytes);
    EXPECT_EQ(1u, st.gaps100to200);
    EXPECT_EQ(1u, st.gaps200to300);
    EXPECT_EQ(1u, st.gapsOver300);
    EXPECT_EQ(23u, st.firstTimestamp);  // the first non-zero time stamp
    EXPECT_EQ(740u, st.lastTimestamp);
    EXPECT_EQ(7u, st.connectionTag);
    EXPECT_EQ(19350, st.port);
    // The record leaves the transport: no stream key, no user information.
    EXPECT_STREQ("rtmp://***@127.0.0.1:19350/live/***", st.url);
    EXPECT_EQ(0u, st.sentBytes);
}

TEST_F(SinkTest, PoorTransmissionIsJudgedOncePerSecond) {
    zrvk_test_clock_freeze(1000000, 500000);
    {
        CloudControl cc(1000, 0, true, 2, 0.9);
        auto log = std::make_shared<EventLog>();
        auto sink = new_sink("rtmp://127.0.0.1:1935/live/health", log);  // never sends anything
        uint32_t ts = 20;
        auto window = [&](int packets) {
            for (int i = 0; i < packets; ++i, ts += 20) {
                sink->queue_packet(make_packet(ERTMP_AUDIO, ts), ERTMP_AUDIO, ts, 2);
            }
            zrvk_test_clock_advance(1000);
        };
        window(30);  // judged at the next packet: 0 of 30 sent, poor count 1
        window(30);  // poor count 2 = limit: event 12
        window(10);  // (1 - 0.9) x 10 = 1 < 2: not judged
        window(1);   // the 10-packet window ends here
        EXPECT_EQ(1u, log->count(EEVENT_POOR_TRANSMISSION));
        window(30);
        window(1);
        EXPECT_EQ(2u, log->count(EEVENT_POOR_TRANSMISSION)) << "raised while the count stays at the limit";
    }
    zrvk_test_clock_release();
}

// ---- logging -------------------------------------------------------------------

TEST_F(SinkTest, StreamNameNeverReachesTheLog) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
    auto log = std::make_shared<EventLog>();
    auto sink = new_sink(server.url("k3yS3cr3t?auth=t0k3n"), log);
    ASSERT_TRUE(sink->start_thread(false));
    ASSERT_TRUE(wait_for([&] { return sink->published(); }, 10s));
    sink->stop_thread();
    sink.reset();
    EXPECT_GT(capture.Count("Invoking publish"), 0u) << "the client's own lines are logged";
    EXPECT_EQ(0u, capture.Count("k3yS3cr3t"));
    EXPECT_EQ(0u, capture.Count("t0k3n"));
}

void rtmp_line(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    RTMPSink::LogCallBackForRTMP(level, format, args);
    va_end(args);
}

// The client's lines keep their words; the stream name goes where it stands
// in an address, as a word of its own, or behind the application.
TEST_F(SinkTest, StreamNamesAreMaskedWhereTheyStandNotInsideWords) {
    struct Case {
        const char* url;
        const char* line;  // what the client logs (format without arguments)
        const char* want;
    };
    const Case cases[] = {
        {"rtmp://127.0.0.1:1/live/s", "Parsing...", "Parsing..."},
        {"rtmp://127.0.0.1:1/live/s", "HandShake: handshaking", "HandShake: handshaking"},
        {"rtmp://127.0.0.1:1/live/s", "Playpath : s", "Playpath : ***"},
        {"rtmp://127.0.0.1:1/live/live", "Parsed app     : live", "Parsed app     : live"},
        {"rtmp://127.0.0.1:1/live/live", "tcUrl    : rtmp://127.0.0.1:1/live/live", "tcUrl    : rtmp://127.0.0.1:1/live/***"},
        {"rtmp://127.0.0.1:1/live/k3y/", "Parsed app     : live/k3y", "Parsed app     : live/***"},
        {"rtmp://127.0.0.1:1/live/k3y/", "tcUrl    : rtmp://127.0.0.1:1/live/k3y/", "tcUrl    : rtmp://127.0.0.1:1/live/***"},
        {"rtmp://127.0.0.1:1/live/k3y?sig=abc", "Playpath : k3y?sig=abc", "Playpath : ***"},
        {"rtmp://127.0.0.1:1/ app=live playpath=k3y", "Playpath : k3y", "Playpath : ***"},
        {"rtmp://127.0.0.1:1/live/refused", "failed to connect socket. 111 (Connection refused)",
         "failed to connect socket. 111 (Connection ***)"},
        {"rtmp://127.0.0.1:1/live/fuse", "failed to connect socket. 111 (Connection refused)",
         "failed to connect socket. 111 (Connection refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " | " + c.line);
        zrvk::LogCapture capture(ZLOG_LEVEL_DEBUG);
        auto log = std::make_shared<EventLog>();
        auto sink = new_sink(c.url, log);
        rtmp_line(RTMP_LOGDEBUG, "%s", c.line);
        bool found = false;
        for (const auto& line : capture.Lines()) {
            if (line.text == c.want) found = true;
        }
        EXPECT_TRUE(found) << "not logged as \"" << c.want << "\"";
    }
}

}  // namespace
