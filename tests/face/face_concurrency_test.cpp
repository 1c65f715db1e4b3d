// Two handles on two threads for 10 s at 200 frames per second, with a
// detector that takes 5 ms on each worker, still images in between and
// features destroyed and initialised again all along; meant for the TSan
// build, checked in every build: every call answers, no result is out of
// range, the workers keep detecting, and everything is released at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "face_doubles.h"
#include "face_test_util.h"
#include "zr_human_action.h"

using namespace facetest;

namespace {

struct Tally {
    int calls = 0;
    int failures = 0;
    int out_of_range = 0;
    int cycles = 0;
};

TEST(FaceConcurrency, TwoHandlesOnTwoThreadsWithInitAndDestroyCycles) {
    DoubleOptions o;
    o.detect_sleep_ms = 5;
    o.detections = 2;
    FaceDoubles doubles(o);
    testutil::TempDir models("zrvk-face-models");
    ASSERT_TRUE(write_model_folder(models.path()));
    const std::string folder = models.path();

    const Bytes nv12 = flat_420(640, 480, 110, 90, 160);
    const Bytes bgr = colour_blocks(320, 240);
    const Bytes nv21 = flat_420(1280, 720, 140, 120, 130, true);
    // A number of calls, not a time: a slow machine (sanitizers, load) takes
    // longer but runs the same cycles.
    const int calls = 1200;
    const std::chrono::microseconds period(5000);  // at most 200 Hz

    auto run = [&](int seed, Tally* t) {
        ZR_Threadparam* h = nullptr;
        if (zr_mobile_human_action_create(&h) != 0 || zr_mobile_human_action_init(h, folder.c_str(), ZR_FEATURE_ALL) != 0) {
            ++t->failures;
            return;
        }
        const int32_t destroys[] = {ZR_FEATURE_DETECT, ZR_FEATURE_TRACK, ZR_FEATURE_ATTRIBUTE, ZR_FEATURE_VERIFY,
                                    ZR_FEATURE_ALL};
        auto next = std::chrono::steady_clock::now();
        zr_mobile_result r;
        for (int n = 1; n <= calls; ++n) {
            zr_detect_config c{};
            c.frame_id = static_cast<uint64_t>(n);
            c.fov = 60.0f;
            const int rotation = (n + seed) % 5;
            int32_t code;
            if (n % 41 == 0) {
                code = zr_mobile_human_action_detectpic(h, bgr.data(), ZR_PIX_FMT_BGR, 320, 240, 8, rotation, &c, &r);
            } else if (n % 3 == 0) {
                code = zr_mobile_human_action_detect(h, nv21.data(), ZR_PIX_FMT_NV21, 1280, 720, 8, rotation, &c, &r);
            } else {
                code = zr_mobile_human_action_detect(h, nv12.data(), ZR_PIX_FMT_NV12, 640, 480, 8, rotation, &c, &r);
            }
            ++t->calls;
            if (code != 0) ++t->failures;
            if (r.face_count < 0 || r.face_count > ZR_MAX_FACES) ++t->out_of_range;
            if (n % 97 == 0) {
                // Released while the worker may be detecting, then back.
                zr_mobile_human_action_destroy(h, destroys[(n / 97 + seed) % 5]);
                if (n % 2 == 0) zr_mobile_human_action_setparam(h, ZR_PARAM_DETECT, folder.c_str());
                if (zr_mobile_human_action_init(h, folder.c_str(), ZR_FEATURE_ALL) != 0) ++t->failures;
                ++t->cycles;
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        if (zr_mobile_human_action_release(h) != 0) ++t->failures;
    };

    Tally a, b;
    std::thread ta(run, 0, &a), tb(run, 1, &b);
    ta.join();
    tb.join();
    for (const Tally* t : {&a, &b}) {
        EXPECT_EQ(t->failures, 0);
        EXPECT_EQ(t->out_of_range, 0);
        EXPECT_GT(t->cycles, 1);
    }
    // Detections keep coming: the tracker asks every 10th call.
    EXPECT_GT(doubles.probe().detections().size(), static_cast<size_t>((a.calls + b.calls) / 40));
    EXPECT_EQ(doubles.probe().handlers_alive.load(), 0);
    for (int k = 0; k < zr_face::kHandlerKinds; ++k) EXPECT_EQ(doubles.probe().live_models[k].load(), 0);
}

}  // namespace
