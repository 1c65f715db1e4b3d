// Head pose of one face: mySolvePnP beside OpenCV's cv::solvePnP (ITERATIVE
// and SQPNP) on the same 95 landmarks of the synthetic face, projected with
// a table of poses and half a pixel of noise; then the load time of the
// blend-shape model file.
//
//   pose_solver_bench [--faces N] [--repeat R] [--loads L]
//
// Prints microseconds per face for each solver (and for ITERATIVE on the 44
// points ours uses), the largest difference of OpenCV's poses from ours
// (rotation angle in degrees, translation relative to its length), and
// milliseconds per model load. Exit status 1 when a
// solver failed on a face or a load failed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "blendshape/MeshReader_bs.h"
#include "kit/BlendShapeModelKit.h"
#include "kit/PoseLandmarkKit.h"
#include "pose/PoseSolver.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Face {
    std::vector<cv::Point2f> image;
    bskit::HeadPose truth;
};

// Rotation vector and translation for one face. Both stay empty until a solver writes them, which
// the comparison below uses to skip faces without a pose.
struct Pose {
    cv::Mat r, t;
};

// Angle of the rotation between r1 and r2. A turn by a has trace 1 + 2 cos a, so a trace of 1
// gives c = 0 and 90 degrees. Rounding can push c just past 1 for nearly equal rotations, where
// acos would return NaN, hence the clamp.
double angle_deg(const cv::Mat& r1, const cv::Mat& r2) {
    cv::Matx33d R1, R2;
    cv::Rodrigues(r1, R1);
    cv::Rodrigues(r2, R2);
    const double c = std::max(-1.0, std::min(1.0, (cv::trace(R1.t() * R2) - 1) / 2));
    return std::acos(c) * 180 / CV_PI;
}

// t2 is the reference and must not be zero. An error of 9 at a length of 900 gives 0.01.
double rel_t(const cv::Mat& t1, const cv::Mat& t2) { return cv::norm(t1 - t2) / cv::norm(t2); }

}  // namespace

