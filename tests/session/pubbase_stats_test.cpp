// The session base on its own: brief statistics, the stream-status counters
// folded from connection statistics, and the masking of push addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "PubBase.h"
#include "url_mask.h"
#include "zrvk_utils.h"

namespace {

// A base without a registered session: core_ calls see an unknown handle
// (never closed), which is all the statistics need.
class BareBase : public PubBase {
public:
    void Die() override {}
    bool IsAnchor() override { return false; }
    // Leaves the output untouched; the tests below call CalcBriefStats directly with a stat_info_t
    // they built, so no session is queried.
    int GetBriefStats(StatisticsBriefInfo*) const override { return 0; }
    // Writes both bitrates under m_mutex in one step, so that a reader holding the lock cannot see
    // a new adjusted value beside an old configured one.
    void SetBitrates(uint32_t adjusted, uint32_t configured) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_adjustBitrate = adjusted;
        m_bitrate = configured;
    }
};

// Zeroes the whole structure first, so a test sets only the counters it is about and the rest
// count as nothing.
stat_info_t stat_with(uint32_t queue, uint64_t windowDropped) {
    stat_info_t s;
    std::memset(&s, 0, sizeof(s));
    s.queueLength = queue;
    s.windowDroppedBytes = windowDropped;
    return s;
}

