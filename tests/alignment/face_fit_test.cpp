// The blend-shape face fit on synthetic faces of known pose and
// coefficients: landmarks are the synthetic model's key points, with the
// contour points at the silhouette vertices of the true pose, projected by
// cv::projectPoints. The pose must come back; the coefficients must equal an
// independent double-precision solve of the same regularised systems; the
// camera follows fov and frame size; refused inputs change nothing; copies
// are independent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>

#include "blendshape/MeshReader_bs.h"
#include "facefit/CHPEN_BS.h"
#include "kit/BlendShapeModelKit.h"
#include "kit/PoseLandmarkKit.h"
#include "test_util.h"

namespace {

constexpr double kDeg = CV_PI / 180.0;
const int kLeft[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 66};
const int kRight[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 71, 72, 73, 74};

const bskit::BlendShapeModel& kit() {
    static const bskit::BlendShapeModel m = bskit::make_synthetic_bs_model();
    return m;
}

const MeshReader_bs& reader() {
    static const MeshReader_bs* m = [] {
        auto* r = new MeshReader_bs;
        const std::vector<uint8_t> bytes = bskit::serialize_bs_model(kit());
        EXPECT_EQ(MeshReader_bs::kLoaded, r->LoadModelFromBuffer(bytes.data(), bytes.size()));
        return r;
    }();
    return *m;
}

// The camera a fit at 180 x 320 with fov 50 keeps.
cv::Matx33d default_camera() { return cv::Matx33d(229.5, 0, 90, 0, 229.5, 160, 0, 0, 1); }

struct Scene {
    std::vector<int> vertices;  // key vertex of each landmark, contour chosen for the true pose
    cv::Mat landmarks;          // 95 x 2 float
};

// Landmarks of the face with these coefficients under the pose (angles as
// the fit reports them), the contour landmarks at the silhouette vertices the
// fit's rule picks: under the pose its first solve (on the mean key points)
// finds, roll left out, the candidate with the smallest (left) or largest
// (right) x projected by cv::projectPoints. That choice changes the
// landmarks and so the first solve: iterate until it holds still.
Scene make_scene(double pitch, double yaw, double roll, const cv::Vec3d& t, const cv::Matx33d& K,
                 const std::vector<float>& identity, const std::vector<float>& expression) {
    const bskit::BlendShapeModel& m = kit();
    const std::vector<cv::Point3d> mean = m.mesh(m.default_identity, m.neutral_expression());
    const std::vector<cv::Point3d> mesh = m.mesh(identity, expression);
    CHPEN_BS probe;
    EXPECT_EQ(0, probe.init(&reader()));
    probe.camera_matrix = cv::Matx33f(K);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) probe.camera_intrinsics(r, c) = float(K(r, c));

    Scene s;
    s.vertices = m.keypoint_vertices;
    double rawPitch = pitch + CV_PI, chosenYaw = yaw;
    cv::Vec3d chosenT = t;
    for (int round = 0; round < 20; ++round) {
        std::vector<cv::Point2d> projected;
        const cv::Matx33d noRoll = bskit::rotation_matrix(rawPitch, chosenYaw, 0);
        cv::Vec3d rv;
        cv::Rodrigues(noRoll, rv);
        cv::projectPoints(mean, rv, chosenT, K, cv::noArray(), projected);
        std::vector<int> vertices = m.keypoint_vertices;
        auto pick = [&](int l, bool leftmost) {
            const std::vector<int32_t>& c = m.contour_candidates[size_t(l)];
            int best = c.front();
            for (int v : c)
                if (leftmost ? projected[size_t(v)].x < projected[size_t(best)].x
                             : projected[size_t(v)].x > projected[size_t(best)].x)
                    best = v;
            vertices[size_t(l)] = best;
        };
        for (int l : kLeft) pick(l, true);
        for (int l : kRight) pick(l, false);
        if (round > 0 && vertices == s.vertices) return s;
        s.vertices = vertices;

        std::vector<cv::Point3d> points;
        for (int v : s.vertices) points.push_back(mesh[size_t(v)]);
        const std::vector<cv::Point2f> image =
            bskit::project_landmarks(points, bskit::head_pose(pitch, yaw, roll, t), K);
        s.landmarks = cv::Mat(image, true).reshape(1);

        Eigen::MatrixXf lm(2, 95);
        for (int i = 0; i < 95; ++i) lm.col(i) << image[size_t(i)].x, image[size_t(i)].y;
        EXPECT_TRUE(probe.PnP_FittingPose(lm, probe.mean_keypoints));
        rawPitch = probe.pitch;
        chosenYaw = probe.yaw;
        chosenT = cv::Vec3d(probe.translation.x(), probe.translation.y(), probe.translation.z());
    }
    ADD_FAILURE() << "the contour choice does not settle";
    return s;
}

