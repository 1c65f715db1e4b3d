// The engine handle with handler doubles: the hand-off to the worker and the
// detection-request cycle, hand-off waits, destroy and re-init, the frame
// buffer, refused frames, grey frames, still images, failures inside
// handlers and the release of a handle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ZR_Threadparam.h"
#include "face_doubles.h"
#include "face_test_util.h"
#include "zr_human_action.h"
#include "zrvk_log.h"

using namespace facetest;

namespace {

// Plain indices into the probe's arrays, which keep one counter per handler kind.
constexpr int kDet = static_cast<int>(HandlerKind::Detection);
constexpr int kTrack = static_cast<int>(HandlerKind::Tracking);

// Doubles, a model folder and one handle initialised with `bits`.
class Engine {
public:
    // EXPECT is used because gtest's ASSERT macros return a void expression, which a constructor
    // cannot do; a failed setup is reported and the test body still runs. With `bits` 0 the handle
    // is created but not initialised.
    explicit Engine(int32_t bits, DoubleOptions options = {}) : doubles(options) {
        EXPECT_TRUE(write_model_folder(models.path()));
        EXPECT_EQ(zr_mobile_human_action_create(&h), 0);
        if (h && bits) {
            EXPECT_EQ(zr_mobile_human_action_init(h, models.path().c_str(), bits), 0);
        }
    }
    // The body runs before any member is destroyed, so the handle goes while the doubles and the
    // model folder still exist. A test that releases the handle itself must set `h` to null, or it
    // would be released twice.
    ~Engine() {
        if (h) zr_mobile_human_action_release(h);
    }

    // Runs the per-frame path and leaves the answer in `last`. `h_` is the frame height; the plain
    // `h` is the handle.
    int32_t detect(const Bytes& frame, zr_pixel_format f, int w, int h_, uint64_t id, int rotation = 0) {
        zr_detect_config c{};
        c.frame_id = id;
        c.fov = 50.0f;
        return zr_mobile_human_action_detect(h, frame.data(), f, w, h_, 8, rotation, &c, &last);
    }
    // Same for the still-image path, with the rotation fixed at 0.
    int32_t detectpic(const Bytes& frame, zr_pixel_format f, int w, int h_, uint64_t id) {
        zr_detect_config c{};
        c.frame_id = id;
        c.fov = 50.0f;
        return zr_mobile_human_action_detectpic(h, frame.data(), f, w, h_, 8, 0, &c, &last);
    }
    // Until the worker has taken the frame handed to it.
    bool worker_took_frame() {
        // `consumed` says the frame was taken, not that its detection has ended; a test that needs
        // the outcome also waits on the probe. The detection handler is there to ask even when the
        // handle was initialised without the detection bit.
        return testutil::wait_for([&] { return h->handler(HandlerKind::Detection)->consumed.load(); }, 5000);
    }
    Probe& probe() { return doubles.probe(); }

    // Declared before `h`, so the folder and the doubles are built before the handle is created.
    testutil::TempDir models{"zrvk-face-models"};
    FaceDoubles doubles;
    ZR_Threadparam* h = nullptr;
    // The same object goes into each call made through the helpers, which lets a test see what a
    // later call leaves unchanged.
    zr_mobile_result last;
};

// Handlers see this frame at half size, 320 x 240.
const Bytes kNv12 = flat_420(640, 480, 120, 100, 150);

TEST(FaceHandle, FirstDetectHandsItsFrameOverAndALaterStepTracksTheDetections) {
    DoubleOptions o;
    o.detect_sleep_ms = 30;
    o.detections = 2;
    Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK, o);
    ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 1), 0);
    // Waits for the finished detection, not just for the hand-off: the double sleeps 30 ms, and
    // its entry is what the next lines read.
    ASSERT_TRUE(e.probe().wait_detections(1, 5000));
    const Probe::Detection d = e.probe().detections()[0];
    EXPECT_EQ(d.frame_id, 1u);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    // The next tracking step starts after the detection has finished.
    ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 2), 0);
    EXPECT_EQ(e.last.face_count, 2);
    EXPECT_EQ(e.last.frame_id, 2u);
    // Boxes in input pixels: the double's (10, 10, 40, 50) divided by 0.5.
    EXPECT_EQ(std::vector<int>({e.last.faces[0].left, e.last.faces[0].top, e.last.faces[0].right,
                                e.last.faces[0].bottom}),
              std::vector<int>({20, 20, 80, 100}));
    // The value set in Engine::detect has to arrive at the handler unchanged.
    EXPECT_EQ(e.probe().last_fov.load(), 50.0f);
}