TEST(BriefStats, StatusFromQueueDropsAndBitrate) {
    BareBase base;
    struct Case {
        const char* name;
        uint32_t queue;
        uint64_t windowDropped;
        uint32_t adjusted, configured;
        int want;
    };
    // Status 3 needs a queue of 30 or any bytes dropped in the window; 2 means the adjusted
    // bitrate is under nine tenths of the configured one: of 1000000, 900000 still gives 1 and
    // 899999 gives 2. Zero for both bitrates counts as normal.
    const Case cases[] = {
        {"normal", 0, 0, 1000000, 1000000, 1},
        {"queue_29", 29, 0, 1000000, 1000000, 1},
        {"queue_30", 30, 0, 1000000, 1000000, 3},
        {"window_drops", 0, 1, 1000000, 1000000, 3},
        {"at_nine_tenths", 0, 0, 900000, 1000000, 1},
        {"below_nine_tenths", 0, 0, 899999, 1000000, 2},
        {"nothing_configured", 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        base.SetBitrates(c.adjusted, c.configured);
        StatisticsBriefInfo brief{};
        base.CalcBriefStats(stat_with(c.queue, c.windowDropped), &brief);
        EXPECT_EQ(brief.status, c.want) << c.name;
    }
}

TEST(BriefStats, RatesInTheFirstSecondAndLater) {
    BareBase base;
    // Stops the clock at tick 50000, so the elapsed time of each case is exactly 50000 -
    // firstTick.
    zrvk_test_clock_freeze(1700000000000ULL, 50000);
    stat_info_t s = stat_with(0, 0);
    // 40 + 1 + 9 = 50 frames over 3000 - 1000 = 2000 ms of media time give the 25 fps expected
    // below.
    s.sentFrames[0] = 40;
    s.sentFrames[1] = 1;
    s.sentFrames[3] = 9;
    s.sentBytes = 100000;
    s.firstTimestamp = 1000;
    s.lastTimestamp = 3000;
    struct Case {
        const char* name;
        uint64_t firstTick;
        double wantBps;
    };
    // Bytes are divided by elapsed ticks: 100000 bytes in 500 ms are 200000 per second, in 2000 ms
    // 50000. A first tick of 0 means none was recorded, and one after the frozen 50000 would wrap
    // an unsigned difference; both must give 0.
    const Case cases[] = {
        {"same_tick", 50000, 0.0},          // nothing has passed yet: no division by zero
        {"half_a_second", 49500, 200000.0},
        {"two_seconds", 48000, 50000.0},
        {"no_first_tick", 0, 0.0},
        {"tick_in_the_future", 60000, 0.0},
    };
    for (const Case& c : cases) {
        s.firstTick = c.firstTick;
        StatisticsBriefInfo brief{};
        base.CalcBriefStats(s, &brief);
        EXPECT_TRUE(std::isfinite(brief.bytesPerSecond)) << c.name;
        EXPECT_DOUBLE_EQ(brief.bytesPerSecond, c.wantBps) << c.name;
        // The frame rate depends on media time alone, so it stays the same even where the byte
        // rate is 0.
        EXPECT_DOUBLE_EQ(brief.fps, 50 * 1000.0 / 2000.0) << c.name;
    }
    // Equal or reversed media times give no rates at all.
    for (uint64_t last : {1000ULL, 999ULL}) {
        s.lastTimestamp = last;
        // A full second of ticks has passed here, so the zero rates can come only from the media
        // times.
        s.firstTick = 49000;
        StatisticsBriefInfo brief{};
        base.CalcBriefStats(s, &brief);
        EXPECT_EQ(brief.fps, 0.0);
        EXPECT_EQ(brief.bytesPerSecond, 0.0);
    }
    // The expectations above do not end the test when they fail, so the clock is released for
    // later tests either way.
    zrvk_test_clock_release();
}

TEST(StreamStatusCounters, FoldDifferencesAcrossConnections) {
    BareBase base;
    stat_info_t a;
    std::memset(&a, 0, sizeof(a));
    a.connectionTag = 1;
    a.sentFrames[0] = 10;
    a.sentFrames[1] = 1;
    a.sentFrames[2] = 2;
    a.sentFrames[3] = 7;
    a.sentFrames[4] = 3;  // headers are not video frames
    a.droppedFrames[0] = 1;
    a.droppedFrames[3] = 2;
    a.droppedFrames[4] = 5;  // nor are dropped headers counted
    a.sentBytes = 5000;
    a.queueLength = 4;
    a.queueBytes = 900;
    a.gaps100to200 = 1;
    base.UpdateStreamInfo(a);

    // Starts as a copy, so counters left alone, such as gaps100to200, have a difference of 0 and
    // are not counted twice.
    stat_info_t b = a;
    b.sentFrames[3] = 12;
    b.sentFrames[0] = 15;
    b.sentBytes = 8000;
    b.queueLength = 1;
    b.queueBytes = 100;
    b.gapsOver300 = 2;
    base.UpdateStreamInfo(b);

    // Index 0 counts as audio (10, then 5 more) and indices 1 to 3 as video (1 + 2 + 7, then 12 -
    // 7). Queue length and bytes are the latest values, not sums.
    StreamStatusCounters c = base.TakeStreamStatusCounters();
    EXPECT_EQ(c.videoFrames, 10u + 5u);
    EXPECT_EQ(c.audioFrames, 15u);
    EXPECT_EQ(c.sentBytes, 8000u);
    EXPECT_EQ(c.droppedFrames, 3u);
    EXPECT_EQ(c.queueLength, 1u);
    EXPECT_EQ(c.queueBytes, 100u);
    EXPECT_EQ(c.gaps100to200, 1u);
    EXPECT_EQ(c.gapsOver300, 2u);
    c = base.TakeStreamStatusCounters();
    EXPECT_EQ(c.videoFrames, 0u) << "a report resets the counters";

    // Smaller counters on the same connection add nothing instead of wrapping.
    stat_info_t smaller = b;
    smaller.sentFrames[0] = 1;
    smaller.sentBytes = 10;
    base.UpdateStreamInfo(smaller);
    c = base.TakeStreamStatusCounters();
    EXPECT_EQ(c.audioFrames, 0u);
    EXPECT_EQ(c.sentBytes, 0u);

    // The session's counters go on across connections: a new tag adds the growth.
    stat_info_t fresh = smaller;
    // Growth is measured from the smaller snapshot: 4 - 1 = 3 frames and 310 - 10 = 300 bytes.
    // Starting from zero on a new tag would give 4 and 310.
    fresh.connectionTag = 2;
    fresh.sentFrames[0] = smaller.sentFrames[0] + 3;
    fresh.sentBytes = smaller.sentBytes + 300;
    base.UpdateStreamInfo(fresh);
    c = base.TakeStreamStatusCounters();
    EXPECT_EQ(c.audioFrames, 3u);
    EXPECT_EQ(c.sentBytes, 300u);
}

TEST(StreamUrlMask, StreamNamesAndCredentialsAreHidden) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Scheme, host and application path stay readable, with the scheme's case kept. User info, the
    // stream name, a query and space-separated options collapse into ***, while an address with
    // nothing after the application is returned unchanged.
    const Case cases[] = {
        {"rtmp://host:1935/live/key123?auth=abc", "rtmp://host:1935/live/***"},
        {"RTMP://host/app/inst/key123", "RTMP://host/app/inst/***"},
        {"rtmp://user:pw@host/live/key123", "rtmp://***@host/live/***"},
        {"rtmp://host/live/key123 live=1 token=x", "rtmp://host/live/***"},
        {"rtmp://host/live?key123", "rtmp://host/***"},
        {"rtmp://host/live/", "rtmp://host/live/"},
        {"rtmp://host", "rtmp://host"},
        {"rtmp://host?key123", "rtmp://host***"},
        // The client takes "live/key" for the application when no name follows.
        {"rtmp://host/live/key123/", "rtmp://host/live/***"},
        {"rtmp://host/a/b/c/key123/x", "rtmp://host/a/b/c/***"},
        {"rtmp://host/live/ playpath=key123", "rtmp://host/live/***"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_stream_url(c.in), c.want) << c.in;
    // A null address is accepted and gives an empty string.
    EXPECT_EQ(mask_stream_url(static_cast<const char*>(nullptr)), "");
}

}  // namespace
