// The RTMP session against scripted hostile servers (hostile_rtmp_peer.py):
// whatever the server does, the session ends within a bound, tells the
// application what happened (connect failed, broken, or nothing when the
// connection survives), accounts for every frame it was handed (sent,
// dropped, or still queued) and never writes the stream name to the log.
// Run under ASan/UBSan with leak detection, the same table shows that no
// reply of a server leaks, overflows or reaches undefined behaviour.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "../flv/flv_test_media.h"
#include "hostile_peer.h"
#include "rtmp/LiveWriter.h"
#include "rtmp_test_common.h"
#include "test_util.h"
#include "zrvk_log.h"

namespace {

using namespace rtmptest;
using flvtest::Bytes;
using flvtest::Clip;

constexpr const char* kKey = "h0st1leK3y";

Clip* g_clip = nullptr;
testutil::TempDir* g_dir = nullptr;

class ClipEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new testutil::TempDir("hostile");
        g_clip = new Clip();
        std::string log, path;
        ASSERT_TRUE(flvtest::make_standard_clip(*g_dir, testutil::Codec::H264, *g_clip, &log, &path)) << log;
    }
    void TearDown() override {
        delete g_clip;
        delete g_dir;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClipEnvironment);

enum class Outcome {
    ConnectFailed,  // the first attempt fails: event 2, never connected
    Broken,         // published, then the connection fails: lost entries are reported (event 10) and counted
                    // as dropped, and the writer connects again
    Survives,       // published and still sending everything: no event 3
};

struct Row {
    const char* behaviour;
    Outcome outcome;
    int loops = 2;       // the 2 s clip this many times
    bool paced = true;   // in real time, or as fast as the session takes it
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.behaviour; }

struct Counts {
    uint64_t video = 0;
    uint64_t audio = 0;
};

// Feeds the clip `loops` times, time stamps going on from loop `first`;
// counts the frames handed over.
Counts feed(LiveWriter* w, int loops, bool paced, int first = 0) {
    Counts n;
    const uint64_t length = g_clip->video.size() * 1000 / g_clip->fps;
    const uint64_t origin = 1000 + first * length;
    const auto t0 = Clock::now();
    for (int loop = first; loop < first + loops; ++loop) {
        const uint64_t start = 1000 + loop * length;
        flvtest::feed(
            *g_clip, start, start - 20,
            [&](size_t i, uint64_t t) {
                if (paced) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t - origin));
                const Bytes& au = g_clip->video[i];
                EXPECT_EQ(0, rtmp_write_video(w, au.data(), au.size(), t, t, g_clip->key[i], false, 0, 320, 240,
                                              nullptr, false));
                ++n.video;
            },
            [&](size_t k, uint64_t t) {
                if (paced) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t - origin));
                const Bytes& f = g_clip->audio[k];
                EXPECT_EQ(0, rtmp_write_audio(w, f.data(), f.size(), t));
                ++n.audio;
            });
    }
    return n;
}

uint64_t sum(const uint32_t* counters, std::initializer_list<int> kinds) {
    uint64_t s = 0;
    for (int k : kinds) s += counters[k];
    return s;
}

class HostileServerTest : public ::testing::TestWithParam<Row> {};

