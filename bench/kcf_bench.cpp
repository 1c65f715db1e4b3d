// Box tracking on a generated sequence (320x180 grey frames, a textured
// ellipse moving 0 ... 8 px per frame over a faint texture, noise, the true
// box known): our correlation-filter tracker in its one-shot use (init on
// frame t-1, update on frame t) beside OpenCV's KCF (contrib tracking:
// one-shot and continuous) and 5-point pyramidal Lucas-Kanade flow with the
// multi-face tracker's settings.
//
//   kcf_bench [--frames N] [--seed S]
//
// For each method: time per step (microseconds, mean and median), centre
// error against the truth (mean, 95th percentile, last frame). "chained"
// feeds each step its own previous result, as a tracker does; "from truth"
// starts each step from the true box (the accuracy of one step).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>

#include "kcf/KCFTracker.h"
#include "moving_target.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    std::string name;
    std::vector<double> micros;
    std::vector<double> errors;
};

double centre_error(const cv::Rect& box, const cv::Point2d& truth) {
    return cv::norm(cv::Point2d(box.x + box.width * 0.5, box.y + box.height * 0.5) - truth);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

// One step: previous frame, box on it, current frame -> box on the current frame.
using Step = std::function<cv::Rect(size_t frame, const cv::Rect& box)>;

Result run(const std::string& name, const testutil::MovingTarget& seq, bool chained, const Step& step) {
    Result r{name, {}, {}};
    cv::Rect box(seq.truth[0]);
    for (size_t f = 1; f < seq.frames.size(); ++f) {
        const cv::Rect from = chained ? box : cv::Rect(seq.truth[f - 1]);
        const auto t0 = Clock::now();
        box = step(f, from);
        r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        r.errors.push_back(centre_error(box, seq.centre[f]));
    }
    return r;
}

void print(const Result& r) {
    std::printf("| %-40s | %8.1f | %8.1f | %6.2f | %6.2f | %7.2f |\n", r.name.c_str(), mean(r.micros),
                percentile(r.micros, 0.5), mean(r.errors), percentile(r.errors, 0.95), r.errors.back());
}

}  // namespace

int main(int argc, char** argv) {
    testutil::MovingTargetOptions o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            o.frames = std::max(2, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--seed S]\n", argv[0]);
            return 2;
        }
    }
    // One thread for every method: the tracker runs in the caller's thread.
    // OpenCV's matrix products go to OpenBLAS, whose spinning threads would
    // make OpenCV's KCF some ten times slower on a busy machine.
    cv::setNumThreads(1);
    using SetThreads = void (*)(int);
    if (auto set_blas_threads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
        set_blas_threads(1);
    }
    const testutil::MovingTarget seq = testutil::make_moving_target(o);
    std::vector<cv::Mat> colour(seq.frames.size());
    for (size_t f = 0; f < seq.frames.size(); ++f) cv::cvtColor(seq.frames[f], colour[f], cv::COLOR_GRAY2BGR);
    std::printf("%d frames of %dx%d, target %dx%d, up to %.0f px per frame, noise sigma %.0f, seed %llu\n", o.frames,
                o.width, o.height, o.target_width, o.target_height, o.max_speed, o.noise_sigma,
                static_cast<unsigned long long>(o.seed));

    KCFTracker ours;  // the multi-face tracker's configuration
    const Step our_step = [&](size_t f, const cv::Rect& box) {
        return ours.init(box, seq.frames[f - 1]) ? ours.update(seq.frames[f]) : box;
    };
    // Three scales and 96-pixel templates: finer cells.
    KCFTracker multiscale(true, false, true, false);
    const Step multiscale_step = [&](size_t f, const cv::Rect& box) {
        return multiscale.init(box, seq.frames[f - 1]) ? multiscale.update(seq.frames[f]) : box;
    };
    // OpenCV's KCF learns on its first update: init and update on t-1, then t.
    const Step opencv_step = [&](size_t f, const cv::Rect& box) {
        cv::Ptr<cv::TrackerKCF> kcf = cv::TrackerKCF::create();
        kcf->init(colour[f - 1], box);
        cv::Rect out = box;
        kcf->update(colour[f - 1], out);
        return kcf->update(colour[f], out) ? out : box;
    };
    cv::Ptr<cv::TrackerKCF> continuous = cv::TrackerKCF::create();
    continuous->init(colour[0], cv::Rect(seq.truth[0]));
    const Step opencv_continuous = [&](size_t f, const cv::Rect& box) {
        cv::Rect out = box;
        return continuous->update(colour[f], out) ? out : box;
    };
    // Five points on the target, moved by optical flow; the box follows their mean motion.
    const Step flow_step = [&](size_t f, const cv::Rect& box) {
        const float cx = box.x + box.width * 0.5f, cy = box.y + box.height * 0.5f;
        const float dx = box.width * 0.25f, dy = box.height * 0.25f;
        std::vector<cv::Point2f> from = {{cx - dx, cy - dy}, {cx + dx, cy - dy}, {cx, cy}, {cx - dx, cy + dy},
                                         {cx + dx, cy + dy}};
        std::vector<cv::Point2f> to;
        std::vector<uchar> found;
        std::vector<float> err;
        cv::calcOpticalFlowPyrLK(seq.frames[f - 1], seq.frames[f], from, to, found, err, cv::Size(31, 31), 3,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03), 0,
                                 0.001);
        cv::Point2f move(0, 0);
        int n = 0;
        for (size_t i = 0; i < from.size(); ++i) {
            if (!found[i]) continue;
            move += to[i] - from[i];
            ++n;
        }
        if (n == 0) return box;
        move *= 1.0f / float(n);
        return cv::Rect(cvRound(box.x + move.x), cvRound(box.y + move.y), box.width, box.height);
    };

    std::vector<Result> results;
    results.push_back(run("ours, one-shot, chained", seq, true, our_step));
    results.push_back(run("ours, one-shot, from truth", seq, false, our_step));
    results.push_back(run("ours multiscale, one-shot, chained", seq, true, multiscale_step));
    results.push_back(run("ours multiscale, one-shot, from truth", seq, false, multiscale_step));
    results.push_back(run("OpenCV KCF, one-shot, chained", seq, true, opencv_step));
    results.push_back(run("OpenCV KCF, one-shot, from truth", seq, false, opencv_step));
    results.push_back(run("OpenCV KCF, continuous", seq, true, opencv_continuous));
    results.push_back(run("5-point LK flow, chained", seq, true, flow_step));
    results.push_back(run("not moving, from truth", seq, false, [](size_t, const cv::Rect& b) { return b; }));

    std::printf("| %-40s | %8s | %8s | %6s | %6s | %7s |\n", "method", "us/step", "median", "mean", "p95", "last");
    std::printf("|%s|----------|----------|--------|--------|---------|\n", std::string(42, '-').c_str());
    for (const Result& r : results) print(r);
    std::printf("(errors: distance in pixels between the box centre and the true centre)\n");
    return 0;
}
