// The live facade's state table: what each call answers and changes while
// idle and while a push runs, the session ids, the log lines at their
// levels (and what is never logged), the settings it hands on; and a race
// of capture threads against start, stop and user data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ZRVKCommonPrefs.h"
#include "ZRVKToolUtils.h"
#include "facade/ZRVKLive.h"
#include "livekit_test_env.h"
#include "nginx_fixture.h"
#include "publishing/ZRVKPublishKit.h"
#include "publishing/ZRVKPublisher.h"
#include "test_util.h"

namespace {

// Every facade line with its level, from the facade logger's callback.
class LineLog {
public:
    LineLog() {
        // The callback keeps a raw pointer to this object and may run on other threads, hence the
        // mutex around the lines.
        ZRVKLive::setLogOutputCallBack([this](int64_t level, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(level, text);
        });
    }
    // Puts a callback that does nothing in place of the one holding this object, which would
    // otherwise be called after its death. A null callback would not do, because the logger
    // ignores it.
    ~LineLog() { ZRVKLive::setLogOutputCallBack([](int64_t, const std::string&) {}); }
    // Level of the first line equal to `text` (-1: none) after mark().
    int64_t level_of(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = m_mark; i < m_lines.size(); ++i)
            if (m_lines[i].second == text) return m_lines[i].first;
        return -1;
    }
    // Searches all lines since construction and ignores mark(), unlike level_of(). That suits
    // checks that a text never appeared at any point.
    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines)
            if (l.second.find(part) != std::string::npos) return true;
        return false;
    }
    // Moves the start of the search for level_of() to the present end. Without it a check could be
    // met by an equal line from an earlier step.
    void mark() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mark = m_lines.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int64_t, std::string>> m_lines;
    size_t m_mark = 0;
};

class CountingDelegate : public ZRVKLiveKitDelegate {
public:
    void onPreparePublishWithStatus(bool status, const ZRVKDictionary*) override {
        (status ? ok : failed).fetch_add(1);
    }
    // Atomic because the outcome of a connection can be reported on another thread than the one
    // that reads the counts.
    std::atomic<int> ok{0}, failed{0};
};

// True once the session of `kit` is gone and the free's task on the global
// queue (which holds the bridge until it is done) has let go of it, so at
// most `refs` references remain (1 once `publisher`, which holds one, is gone).
bool session_freed(const std::shared_ptr<ZRVKPublishKit>& kit, long refs = 1,
                   const std::weak_ptr<ZRVKPublisher>& publisher = {}) {
    return testutil::wait_for(
        [&] {
            stat_info_t st{};
            // Worked out anew at each poll. With the kit held by the test and by the publisher,
            // refs is 2; once the publisher has gone its reference must be gone too, so 2 would
            // then mean that somebody else still holds the kit, and only 1 is accepted.
            const long allowed = publisher.expired() ? 1 : refs;
            return kit->publish_get_stats(&st) == PUB_ERR_NO_SESSION && kit.use_count() <= allowed;
        },
        20000);
}

// Stops the push and waits (bounded) until its session was freed: a session
// still retrying must not outlive the test process's statics.
void stop_and_wait(const std::shared_ptr<ZRVKLive>& live) {
    auto p = live->publisher();
    std::shared_ptr<ZRVKPublishKit> kit = p ? p->publisher() : nullptr;
    std::weak_ptr<ZRVKPublisher> weak = p;
    // Let go before the stop, or this function itself would keep the publisher alive and the weak
    // pointer could not expire.
    p.reset();
    // Counted before the stop, so that a reference taken by the task that frees the session is not
    // mistaken for a normal one.
    const long refs = kit ? kit.use_count() : 0;  // ours and the publisher's (however many hold it)
    // Also called when idle, as SetUp does; there is then no kit and nothing to wait for.
    live->stopPushStream();
    if (kit) {
        EXPECT_TRUE(session_freed(kit, refs, weak));
    }
}

// A push address where nothing listens: the session opens, the connection fails.
std::string dead_address() { return "rtmp://127.0.0.1:" + std::to_string(testutil::free_tcp_port()) + "/live/x"; }

