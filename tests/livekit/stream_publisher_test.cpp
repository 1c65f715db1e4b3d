// The stream publisher: a push with an address into nginx-rtmp through the
// routing centre's encoders; scheduling against a real HTTP server (answers
// of every kind reach the delegate); a stopped publisher's late answer goes
// nowhere; the gates; session events; the media settings it fills.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZRVKCommonCloudControl.h"
#include "ZRVKCommonPrefs.h"
#include "ZRVKCommonScheduleEntry.h"
#include "ZRVKCommonStatisticsEntry.h"
#include "ZRVKToolUtils.h"
#include "flv_reader.h"
#include "livekit_test_env.h"
#include "nginx_fixture.h"
#include "../session/session_test_util.h"
#include "publishing/ZRVKPublisher.h"
#include "test_util.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_relay.h"

namespace {

// What the delegate heard.
class RecordingDelegate : public ZRVKLiveKitDelegate {
public:
    // One delegate call as it arrived. hasDict keeps a null dictionary apart from an empty one,
    // since dict has no entries in both cases.
    struct Call {
        bool status;
        bool hasDict;
        ZRVKDictionary dict;
    };
    // May run on another thread than the test's, so it records under the lock. The dictionary is
    // copied because the checks read it after the callback has returned, when the caller's pointer
    // may no longer hold.
    void onPreparePublishWithStatus(bool status, const ZRVKDictionary* dict) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({status, dict != nullptr, dict ? dict->copy() : ZRVKDictionary()});
        m_cv.notify_all();
    }
    // Returns a snapshot by value, so a test can index it while a later callback makes the vector
    // grow.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Waits until n calls have been recorded since construction, not n further ones: with one call
    // already recorded, waitFor(1, ...) returns true at once. It can't show that no second call
    // follows; for that, wait for the scheduler to go idle and then check the size.
    bool waitFor(size_t n, int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_calls.size() >= n; });
    }

private:
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Call> m_calls;
};

std::string get(const ZRVKDictionary& d, const char* key) {
    std::string v;
    return d.getString(key, &v) ? v : std::string("<none>");
}

// A scheduling server on loopback with a settable answer and delay.
class ScheduleServer {
public:
    // Binds before the thread starts, so m_port is final by the time url() can be called. The loop
    // then waits until the server is running: the first request finds a listener, and the
    // destructor has a running one to stop.
    ScheduleServer() {
        m_server.Post("/schedule", [this](const httplib::Request& req, httplib::Response& res) {
            int status, delay;
            std::string body;
            {
                // The lock covers only the copying. A request keeps the answer that was set when
                // it arrived, and answer() and bodies() don't block while a delayed request
                // sleeps.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bodies.push_back(req.body);
                status = m_status;
                delay = m_delayMs;
                body = m_body;
            }
            // Sleeps before the response is filled in, so the client hears nothing at all during
            // the delay.
            if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            res.status = status;
            res.set_content(body, "application/json");
        });
        // The system picks a free port, so servers of several tests or test runs don't collide.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The order matters: listen_after_bind() returns only once the server is stopped, so joining
    // first would wait forever.
    ~ScheduleServer() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/schedule"; }
    // Counts for requests that arrive from now on; one already sleeping in the handler still sends
    // its old answer.
    void answer(int status, const std::string& body, int delayMs = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_body = body;
        m_delayMs = delayMs;
    }
    // Bodies pile up over the server's whole life; answer() doesn't clear them.
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_status = 200, m_delayMs = 0;
    std::string m_body;
    std::vector<std::string> m_bodies;
};

// A complete scheduling answer in which only the encode type varies. The word is pasted in
// unescaped, so it must be plain text. mainAddr and publicMainAddr differ on purpose: the tests
// tell from the address which of the two the publisher chose.
std::string answer_json(const char* encodeType) {
    return std::string(R"({"proto":0,"appKey":"ak","sn":"sn-1","encodeType":")") + encodeType +
           R"(","mainAddr":"relay://10.1.1.1:9000/main","sn_alias":"alias-1","publicMainAddr":"rtmp://pub.example/live/sn-1",)"
           R"("isRTC":0,"isMerge":0,"isp":"x","appID":"app","token":"secret-token","aesKey":"secret-aes"})";
}