TEST(FaceHandle, TheTrackersRequestDecidesWhichFramesAreDetected) {
    Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK);
    for (uint64_t id = 1; id <= 30; ++id) {
        ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, id), 0);
        // Waiting after each frame keeps the worker free for the next request. Without it, a slow
        // worker could still be busy at frame 11 or 21 and the ids below would vary.
        ASSERT_TRUE(e.worker_took_frame());
    }
    // The last hand-off is only known to be taken, so the third detection may still be running
    // here.
    ASSERT_TRUE(e.probe().wait_detections(3, 5000));
    std::vector<uint64_t> ids;
    for (const Probe::Detection& d : e.probe().detections()) ids.push_back(d.frame_id);
    // Set at creation, then by every 10th tracking call (calls 10 and 20).
    EXPECT_EQ(ids, std::vector<uint64_t>({1, 11, 21}));
    // Tracking runs on each frame, whether or not that frame is also detected. Call 30 raises a
    // request as well, but no frame follows to serve it, so three detections remain the total.
    EXPECT_EQ(e.probe().process_calls[kTrack].load(), 30);
}

TEST(FaceHandle, OnlyAPendingDetectionHoldsUpTheHandOff) {
    // With the attribute or verification bit and no detection, or a worker
    // that has taken every frame, no call waits for the worker.
    const int32_t cases[] = {ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_TRACK, ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_VERIFY | ZR_FEATURE_TRACK,
                             ZR_FEATURE_ALL};
    for (int32_t bits : cases) {
        SCOPED_TRACE("bits 0x" + std::to_string(bits));
        Engine e(bits);
        // 25 frames go past the tracker's requests at calls 10 and 20, so with all features on the
        // hand-off of a detection is met three times: frames 1, 11 and 21.
        for (uint64_t id = 1; id <= 25; ++id) {
            ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, id), 0);
            ASSERT_TRUE(e.worker_took_frame());
        }
        // Counts hand-off waits that ran out; a call that waited on a worker with nothing to take
        // would show up here.
        EXPECT_EQ(e.h->handoff_timeouts(), 0u);
    }
}

