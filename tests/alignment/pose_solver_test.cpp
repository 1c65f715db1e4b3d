// Pose solver against OpenCV's own solvers and against synthetic ground
// truth: landmarks of the synthetic blend-shape face projected with known
// poses (cv::projectPoints), over a table of head poses near and far; then
// the projection against cv::projectPoints, and inputs that must change
// nothing or be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "kit/BlendShapeModelKit.h"
#include "kit/PoseLandmarkKit.h"
#include "pose/PoseSolver.h"

namespace {

constexpr double kDeg = CV_PI / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PoseCase {
    const char* name;
    double pitchDeg, yawDeg, rollDeg;
    cv::Vec3d t;
};

void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

// Yaw up to 60 degrees, pitch and roll up to 30, face near (about 100 px
// wide) and far (about 30 px) in a 180 x 320 frame.
const PoseCase kPoses[] = {
    {"frontal_near", 0, 0, 0, {0, 0, 500}},
    {"yaw30_near", 0, 30, 0, {10, -20, 500}},
    {"yaw_minus60_near", 0, -60, 0, {-15, 10, 550}},
    {"yaw60_far", 0, 60, 0, {30, 40, 1500}},
    {"pitch30", 30, 0, 0, {0, 20, 800}},
    {"pitch_minus30_yaw20_roll10", -30, 20, 10, {-20, 0, 800}},
    {"mixed_far", 15, -45, -30, {40, -60, 1500}},
    {"extreme_near", -20, 60, 30, {0, 0, 450}},
    {"roll30_far", 10, -10, 30, {-50, 80, 1600}},
};

const bskit::BlendShapeModel& model() {
    static const bskit::BlendShapeModel m = bskit::make_synthetic_bs_model();
    return m;
}

const cv::Matx33d& camera() {
    static const cv::Matx33d k = bskit::camera_for_frame(180, 320, 50);
    return k;
}

struct Scene {
    std::vector<cv::Point3f> object;  // the 95 model key points
    std::vector<cv::Point2f> image;   // their projections
    bskit::HeadPose truth;
};

Scene scene(const PoseCase& c, double noisePx = 0, uint64_t seed = 1) {
    Scene s;
    s.object = bskit::to_float(model().keypoints(model().default_identity, model().neutral_expression()));
    s.truth = bskit::head_pose(c.pitchDeg * kDeg, c.yawDeg * kDeg, c.rollDeg * kDeg, c.t);
    // Project the float points the solver sees.
    s.image = bskit::project_landmarks(std::vector<cv::Point3d>(s.object.begin(), s.object.end()), s.truth, camera());
    if (noisePx > 0) bskit::add_pixel_noise(s.image, noisePx, seed);
    return s;
}

template <class P>
std::vector<P> pose_subset(const std::vector<P>& all) {
    std::vector<P> out;
    for (int i : pose_point_indices) out.push_back(all[size_t(i)]);
    return out;
}

template <class V>
cv::Matx33d rot(const V& rvec) {
    cv::Mat r;
    cv::Mat(rvec).convertTo(r, CV_64F);
    cv::Matx33d R;
    cv::Rodrigues(r, R);
    return R;
}

double rot_diff(const cv::Matx33d& a, const cv::Matx33d& b) { return cv::norm(a - b, cv::NORM_INF); }

cv::Vec3d vec3(const cv::Mat& m) {
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

// Poses agree: rotation matrices within tolRot, translations within tolT
// relative to the second's length.
template <class R1, class R2>
void expect_same_pose(const R1& r1, const cv::Vec3d& t1, const R2& r2, const cv::Vec3d& t2, double tolRot,
                      double tolT) {
    EXPECT_LT(rot_diff(rot(r1), rot(r2)), tolRot);
    EXPECT_LT(cv::norm(t1 - t2, cv::NORM_INF), tolT * cv::norm(t2));
}

// RMS reprojection error over the pose points.
double reprojection(const Scene& s, const cv::Mat& rvec, const cv::Mat& tvec) {
    const auto obj = pose_subset(s.object);
    const auto img = pose_subset(s.image);
    std::vector<cv::Point2d> p;
    cv::projectPoints(std::vector<cv::Point3d>(obj.begin(), obj.end()), rvec, tvec, camera(), cv::noArray(), p);
    double sum = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const double dx = p[i].x - img[i].x, dy = p[i].y - img[i].y;
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / double(p.size()));
}

class PoseTable : public ::testing::TestWithParam<PoseCase> {};

TEST_P(PoseTable, NoiseFreeLandmarksGiveTheirPose) {
    const Scene s = scene(GetParam());
    cv::Mat rvec, tvec;
    ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::Mat::zeros(4, 1, CV_64F), rvec, tvec));
    ASSERT_EQ(rvec.type(), CV_64F);
    ASSERT_EQ(rvec.size(), cv::Size(1, 3));
    ASSERT_EQ(tvec.size(), cv::Size(1, 3));
    expect_same_pose(rvec, vec3(tvec), s.truth.rvec, s.truth.tvec, 1e-5, 1e-5);
}