// Sets the identity but neither a push address nor a scheduling URL, and that choice decides the
// test's path: with setPublishAddr nobody is asked, with setSchedulUrl that server is asked, and
// with neither the default setting is used. Cloud control values must be in place before this
// call, because init() picks them up.
std::shared_ptr<ZRVKPublisher> make_publisher(const std::shared_ptr<RecordingDelegate>& delegate,
                                              const std::string& sid) {
    auto p = ZRVKPublisher::init();
    p->setDelegate(delegate);
    p->setLiveSessionId(sid);
    p->setSdkVersion("1.0.0");
    p->setUid("user-1");
    p->setCid("chan-1");
    p->setSign("publisher-sign-key");
    return p;
}

// The session is torn down after stopPublish() has returned, so this polls the bridge until it
// reports that no session is left. It gives up after 10 s without failing the test itself.
void wait_session_freed(const std::shared_ptr<ZRVKPublisher>& p) {
    testutil::wait_for(
        [&] {
            stat_info_t st{};
            return p->publisher()->publish_get_stats(&st) == PUB_ERR_NO_SESSION;
        },
        10000);
}

// The routing centre, cloud control, statistics, preferences and scheduler are process-wide
// singletons, so each test starts from a reset state and puts it back afterwards.
class StreamPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        facadetest::reset_routing_centre();
        ZRVKCommonCloudControl::sharedInstance()->clear();
        ZRVKCommonStatisticsEntry::sharedInstance()->clearRecords();
        CloudControlTrans trans{};
        // A short scheduling limit, which the 2500 ms answer below has to exceed. Tests that need
        // an answer after 1500 ms to succeed raise the limit to 5 through the cloud control first.
        trans.ipSchedulingTimeout = 1.0;
        notify_set_cloud_control_from_pub(&trans, 1);
    }
    void TearDown() override {
        // Comes first so that no scheduling request is still running while the settings below are
        // taken away.
        ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
        notify_set_cloud_control_from_pub(nullptr, 0);
        ZRVKCommonCloudControl::sharedInstance()->clear();
        ZRVKCommonPrefs::sharedPrefs()->setDefaultScheduleAddress("");
        facadetest::reset_routing_centre();
    }
};