TEST(FaceHandle, DestroyReleasesTheNamedFeaturesAndWhatDetectionTakesWithIt) {
    struct Case {
        const char* name;
        int32_t init;
        std::vector<int32_t> destroys;
        // Feature bits left after all destroys. All features are 0xE2 = 0x2 + 0x20 + 0x40 + 0x80;
        // destroying 0x2 also takes 0x20 and 0x40, so 0x80 stays.
        int32_t remaining;
        // Bits given in one call are released in the order detection, tracking, attributes,
        // verification, whereas separate calls follow the order of the calls. Destroying a feature
        // that is already gone adds no entry.
        std::vector<std::string> released;  // in order
        // The buffer goes with tracking, also when detection takes tracking along. A handle with
        // verification alone has none from the start.
        bool frame_buffer;
    };
    const Case cases[] = {
        {"detection takes tracking and attributes", ZR_FEATURE_ALL, {0x2}, 0x80,
         {"destroy detection", "destroy tracking", "destroy attributes"}, false},
        {"tracking frees the frame buffer", ZR_FEATURE_ALL, {0x20}, 0xC2, {"destroy tracking"}, false},
        {"attributes", ZR_FEATURE_ALL, {0x40}, 0xA2, {"destroy attributes"}, true},
        {"verification", ZR_FEATURE_ALL, {0x80}, 0x62, {"destroy verification"}, true},
        {"tracking, then detection", 0x22, {0x20, 0x2}, 0, {"destroy tracking", "destroy detection"}, false},
        {"detection and tracking at once", 0x22, {0x22}, 0, {"destroy detection", "destroy tracking"}, false},
        {"a feature never stored", 0x80, {0x2, 0x20, 0x40}, 0x80, {}, false},
        {"everything twice", ZR_FEATURE_ALL, {ZR_FEATURE_ALL, ZR_FEATURE_ALL}, 0,
         {"destroy detection", "destroy tracking", "destroy attributes", "destroy verification"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(c.init);
        // A still image first, so faces carry ids and attributes.
        ASSERT_EQ(e.detectpic(colour_blocks(640, 480), ZR_PIX_FMT_BGR, 640, 480, 4), 0);
        // Drops what init and the still image recorded, so that only the destroys are compared.
        e.probe().clear_events();
        for (int32_t bits : c.destroys) zr_mobile_human_action_destroy(e.h, bits);
        EXPECT_EQ(e.h->feature_bits(), c.remaining);
        EXPECT_EQ(e.probe().events(), c.released);
        EXPECT_EQ(e.h->action.frame_buffer != nullptr, c.frame_buffer);
        // The second test skips the handle that never had detection: destroying an absent feature
        // is not expected to reset the faces.
        if ((c.destroys[0] & ZR_FEATURE_DETECT) && (c.init & ZR_FEATURE_DETECT)) {
            EXPECT_EQ(e.h->action.face_count, 0);
            // Goes through the whole array, not just the first `face_count` entries, so no stale
            // id or attribute can stay in an unused slot.
            for (const zr_mobile_faceinfo& f : e.h->action.faces) {
                EXPECT_EQ(f.face_id, -1);
                for (int v : f.attributes) EXPECT_EQ(v, -1);
            }
        }
        // Released features come back with init.
        EXPECT_EQ(zr_mobile_human_action_init(e.h, e.models.path().c_str(), c.init), 0);
        // Init brings back exactly the first set of bits, even when the destroys had left none.
        EXPECT_EQ(e.h->feature_bits(), c.init);
    }
}

TEST(FaceHandle, ASecondInitReleasesTheEarlierModelsAndKeepsTheFrameBuffer) {
    std::shared_ptr<Probe> probe;
    {
        Engine e(ZR_FEATURE_ALL);
        // Shared ownership keeps the counters readable after the engine and its doubles are gone.
        probe = e.doubles.shared_probe();
        const uint8_t* buffer = e.h->action.frame_buffer.get();
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(zr_mobile_human_action_init(e.h, e.models.path().c_str(), ZR_FEATURE_ALL), 0);
        for (int32_t type : {ZR_PARAM_DETECT, ZR_PARAM_TRACK, ZR_PARAM_VERIFY, ZR_PARAM_ATTRIBUTE})
            ASSERT_EQ(zr_mobile_human_action_setparam(e.h, type, e.models.path().c_str()), 0);
        // Same address: neither the second init nor the setparam calls may replace the buffer.
        EXPECT_EQ(e.h->action.frame_buffer.get(), buffer);
        // Each kind was loaded by two inits and then set once more; a replaced model that was not
        // freed would push its count above 1.
        for (int k = 0; k < zr_face::kHandlerKinds; ++k)
            EXPECT_EQ(probe->live_models[k].load(), 1) << zr_face::handler_name(static_cast<HandlerKind>(k));
        // Frames still run on the new models.
        ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 1), 0);
        // Makes sure the worker, too, runs on the replaced models before the handle is released.
        ASSERT_TRUE(probe->wait_detections(1, 5000));
    }
    // Release frees every model and every handler.
    for (int k = 0; k < zr_face::kHandlerKinds; ++k) EXPECT_EQ(probe->live_models[k].load(), 0);
    EXPECT_EQ(probe->handlers_alive.load(), 0);
}

