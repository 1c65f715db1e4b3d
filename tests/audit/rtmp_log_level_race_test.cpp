// A new connection attempt while another one is sending: the RTMP client's
// log level is one unguarded process-wide value that every send reads.
// Meant for the TSan build; elsewhere it checks that both sides go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nginx_fixture.h"
#include "rtmp/LiveWriter.h"
#include "rtmp/rtmp_api.h"
#include "rtmp/RTMPSink.h"
#include "test_util.h"
#include "zrvk_object.h"

namespace {

using namespace std::chrono_literals;

class Published : public Object {
public:
    static void Callback(EEvent event, const void*, const std::weak_ptr<Object>& context) {
        auto self = lock_as<Published>(context);
        if (self && event == EEVENT_STREAM_PUBLISHED) self->count.fetch_add(1);
    }
    std::atomic<int> count{0};
};

TEST(RtmpLogLevel, NewAttemptsWhileAnotherConnectionSends) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    auto published = std::make_shared<Published>();
    LiveWriter* writer = rtmp_create_session(server.url("level").c_str(), nullptr, "sid-level", 25, 3, 10, true,
                                             &Published::Callback, published);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(testutil::wait_for([&] { return published->count.load() >= 1; }, 10s));

    // An audio-only stream keeps the connection's thread sending.
    static const uint8_t kFakeKey[5] = {0x00, 0x00, 0x00, 0x01, 0x65};
    const std::vector<uint8_t> aac = testutil::fake_adts_frame();
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::thread feeder([&] {
        uint64_t ts = 1000;
        while (!stop.load()) {
            if (rtmp_write_audio(writer, aac.data(), aac.size(), ts) == 0) ++queued;
            if (!rtmp_is_no_video_notified(writer))
                rtmp_write_video(writer, kFakeKey, sizeof(kFakeKey), ts, ts, true, false, 0, 0, 0, nullptr, true);
            ts += 23;
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(testutil::wait_for(
        [&] {
            stat_info_t st{};
            return rtmp_get_stats(writer, &st) && st.sentFrames[STAT_KIND_AUDIO] > 20;
        },
        10s));

    // Meanwhile attempts are set up (and dropped before they start).
    for (int i = 0; i < 50; ++i) {
        auto sink = std::make_shared<RTMPSink>(server.url("other").c_str(), nullptr, "sid-other",
                                               static_cast<uint32_t>(i + 1), nullptr, std::weak_ptr<Object>());
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    feeder.join();
    EXPECT_GT(queued.load(), 0);
    stat_info_t st{};
    ASSERT_TRUE(rtmp_get_stats(writer, &st));
    EXPECT_EQ(st.connectionTag, 1u) << "the sending connection went on undisturbed";
    rtmp_destroy_session(writer, false);
}

}  // namespace
