// Blend-shape face fit of one face (two pose solves, the contour choice and
// two coefficient solves) beside one cv::solvePnP ITERATIVE on the same 95
// landmarks of the synthetic face, over a table of poses with half a pixel
// of noise; then init per face and the memory one fit object holds.
//
//   face_fit_bench [--faces N] [--repeat R]
//
// Exit status 1 when a fit or a solve failed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "blendshape/MeshReader_bs.h"
#include "facefit/CHPEN_BS.h"
#include "kit/BlendShapeModelKit.h"
#include "kit/PoseLandmarkKit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean over n calls, taken from one reading at each end, so the clock's own cost is not repeated
// per call.
double us_since(Clock::time_point t0, long n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(n);
}

// sizeof covers only the object itself, so the elements of each matrix and vector are added, at 4
// bytes each for the vectors. It counts elements in use, not reserved capacity.
size_t held_bytes(const CHPEN_BS& f) {
    auto m = [](const auto& x) { return size_t(x.size()) * sizeof(float); };
    return sizeof(CHPEN_BS) + m(f.mesh) + m(f.identity_coeffs) + m(f.expression_coeffs) + m(f.current_keypoints) +
           m(f.mean_keypoints) + f.keypoint_vertices.size() * 4 + f.core_id_major.size() * 4 +
           f.core_exp_major.size() * 4 + m(f.keypoint_core_by_identity) + m(f.keypoint_core_by_expression) +
           m(f.saved_identity) + (f.leftmost_contour.size() + f.rightmost_contour.size()) * 4;
}

}  // namespace

int main(int argc, char** argv) {
    int faces = 200, repeat = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        // The floor of 1 also catches text that is no number and keeps the divisors below from
        // being zero.
        if (!std::strcmp(argv[i], "--faces")) faces = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    const bskit::BlendShapeModel kit = bskit::make_synthetic_bs_model();
    const std::vector<uint8_t> bytes = bskit::serialize_bs_model(kit);
    MeshReader_bs model;
    if (model.LoadModelFromBuffer(bytes.data(), bytes.size()) != MeshReader_bs::kLoaded) return 1;

    // The principal point (90, 160) is the middle of the 180 x 320 picture size passed to
    // fittingModel.
    const cv::Matx33d K(229.5, 0, 90, 0, 229.5, 160, 0, 0, 1);
    // The landmarks are projected from these same points, so pose and noise are all that separates
    // them from what solvePnP gets.
    const std::vector<cv::Point3d> keypoints = kit.keypoints(kit.default_identity, kit.neutral_expression());
    const std::vector<cv::Point3f> object = bskit::to_float(keypoints);
    std::vector<cv::Mat> landmarks;
    std::vector<std::vector<cv::Point2f>> images;
    for (int f = 0; f < faces; ++f) {
        // Yaw runs from -48 to 48 degrees, pitch from -18 to 18 and roll from -10 to 10. Face 0
        // has -48, -18 and -10; the angles repeat after 175 faces.
        const double yaw = (f % 25 - 12) * 4.0 * CV_PI / 180, pitch = (f % 7 - 3) * 6.0 * CV_PI / 180;
        const double roll = (f % 5 - 2) * 5.0 * CV_PI / 180;
        std::vector<cv::Point2f> img = bskit::project_landmarks(
            keypoints, bskit::head_pose(pitch, yaw, roll, {double(f % 9 - 4) * 5, 0, 600.0 + f % 11 * 40}), K);
        // The seed depends only on the face number, so every run sees the same noise.
        bskit::add_pixel_noise(img, 0.5, uint64_t(f) + 1);
        images.push_back(img);
        // Copies the points, then views the two channels as columns: one row per landmark with x
        // and y.
        landmarks.push_back(cv::Mat(img, true).reshape(1));
    }

    CHPEN_BS fit;
    if (fit.init(&model) != 0) return 1;
    bool failed = false;
    auto t0 = Clock::now();
    for (int r = 0; r < repeat; ++r)
        for (int f = 0; f < faces; ++f) {
            // The fit's success is read from frame_count, which must grow by exactly one per call.
            const int before = fit.frame_count;
            fit.fittingModel(landmarks[size_t(f)], 180, 320, 50.f);
            failed |= fit.frame_count != before + 1;
        }
    const double fitUs = us_since(t0, long(repeat) * faces);

    t0 = Clock::now();
    for (int r = 0; r < repeat; ++r)
        for (int f = 0; f < faces; ++f) {
            cv::Mat rv, tv;
            // No lens distortion and no starting guess, so no solve profits from the one before.
            failed |= !cv::solvePnP(object, images[size_t(f)], K, cv::noArray(), rv, tv, false, cv::SOLVEPNP_ITERATIVE);
        }
    const double pnpUs = us_since(t0, long(repeat) * faces);

    // At least five rounds, each including the construction and destruction of the object.
    const int inits = std::max(5, repeat);
    t0 = Clock::now();
    for (int i = 0; i < inits; ++i) {
        CHPEN_BS one;
        failed |= one.init(&model) != 0;
    }
    const double initUs = us_since(t0, inits);

    std::printf("fittingModel: %.1f us per face (%d faces x %d)\n", fitUs, faces, repeat);
    std::printf("cv::solvePnP ITERATIVE, 95 points: %.1f us per face\n", pnpUs);
    std::printf("init: %.1f us per face; one fit object holds %.2f MB\n", initUs, double(held_bytes(fit)) / 1e6);
    if (failed) std::fprintf(stderr, "a fit or a solve failed\n");
    return failed ? 1 : 0;
}