TEST(FaceHandle, TheFrameBufferHoldsTheColourImageOfTheFrame) {
    Engine e(ZR_FEATURE_ALL);
    struct Case {
        const char* name;
        Bytes frame;
        zr_pixel_format f;
        int w, h;
        // Expected working size: the width becomes 320 and the height is cut to a whole number.
        // For 854 x 480 that is 480 x 320 / 854 = 179.8, so 179.
        cv::Size size;
    };
    Bytes solid(640 * 360 * 3);
    // Three different channel values, so that swapped channels would change the means compared
    // below.
    for (size_t i = 0; i < solid.size(); i += 3) {
        solid[i] = 200;
        solid[i + 1] = 100;
        solid[i + 2] = 50;
    }
    const Case cases[] = {
        {"BGR", solid, ZR_PIX_FMT_BGR, 640, 360, {320, 180}},
        {"NV12 with an odd working height", flat_420(854, 480, 120, 100, 150), ZR_PIX_FMT_NV12, 854, 480, {320, 179}},
        {"RGBA", Bytes(400 * 300 * 4, 90), ZR_PIX_FMT_RGBA, 400, 300, {320, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(e.detectpic(c.frame, c.f, c.w, c.h, 1), 0);
        const cv::Mat colour = e.h->colour_slot.image;
        ASSERT_EQ(colour.size(), c.size);
        EXPECT_EQ(e.h->tracking_slot.image.size(), c.size) << "colour and grey images of one frame match";
        const cv::Mat frame = e.h->action.frame_image();
        ASSERT_EQ(frame.size(), c.size);
        EXPECT_EQ(cv::norm(frame, colour, cv::NORM_INF), 0.0);
        // What the attribute and verification handlers read.
        const cv::Scalar mean = cv::mean(colour);
        // The verification double answers with the mean of each channel of the image it read, so a
        // match shows it was given this frame's colour image.
        ASSERT_EQ(e.last.feature.size(), 3u);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(e.last.feature[ch], mean[ch], 1e-3);
        ASSERT_GE(e.last.face_count, 1);
        // The attribute double reports the width and height of its image in entries 3 and 4, which
        // would expose a buffer still sized for the previous case.
        EXPECT_EQ(e.last.faces[0].attributes[3], c.size.width);
        EXPECT_EQ(e.last.faces[0].attributes[4], c.size.height);
    }
    EXPECT_NEAR(e.last.feature[0], 90.0, 1e-3);  // RGBA (90, 90, 90, 90)

    // The per-frame path fills it too.
    ASSERT_EQ(e.detect(solid, ZR_PIX_FMT_BGR, 640, 360, 2), 0);
    EXPECT_EQ(cv::norm(e.h->action.frame_image(), e.h->colour_slot.image, cv::NORM_INF), 0.0);
    // A grey picture has no colour: the frame buffer holds none, and the
    // feature stays as it was.
    const std::vector<float> before = e.last.feature;
    // Passes the same `last` again, so an unchanged feature means the call did not overwrite it.
    ASSERT_EQ(e.detectpic(Bytes(640 * 480, 30), ZR_PIX_FMT_GRAY, 640, 480, 3), 0);
    EXPECT_TRUE(e.h->action.frame_image().empty());
    EXPECT_EQ(e.last.feature, before);
}

TEST(FaceHandle, RefusedFramesReturnThePreviousResult) {
    Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK);
    ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 5), 0);
    // The detection has to be finished before frame 6, so that frame 6 tracks one face and becomes
    // the known previous result.
    ASSERT_TRUE(e.probe().wait_detections(1, 5000));
    ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 6), 0);
    ASSERT_EQ(e.last.face_count, 1);
    const int tracked = e.probe().process_calls[kTrack].load();

    // One real row of 16385 BGR pixels, so the size limit is the only reason to refuse it.
    const Bytes big(16385 * 3, 1);
    zr_detect_config cfg{};
    // An id that must never come back: the refused calls have to answer with frame 6.
    cfg.frame_id = 99;
    struct Case {
        const char* name;
        const uint8_t* pixels;
        zr_pixel_format f;
        int w, h;
        const zr_detect_config* config;
    };
    const Case cases[] = {
        {"null pixels", nullptr, ZR_PIX_FMT_NV12, 640, 480, &cfg},
        {"null config", kNv12.data(), ZR_PIX_FMT_NV12, 640, 480, nullptr},
        {"width 0", kNv12.data(), ZR_PIX_FMT_NV12, 0, 480, &cfg},
        {"negative height", kNv12.data(), ZR_PIX_FMT_NV12, 640, -480, &cfg},
        {"width over 16384", big.data(), ZR_PIX_FMT_BGR, 16385, 1, &cfg},
        {"format 7", kNv12.data(), 7, 64, 48, &cfg},
        {"format -1", kNv12.data(), -1, 64, 48, &cfg},
        {"odd NV12 width", kNv12.data(), ZR_PIX_FMT_NV12, 639, 480, &cfg},
        {"odd NV21 height", kNv12.data(), ZR_PIX_FMT_NV21, 640, 479, &cfg},
        {"odd planar width", kNv12.data(), ZR_PIX_FMT_YUV420P, 63, 48, &cfg},
    };
    for (bool still : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (still ? " (detectpic)" : " (detect)"));
            zr_mobile_result r;
            // Neither 6 nor 99, so the check below also shows that the result was written.
            r.frame_id = 12345;
            const int32_t code =
                still ? zr_mobile_human_action_detectpic(e.h, c.pixels, c.f, c.w, c.h, 8, 0, c.config, &r)
                      : zr_mobile_human_action_detect(e.h, c.pixels, c.f, c.w, c.h, 8, 0, c.config, &r);
            // A refusal is not an error for the caller; only the old frame id and the log tell it
            // apart.
            EXPECT_EQ(code, 0);
            EXPECT_EQ(r.frame_id, 6u);
            EXPECT_EQ(r.face_count, 1);
        }
    }
    EXPECT_EQ(e.probe().process_calls[kTrack].load(), tracked) << "no refused frame reaches a handler";
    EXPECT_EQ(e.probe().processimg_calls[kDet].load(), 0);
    EXPECT_EQ(e.probe().detections().size(), 1u);
    // A valid frame with no place for the result is accepted. It comes after the counter checks
    // because the frame itself is not a refused one.
    EXPECT_EQ(zr_mobile_human_action_detect(e.h, kNv12.data(), ZR_PIX_FMT_NV12, 640, 480, 8, 0, &cfg, nullptr), 0);

    // One log line per change of reason, not one per frame.
    zrvk::LogCapture log(ZLOG_LEVEL_WARN);
    zr_mobile_result r;
    for (int i = 0; i < 5; ++i) zr_mobile_human_action_detect(e.h, nullptr, ZR_PIX_FMT_NV12, 640, 480, 8, 0, &cfg, &r);
    for (int i = 0; i < 5; ++i) zr_mobile_human_action_detect(e.h, kNv12.data(), 9, 640, 480, 8, 0, &cfg, &r);
    // Ten refused frames in two runs of five: one line when the reason becomes missing pixels, one
    // when it becomes the unknown format.
    EXPECT_EQ(log.Count("not analysed"), 2u);
    EXPECT_EQ(log.Count("no pixels"), 1u);
    EXPECT_EQ(log.Count("unknown pixel format"), 1u);
}