TEST_P(PoseTable, EqualsOpenCVIterativeOnThePosePoints) {
    for (double noise : {0.0, 0.5}) {
        SCOPED_TRACE(noise);
        const Scene s = scene(GetParam(), noise, 7);
        cv::Mat rvec, tvec;
        ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::noArray(), rvec, tvec));
        cv::Mat rRef, tRef;
        ASSERT_TRUE(cv::solvePnP(pose_subset(s.object), pose_subset(s.image), camera(), cv::noArray(), rRef, tRef,
                                 false, cv::SOLVEPNP_ITERATIVE));
        expect_same_pose(rvec, vec3(tvec), rRef, vec3(tRef), 1e-6, 1e-6);
    }
}

TEST_P(PoseTable, WithNoiseAgreesWithRefinedSqpnp) {
    for (uint64_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        const Scene s = scene(GetParam(), 0.5, seed);
        cv::Mat rvec, tvec;
        ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::noArray(), rvec, tvec));

        const auto obj = pose_subset(s.object);
        const auto img = pose_subset(s.image);
        cv::Mat rSq, tSq;
        ASSERT_TRUE(cv::solvePnP(obj, img, camera(), cv::noArray(), rSq, tSq, false, cv::SOLVEPNP_SQPNP));
        // SQPnP minimises an error in object space: never a smaller
        // reprojection error than ours.
        EXPECT_GE(reprojection(s, rSq, tSq) + 1e-9, reprojection(s, rvec, tvec));

        cv::solvePnPRefineLM(obj, img, camera(), cv::noArray(), rSq, tSq);
        expect_same_pose(rvec, vec3(tvec), rSq, vec3(tSq), 1e-5, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Poses, PoseTable, ::testing::ValuesIn(kPoses),
                         [](const ::testing::TestParamInfo<PoseCase>& info) { return std::string(info.param.name); });

// A small face (25 px) with half a pixel of noise often tips the sign of the
// linear estimate; the library's solver then returns the depth-reversed pose
// behind the camera. Ours returns the pose in front, the refined SQPnP one.
TEST(PoseSolver, SmallNoisyFaceStaysInFrontOfTheCamera) {
    const PoseCase far = {"far", 10, 25, -5, {20, -30, 2500}};
    int reversedByLibrary = 0;
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        const Scene s = scene(far, 0.5, seed);
        const auto obj = pose_subset(s.object);
        const auto img = pose_subset(s.image);
        cv::Mat rLib, tLib;
        ASSERT_TRUE(cv::solvePnP(obj, img, camera(), cv::noArray(), rLib, tLib, false, cv::SOLVEPNP_ITERATIVE));
        reversedByLibrary += tLib.at<double>(2) < 0;

        cv::Mat rvec, tvec;
        ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::noArray(), rvec, tvec));
        EXPECT_GT(tvec.at<double>(2), 0);
        cv::Mat rSq, tSq;
        ASSERT_TRUE(cv::solvePnP(obj, img, camera(), cv::noArray(), rSq, tSq, false, cv::SOLVEPNP_SQPNP));
        cv::solvePnPRefineLM(obj, img, camera(), cv::noArray(), rSq, tSq);
        expect_same_pose(rvec, vec3(tvec), rSq, vec3(tSq), 1e-5, 1e-5);
        if (tLib.at<double>(2) > 0) expect_same_pose(rvec, vec3(tvec), rLib, vec3(tLib), 1e-6, 1e-6);
    }
    // The fixture does show the fault.
    EXPECT_GT(reversedByLibrary, 3);
}