// First in this file: the shared instance as a process first meets it.
TEST(LiveFacadeInitial, PropertiesStartAsDocumented) {
    auto live = ZRVKLive::sharedInstance();
    EXPECT_TRUE(live->liveDelegate().expired());
    EXPECT_EQ(live->streamType(), 0u);
    EXPECT_TRUE(live->autoBitrate());
    EXPECT_EQ(live->publisher(), nullptr);
    // An id exists before any push was made, whereas after a stop it is empty.
    EXPECT_TRUE(std::regex_match(live->currentSessionId(), std::regex("PUBLISHER_SESSION_[0-9]+")))
        << live->currentSessionId();
    for (const auto& v : {live->publishAddr(), live->sign(), live->uid(), live->cid(), live->schedulingAddress(),
                          live->sn()})
        EXPECT_FALSE(v.has_value());
    EXPECT_FALSE(live->schedulingParams().has_value());
}

// All tests share one facade instance, and its settings survive from test to test. SetUp restores
// a part of them; a test that changes another setting, such as the bitrate or keyframe interval,
// has to put it back itself.
class LiveFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        facadetest::reset_routing_centre();
        live = ZRVKLive::sharedInstance();
        // Must come before the setters below: stream type and address are refused while a push
        // runs.
        stop_and_wait(live);
        live->setStreamType(0);
        live->setPushStreamType(0);
        live->preparePushStream(std::nullopt);
        live->setAutoBitrate(true);
        live->setVideoEncoderResolution(CGSize{320, 240});
        live->setVideoEncoderFPS(15);
    }
    void TearDown() override {
        // The session ends first, while the delegate and the routing centre it may still report to
        // are in place.
        stop_and_wait(live);
        live->setLiveDelegate(std::weak_ptr<ZRVKLiveKitDelegate>());
        facadetest::reset_routing_centre();
    }
    std::shared_ptr<ZRVKLive> live;
};