TEST(FaceHandle, GreyFramesAreTrackedButNeverDetected) {
    Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK);
    const Bytes grey(640 * 480, 80);
    // No wait for the worker is needed, since grey frames are never handed to it.
    for (uint64_t id = 1; id <= 12; ++id) ASSERT_EQ(e.detect(grey, ZR_PIX_FMT_GRAY, 640, 480, id), 0);
    EXPECT_EQ(e.probe().process_calls[kTrack].load(), 12);
    EXPECT_EQ(e.probe().tracked_empty.load(), 0) << "tracking gets the grey image";
    EXPECT_TRUE(e.probe().detections().empty());
    // Set at creation and not used up by twelve grey frames, so frame 13 is detected at once
    // instead of after another tracker request.
    EXPECT_TRUE(e.h->action.detection_request.load()) << "the request waits for a colour frame";
    // The first colour frame is detected.
    ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 13), 0);
    ASSERT_TRUE(e.probe().wait_detections(1, 5000));
    EXPECT_EQ(e.probe().detections()[0].frame_id, 13u);
}

TEST(FaceHandle, WhichHandlersAFrameReaches) {
    struct Case {
        const char* name;
        int32_t bits;
        bool still;
        int detect_images;  // processimg calls of the detection double
        int tracked;        // process calls of the tracking double
        bool converted;     // the slots hold this frame's images
        bool answered;      // the result is this frame's (else the previous one)
    };
    const Case cases[] = {
        {"detect without tracking converts nothing", ZR_FEATURE_DETECT, false, 0, 0, false, false},
        {"detectpic with detection alone detects this picture", ZR_FEATURE_DETECT, true, 1, 0, true, true},
        {"detectpic with tracking alone runs nothing", ZR_FEATURE_TRACK, true, 0, 0, true, false},
        {"detectpic with verification alone: no frame buffer", ZR_FEATURE_VERIFY, true, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(c.bits);
        zr_mobile_result r;
        // A marker that tells a result left alone (777) from one overwritten with the empty first
        // result (0).
        r.frame_id = 777;
        zr_detect_config cfg{};
        cfg.frame_id = 31;
        const int32_t code = c.still
                                 ? zr_mobile_human_action_detectpic(e.h, kNv12.data(), ZR_PIX_FMT_NV12, 640, 480, 8, 0, &cfg, &r)
                                 : zr_mobile_human_action_detect(e.h, kNv12.data(), ZR_PIX_FMT_NV12, 640, 480, 8, 0, &cfg, &r);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(e.probe().processimg_calls[kDet].load(), c.detect_images);
        EXPECT_EQ(e.probe().process_calls[kTrack].load(), c.tracked);
        // The handle is new, so its previous result has frame id 0; only detectpic with detection
        // gives this frame's 31.
        EXPECT_EQ(r.frame_id, c.answered ? 31u : 0u);
        EXPECT_EQ(e.h->colour_slot.image.size(), c.converted ? cv::Size(320, 240) : cv::Size());
        // A still image is detected inside the call and counted under `processimg_calls`; this
        // list holds the worker's detections only.
        EXPECT_TRUE(e.probe().detections().empty()) << "the worker never ran";
    }
}

TEST(FaceHandle, FailuresInsideHandlersStayInside) {
    {
        DoubleOptions o;
        o.detect_throws = true;
        Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK, o);
        // Requests fall on frames 1, 11 and 21, hence the three process calls expected below
        // although each of them throws.
        for (uint64_t id = 1; id <= 25; ++id) {
            ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, id), 0);
            ASSERT_TRUE(e.worker_took_frame());
        }
        // The worker survives and takes every requested frame.
        EXPECT_TRUE(testutil::wait_for([&] { return e.probe().process_calls[kDet].load() == 3; }, 5000));
    }
    {
        DoubleOptions o;
        o.track_throws = true;
        Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK, o);
        zrvk::LogCapture log(ZLOG_LEVEL_ERROR);
        // Tracking runs inside the caller's own call, so its exception turns into an error code.
        // The second call shows that the first left no lock held that would block the handle.
        EXPECT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 1), ZR_ERR_HANDLE);
        EXPECT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 2), ZR_ERR_HANDLE);
        // Handler failures are logged each time, unlike refused frames, which are logged per
        // change of reason.
        EXPECT_EQ(log.Count("tracking double fails"), 2u);
        // A null config makes this a refused frame, answered with 0 before any handler runs.
        EXPECT_EQ(zr_mobile_human_action_detectpic(e.h, kNv12.data(), ZR_PIX_FMT_NV12, 640, 480, 8, 0, nullptr, &e.last), 0);
    }
}

