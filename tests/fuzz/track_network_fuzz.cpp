// libFuzzer target for the tracker behind a landmark network that answers
// anything: output vectors of any count and length holding fuzzed values
// (NaN, infinities, 1e30, ordinary ones), on video frames and stills, with
// fuzzed detections. Through the predictions, the face score, the refine,
// the smoothing, the 3D fit and the filling of the host's records, nothing
// that is not finite may reach a record, and nothing may crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "handlers/FaceTrackHandler.h"
#include "test_util.h"
#include "track_doubles.h"
#include "tracker/Tracker.h"

namespace {

// The input of the run under way, read by the network's script.
FuzzedDataProvider* g_input = nullptr;

void rewrite(tracktest::Output& out);

// One tracker for the whole session, its models loaded once; each input
// starts it afresh with create.
struct Setup {
    testutil::TempDir dir{"zrvk-track-fuzz"};
    std::vector<cv::Mat> frames;
    std::unique_ptr<Tracker> tracker;
    Setup() {
        if (!tracktest::write_track_models(dir.path(), tracktest::small_regressor(0.02f))) std::abort();
        for (int i = 0; i < 3; ++i)
            frames.push_back(tracktest::render(cv::Size(160, 120),
                                               {{cv::Point2f(50.0f + 3.0f * float(i), 60), cv::Size2f(20, 26), 5},
                                                {cv::Point2f(115, 55.0f + 2.0f * float(i)), cv::Size2f(15, 20), 6}}));
        tracker.reset(new Tracker(tracktest::double_maker([](tracktest::Output& out, const cv::Mat&, int) { rewrite(out); })));
        const std::string folder = dir.path();
        if (tracker->createLBF((folder + "/model95_lbf_403.bin").c_str()) != 0 ||
            tracker->createTrack((folder + "/facetrack.bin").c_str()) != 0 ||
            tracker->createTrackdcn95((folder + "/facetrackcdcn95.bin").c_str()) != 0) {
            std::abort();
        }
    }
};

float value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return in.ConsumeBool() ? 1e30f : -1e30f;
    case 4: return in.ConsumeFloatingPoint<float>();
    default: return in.ConsumeFloatingPointInRange<float>(-1.5f, 1.5f);
    }
}

// The network's answer rewritten from the input, or kept.
void rewrite(tracktest::Output& out) {
    FuzzedDataProvider& in = *g_input;
    if (in.remaining_bytes() == 0 || in.ConsumeBool()) return;
    out.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (std::vector<float>& v : out) {
        const size_t n = in.ConsumeBool() ? v.size() : in.ConsumeIntegralInRange<size_t>(0, 260);
        v.resize(n, 0.0f);
        const int edits = in.ConsumeIntegralInRange<int>(0, 8);
        for (int e = 0; e < edits && n > 0; ++e) {
            const float x = value(in);
            if (in.ConsumeBool()) {
                v[in.ConsumeIntegralInRange<size_t>(0, n - 1)] = x;
            } else {
                for (float& y : v) y = x;  // every value at once
            }
        }
    }
}

void check_record(const zr_mobile_faceinfo& f) {
    for (const std::vector<float>* v : {&f.keypoints, &f.landmarks, &f.pose, &f.vertices, &f.identity, &f.expression})
        for (float x : *v)
            if (!std::isfinite(x)) {
                std::fprintf(stderr, "a value that is not finite reached the record of face %d\n", f.face_id);
                std::abort();
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    FuzzedDataProvider in(data, size);

    g_input = &in;
    Tracker& t = *setup.tracker;
    t.previous_frame.release();
    if (t.create(setup.dir.path().c_str(), in.ConsumeIntegralInRange<int>(0, 5)) != 0) std::abort();
    const int steps = in.ConsumeIntegralInRange<int>(1, 6);
    for (int s = 0; s < steps; ++s) {
        std::vector<cv::Rect> boxes;
        const int n = in.ConsumeIntegralInRange<int>(0, 3);
        for (int i = 0; i < n; ++i) {
            if (in.ConsumeBool()) {
                boxes.push_back(i % 2 ? cv::Rect(100, 35, 30, 40) : cv::Rect(30, 34, 40, 52));
            } else {
                boxes.emplace_back(in.ConsumeIntegralInRange<int>(-200, 300), in.ConsumeIntegralInRange<int>(-200, 300),
                                   in.ConsumeIntegralInRange<int>(0, 400), in.ConsumeIntegralInRange<int>(0, 400));
            }
        }
        const cv::Mat& frame = setup.frames[size_t(s) % setup.frames.size()];
        const float fov = in.ConsumeBool() ? 50.0f : value(in);
        if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
            t.detect95_image(frame, boxes, fov);
        } else {
            t.face_track_by_rect(frame, boxes, fov);
        }
        for (const TrackerItem* item : t.tracked) {
            zr_mobile_faceinfo f;
            FaceTrackHandler::fill_face(*item, 0.5f, true, f);
            check_record(f);
        }
        if (t.tracked.size() + t.free_items.size() != t.items.size()) std::abort();
    }
    return 0;
}
