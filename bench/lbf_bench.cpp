// Landmark refinement speed: one face per call as the tracker runs it (the
// box around 95 landmarks, the extension to 101, six stages) on a 320 x 240
// grey frame, with the installed model's size (6 stages of 303 trees of 4
// levels, 101 landmarks), float and half weights; and the time to load the
// model file.
//
//   lbf_bench [--faces N] [--loads N] [--trees N] [--depth N]
//
// Prints microseconds per face (median of rounds) and load milliseconds
// (best of N) for each weight precision.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/LbfModelKit.h"
#include "lbf/ShapeRegressor.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    int faces = 2000, loads = 5;
    lbfkit::RandomOptions o = lbfkit::RandomOptions::Installed();
    for (int i = 1; i + 1 < argc; i += 2) {
        const int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--faces") && v > 0) faces = v;
        else if (!std::strcmp(argv[i], "--loads") && v > 0) loads = v;
        else if (!std::strcmp(argv[i], "--trees") && v > 0) o.trees = v;
        else if (!std::strcmp(argv[i], "--depth") && v > 0 && v <= 7) o.min_depth = o.max_depth = v;
        else {
            std::fprintf(stderr, "usage: lbf_bench [--faces N] [--loads N] [--trees N] [--depth N]\n");
            return 2;
        }
    }
    const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const cv::Mat_<unsigned char> frame = lbfkit::TexturedFrame(320, 240, 5);
    // A few faces of the sizes a 320-pixel tracking frame holds.
    std::vector<cv::Mat_<float>> shapes;
    for (int k = 0; k < 8; ++k)
        shapes.push_back(
            lbfkit::FaceShape95(100 + 15 * float(k), 90 + 5 * float(k), 18 + 3 * float(k), 0.05f * float(k - 4)));

    std::printf("model: %d stages x %d trees of %d levels, 101 landmarks; frame 320x240; %d faces per round\n",
                o.stages, o.trees, o.max_depth, faces);
    int failures = 0;
    for (bool half : {false, true}) {
        o.half = half;
        const std::string path = dir + "/lbf_bench_" + (half ? "half" : "float") + ".bin";
        if (!lbfkit::WriteModelFile(path, lbfkit::RandomRegressor(o))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        double best_load = 1e9;
        ShapeRegressor model;
        for (int i = 0; i < loads; ++i) {
            ShapeRegressor m;
            const auto t0 = Clock::now();
            const bool ok = m.LoadB(path);
            best_load = std::min(best_load, Seconds(t0, Clock::now()));
            if (!ok) ++failures;
            if (i == 0) model = std::move(m);
        }
        std::remove(path.c_str());

        std::vector<double> rounds;
        double checksum = 0;
        for (int r = 0; r < 5; ++r) {
            const auto t0 = Clock::now();
            for (int i = 0; i < faces; ++i) {
                const cv::Mat_<float>& face = shapes[size_t(i) % shapes.size()];
                BoundingBox box;
                ShapeRegressor::ExtendBoundingBox(face, box, 3.05f);
                cv::Mat_<float> shape;
                model.Convert95To101(face, box, shape);
                model.PredictionCNN101(frame, shape, box, 6);
                checksum += shape(100, 0);
            }
            rounds.push_back(Seconds(t0, Clock::now()) * 1e6 / faces);
        }
        std::sort(rounds.begin(), rounds.end());
        std::printf("%-5s weights: %8.1f us per face (median of 5 rounds, best %.1f); load %.1f ms (best of %d)"
                    " [checksum %.3f]\n",
                    half ? "half" : "float", rounds[2], rounds[0], best_load * 1e3, loads, checksum / (5.0 * faces));
    }
    return failures ? 1 : 0;
}