TEST_P(HostileServerTest, SessionEndsInTimeAccountsForEveryFrameAndKeepsTheKey) {
    const Row& row = GetParam();
    zrvk::LogCapture capture(ZLOG_LEVEL_TRACE);
    testutil::HostilePeer peer(row.behaviour);
    ASSERT_TRUE(peer.started()) << peer.error();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live/" + kKey + "?sig=" + kKey;

    auto log = std::make_shared<EventLog>();
    LiveWriterOptions options;
    options.linkTimeoutSeconds = 2;
    const auto t0 = Clock::now();
    auto* w = new LiveWriter(url.c_str(), nullptr, "sid-hostile", 25, 3, 10, false, &EventLog::Callback, log, options);
    // Frames go to a published connection only: wait for the first attempt to end either way.
    wait_for([&] { return log->count(EEVENT_STREAM_PUBLISHED) + log->count(EEVENT_CONNECT_FAILED) > 0; }, 5s);
    Counts fed = feed(w, row.loops, row.paced);
    if (row.outcome == Outcome::Broken) {
        // A server that stops reading is found out by the send time-out; the
        // frames that follow make the writer connect again.
        for (int i = 0; i < 6 && log->count(EEVENT_CONNECTED) < 2; ++i) {
            const Counts more = feed(w, 1, true, row.loops + i);
            fed.video += more.video;
            fed.audio += more.audio;
        }
    }
    if (row.outcome == Outcome::Survives) {
        // What was queued goes out: the server's bytes never hold sending up.
        EXPECT_TRUE(wait_for(
            [&] {
                stat_info_t st;
                return rtmp_get_stats(w, &st) && st.queueLength == 0;
            },
            3s));
    }
    stat_info_t st;
    ASSERT_TRUE(rtmp_get_stats(w, &st));
    SCOPED_TRACE("sent bytes " + std::to_string(st.sentBytes) + ", queued " + std::to_string(st.queueLength) +
                 ", dropped bytes " + std::to_string(st.droppedBytes));
    const auto stopAt = Clock::now();
    rtmp_destroy_session(w, false);
    EXPECT_LT(ms_since(stopAt), 3000) << "the session stops promptly";
    EXPECT_LT(ms_since(t0), 30000);
    SCOPED_TRACE("peer: " + peer.output());

    // Every frame: sent, dropped, or still queued when the statistics were taken.
    const uint64_t headersQueued = st.queuedFrames[STAT_KIND_HEADER] - st.sentFrames[STAT_KIND_HEADER] -
                                   st.droppedFrames[STAT_KIND_HEADER];
    const uint64_t mediaQueued = st.queueLength - headersQueued;
    const std::initializer_list<int> video = {STAT_KIND_VIDEO_KEY, STAT_KIND_VIDEO_OTHER, STAT_KIND_VIDEO_INTER};
    const std::initializer_list<int> audio = {STAT_KIND_AUDIO};
    EXPECT_EQ(fed.video + fed.audio, sum(st.sentFrames, video) + sum(st.droppedFrames, video) +
                                         sum(st.sentFrames, audio) + sum(st.droppedFrames, audio) + mediaQueued);

    switch (row.outcome) {
    case Outcome::ConnectFailed:
        EXPECT_EQ(1u, log->count(EEVENT_CONNECT_FAILED));
        EXPECT_EQ(0u, log->count(EEVENT_CONNECTED));
        EXPECT_EQ(0u, sum(st.sentFrames, video) + sum(st.sentFrames, audio));
        break;
    case Outcome::Broken:
        EXPECT_GE(log->count(EEVENT_CONNECTED), 2u) << "connected again after the break";
        EXPECT_EQ(0u, log->count(EEVENT_BROKEN)) << "within the retry window";
        EXPECT_GT(sum(st.droppedFrames, video) + sum(st.droppedFrames, audio), 0u);
        EXPECT_GT(st.reservedCounts[STAT_LOST_FRAMES], 0u) << "lost with the connection, not cut for congestion";
        break;
    case Outcome::Survives:
        EXPECT_EQ(1u, log->count(EEVENT_CONNECTED));
        EXPECT_EQ(0u, log->count(EEVENT_BROKEN));
        EXPECT_EQ(fed.video, sum(st.sentFrames, video) + sum(st.droppedFrames, video));
        EXPECT_EQ(0u, sum(st.droppedFrames, video)) << "nothing is lost while the server's bytes arrive";
        break;
    }
    EXPECT_FALSE(capture.Contains(kKey)) << "the stream name never reaches the log";
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, HostileServerTest,
    ::testing::Values(Row{"close-at-accept", Outcome::ConnectFailed}, Row{"mid-handshake", Outcome::ConnectFailed},
                      Row{"bad-version", Outcome::ConnectFailed},
                      Row{"garbage-after-handshake", Outcome::ConnectFailed},
                      Row{"absurd-length", Outcome::ConnectFailed},
                      Row{"16mb-never-finished", Outcome::ConnectFailed},
                      Row{"malformed-amf", Outcome::ConnectFailed}, Row{"error-to-connect", Outcome::ConnectFailed},
                      Row{"error-to-publish", Outcome::ConnectFailed}, Row{"silent", Outcome::ConnectFailed},
                      Row{"partial-chunk-header", Outcome::Survives}, Row{"set-chunk-size", Outcome::Survives},
                      Row{"never-reads", Outcome::Broken, 40, false}, Row{"resets", Outcome::Broken}),
    [](const ::testing::TestParamInfo<Row>& info) {
        std::string name = info.param.behaviour;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

}  // namespace