TEST_F(StreamPublisherTest, PushWithAnAddressReachesNginxAndTheDelegateHearsConnected) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    ZRVKDictionary cc;
    ASSERT_TRUE(cc.parse(R"({"fps":15,"vb":600,"ab":48})"));
    // Must come before make_publisher(): the publisher reads these values when it is created, and
    // the two checks on cloudControlInfo() rely on that.
    ZRVKCommonCloudControl::sharedInstance()->setPublisherCCInfo(cc);

    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoEncoderOutputSize(CGSize{640, 360});
    // Frames are held back until a key frame meets an open session, so a short interval keeps the
    // start of the stream from being delayed for long.
    centre->setVideoEncoderKeyframeInterval(1);
    centre->setVideoPushStreamWedge(true);
    centre->setAudioPushStreamWedge(true);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-push");
    // The cloud control value is multiplied by 1000 on the way: 600 becomes 600000 and, for audio,
    // 48 becomes 48000.
    EXPECT_EQ(p->cloudControlInfo().vb, 600000u);
    EXPECT_EQ(p->cloudControlInfo().ab, 48000u);
    p->setPublishAddr(server.url("pushed"));
    p->setStreamId(std::string("pushed"));
    // The publisher is attached before the encoder starts, so the first encoded frame already has
    // a receiver.
    centre->setPublisher(p);
    centre->startEncoder();
    p->startPublish();
    EXPECT_TRUE(p->isPublishing());
    ASSERT_TRUE(delegate->waitFor(1, 10000));
    EXPECT_TRUE(delegate->calls()[0].status);
    EXPECT_TRUE(delegate->calls()[0].hasDict);
    // With an address given no scheduling takes place, so the delegate gets a dictionary, but one
    // without entries.
    EXPECT_EQ(delegate->calls()[0].dict.count(), 0u) << "no scheduling result: every value is nil";

    const auto asbd = facadetest::pcm_format(44100, 1, 16);
    // Feeds about three seconds of media in about two seconds of real time. Video: 45 frames
    // stamped i * 1000 / 15 ms, so 0, 66, 133 and so on. Audio: three blocks of 1024 samples per
    // frame, 45 * 3 * 1024 = 138240 samples or 3.13 s at 44100 Hz, which keeps both tracks about
    // level.
    for (int i = 0; i < 45; ++i) {
        centre->videoBufferInput(facadetest::pattern_buffer(i, 640, 360, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
                                 CMTimeMake(i * 1000 / 15, 1000));
        for (int k = 0; k < 3; ++k) {
            // Running block number over all frames; n * 1024 is the block's first sample, so both
            // the sine and its time stamps continue without a gap from one block to the next.
            const int n = i * 3 + k;
            centre->audioBufferInput(
                facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, n * 1024, 1024), asbd, n * 1024));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // Encoding and sending go on after the last input, so the remaining frames get time to leave
    // before the state is checked and the encoder stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p->isKeyFrame());
    // The cloud bitrate arrived in the core: the session starts its adjustment there.
    EXPECT_EQ(p->publisher()->publish_get_adjust_bitrate(), 600000);
    // The source stops before the publisher, and the publisher is detached from the shared centre
    // only after its session has gone.
    centre->stopEncoder();
    p->stopPublish();
    EXPECT_FALSE(p->isPublishing());
    wait_session_freed(p);
    centre->setPublisher(std::weak_ptr<ZRVKEncodedFrameReceiver>());

    // SetUp cleared the records, so the first one here belongs to this push. Its sn is the stream
    // id that was set by hand, as no scheduling answer supplied one.
    auto stats = ZRVKCommonStatisticsEntry::sharedInstance()->records();
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats[0].call, "userStart");
    EXPECT_EQ(stats[0].net, "WIFI");
    EXPECT_EQ(stats[0].sn.value_or(""), "pushed");
    EXPECT_EQ(get(stats[0].kvList, "module"), "recoder");
    // The stop record is polled for, as it need not be there yet when stopPublish() returns. The
    // session id makes sure that it is this publisher's.
    EXPECT_TRUE(testutil::wait_for(
        [] {
            auto r = ZRVKCommonStatisticsEntry::sharedInstance()->records();
            return !r.empty() && r.back().call == "userStop" && r.back().sessionId == "sid-push";
        },
        5000));

    // Fetched only after the session has ended, because nginx finishes the recording when the push
    // stops.
    const std::string flv = server.WaitForRecording("pushed");
    ASSERT_FALSE(flv.empty()) << server.errorLog();
    auto keys = testutil::ffprobe_key_flags(flv);
    ASSERT_FALSE(keys.empty());
    EXPECT_TRUE(keys.front()) << "the stream starts at a key frame";
    std::string log;
    // Of the 45 frames fed in, those encoded before the connection stood and a key frame came are
    // not sent. The bound of 15 leaves room for that.
    EXPECT_GE(testutil::video_framemd5(flv, &log).size(), 15u) << log;
}

// One scheduling answer and whether the publisher should start a session from it. In the failing
// cases the delegate must hear false with no dictionary.
struct ScheduleCase {
    const char* name;
    int status;
    std::string body;
    int delayMs;
    bool succeeds;
};

