// Races of the routing centre (run under TSan and ASan): two capture threads
// feed pictures and PCM while a third starts and stops the encoders, posts
// life-cycle changes and swaps the publisher; nothing crashes, dead-locks
// or leaks, and no frame arrives after the last stopEncoder returned.
#include "routing/ZRVKDataDistributeCenter.h"

#include "livekit_test_env.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CountingReceiver : public ZRVKEncodedFrameReceiver {
public:
    std::atomic<int> video{0}, audio{0}, late{0};
    std::atomic<bool> closed{false};
    void videoEncodedFrame(const CMSampleBufferRef& sample, bool) override {
        if (closed.load()) ++late;
        if (sample) ++video;
    }
    void audioEncodedFrame(const ZRVKData& data, CMTime) override {
        if (closed.load()) ++late;
        if (data && !data->empty()) ++audio;
    }
};

TEST(RoutingStress, CaptureThreadsAgainstStartStopAndLifeCycle) {
    facadetest::reset_routing_centre();
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoPushStreamWedge(true);
    centre->setAudioPushStreamWedge(true);
    centre->setVideoEncoderOutputSize(CGSize{160, 120});
    std::vector<std::shared_ptr<CountingReceiver>> receivers{std::make_shared<CountingReceiver>()};
    centre->setPublisher(receivers.back());

    std::atomic<bool> running{true};
    std::thread videoThread([&] {
        auto picture = facadetest::pattern_buffer(0, 160, 120, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        for (int64_t i = 0; running.load(); ++i) {
            centre->videoBufferInput(picture, CMTimeMake(i, 30));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread audioThread([&] {
        const auto asbd = facadetest::pcm_format(44100, 1, 16);
        const auto pcm = facadetest::pcm_sine(44100, 1, 16, 0, 1024);
        for (int64_t i = 0; running.load(); ++i) {
            centre->audioBufferInput(facadetest::pcm_sample(pcm, asbd, i * 1024));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    for (int i = 0; i < 200; ++i) {
        switch (i % 4) {
            case 0: centre->startEncoder(); break;
            case 1: ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationWillResignActiveNotification); break;
            case 2: ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationDidBecomeActiveNotification); break;
            case 3: centre->stopEncoder(); break;
        }
        if (i % 4 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let frames flow
        if (i % 50 == 49) {
            // A new publisher; the old one goes while frames may be in flight.
            receivers.push_back(std::make_shared<CountingReceiver>());
            centre->setPublisher(receivers.back());
            receivers[receivers.size() - 2].reset();
        }
    }
    centre->startEncoder();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    centre->stopEncoder();
    auto last = receivers.back();
    last->closed.store(true);
    // The capture threads keep feeding: with the encoders gone nothing may come out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running.store(false);
    videoThread.join();
    audioThread.join();

    EXPECT_EQ(0, last->late.load());
    EXPECT_GT(last->video.load() + last->audio.load(), 0) << "frames flowed while the encoders ran";
    facadetest::reset_routing_centre();
}

}  // namespace