// Projection and its derivatives against cv::projectPoints without
// distortion (its Jacobian: columns 0-2 rotation, 3-5 translation).
TEST(PoseSolver, ProjectionMatchesOpenCV) {
    struct Case {
        cv::Vec3d r, t;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 500}},
        {{3.0, 0.4, -0.2}, {-20, 30, 900}},
        {{0.1, -1.2, 0.5}, {5, 5, 300}},
        {{-2.5, 1.0, 1.0}, {100, -50, 2000}},
    };
    const auto pts = model().mesh(model().default_identity, model().neutral_expression());
    cv::Mat object(pts, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(cv::format("r %g %g %g", c.r[0], c.r[1], c.r[2]));
        cv::Mat image, dpdr, dpdt;
        ASSERT_TRUE(myProjectPoints2(object, cv::Mat(c.r), cv::Mat(c.t), cv::Mat(camera()), image, &dpdr, &dpdt));
        std::vector<cv::Point2d> ref;
        cv::Mat jac;
        cv::projectPoints(pts, c.r, c.t, camera(), cv::noArray(), ref, jac);
        ASSERT_EQ(image.type(), CV_64FC2);
        ASSERT_EQ(image.total(), pts.size());
        ASSERT_EQ(dpdr.size(), cv::Size(3, int(2 * pts.size())));
        ASSERT_EQ(dpdt.size(), cv::Size(3, int(2 * pts.size())));
        double worstPoint = 0, worstJac = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            worstPoint = std::max(worstPoint, cv::norm(image.at<cv::Point2d>(int(i)) - ref[i]));
        }
        const double scale = cv::norm(jac.colRange(0, 6), cv::NORM_INF);
        worstJac = std::max(cv::norm(dpdr - jac.colRange(0, 3), cv::NORM_INF),
                            cv::norm(dpdt - jac.colRange(3, 6), cv::NORM_INF));
        EXPECT_LT(worstPoint, 1e-9);
        EXPECT_LT(worstJac, 1e-12 * scale);
    }
}

// A point in the camera plane is projected with w = 1: pixel (cx + fx X,
// cy + fy Y), translation derivatives (fx, 0, -fx X) and (0, fy, -fy Y).
TEST(PoseSolver, PointInCameraPlaneIsProjectedWithUnitW) {
    const cv::Matx33d K(300, 0, 90, 0, 320, 160, 0, 0, 1);
    const std::vector<cv::Point3d> pts = {{3, 4, 5}, {1, 1, 10}};
    const cv::Vec3d r(0, 0, 0), t(1, 2, -5);
    cv::Mat image(2, 1, CV_32FC2), dpdr, dpdt;  // float output keeps its type
    ASSERT_TRUE(myProjectPoints2(cv::Mat(pts), cv::Mat(r), cv::Mat(t), cv::Mat(K), image, &dpdr, &dpdt));
    ASSERT_EQ(image.type(), CV_32FC2);
    EXPECT_FLOAT_EQ(image.at<cv::Point2f>(0).x, 90 + 300 * 4);
    EXPECT_FLOAT_EQ(image.at<cv::Point2f>(0).y, 160 + 320 * 6);
    const double rowX[3] = {300, 0, -300 * 4}, rowY[3] = {0, 320, -320 * 6};
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(dpdt.at<double>(0, c), rowX[c]);
        EXPECT_DOUBLE_EQ(dpdt.at<double>(1, c), rowY[c]);
    }
    // The regular point beside it: w = 1 / 5.
    EXPECT_FLOAT_EQ(image.at<cv::Point2f>(1).x, float(90 + 300 * (2.0 / 5)));
    EXPECT_DOUBLE_EQ(dpdt.at<double>(2, 0), 300.0 / 5);
}

