// A forced reconnection while the next attempt is announcing itself.
//
// The session's handler of "published" takes the session's media locks (it
// sends the decoder configurations), and the session writes every frame with
// one of those locks held. A frame written right after a forced reconnection
// retires the attempt whose thread may still be inside that handler: the
// frame must not wait for that thread, or neither can go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nginx_fixture.h"
#include "rtmp/LiveWriter.h"
#include "rtmp/rtmp_api.h"
#include "test_util.h"
#include "zrvk_object.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testutil::wait_for;

// Stands in for the session: once armed, its "published" handler waits for
// the frame lock as the session's handler waits for the video lock. The wait
// is bounded so that a deadlock shows as a timed-out handler, not a hang.
class SessionStandIn : public Object {
public:
    enum Outcome { kNone, kGotTheLock, kGaveUp };

    static constexpr auto kHandlerPatience = 10s;

    static void Callback(EEvent event, const void*, const std::weak_ptr<Object>& context) {
        auto self = lock_as<SessionStandIn>(context);
        if (!self || event != EEVENT_STREAM_PUBLISHED) return;
        self->published.fetch_add(1);
        if (!self->armed.load() || self->inHandler.exchange(true)) return;
        // Polled rather than timed: TSan does not follow timed waits on a mutex.
        const auto end = Clock::now() + kHandlerPatience;
        while (!self->frameLock.try_lock()) {
            if (Clock::now() > end) {
                self->outcome.store(kGaveUp);
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
        self->frameLock.unlock();
        self->outcome.store(kGotTheLock);
    }

    std::mutex frameLock;
    std::atomic<int> published{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> inHandler{false};
    std::atomic<int> outcome{kNone};
};

TEST(RtmpReconnectLock, FrameAfterForcedReconnectDoesNotWaitForTheAnnouncingAttempt) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    auto session = std::make_shared<SessionStandIn>();
    LiveWriter* writer = rtmp_create_session(server.url("lock").c_str(), nullptr, "sid-lock", 25, 3, 10, true,
                                             &SessionStandIn::Callback, session);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(wait_for([&] { return session->published.load() >= 1; }, 10s));

    // An audio-only stream gets going: its headers go out with the
    // placeholder key frame, and the first queued tag ends the link check,
    // so from here on only frames start new attempts.
    static const uint8_t kFakeKey[5] = {0x00, 0x00, 0x00, 0x01, 0x65};
    const std::vector<uint8_t> aac = testutil::fake_adts_frame();
    uint64_t ts = 1000;
    ASSERT_EQ(rtmp_write_audio(writer, aac.data(), aac.size(), ts), 0);
    ASSERT_EQ(rtmp_write_video(writer, kFakeKey, sizeof(kFakeKey), ts, ts, true, false, 0, 0, 0, nullptr, true), 0);
    ASSERT_EQ(rtmp_write_audio(writer, aac.data(), aac.size(), ts += 23), 0);

    // The frame path holds its lock from here on, as a session holds its
    // media lock around every write.
    session->armed.store(true);
    std::unique_lock<std::mutex> frameLock(session->frameLock);
    ASSERT_EQ(rtmp_force_reconnect(writer, nullptr, 0), 0);
    ASSERT_EQ(rtmp_write_audio(writer, aac.data(), aac.size(), ts += 23), 0);  // starts the next attempt
    ASSERT_TRUE(wait_for([&] { return session->inHandler.load(); }, 10s))
        << "the second attempt was never published";

    // Its handler now waits for the frame lock. Another forced reconnection,
    // and the next frame retires the attempt whose thread is in the handler.
    ASSERT_EQ(rtmp_force_reconnect(writer, nullptr, 0), 0);
    const auto t0 = Clock::now();
    rtmp_write_audio(writer, aac.data(), aac.size(), ts += 23);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    frameLock.unlock();

    ASSERT_TRUE(wait_for([&] { return session->outcome.load() != SessionStandIn::kNone; },
                         SessionStandIn::kHandlerPatience + 5s));
    EXPECT_EQ(session->outcome.load(), SessionStandIn::kGotTheLock)
        << "the frame waited " << waited.count() << " ms for the thread whose handler waited for the frame's lock";

    // Every attempt's thread, the retired ones too, is joined by the end.
    const auto d0 = Clock::now();
    rtmp_destroy_session(writer, false);
    EXPECT_LT(Clock::now() - d0, 5s);
}

}  // namespace