TEST_F(StreamPublisherTest, SchedulingAnswersReachTheDelegate) {
    ScheduleServer server;
    // Well-formed JSON just above 1 MiB: 1 << 20 = 1048576 bytes of padding plus the other fields.
    const std::string big = R"({"sn":"x","mainAddr":"y","pad":")" + std::string(1 << 20, 'p') + "\"}";
    // The "server error" and "time-out" rows carry the same good body as the first row, so only
    // the status or the delay can make them fail.
    const ScheduleCase cases[] = {
        {"h265 word", 200, answer_json("h265"), 0, true},
        {"other word", 200, answer_json("h264"), 0, true},
        {"server error", 500, answer_json("h265"), 0, false},
        {"time-out", 200, answer_json("h265"), 2500, false},
        {"malformed", 200, "{\"sn\":", 0, false},
        {"wrong types", 200, R"({"sn":["a"],"mainAddr":"m"})", 0, false},
        {"1 MiB", 200, big, 0, false},
        {"missing fields", 200, R"({"encodeType":"h265"})", 0, false},
    };
    auto sink = relay_recording_sink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before startPublish(), because the server copies its answer when the request comes
        // in.
        server.answer(c.status, c.body, c.delayMs);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto p = make_publisher(delegate, std::string("sid-") + c.name);
        p->setSchedulUrl(server.url());
        ZRVKDictionary params;
        params.setString("room", "r-7");
        p->setSchedulParams(params);
        // The recording sink is shared by all cases, so success is measured as growth over this
        // count and not as an absolute number.
        const size_t connectionsBefore = sink->Connections().size();
        p->startPublish();
        ASSERT_TRUE(delegate->waitFor(1, 10000));
        auto calls = delegate->calls();
        if (!c.succeeds) {
            // A failed answer must leave no trace of a session: status false, a null dictionary,
            // and a bridge that was not initialised.
            EXPECT_FALSE(calls[0].status);
            EXPECT_FALSE(calls[0].hasDict);
            EXPECT_EQ(p->publisher()->sessionInited(), false);
        } else {
            // The relay connection of the session answered "connected".
            EXPECT_TRUE(calls[0].status);
            ASSERT_TRUE(calls[0].hasDict);
            const ZRVKDictionary& d = calls[0].dict;
            EXPECT_EQ(get(d, "streamId"), "sn-1");
            // Only "h265" selects HEVC; the other word ends up as "h264". With h265 the public
            // address becomes publishUrl and the relay address is offered as publish264Url.
            // Otherwise the relay address is itself publishUrl, and the alias and the second URL
            // are absent.
            const bool h265 = std::string(c.name) == "h265 word";
            EXPECT_EQ(get(d, "encode"), h265 ? "h265" : "h264");
            if (h265) {
                EXPECT_EQ(get(d, "publishUrl"), "rtmp://pub.example/live/sn-1");
                EXPECT_EQ(get(d, "streamIdAlias"), "alias-1");
                EXPECT_EQ(get(d, "publish264Url"), "relay://10.1.1.1:9000/main");
            } else {
                EXPECT_EQ(get(d, "publishUrl"), "relay://10.1.1.1:9000/main");
                EXPECT_FALSE(d.has("streamIdAlias"));
                EXPECT_FALSE(d.has("publish264Url"));
            }
            EXPECT_GT(sink->Connections().size(), connectionsBefore) << "the session went to the relay transport";
            EXPECT_EQ(p->scheduleState().token.value_or(""), "secret-token");
        }
        // The call count is taken last: only when the session is freed and the scheduler idle can
        // no further callback be on its way, so a size of 1 then really means one call.
        p->stopPublish();
        wait_session_freed(p);
        ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
        EXPECT_EQ(delegate->calls().size(), size_t(1)) << "one answer, one call";
    }
    // The server saw the parameters, never the signing key.
    for (const auto& b : server.bodies()) {
        EXPECT_NE(b.find("r-7"), std::string::npos) << b;
        EXPECT_EQ(b.find("publisher-sign-key"), std::string::npos) << b;
    }
}

TEST_F(StreamPublisherTest, NginxAsTheSchedulingServerWithAFixedAnswer) {
    // The port is chosen first because it has to be written into the nginx configuration as well
    // as into the publisher's URL.
    const int httpPort = testutil::free_tcp_port();
    testutil::NginxRtmpServer::Options o;
    // The server only plays the scheduling service here; no stream is pushed to it, so nothing
    // needs recording.
    o.record = false;
    // The http block stands at the top level of the configuration, beside the rtmp one. nginx
    // expands variables in the text of "return", so the JSON inside the single quotes must contain
    // neither a dollar sign nor a single quote; answer_json() has none.
    o.extraTopConfig = "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) +
                       ";\n    location /schedule {\n      default_type application/json;\n      return 200 '" +
                       answer_json("h265") + "';\n    }\n  }\n}\n";
    testutil::NginxRtmpServer nginx(o);
    ASSERT_TRUE(nginx.Start()) << nginx.last_error() << nginx.errorLog();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-nginx-schedule");
    p->setSchedulUrl("http://127.0.0.1:" + std::to_string(httpPort) + "/schedule");
    p->startPublish();
    ASSERT_TRUE(delegate->waitFor(1, 10000));
    auto calls = delegate->calls();
    EXPECT_TRUE(calls[0].status);
    ASSERT_TRUE(calls[0].hasDict);
    EXPECT_EQ(get(calls[0].dict, "publishUrl"), "rtmp://pub.example/live/sn-1");
    EXPECT_EQ(get(calls[0].dict, "streamIdAlias"), "alias-1");
    p->stopPublish();
    wait_session_freed(p);
}