// Only the table's points enter: the others may hold anything, and more
// points than 95 change nothing either. Distortion zeros or none, and any
// guess with the flag, give the very same pose.
TEST(PoseSolver, OnlyThePosePointsAndCameraMatter) {
    const Scene s = scene(kPoses[5], 0.5, 3);
    cv::Mat r0, t0;
    ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::noArray(), r0, t0));

    std::vector<bool> isPose(95, false);
    for (int i : pose_point_indices) isPose[size_t(i)] = true;
    const float fillers[] = {float(kNaN), std::numeric_limits<float>::infinity(), 1e30f, 0.0f};
    for (float f : fillers) {
        SCOPED_TRACE(f);
        Scene t = s;
        for (size_t i = 0; i < 95; ++i) {
            if (isPose[i]) continue;
            t.object[i] = cv::Point3f(f, -f, f);
            t.image[i] = cv::Point2f(f, f);
        }
        t.object.resize(101, cv::Point3f(f, f, f));  // the tracker's 101-point shape
        t.image.resize(101, cv::Point2f(f, f));
        cv::Mat r, tv;
        ASSERT_TRUE(mySolvePnP(t.object, t.image, cv::Mat(camera()), cv::noArray(), r, tv));
        EXPECT_EQ(cv::norm(r, r0, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(tv, t0, cv::NORM_INF), 0);
    }

    cv::Mat r1, t1;
    ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::Mat::zeros(1, 5, CV_32F), r1, t1));
    EXPECT_EQ(cv::norm(r1, r0, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(t1, t0, cv::NORM_INF), 0);

    // The guess flag with the first result, or with nonsense, as the guess.
    const cv::Mat guesses[][2] = {{r0.clone(), t0.clone()},
                                  {(cv::Mat_<double>(3, 1) << 1, 2, 3), (cv::Mat_<double>(3, 1) << 0, 0, -100)},
                                  {(cv::Mat_<double>(3, 1) << kNaN, 0, 0), (cv::Mat_<double>(3, 1) << 0, kNaN, 0)}};
    for (const auto& g : guesses) {
        cv::Mat r = g[0].clone(), tv = g[1].clone();
        ASSERT_TRUE(mySolvePnP(s.object, s.image, cv::Mat(camera()), cv::noArray(), r, tv, true));
        EXPECT_EQ(cv::norm(r, r0, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(tv, t0, cv::NORM_INF), 0);
    }

    // Double input, and float outputs that keep their type.
    std::vector<cv::Point3d> objD(s.object.begin(), s.object.end());
    std::vector<cv::Point2d> imgD(s.image.begin(), s.image.end());
    cv::Mat rF(3, 1, CV_32F, cv::Scalar(0)), tF(1, 3, CV_32F, cv::Scalar(0));
    ASSERT_TRUE(mySolvePnP(objD, imgD, cv::Mat(cv::Matx33f(camera())), cv::noArray(), rF, tF));
    ASSERT_EQ(rF.type(), CV_32F);
    ASSERT_EQ(tF.size(), cv::Size(3, 1));
    expect_same_pose(rF, vec3(tF), r0, vec3(t0), 1e-5, 1e-5);
}

// Inputs that cannot give a pose are refused, the outputs untouched.
TEST(PoseSolver, RefusesUnusableInput) {
    const Scene s = scene(kPoses[1]);
    const cv::Mat K(camera());
    struct Case {
        const char* name;
        cv::Mat object, image, camera;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<cv::Point3f> obj, std::vector<cv::Point2f> img, cv::Mat cam) {
        cases.push_back({name, cv::Mat(obj, true), cv::Mat(img, true), cam});
    };
    auto obj = s.object;
    auto img = s.image;

    add("90 points", {obj.begin(), obj.begin() + 90}, {img.begin(), img.begin() + 90}, K);
    add("no points", {}, {}, K);
    add("unequal counts", obj, {img.begin(), img.end() - 1}, K);
    {
        auto o = obj;
        for (size_t i = 0; i < o.size(); ++i) o[i] = cv::Point3f(float(i), 2.0f * float(i), -3.0f * float(i));
        add("collinear object points", o, img, K);
        std::fill(o.begin(), o.end(), cv::Point3f(1, 2, 3));
        add("equal object points", o, img, K);
    }
    {
        auto m = img;
        std::fill(m.begin(), m.end(), cv::Point2f(90, 160));
        add("equal image points", obj, m, K);
        for (size_t i = 0; i < m.size(); ++i) m[i] = cv::Point2f(float(i), 100.0f + 0.5f * float(i));
        add("collinear image points", obj, m, K);
    }
    {
        auto o = obj;
        o[size_t(pose_point_indices[20])].y = float(kNaN);
        add("NaN object pose point", o, img, K);
        auto m = img;
        m[size_t(pose_point_indices[0])].x = std::numeric_limits<float>::infinity();
        add("infinite image pose point", obj, m, K);
    }
    add("zero focal length", obj, img, (cv::Mat_<double>(3, 3) << 0, 0, 90, 0, 300, 160, 0, 0, 1));
    add("NaN in camera", obj, img, (cv::Mat_<double>(3, 3) << 300, 0, kNaN, 0, 300, 160, 0, 0, 1));
    add("camera not 3 x 3", obj, img, cv::Mat::eye(3, 4, CV_64F));
    add("integer camera", obj, img, cv::Mat::eye(3, 3, CV_32S));
    cases.push_back({"2D object points", cv::Mat(img, true), cv::Mat(img, true), K});
    cases.push_back({"3D image points", cv::Mat(obj, true), cv::Mat(obj, true), K});
    cases.push_back({"integer points", cv::Mat(95, 3, CV_32S, cv::Scalar(1)), cv::Mat(img, true), K});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat rvec = (cv::Mat_<double>(3, 1) << 7, 8, 9), tvec = (cv::Mat_<double>(3, 1) << 1, 2, 3);
        EXPECT_FALSE(mySolvePnP(c.object, c.image, c.camera, cv::noArray(), rvec, tvec));
        EXPECT_EQ(rvec.at<double>(0), 7);
        EXPECT_EQ(rvec.at<double>(2), 9);
        EXPECT_EQ(tvec.at<double>(1), 2);
        cv::Mat r2, t2;
        EXPECT_FALSE(myFindExtrinsicCameraParams2(c.object, c.image, c.camera, cv::Mat(), r2, t2, 0));
        EXPECT_TRUE(r2.empty());
    }

    // A distortion vector of an unknown length.
    cv::Mat rvec, tvec;
    EXPECT_FALSE(mySolvePnP(obj, img, K, cv::Mat::zeros(1, 3, CV_64F), rvec, tvec));
    EXPECT_TRUE(rvec.empty());
}

}  // namespace