TEST_F(LiveFacadeTest, StateTableIdleAndPushing) {
    LineLog log;
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    EXPECT_EQ(ZRVKLive::getVersion(), "0.0.0.0");
    EXPECT_EQ(live.get(), ZRVKLive::sharedInstance().get());

    // Idle.
    EXPECT_EQ(live->publisher(), nullptr);
    // The answers used in this test are 0 for accepted, 1 for refused because a push runs, and 3
    // for no push to send to.
    EXPECT_EQ(live->videoEncoderSendUserData(std::make_shared<std::vector<uint8_t>>(4, 1), true), 3u);
    EXPECT_EQ(live->setPushStreamType(2), 0u);
    EXPECT_EQ(log.level_of("setPushStreamType:2"), 2);
    EXPECT_EQ(live->streamType(), 2u);
    EXPECT_EQ(live->setPushStreamType(0), 0u);
    EXPECT_EQ(live->preparePushStream(dead_address()), 0u);

    // Pushing.
    log.mark();
    // Accepted although nothing listens at the address: the start does not wait for the
    // connection, so the facade counts as pushing from here on.
    ASSERT_EQ(live->startPushStream(), 0u);
    EXPECT_EQ(log.level_of("startPushStream"), 2);
    ASSERT_NE(live->publisher(), nullptr);
    EXPECT_TRUE(live->publisher()->isPublishing());
    EXPECT_TRUE(centre->videoPushStreamWedge());
    EXPECT_TRUE(centre->audioPushStreamWedge());
    // The cast gives both sides the same pointer type. The centre must deliver encoded frames to
    // the very publisher that the facade shows.
    EXPECT_EQ(centre->publisher(), std::static_pointer_cast<ZRVKEncodedFrameReceiver>(live->publisher()));
    const std::string sid = live->currentSessionId();
    EXPECT_EQ(live->publisher()->liveSessionId(), sid);

    struct Refused {
        const char* name;
        std::function<uint64_t()> call;
        const char* line;
    } refused[] = {
        {"second start", [&] { return live->startPushStream(); }, "is publishing!!!"},
        {"new address", [&] { return live->preparePushStream(std::string("rtmp://elsewhere/live/y")); },
         "is publishing!!!"},
        {"stream type", [&] { return live->setPushStreamType(1); }, "can not change pushStreamType when pushing!!!"},
    };
    auto running = live->publisher();
    for (const auto& r : refused) {
        // Needed for each case: the first two refusals log the same text, so without a new mark
        // the second would be satisfied by the line of the first.
        log.mark();
        EXPECT_EQ(r.call(), 1u) << r.name;
        EXPECT_EQ(log.level_of(r.line), 4) << r.name;
        EXPECT_EQ(live->publisher(), running) << r.name << ": nothing else changes";
    }
    EXPECT_EQ(live->streamType(), 0u);
    // Still the first address and not the one from the refused call.
    EXPECT_NE(live->publishAddr().value_or("").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(live->currentSessionId(), sid);
    EXPECT_EQ(live->videoEncoderSendUserData(std::make_shared<std::vector<uint8_t>>(4, 1), true), 0u);

    // Stopped: back to idle, settings kept, the session id gone.
    log.mark();
    // The local variable running keeps the old publisher alive through this stop, so its reference
    // to the kit remains and stop_and_wait() has to accept the count from before the stop.
    stop_and_wait(live);
    EXPECT_EQ(log.level_of("stopPushStream"), 2);
    EXPECT_EQ(live->publisher(), nullptr);
    EXPECT_FALSE(running->isPublishing());
    EXPECT_FALSE(centre->videoPushStreamWedge());
    EXPECT_FALSE(centre->audioPushStreamWedge());
    EXPECT_EQ(live->currentSessionId(), "");
    EXPECT_EQ(live->setPushStreamType(1), 0u);
    EXPECT_EQ(live->videoEncoderSendUserData(std::make_shared<std::vector<uint8_t>>(4, 1), true), 3u);
    EXPECT_NE(live->publishAddr().value_or("").find("127.0.0.1"), std::string::npos);

    // The next push is a new publisher with a new session id.
    ASSERT_EQ(live->startPushStream(), 0u);
    // A real difference and not chance: running still holds the old object, so the new one cannot
    // have been given the same address.
    EXPECT_NE(live->publisher(), running);
    EXPECT_NE(live->currentSessionId(), "");
    EXPECT_NE(live->currentSessionId(), sid) << "two pushes within a second must not share an id";
}

TEST_F(LiveFacadeTest, StreamTypesOpenTheirPathsAndVideoOnlyMuteOutlivesThePush) {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    live->preparePushStream(dead_address());
    struct Case {
        uint64_t type;
        bool video, audio, mutedAfter;
        uint64_t publishType;
    } cases[] = {
        {2, false, true, false, 2},
        {1, true, false, true, 1},
        {0, true, true, true, 0},  // still muted from the video-only push
        {7, true, true, true, 7},  // any other type opens both paths
    };
    // The order of the cases matters, since the mute left by type 1 is what the rows after it
    // expect to find. Each push is stopped before the next type is set, because a running push
    // refuses the change.
    for (const auto& c : cases) {
        ASSERT_EQ(live->setPushStreamType(c.type), 0u) << c.type;
        ASSERT_EQ(live->startPushStream(), 0u) << c.type;
        EXPECT_EQ(centre->videoPushStreamWedge(), c.video) << c.type;
        EXPECT_EQ(centre->audioPushStreamWedge(), c.audio) << c.type;
        EXPECT_EQ(live->publisher()->publishType(), c.publishType) << c.type;
        stop_and_wait(live);
        // Read after the stop, which shows that stopping does not undo the mute.
        EXPECT_EQ(centre->audioEncoderMute(), c.mutedAfter) << c.type;
    }
    LineLog log;
    // Only an explicit call lifts the mute that the video-only push left behind.
    live->muteAudioStream(false);
    EXPECT_EQ(log.level_of("muteAudioStream mute[0]"), 2);
    EXPECT_FALSE(centre->audioEncoderMute());
    live->muteAudioStream(true);
    EXPECT_TRUE(centre->audioEncoderMute());
    live->muteAudioStream(false);
}

TEST_F(LiveFacadeTest, SettingsReachTheRoutingCentreAndThePublisher) {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct SizeCase {
        CGSize in, out;
    } sizes[] = {
        {{1280, 720}, {1280, 720}}, {{-640, 360}, {0, 360}}, {{nan, 480}, {0, 480}},
        {{640, inf}, {640, 0}},     {{-inf, -1}, {0, 0}},     {{639.7, 359.2}, {639.7, 359.2}},
    };
    // Each side is treated alone: a negative, infinite or NaN side becomes 0 and the other stays,
    // so -640 by 360 turns into 0 by 360. Fractions pass unrounded, and the call answers 0 even
    // when it replaced a side.
    for (const auto& s : sizes) {
        EXPECT_EQ(live->setVideoEncoderResolution(s.in), 0u);
        EXPECT_EQ(centre->videoEncoderOutputSize().width, s.out.width) << s.in.width;
        EXPECT_EQ(centre->videoEncoderOutputSize().height, s.out.height) << s.in.height;
    }
    EXPECT_EQ(live->setVideoEncoderBitrate(1200), 0u);
    EXPECT_EQ(live->setVideoEncoderFPS(25), 0u);
    EXPECT_EQ(live->setVideoEncoderKeyframeInterval(3), 0u);
    EXPECT_EQ(centre->videoEncoderBitrate(), 1200);
    EXPECT_EQ(centre->videoEncoderFps(), 25);
    EXPECT_EQ(centre->videoEncoderKeyframeInterval(), 3);
    // One switch governs both encoders.
    live->encoderSwitch(false);
    EXPECT_FALSE(centre->videoEncoderSwitch());
    EXPECT_FALSE(centre->audioEncoderSwitch());
    live->encoderSwitch(true);
    EXPECT_TRUE(centre->videoEncoderSwitch() && centre->audioEncoderSwitch());
    live->enableHEVC(true);
    EXPECT_EQ(centre->videoCodecType(), 1u);
    live->enableHEVC(false);
    EXPECT_EQ(centre->videoCodecType(), 0u);

    EXPECT_TRUE(live->autoBitrate());
    // Turned off before the start, to see below that a new publisher takes over the setting.
    EXPECT_EQ(live->enableVideoEncoderBitrateControl(false), 0u);
    EXPECT_FALSE(live->autoBitrate());

    LineLog log;
    // The size loop above left 639.7 by 359.2 behind; the push below gets an ordinary size again.
    live->setVideoEncoderResolution(CGSize{320, 240});
    live->setUserID(std::string("user-7"));
    live->setChannelID(std::string("chan-7"));
    live->setServerSignKey(std::string("SIGN-never-in-a-log"));
    live->setStreamID(std::string("stream-7"));
    ZRVKDictionary params;
    params.setString("room", "r1");
    live->setSchedulParams(params);
    // Changes only the local dictionary after it was handed over, which would show if the facade
    // kept a reference to it.
    params.setString("room", "changed later");
    std::string room;
    ASSERT_TRUE(live->schedulingParams().has_value());
    EXPECT_TRUE(live->schedulingParams()->getString("room", &room));
    EXPECT_EQ(room, "r1") << "the facade keeps the dictionary as it was given";
    live->preparePushStream(dead_address());
    ASSERT_EQ(live->startPushStream(), 0u);
    auto p = live->publisher();
    EXPECT_FALSE(p->autoBitrete());
    // The facade takes kilobits, the publisher's settings hold bits: 1,200 becomes 1,200,000. The
    // keyframe interval goes from seconds to frames: 3 s at 25 fps are 75.
    EXPECT_EQ(p->currentMediaSettings().bitrate, 1200000);
    EXPECT_EQ(p->currentMediaSettings().fps, 25);
    EXPECT_EQ(p->currentMediaSettings().IDRInterval, 75);
    live->setAutoBitrate(true);
    EXPECT_TRUE(p->autoBitrete()) << "the running push follows";
    live->enableTransH264(true);
    stop_and_wait(live);
    // Covers the whole life of the log, including the start and the stop, where the settings are
    // put to use.
    EXPECT_FALSE(log.contains("SIGN-never-in-a-log"));
    // These two are not restored by SetUp, so they are set here for the tests that follow.
    live->setVideoEncoderBitrate(800);
    live->setVideoEncoderKeyframeInterval(2);
}

TEST_F(LiveFacadeTest, SessionIdsCountSecondsAndNeverRepeat) {
    const std::regex form("PUBLISHER_SESSION_([0-9]+)");
    long long last = 0;
    for (int i = 0; i < 5; ++i) {
        const int64_t before = ZRVKToolUtils::getCurrentSeconds();
        const std::string id = live->getSessionId();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        const long long n = std::stoll(m[1]);
        // An id may run ahead of the clock but not behind it. Five calls within second 1000 could
        // give 1000 to 1004, each above the one before.
        EXPECT_GE(n, before);
        EXPECT_LT(n, before + 1000);  // ahead of the clock only by the pushes made this second
        EXPECT_GT(n, last) << "ids made within one second still differ";
        last = n;
    }
}

TEST_F(LiveFacadeTest, LevelsOutsideTheLoggersRangeAreRefused) {
    LineLog log;
    ZRVKLive::setLogLevel(4);
    ZRVKLiveLogger::printLogger(2, "info below error");
    // The nearest values outside 0 to 6 on both sides, and the extremes of the type, which would
    // show a narrowing conversion before the range check.
    for (int64_t bad : {int64_t(-1), int64_t(7), INT64_MIN, INT64_MAX}) {
        log.mark();
        ZRVKLive::setLogLevel(bad);
        // The refusal is itself logged at level 4, so it still passes the threshold set above.
        EXPECT_EQ(log.level_of("setLogLevel: level " + std::to_string(bad) + " refused (0-6)"), 4) << bad;
    }
    ZRVKLiveLogger::printLogger(2, "info still below error");
    // One search covers both info lines, as their texts share these words and contains() ignores
    // the marks.
    EXPECT_FALSE(log.contains("below error")) << "the refused levels left the level at 4";
    // Besides proving that a valid level still works, this lowers the threshold for later tests,
    // which look for info lines.
    ZRVKLive::setLogLevel(1);
    ZRVKLiveLogger::printLogger(1, "debug after level 1");
    EXPECT_TRUE(log.contains("debug after level 1"));
}

// A delegate that changes the type, starts and stops from inside the start
// that tells it (an open that fails at once) must neither deadlock nor leave
// the push running.
class StoppingDelegate : public ZRVKLiveKitDelegate {
public:
    void onPreparePublishWithStatus(bool status, const ZRVKDictionary*) override {
        calls.fetch_add(1);
        // Only a failure triggers the calls below; a successful open would leave the push alone.
        if (status) return;
        auto live = ZRVKLive::sharedInstance();
        // Runs inside startPushStream() on the same thread. The answers are stored here and
        // checked by the test once the start has returned.
        typeWhileStarting = live->setPushStreamType(2);
        startWhileStarting = live->startPushStream();
        // Cannot take effect at once, since the start is still in progress; it is carried out
        // after the start, before control returns to the test.
        live->stopPushStream();
    }
    std::atomic<int> calls{0};
    // 99 is not an answer of the facade, so a value left untouched shows that the failure branch
    // did not run.
    uint64_t typeWhileStarting = 99, startWhileStarting = 99;
};

TEST_F(LiveFacadeTest, DelegateMayStopFromInsideTheStart) {
    auto delegate = std::make_shared<StoppingDelegate>();
    live->setLiveDelegate(delegate);
    // A bitrate beyond the session's range: the open fails synchronously.
    live->setVideoEncoderBitrate(std::numeric_limits<int32_t>::max());
    live->preparePushStream(dead_address());
    // The start answers 0 even though the open failed within it; the delegate is the one that
    // hears of the failure.
    EXPECT_EQ(live->startPushStream(), 0u);
    EXPECT_GE(delegate->calls.load(), 1);
    EXPECT_EQ(delegate->typeWhileStarting, 1u) << "the paths are open";
    EXPECT_EQ(delegate->startWhileStarting, 1u) << "it is publishing";
    // The type 2 asked for by the delegate was refused and left no trace.
    EXPECT_EQ(live->streamType(), 0u);
    EXPECT_EQ(live->publisher(), nullptr) << "the stop asked for inside the start ran after it";
    EXPECT_FALSE(ZRVKDataDistributeCenter::sharedInstance()->videoPushStreamWedge());
    // SetUp does not reset the bitrate, and the next push could not open with the extreme value.
    live->setVideoEncoderBitrate(800);
}

// Capture threads feed pictures and PCM while another thread starts, sends
// user data and stops a real push, over and over. Run under ASan and TSan.
TEST_F(LiveFacadeTest, CaptureThreadsRaceStartStopAndUserData) {
    testutil::NginxRtmpServer server;
    // The fatal check comes before any thread is created: leaving the test with a joinable
    // std::thread would terminate the process.
    ASSERT_TRUE(server.Start()) << server.last_error();
    auto delegate = std::make_shared<CountingDelegate>();
    live->setLiveDelegate(delegate);
    live->setVideoEncoderResolution(CGSize{160, 120});
    live->setVideoEncoderFPS(30);
    live->setVideoEncoderKeyframeInterval(1);
    live->preparePushStream(server.url("race"));

    std::atomic<bool> done{false};
    std::thread video([&] {
        const auto picture = facadetest::pattern_buffer(0, 160, 120, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        // One picture is sent over and over with times 1/30 s apart but about every 5 ms, much
        // faster than real time, to raise the chance of meeting a start or stop halfway.
        for (int i = 0; !done.load(); ++i) {
            live->externalInputVideoBuffer(picture, CMTimeMake(i, 30));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread audio([&] {
        const auto asbd = facadetest::pcm_format(44100, 1, 16);
        const auto pcm = facadetest::pcm_sine(44100, 1, 16, 0, 1024);
        for (int i = 0; !done.load(); ++i) {
            // Times count samples: buffer i starts at i * 1,024, so they go on rising across the
            // pushes.
            live->externalInputAudioBuffer(facadetest::pcm_sample(pcm, asbd, int64_t(i) * 1024));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread userData([&] {
        const auto bytes = std::make_shared<std::vector<uint8_t>>(16, 0x5a);
        while (!done.load()) {
            const uint64_t rc = live->videoEncoderSendUserData(bytes, false);
            // Both answers are right here, since this thread cannot know whether a push runs at
            // that moment: 0 during one, 3 between two.
            EXPECT_TRUE(rc == 0 || rc == 3) << rc;
            std::this_thread::yield();
        }
    });
    // Keeps every kit beyond its push, so that the end of all 100 sessions can be checked
    // afterwards.
    std::vector<std::shared_ptr<ZRVKPublishKit>> kits;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(live->startPushStream(), 0u) << i;
        // The publisher cannot be null here, because this thread alone starts and stops the push.
        // For the same reason its own user data must be accepted with 0.
        kits.push_back(live->publisher()->publisher());
        const uint64_t rc = live->videoEncoderSendUserData(std::make_shared<std::vector<uint8_t>>(8, 1), i % 2 == 0);
        EXPECT_EQ(rc, 0u) << i;
        // Every tenth push lasts about 60 ms and the others about 2 ms, so stops fall at different
        // stages of a session.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 == 0 ? 60 : 2));
        live->stopPushStream();
    }
    // The feeding threads are ended first, so nothing calls into the facade any more while the
    // sessions are checked.
    done.store(true);
    video.join();
    audio.join();
    userData.join();
    // Bound by reference on purpose: a copy of the pointer would raise the use count to 2, and
    // session_freed() with its default of 1 would wait in vain.
    for (const auto& kit : kits) EXPECT_TRUE(session_freed(kit));
    EXPECT_EQ(live->publisher(), nullptr);
    EXPECT_GT(delegate->ok.load() + delegate->failed.load(), 0);
}

}  // namespace