// Neither address nor scheduling URL is set on the publisher. The 500 answer keeps the test short:
// one recorded body proves that the default address was asked once, and no session has to be freed
// afterwards.
TEST_F(StreamPublisherTest, NoScheduleAddressUsesTheDefaultSetting) {
    ScheduleServer server;
    server.answer(500, "{}");
    ZRVKCommonPrefs::sharedPrefs()->setDefaultScheduleAddress(server.url());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-default");
    p->startPublish();
    ASSERT_TRUE(delegate->waitFor(1, 10000));
    EXPECT_EQ(server.bodies().size(), 1u);
    EXPECT_FALSE(delegate->calls()[0].status);
    p->stopPublish();
}

// The request is sent, the publisher is stopped after 200 ms, and the answer comes at about 1500
// ms, while another publisher is already running. It must reach neither the old delegate nor the
// new push.
TEST_F(StreamPublisherTest, StoppedPublishersLateAnswerGoesNowhere) {
    ScheduleServer server;
    server.answer(200, answer_json("h264"), 1500);
    auto sink = relay_recording_sink();
    struct Row {
        const char* name;
        bool releaseOld;
    } rows[] = {{"old publisher released", true}, {"old publisher still held", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each publisher hands the cloud control's scheduling time-out on.
        ZRVKDictionary cc;
        // Raised above the 1500 ms delay, so that the old request ends with a real answer and not
        // with a time-out. The log check for "schedule answered" confirms it.
        cc.setInt("ip_scheduling_timeout", 5);
        ZRVKCommonCloudControl::sharedInstance()->setPublisherCCInfo(cc);
        // Created anew for each row, so the expected counts of 1 refer to this row alone.
        zrvk::LogCapture capture;
        auto oldDelegate = std::make_shared<RecordingDelegate>();
        auto old = make_publisher(oldDelegate, "sid-old");
        old->setSchedulUrl(server.url());
        old->startPublish();
        // Gives the request time to reach the server; the stop is meant to happen while the answer
        // is pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        old->stopPublish();
        // Held separately so that the bridge can still be inspected after the publisher itself has
        // been released.
        std::shared_ptr<ZRVKPublishKit> oldBridge = old->publisher();
        // One row lets the callback find no publisher, the other a publisher that is stopped but
        // alive. Both must take the same way out and log the same line.
        if (r.releaseOld) old.reset();

        // A new push starts meanwhile (with an address, so it asks nobody).
        auto newDelegate = std::make_shared<RecordingDelegate>();
        auto fresh = make_publisher(newDelegate, "sid-new");
        fresh->setPublishAddr(std::string("rtmp://127.0.0.1:1/live/none"));
        fresh->startPublish();
        const size_t connectionsBefore = sink->Connections().size();

        // Without this wait the checks below would run before the late answer arrived and pass
        // without testing anything.
        ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();
        EXPECT_TRUE(oldDelegate->calls().empty());
        EXPECT_EQ(sink->Connections().size(), connectionsBefore) << "no stray relay session";
        EXPECT_FALSE(oldBridge->sessionInited());
        EXPECT_EQ(capture.Count("ZRVKLive when schedule callback publisher had released"), 1u);
        EXPECT_EQ(capture.Count("schedule answered sid:sid-old"), 1u) << "the late answer itself succeeded";
        fresh->stopPublish();
        wait_session_freed(fresh);
    }
}

TEST_F(StreamPublisherTest, SessionEventsAfterStopAndReleaseHitNothing) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-events");
    // The context is the publisher's number stored in a pointer-sized value, not the address of an
    // object. It must not be dereferenced; the callbacks look the publisher up by it, which is why
    // a late event after release does no harm.
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(p->publisherId()));
    zrvk::LogCapture capture;
    // Event 101 and 7: logged, nothing else.
    ZRVKPublisher::callback_t(1, EEVENT_SET_ENCODER_BITRATE, nullptr, context);
    ZRVKPublisher::callback_t(1, EEVENT_STREAM_PUBLISHED, nullptr, context);
    EXPECT_EQ(capture.Count("publish event ret:101"), 1u);
    EXPECT_EQ(capture.Count("publish event ret:7"), 1u);
    EXPECT_TRUE(delegate->calls().empty());
    // Connect failed before the stop: the delegate hears NO with the dictionary.
    ZRVKPublisher::callback_t(1, EEVENT_CONNECT_FAILED, nullptr, context);
    ASSERT_EQ(delegate->calls().size(), 1u);
    EXPECT_FALSE(delegate->calls()[0].status);
    EXPECT_TRUE(delegate->calls()[0].hasDict);
    EXPECT_EQ(capture.Count("publish connect failed"), 1u);
    p->stopPublish();
    ZRVKPublisher::callback_t(1, EEVENT_CONNECTED, nullptr, context);
    EXPECT_EQ(delegate->calls().size(), 1u) << "no delegate call after stop";
    p.reset();
    // The id outlives the publisher and resolves to nothing; a stale id of
    // a newer publisher is never the same number.
    ZRVKPublisher::callback_t(1, EEVENT_CONNECTED, nullptr, context);
    ZRVKPublisher::scheduleCB(kScheduleSucceeded, "", nullptr, context);
    // p is already reset, so the old number is read back from the context for the comparison.
    auto next = ZRVKPublisher::init();
    EXPECT_NE(next->publisherId(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
    EXPECT_EQ(delegate->calls().size(), 1u);
}

// Real encoded frames are made first and then handed to two publishers by hand, so the moment at
// which each frame meets each gate is under the test's control.
TEST_F(StreamPublisherTest, GatesHoldFramesUntilAKeyFrameReachedAnOpenSession) {
    // Frames of a small encoded clip.
    auto receiver = facadetest::reset_routing_centre();
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoEncoderOutputSize(CGSize{320, 240});
    centre->setVideoPushStreamWedge(true);
    centre->startEncoder();
    for (int i = 0; i < 4; ++i)
        centre->videoBufferInput(facadetest::pattern_buffer(i, 320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
                                 CMTimeMake(i * 66, 1000));
    // Encoding is asynchronous, so the encoder is stopped only after all four frames have come
    // out.
    ASSERT_TRUE(testutil::wait_for([&] { return receiver->video_count() >= 4; }, 10000));
    centre->stopEncoder();
    auto video = receiver->video();
    // The rest of the test uses frame 0 as the key frame and frame 1 as the inter frame, so it
    // stops here if the encoder produced something else.
    ASSERT_TRUE(video[0].keyFrame);
    ASSERT_FALSE(video[1].keyFrame);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-gates");
    // Not publishing: nothing passes, nothing latches.
    p->videoEncodedFrame(video[0].sample, true);
    EXPECT_FALSE(p->isKeyFrame());
    EXPECT_TRUE(p->publisher()->sps().empty());
    // Publishing but no session yet (scheduling never answers here): the key
    // frame reaches the bridge (parameter sets copied) but does not latch.
    ScheduleServer server;
    // With a delay of 3000 ms the key frame below is certain to arrive before any session is open.
    server.answer(200, answer_json("h264"), 3000);
    p->setSchedulUrl(server.url());
    p->startPublish();
    p->videoEncodedFrame(video[0].sample, true);
    EXPECT_FALSE(p->publisher()->sps().empty());
    EXPECT_FALSE(p->isKeyFrame()) << "a key frame no session took must not start the stream";
    p->stopPublish();
    ZRVKCommonScheduleEntry::sharedInstance()->waitForIdle();

    // With an open session (relay transport): the key frame latches, every later frame passes.
    auto r2 = make_publisher(delegate, "sid-gates-2");
    server.answer(200, answer_json("h264"), 0);
    r2->setSchedulUrl(server.url());
    r2->startPublish();
    ASSERT_TRUE(testutil::wait_for([&] { return r2->publisher()->sessionInited(); }, 10000));
    // An initialised session is not enough: the frames are offered only once the brief statistics
    // also show a status other than 0.
    ASSERT_TRUE(testutil::wait_for(
        [&] {
            StatisticsBriefInfo b{};
            return r2->publisher()->publish_get_brief_stats(&b) == 0 && b.status != 0;
        },
        5000));
    auto data = std::make_shared<const std::vector<uint8_t>>(testutil::fake_adts_frame());
    r2->videoEncodedFrame(video[1].sample, false);  // inter frame first: dropped
    EXPECT_FALSE(r2->isKeyFrame());
    // The order shows the gate at work: the inter frame before it left isKeyFrame() false, and
    // this key frame, now that a session takes it, turns it true.
    r2->videoEncodedFrame(video[0].sample, true);
    EXPECT_TRUE(r2->isKeyFrame());
    r2->videoEncodedFrame(video[1].sample, false);
    r2->audioEncodedFrame(data, CMTimeMake(100, 1000));
    r2->stopPublish();
    wait_session_freed(r2);
}

TEST_F(StreamPublisherTest, LateAnswerMidGopStillGivesARelayStreamDecodableFromItsFirstFrame) {
    ScheduleServer server;
    server.answer(200, answer_json("h264"), 1500);  // key frames pass the gates before it
    ZRVKDictionary cc;
    cc.setInt("ip_scheduling_timeout", 5);  // handed on by the publisher at init
    ZRVKCommonCloudControl::sharedInstance()->setPublisherCCInfo(cc);
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoEncoderOutputSize(CGSize{320, 240});
    centre->setVideoEncoderKeyframeInterval(1);
    centre->setVideoPushStreamWedge(true);
    centre->setAudioPushStreamWedge(true);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto p = make_publisher(delegate, "sid-relay-late");
    p->setSchedulUrl(server.url());
    centre->setPublisher(p);
    centre->startEncoder();
    p->startPublish();
    const auto asbd = facadetest::pcm_format(44100, 1, 16);
    // Feeds five seconds of media in at least three seconds: 75 frames, 40 ms apart. The answer
    // after 1500 ms falls near frame 37. With key frames about 15 frames apart the stream can then
    // start near frame 45, which leaves some 30 frames, well above the 10 asked for below.
    for (int i = 0; i < 75; ++i) {
        centre->videoBufferInput(facadetest::pattern_buffer(i, 320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
                                 CMTimeMake(i * 1000 / 15, 1000));
        for (int k = 0; k < 3; ++k) {
            const int n = i * 3 + k;
            centre->audioBufferInput(
                facadetest::pcm_sample(facadetest::pcm_sine(44100, 1, 16, n * 1024, 1024), asbd, n * 1024));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    centre->stopEncoder();
    ASSERT_TRUE(p->publisher()->sessionInited());
    ASSERT_TRUE(delegate->waitFor(1, 5000));
    EXPECT_TRUE(delegate->calls()[0].status);
    p->stopPublish();
    wait_session_freed(p);
    centre->setPublisher(std::weak_ptr<ZRVKEncodedFrameReceiver>());

    // The sink also lists connections of other publishers, so this one is found by its session id.
    // -1 remains if there is none, and the next check stops the test.
    int relay = -1;
    for (const auto& c : relay_recording_sink()->Connections())
        if (c.sid == "sid-relay-late") relay = c.relayHandle;
    ASSERT_GE(relay, 0);
    testutil::Bytes annexb;
    size_t videoFrames = 0;
    bool first = true;
    for (const auto& f : sessiontest::relay_frames(relay)) {
        // Only message types 2 and 3 carry video here, 2 being the key frames; audio and invalid
        // messages are skipped.
        if (!f.valid || (f.messageType != 2 && f.messageType != 3)) continue;
        if (first) {
            EXPECT_EQ(f.messageType, 2u) << "the relay stream starts at a key frame";
        }
        first = false;
        // The stream's private units are taken out first, so that what is collected is plain H.264
        // Annex B that ffmpeg can read.
        const testutil::Bytes stripped = sessiontest::strip_private_units(f.payload, testutil::Codec::H264, nullptr);
        annexb.insert(annexb.end(), stripped.begin(), stripped.end());
        ++videoFrames;
    }
    ASSERT_GT(videoFrames, 10u);
    testutil::TempDir dir;
    const std::string path = dir.file("relay.h264");
    ASSERT_TRUE(testutil::write_file(path, annexb));
    const size_t decoded = testutil::framemd5(path, "-f h264").size();
    // The end-of-stream unit is counted as a video message but gives no picture, hence the + 1: 31
    // messages need at least 30 pictures. A stream that began in the middle of a group would lose
    // more.
    EXPECT_GE(decoded + 1, videoFrames) << "every frame but the end-of-stream unit decodes";
    EXPECT_GT(decoded, 0u);
}

// Publish type and codec as input, with the two format numbers they must lead to. Codec 1 alone
// gives 16 for both, but publish type 2 gives 1 and 0 even when the codec is 1.
struct MediaCase {
    const char* name;
    uint64_t publishType;
    uint64_t codec;
    int32_t inputFormat, outputFormat;
};

TEST_F(StreamPublisherTest, MediaSettingsFollowTheRoutingCentre) {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    // Fractional sizes on purpose: 1280.7 and 720.2 must be cut to 1280 and 720, not rounded up.
    centre->setVideoEncoderOutputSize(CGSize{1280.7, 720.2});
    centre->setVideoEncoderBitrate(900);
    centre->setVideoEncoderFps(20);
    centre->setVideoEncoderKeyframeInterval(3);
    const MediaCase cases[] = {
        {"h264", 0, 0, 0, 0},
        {"h265", 0, 1, 16, 16},
        {"audio only with h265", 2, 1, 1, 0},
        {"video only h264", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The codec belongs to the shared centre and the publish type to the publisher;
        // currentMediaSettings() has to bring the two together.
        centre->setVideoCodecType(c.codec);
        auto p = ZRVKPublisher::init();
        p->setPublishType(c.publishType);
        media_settings_t m = p->currentMediaSettings();
        EXPECT_EQ(m.inputVideoFormat, c.inputFormat);
        EXPECT_EQ(m.outputVideoFormat, c.outputFormat);
        EXPECT_EQ(m.inputWidth, 1280);
        EXPECT_EQ(m.outputHeight, 720);
        EXPECT_EQ(m.reserved2, 2);
        // Bitrates are scaled by 1000, so 900 becomes 900000, and the peak equals the target.
        EXPECT_EQ(m.bitrate, 900000);
        EXPECT_EQ(m.peekBitrate, 900000);
        EXPECT_EQ(m.fps, 20);
        // The centre holds the key frame interval in seconds, the settings hold it in frames: 3 *
        // 20 fps = 60.
        EXPECT_EQ(m.IDRInterval, 60);
        EXPECT_EQ(m.sampleRate, 44100);
        EXPECT_EQ(m.audioBitrate, 64000);
        EXPECT_EQ(m.channels, 1);
        EXPECT_EQ(m.bitsPerSample, 16);
        EXPECT_FALSE(m.isHEAAC);
    }
}

TEST_F(StreamPublisherTest, SettersAndJson) {
    auto p = ZRVKPublisher::init();
    // Starts after init(), so anything logged while the publisher was being created is not
    // counted.
    zrvk::LogCapture capture;
    p->setAutoBitrete(false);  // the stored value: calls nothing
    EXPECT_EQ(capture.Count("publish_set_autoadjust_state"), 0u);
    p->setAutoBitrete(true);
    EXPECT_TRUE(p->autoBitrete());
    p->transH264(true);
    auto recs = ZRVKCommonStatisticsEntry::sharedInstance()->records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().call, "trans264");
    // Three bytes of value 7, sent with no session open; the call simply has to return.
    p->sendUserData(std::make_shared<const std::vector<uint8_t>>(3, 7), true);
    ZRVKDictionary d;
    ASSERT_TRUE(d.parse(R"({"a":1,"url":"http://x/y","n":{"b":"c"}})"));
    const std::string json = ZRVKPublisher::dictionaryToJson(d);
    EXPECT_NE(json.find('\n'), std::string::npos) << "pretty-printed";
    // Some JSON writers escape slashes, which would turn the URL into another text; here it must
    // come through as it was.
    EXPECT_NE(json.find("http://x/y"), std::string::npos) << json;
    ZRVKDictionary back;
    ASSERT_TRUE(back.parse(json));
    // Both sides are compared in the same serialised form, because the pretty-printed text differs
    // in its white space.
    EXPECT_EQ(back.toJSONString(), d.toJSONString());
}

}  // namespace