TEST(FaceHandle, ReleaseWaitsForARunningDetection) {
    DoubleOptions o;
    // Has to outlast the checks between the hand-off and the release, or the detection would
    // already be listed.
    o.detect_sleep_ms = 100;
    // The worker's slow copy keeps the slots lock while detect takes the
    // model lock for its tracking step: detect returns before the detection
    // starts (the other way round, tracking would wait for the detection).
    o.take_sleep_ms = 20;
    std::shared_ptr<Probe> probe;
    {
        Engine e(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK, o);
        probe = e.doubles.shared_probe();
        ASSERT_EQ(e.detect(kNv12, ZR_PIX_FMT_NV12, 640, 480, 1), 0);
        ASSERT_TRUE(e.worker_took_frame());
        // The double lists a detection only when it ends, so an empty list after the hand-off
        // means it is still pending.
        ASSERT_TRUE(probe->detections().empty()) << "the detection is still running";
        EXPECT_EQ(zr_mobile_human_action_release(e.h), 0);
        // Stops the destructor from releasing the handle a second time.
        e.h = nullptr;
        // The entry must be there as soon as release returns, with no waiting: release may not
        // free the models while the worker still uses them.
        EXPECT_EQ(probe->detections().size(), 1u) << "release returned before the detection ended";
    }
    EXPECT_EQ(probe->handlers_alive.load(), 0);
    EXPECT_EQ(probe->live_models[kDet].load(), 0);
}

}  // namespace