int main(int argc, char** argv) {
    int faces = 400, repeat = 20, loads = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--faces")) faces = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--loads")) loads = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [--faces N] [--repeat R] [--loads L]\n", argv[0]);
            return 2;
        }
    }

    const bskit::BlendShapeModel model = bskit::make_synthetic_bs_model();
    const std::vector<cv::Point3f> object =
        bskit::to_float(model.keypoints(model.default_identity, model.neutral_expression()));
    const std::vector<cv::Point3d> objectD(object.begin(), object.end());
    const cv::Matx33d K = bskit::camera_for_frame(180, 320, 50);

    // Yaw -60..60, pitch and roll -30..30 degrees, distance 450..1600.
    std::vector<Face> set;
    for (int i = 0; i < faces; ++i) {
        // The multipliers share no factor with the moduli, so the angles pass through every whole
        // degree of their range before repeating, without random numbers: yaw runs -60, -23, 14,
        // 51, -33 for i = 0 to 4 and starts again after 121 faces, pitch and roll after 61.
        const double yaw = ((i * 37) % 121 - 60) * CV_PI / 180;
        const double pitch = ((i * 17) % 61 - 30) * CV_PI / 180;
        const double roll = ((i * 23) % 61 - 30) * CV_PI / 180;
        const double z = 450 + (i * 53) % 1150;
        Face f;
        // The offsets grow with z, so x/z and y/z stay at 0.02 and -0.03: distance changes the
        // size of the face, not the image point its origin falls on.
        f.truth = bskit::head_pose(pitch, yaw, roll, cv::Vec3d(0.02 * z, -0.03 * z, z));
        f.image = bskit::project_landmarks(objectD, f.truth, K);
        bskit::add_pixel_noise(f.image, 0.5, uint64_t(i) + 1);
        set.push_back(std::move(f));
    }

    // Both lists follow the order of pose_point_indices because solvePnP pairs object and image
    // points by position. Building them here keeps the copying out of the measured time.
    std::vector<cv::Point3f> objectPose;
    for (int i : pose_point_indices) objectPose.push_back(object[size_t(i)]);
    std::vector<std::vector<cv::Point2f>> imagePose(set.size());
    for (size_t f = 0; f < set.size(); ++f) {
        for (int i : pose_point_indices) imagePose[f].push_back(set[f].image[size_t(i)]);
    }

    // Entry 0 must remain ours: the comparisons below take solvers[0] as their reference.
    struct Solver {
        const char* name;
        // The negative codes are handled before the value can reach cv::solvePnP, whose own method
        // numbers start at 0.
        int method;  // -1: ours; -2: ITERATIVE on our 44 points
        std::vector<Pose> poses;
        int failures = 0;
        double usPerFace = 0;
    } solvers[] = {{"mySolvePnP (44 of 95 points)", -1, {}, 0, 0},
                   {"cv::solvePnP ITERATIVE", cv::SOLVEPNP_ITERATIVE, {}, 0, 0},
                   {"cv::solvePnP SQPNP", cv::SOLVEPNP_SQPNP, {}, 0, 0},
                   {"cv::solvePnP ITERATIVE (44 pts)", -2, {}, 0, 0}};
    for (Solver& s : solvers) {
        s.poses.resize(set.size());
        const auto t0 = Clock::now();
        for (int rep = 0; rep < repeat; ++rep) {
            for (size_t i = 0; i < set.size(); ++i) {
                Pose& p = s.poses[i];
                bool ok;
                if (s.method == -1) {
                    ok = mySolvePnP(object, set[i].image, cv::Mat(K), cv::noArray(), p.r, p.t);
                } else if (s.method == -2) {
                    // Here and in the call below, false keeps the r and t of the previous repeat
                    // from serving as a starting guess, so each repeat does the full work.
                    ok = cv::solvePnP(objectPose, imagePose[i], K, cv::noArray(), p.r, p.t, false,
                                      cv::SOLVEPNP_ITERATIVE);
                } else {
                    ok = cv::solvePnP(object, set[i].image, K, cv::noArray(), p.r, p.t, false, s.method);
                }
                // Only the first repeat counts, so the number means faces, not calls: 3 bad faces
                // in 20 repeats are reported as 3, not 60.
                if (!ok && rep == 0) ++s.failures;
            }
        }
        s.usPerFace = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (double(repeat) * set.size());
    }

    std::printf("%d faces (95 landmarks, 0.5 px noise, 180 x 320 frame), %d runs each\n", faces, repeat);
    bool failed = false;
    for (const Solver& s : solvers) {
        std::printf("  %-30s %8.1f us/face", s.name, s.usPerFace);
        if (s.failures) {
            std::printf("  (%d faces failed)", s.failures);
            failed = true;
        }
        if (s.method != -1) {
            double worstAngle = 0, worstT = 0, worstFront = 0;
            int behind = 0;
            for (size_t i = 0; i < set.size(); ++i) {
                if (s.poses[i].r.empty() || solvers[0].poses[i].r.empty()) continue;
                const double a = angle_deg(s.poses[i].r, solvers[0].poses[i].r);
                worstAngle = std::max(worstAngle, a);
                worstT = std::max(worstT, rel_t(s.poses[i].t, solvers[0].poses[i].t));
                // A negative z puts the head behind the camera, and such a pose can be turned far
                // from ours. It still counts in worstAngle but not in worstFront: with differences
                // of 0.2, 0.3 and, behind the camera, 170 degrees, the line shows 170 and then 0.3
                // for the others.
                if (s.poses[i].t.at<double>(2) < 0) {
                    ++behind;
                } else {
                    worstFront = std::max(worstFront, a);
                }
            }
            std::printf("  largest difference from ours: %.2g deg, translation %.2g", worstAngle, worstT);
            if (behind) std::printf(" (%d poses behind the camera; the others within %.2g deg)", behind, worstFront);
        }
        std::printf("\n");
    }
    double worstTruth = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        if (!solvers[0].poses[i].r.empty())
            worstTruth = std::max(worstTruth, angle_deg(solvers[0].poses[i].r, cv::Mat(set[i].truth.rvec)));
    }
    std::printf("  ours from the true poses: at most %.3f deg\n", worstTruth);

    // Model load: the kit's file (V 330, I 15, E 19), plain instances.
    char dirTemplate[] = "/tmp/zrvk-bsbench-XXXXXX";
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    // Runs at the same time get separate directories.
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(dirTemplate) + "/" + MeshReader_bs::kModelFileName;
    if (!bskit::write_bs_model_file(path, model)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const auto bytes = bskit::serialize_bs_model(model).size();
    int loadFailures = 0;
    const auto l0 = Clock::now();
    for (int i = 0; i < loads; ++i) {
        // A new reader for each load, so its construction and destruction are part of the measured
        // time.
        MeshReader_bs reader;
        if (reader.LoadModel(path) != MeshReader_bs::kLoaded) ++loadFailures;
    }
    const double msPerLoad = std::chrono::duration<double, std::milli>(Clock::now() - l0).count() / loads;
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dirTemplate);
    std::printf("blend-shape model load (%zu bytes): %.2f ms per load over %d loads", bytes, msPerLoad, loads);
    if (loadFailures) std::printf("  (%d loads failed)", loadFailures);
    std::printf("\n");
    return failed || loadFailures ? 1 : 0;
}