Scene default_face(double pitch, double yaw, double roll, const cv::Vec3d& t, const cv::Matx33d& K) {
    return make_scene(pitch, yaw, roll, t, K, kit().default_identity, kit().neutral_expression());
}

CHPEN_BS ready_fit() {
    CHPEN_BS fit;
    EXPECT_EQ(0, fit.init(&reader()));
    return fit;
}

struct PoseCase {
    const char* name;
    double pitchDeg, yawDeg, rollDeg;
    cv::Vec3d t;
};
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

const PoseCase kPoses[] = {
    {"frontal", 0, 0, 0, {0, 0, 600}},
    {"yaw_plus30", 0, 30, 0, {10, -20, 600}},
    {"yaw_minus30", 0, -30, 0, {-10, 20, 600}},
    {"yaw_plus60", 5, 60, 0, {0, 0, 700}},
    {"yaw_minus60_roll15", -5, -60, 15, {20, 10, 700}},
    {"pitch_plus25_roll_minus20", 25, 10, -20, {0, 30, 800}},
    {"pitch_minus25_far", -25, -15, 10, {-30, -40, 1400}},
};

class FaceFitPose : public ::testing::TestWithParam<PoseCase> {};

// The default face comes back with its pose, and each contour landmark sits
// on the candidate with the smallest (left) or largest (right) projected x
// under the first solve's pose.
TEST_P(FaceFitPose, DefaultFaceGivesItsPoseAndSilhouette) {
    const PoseCase& c = GetParam();
    const Scene s = default_face(c.pitchDeg * kDeg, c.yawDeg * kDeg, c.rollDeg * kDeg, c.t, default_camera());
    CHPEN_BS fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);
    ASSERT_EQ(1, fit.frame_count);
    EXPECT_NEAR(c.pitchDeg * kDeg, fit.pitch, 1e-4);
    EXPECT_NEAR(c.yawDeg * kDeg, fit.yaw, 1e-4);
    EXPECT_NEAR(c.rollDeg * kDeg, fit.roll, 1e-4);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(c.t[a], fit.translation[a], 1e-3 * cv::norm(c.t)) << "axis " << a;
    for (int l : kLeft) EXPECT_EQ(s.vertices[size_t(l)], fit.keypoint_vertices[size_t(l)]) << "landmark " << l;
    for (int l : kRight) EXPECT_EQ(s.vertices[size_t(l)], fit.keypoint_vertices[size_t(l)]) << "landmark " << l;
    // Only the contour changes; the rest are the model's vertices.
    for (int l = 0; l < 95; ++l) {
        const bool contour = (l <= 8) || (l >= 10 && l <= 18) || (l >= 63 && l <= 66) || (l >= 71 && l <= 74);
        if (!contour) {
            EXPECT_EQ(kit().keypoint_vertices[size_t(l)], fit.keypoint_vertices[size_t(l)]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Poses, FaceFitPose, ::testing::ValuesIn(kPoses),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps of the coefficient solve in double precision: the key-point bases
// from the kit's own core at the fit's vertices, the fit's final pose and
// camera, the regularised normal equations solved by LDLT.
struct Reference {
    Eigen::VectorXd identity, expression;
};

Reference reference_solve(const CHPEN_BS& fit, const cv::Mat& landmarks) {
    const bskit::BlendShapeModel& m = kit();
    const int I = m.identity_count, E = m.expression_count, N = 95;
    const Eigen::Matrix3d K = fit.camera_intrinsics.cast<double>();
    const Eigen::Matrix3d R = fit.rotation.cast<double>();  // the pose the solves run under
    const Eigen::Vector3d t = fit.translation.cast<double>();
    const float a = std::fabs(fit.yaw);
    const double w = a < 0.1f ? 1.0 : a > 0.2f ? 11.0 : double((a - 0.1f) * 100.f + 1.f);

    auto solve = [&](const Eigen::MatrixXd& basis, double lambda) {
        const int Kc = int(basis.cols());
        Eigen::MatrixXd A(2 * N, Kc);
        Eigen::VectorXd b(2 * N);
        const Eigen::Vector3d tp = K * t;
        for (int i = 0; i < N; ++i) {
            const double u = landmarks.at<float>(i, 0), v = landmarks.at<float>(i, 1);
            for (int k = 0; k < Kc; ++k) {
                const Eigen::Vector3d T = K * R * basis.block<3, 1>(3 * i, k);
                A(2 * i, k) = u * T.z() - T.x();
                A(2 * i + 1, k) = v * T.z() - T.y();
            }
            b(2 * i) = tp.x() - u * tp.z();
            b(2 * i + 1) = tp.y() - v * tp.z();
        }
        Eigen::MatrixXd normal = A.transpose() * A;
        normal.diagonal().array() += lambda;
        return Eigen::VectorXd(normal.ldlt().solve(A.transpose() * b));
    };

    Eigen::MatrixXd idBasis(3 * N, I);  // neutral expression
    for (int k = 0; k < N; ++k)
        for (int i = 0; i < I; ++i)
            for (int ax = 0; ax < 3; ++ax)
                idBasis(3 * k + ax, i) = m.core_value(i, 0, fit.keypoint_vertices[size_t(k)], ax);
    Reference r;
    r.identity = solve(idBasis, double(float(w * 100000.0)));
    Eigen::MatrixXd expBasis = Eigen::MatrixXd::Zero(3 * N, E);
    for (int k = 0; k < N; ++k)
        for (int j = 0; j < E; ++j)
            for (int ax = 0; ax < 3; ++ax)
                for (int i = 0; i < I; ++i)
                    expBasis(3 * k + ax, j) += r.identity[i] * m.core_value(i, j, fit.keypoint_vertices[size_t(k)], ax);
    r.expression = solve(expBasis, double(float(w * 800.000011920929)));
    return r;
}

double reprojection_error(const CHPEN_BS& fit, const Eigen::VectorXf& identity, const Eigen::VectorXf& expression,
                          const cv::Mat& landmarks) {
    const Eigen::MatrixXf p = fit.KeypointsWithPoseF(identity, expression);
    double sum = 0;
    for (int i = 0; i < 95; ++i)
        sum += std::hypot(p(0, i) - landmarks.at<float>(i, 0), p(1, i) - landmarks.at<float>(i, 1));
    return sum / 95;
}

struct FaceCase {
    const char* name;
    double yawDeg;  // 3, 8.6 and 20 degrees: weights 1, 6 and 11
    bool changed;
};
void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class FaceFitCoefficients : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceFitCoefficients, MatchAnIndependentSolve) {
    const FaceCase& c = GetParam();
    std::vector<float> identity = kit().default_identity;
    std::vector<float> expression = kit().neutral_expression();
    if (c.changed) {
        for (size_t i = 1; i < identity.size(); ++i) identity[i] += 0.15f * float((i % 3) + 1) * (i % 2 ? 1 : -1);
        expression[2] = 0.6f;
        expression[5] = 0.3f;
        expression[11] = 0.4f;
    }
    const Scene s = make_scene(4 * kDeg, c.yawDeg * kDeg, -3 * kDeg, {5, -10, 600}, default_camera(), identity,
                               expression);
    CHPEN_BS fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);
    ASSERT_EQ(1, fit.frame_count);

    const Reference ref = reference_solve(fit, s.landmarks);
    const Eigen::VectorXd gotId = fit.identity_coeffs.cast<double>();
    const Eigen::VectorXd gotExp = fit.expression_coeffs.cast<double>();
    EXPECT_LT((gotId - ref.identity).norm(), 1e-3 * ref.identity.norm()) << gotId.transpose() << "\n"
                                                                        << ref.identity.transpose();
    EXPECT_LT((gotExp - ref.expression).norm(), 1e-3 * ref.expression.norm()) << gotExp.transpose() << "\n"
                                                                            << ref.expression.transpose();
    EXPECT_EQ(fit.saved_identity, fit.identity_coeffs);

    if (c.changed) {
        const Eigen::VectorXf defaultId = reader().default_identity;
        Eigen::VectorXf neutral = Eigen::VectorXf::Zero(19);
        neutral[0] = 1.f;
        EXPECT_LT(reprojection_error(fit, fit.identity_coeffs, fit.expression_coeffs, s.landmarks),
                  reprojection_error(fit, defaultId, neutral, s.landmarks));
    }
}

INSTANTIATE_TEST_SUITE_P(Faces, FaceFitCoefficients,
                         ::testing::Values(FaceCase{"default_w1", 3, false}, FaceCase{"changed_w1", 3, true},
                                           FaceCase{"changed_w6", 8.594366926962348, true},
                                           FaceCase{"changed_w11", 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaceFit, InitPreparesTheModelsFace) {
    CHPEN_BS fit = ready_fit();
    // The mesh the host reads: the file's first item, vertex after vertex.
    ASSERT_EQ(kit().mean_mesh.size(), size_t(fit.mesh.size()));
    for (size_t i = 0; i < kit().mean_mesh.size(); ++i) ASSERT_EQ(kit().mean_mesh[i], fit.mesh.data()[i]) << i;
    EXPECT_EQ(229.5f, fit.focal_length);
    EXPECT_EQ(cv::Matx33f(229.5f, 0, 90, 0, 229.5f, 160, 0, 0, 1), fit.camera_matrix);
    EXPECT_EQ(0, fit.frame_count);
    ASSERT_EQ(19, fit.expression_coeffs.size());
    EXPECT_EQ(1.f, fit.expression_coeffs[0]);
    EXPECT_EQ(0.f, fit.expression_coeffs.tail(18).cwiseAbs().maxCoeff());
    // Key points of the default face are the mean mesh at the key vertices.
    for (int k = 0; k < 95; ++k)
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(fit.mean_keypoints(a, k), fit.current_keypoints(a, k), 1e-3f) << k;
}

TEST(FaceFit, CameraFollowsFovAndFrameSize) {
    const Scene s = default_face(0, 10 * kDeg, 0, {0, 0, 600}, default_camera());
    CHPEN_BS fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);  // the same fov keeps init's camera
    EXPECT_EQ(cv::Matx33f(229.5f, 0, 90, 0, 229.5f, 160, 0, 0, 1), fit.camera_matrix);

    const float f60 = float((320 * 0.5) / std::tan(60 * 0.5 / 180 * 3.14159));
    CHPEN_BS minus = fit;
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    minus.fittingModel(s.landmarks, 180, 320, -60.f);
    EXPECT_EQ(cv::Matx33f(f60, 0, 90, 0, f60, 160, 0, 0, 1), fit.camera_matrix);
    EXPECT_EQ(fit.camera_matrix, minus.camera_matrix);
    EXPECT_EQ(fit.pitch, minus.pitch);
    EXPECT_EQ(fit.identity_coeffs, minus.identity_coeffs);

    // A fov without a pinhole camera keeps the last one.
    for (float bad : {0.f, 180.f, 200.f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        fit.fittingModel(s.landmarks, 180, 320, bad);
        EXPECT_EQ(cv::Matx33f(f60, 0, 90, 0, f60, 160, 0, 0, 1), fit.camera_matrix) << bad;
        EXPECT_EQ(60.f, fit.fov);
    }

    // A new frame size moves the principal point, same fov.
    const float f320x180 = float((180 * 0.5) / std::tan(60 * 0.5 / 180 * 3.14159));
    fit.fittingModel(s.landmarks, 320, 180, 60.f);
    EXPECT_EQ(cv::Matx33f(f320x180, 0, 160, 0, f320x180, 90, 0, 0, 1), fit.camera_matrix);
    EXPECT_EQ(320, fit.image_width);
    EXPECT_EQ(180, fit.image_height);

    // On that frame, with its own camera, the pose is found again.
    const cv::Matx33d K(f320x180, 0, 160, 0, f320x180, 90, 0, 0, 1);
    const Scene wide = default_face(10 * kDeg, -20 * kDeg, 5 * kDeg, {0, 0, 500}, K);
    fit.fittingModel(wide.landmarks, 320, 180, 60.f);
    EXPECT_NEAR(10 * kDeg, fit.pitch, 1e-4);
    EXPECT_NEAR(-20 * kDeg, fit.yaw, 1e-4);
    EXPECT_NEAR(5 * kDeg, fit.roll, 1e-4);
}

TEST(FaceFit, OnlyTheFirst95RowsCount) {
    const Scene s = default_face(5 * kDeg, 25 * kDeg, 0, {0, 0, 600}, default_camera());
    cv::Mat tall(101, 2, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    s.landmarks.copyTo(tall.rowRange(0, 95));
    CHPEN_BS a = ready_fit(), b = ready_fit();
    a.fittingModel(s.landmarks, 180, 320, 50.f);
    b.fittingModel(tall, 180, 320, 50.f);
    EXPECT_EQ(a.pitch, b.pitch);
    EXPECT_EQ(a.yaw, b.yaw);
    EXPECT_EQ(a.identity_coeffs, b.identity_coeffs);
    EXPECT_EQ(a.expression_coeffs, b.expression_coeffs);
}

TEST(FaceFit, ClearForgetsTheFaceAndKeepsTheCamera) {
    const double f60 = CHPEN_BS::PnP_getFocalLength(180, 320, 60.f);
    const Scene s = default_face(0, 15 * kDeg, 0, {0, 0, 600}, cv::Matx33d(f60, 0, 90, 0, f60, 160, 0, 0, 1));
    CHPEN_BS fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    const cv::Matx33f camera = fit.camera_matrix;
    fit.clear();
    EXPECT_EQ(0, fit.frame_count);
    EXPECT_EQ(0.f, fit.pitch);
    EXPECT_EQ(0.f, fit.yaw);
    EXPECT_EQ(0.f, fit.roll);
    EXPECT_EQ(Eigen::Vector3f::Zero(), fit.translation);
    EXPECT_EQ(cv::Vec3d(0, 0, 0), fit.rvec);
    EXPECT_EQ(reader().default_identity, fit.identity_coeffs);
    EXPECT_EQ(Eigen::VectorXf::Zero(19), fit.expression_coeffs);
    EXPECT_EQ(camera, fit.camera_matrix);
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    EXPECT_EQ(1, fit.frame_count);
    EXPECT_NEAR(15 * kDeg, fit.yaw, 1e-4);
}

struct State {
    float pitch, yaw, roll;
    Eigen::Vector3f t;
    Eigen::VectorXf id, exp;
    std::vector<int32_t> vertices;
    Eigen::MatrixXf keypoints;
    int frames;
};
State state_of(const CHPEN_BS& f) {
    return {f.pitch, f.yaw, f.roll, f.translation, f.identity_coeffs, f.expression_coeffs,
            f.keypoint_vertices, f.current_keypoints, f.frame_count};
}
void expect_same(const State& a, const State& b, const char* what) {
    EXPECT_EQ(a.pitch, b.pitch) << what;
    EXPECT_EQ(a.yaw, b.yaw) << what;
    EXPECT_EQ(a.roll, b.roll) << what;
    EXPECT_EQ(a.t, b.t) << what;
    EXPECT_EQ(a.id, b.id) << what;
    EXPECT_EQ(a.exp, b.exp) << what;
    EXPECT_EQ(a.vertices, b.vertices) << what;
    EXPECT_EQ(a.keypoints, b.keypoints) << what;
    EXPECT_EQ(a.frames, b.frames) << what;
}

TEST(FaceFit, RefusedInputsChangeNoResult) {
    const Scene s = default_face(0, 35 * kDeg, 0, {0, 0, 600}, default_camera());
    CHPEN_BS fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);
    const State before = state_of(fit);

    cv::Mat nan = s.landmarks.clone();
    nan.at<float>(40, 1) = std::numeric_limits<float>::quiet_NaN();
    cv::Mat inf = s.landmarks.clone();
    inf.at<float>(94, 0) = std::numeric_limits<float>::infinity();
    cv::Mat doubles;
    s.landmarks.convertTo(doubles, CV_64F);
    const cv::Mat same(95, 2, CV_32F, cv::Scalar(50));  // all points equal: the solver refuses
    const struct {
        const char* what;
        cv::Mat landmarks;
        int w, h;
    } cases[] = {
        {"94 rows", s.landmarks.rowRange(0, 94).clone(), 180, 320},
        {"empty", cv::Mat(), 180, 320},
        {"NaN", nan, 180, 320},
        {"infinity", inf, 180, 320},
        {"double", doubles, 180, 320},
        {"three columns", cv::Mat(95, 3, CV_32F, cv::Scalar(1)), 180, 320},
        {"width 0", s.landmarks, 0, 320},
        {"height 0", s.landmarks, 180, 0},
        {"negative width", s.landmarks, -180, 320},
        {"degenerate points", same, 180, 320},
    };
    for (const auto& c : cases) {
        fit.fittingModel(c.landmarks, c.w, c.h, 50.f);
        expect_same(before, state_of(fit), c.what);
    }
}

TEST(FaceFit, NoModelMeansNoFit) {
    MeshReader_bs empty;
    CHPEN_BS fit;
    EXPECT_EQ(-1, fit.init(&empty));
    EXPECT_EQ(-1, fit.init(nullptr));
    const Scene s = default_face(0, 0, 0, {0, 0, 600}, default_camera());
    fit.fittingModel(s.landmarks, 180, 320, 50.f);  // refused, no crash
    EXPECT_EQ(0, fit.frame_count);
    EXPECT_EQ(0, fit.identity_coeffs.size());

    // A good fit, then a failed init: refused from then on.
    CHPEN_BS again = ready_fit();
    EXPECT_EQ(-1, again.init(&empty));
    again.fittingModel(s.landmarks, 180, 320, 50.f);
    EXPECT_EQ(0, again.frame_count);
}

TEST(FaceFit, SharedModelFromAFolder) {
    testutil::TempDir dir("facefit");
    CHPEN_BS fit;
    EXPECT_EQ(-1, fit.init(dir.path()));  // no model there yet
    ASSERT_TRUE(bskit::write_bs_model_file(dir.path() + "/" + MeshReader_bs::kModelFileName, kit()));
    EXPECT_EQ(0, fit.init(dir.path()));  // a folder without a trailing separator
    EXPECT_EQ(MeshReader_bs::getInstance(""), fit.model);
    const Scene s = default_face(0, -20 * kDeg, 0, {0, 0, 600}, default_camera());
    fit.fittingModel(s.landmarks, 180, 320, 50.f);
    EXPECT_NEAR(-20 * kDeg, fit.yaw, 1e-4);
}

// Copies own their cores: fitting or destroying one leaves the others as
// they were, and each fits like a fresh object.
TEST(FaceFit, CopiesAreIndependent) {
    const Scene s1 = default_face(0, 25 * kDeg, 0, {0, 0, 600}, default_camera());
    const Scene s2 = default_face(0, -40 * kDeg, 10 * kDeg, {0, 0, 600}, default_camera());
    CHPEN_BS original = ready_fit();
    auto* copy = new CHPEN_BS(original);
    EXPECT_NE(original.core_id_major.data(), copy->core_id_major.data());
    copy->fittingModel(s1.landmarks, 180, 320, 50.f);
    EXPECT_EQ(0, original.frame_count);
    EXPECT_EQ(0.f, original.yaw);

    CHPEN_BS assigned;
    assigned = *copy;
    delete copy;
    assigned.fittingModel(s2.landmarks, 180, 320, 50.f);
    EXPECT_NEAR(-40 * kDeg, assigned.yaw, 1e-4);

    CHPEN_BS fresh = ready_fit();
    fresh.fittingModel(s1.landmarks, 180, 320, 50.f);
    fresh.fittingModel(s2.landmarks, 180, 320, 50.f);
    expect_same(state_of(fresh), state_of(assigned), "assigned copy");

    original.fittingModel(s1.landmarks, 180, 320, 50.f);
    EXPECT_NEAR(25 * kDeg, original.yaw, 1e-4);
}

}  // namespace
