/*
 * Solves pose first and shape second, each time against key points cut out of the model's large
 * bilinear cores. init checks the model, reorders its cores and fills the small key-point cores
 * for all 95 landmarks. fittingModel then solves a rough pose on the mean key points, lets
 * chooseContour re-pick the contour vertices, has ReConstruct refresh just those entries, solves
 * the pose again and runs PnP_FittingShape for identity and then expression. The steps talk
 * through members: keypoint_vertices and the key-point cores must describe the same vertices, and
 * rotation must be rebuilt from the angles after each pose solve before anything projects with it.
 */
#include "facefit/CHPEN_BS.h"

#include <cmath>
#include <utility>

#include <Eigen/QR>
#include <opencv2/calib3d.hpp>

#include "blendshape/MeshReader_bs.h"
#include "facefit/FitSteps.h"
#include "pose/PoseSolver.h"
#include "zrvk_log.h"

namespace {

// Contour landmarks, 1-based as the tracker numbers them: the left jaw line
// and cheek (1-9, 64-67) take the leftmost candidate, the right ones (11-19,
// 72-75) the rightmost.
const int kLeftContour1[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 65, 66, 67};
const int kRightContour1[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 72, 73, 74, 75};

// Yaw-dependent regularisation: frontal faces get the lightest pull, turned
// faces (whose contour points are least reliable) up to eleven times more.
float yaw_weight(float yaw) {
    // The yaw is in radians and its sign does not matter. The ramp joins both ends without a jump:
    // 0.1 gives 1, 0.15 gives (0.15 - 0.1) * 100 + 1 = 6, and 0.2 gives 11.
    const float a = std::fabs(yaw);
    if (a < 0.1f) return 1.f;
    if (a > 0.2f) return 11.f;
    return (a - 0.1f) * 100.f + 1.f;
}

// The reader checks these for files; a model filled by hand is checked here,
// since the fit indexes the cores with them.
bool vertices_in_range(const MeshReader_bs& m, int V) {
    // Reads contour_candidates up to index 74 without looking at its size, so it may run only
    // after the caller has checked the number of lists.
    auto ok = [V](int v) { return v >= 0 && v < V; };
    for (int v : m.keypoint_vertices)
        if (!ok(v)) return false;
    for (const int* list : {kLeftContour1, kRightContour1})
        for (int i = 0; i < 13; ++i) {
            // The tables are 1-based and the lists 0-based. An empty list makes the model
            // unusable, because that landmark would have no vertex to choose from.
            const std::vector<int32_t>& c = m.contour_candidates[size_t(list[i] - 1)];
            if (c.empty()) return false;
            for (int v : c)
                if (!ok(v)) return false;
        }
    return true;
}

// The order of the tests matters: null comes first, and vertices_in_range last, since it relies on
// the list count tested before it. The products are widened to Eigen::Index so that a large model
// cannot overflow int and match by accident.
bool usable_model(const MeshReader_bs* m) {
    if (m == nullptr || m->empty()) return false;
    const int V = m->vertex_count();
    return m->identity_count > 0 && m->expression_count == MeshReader_bs::kExpressionCount &&
           m->block_length == 3 * V && int(m->keypoint_vertices.size()) == CHPEN_BS::kLandmarkCount &&
           int(m->contour_candidates.size()) >= MeshReader_bs::kMinContourLists &&
           m->default_identity.size() == m->identity_count &&
           m->core_by_identity.rows() == Eigen::Index(m->block_length) * m->expression_count &&
           m->core_by_identity.cols() == m->identity_count &&
           m->core_by_expression.rows() == Eigen::Index(m->block_length) * m->identity_count &&
           m->core_by_expression.cols() == m->expression_count && vertices_in_range(*m, V);
}

}  // namespace

CHPEN_BS::CHPEN_BS() = default;

// A null reader needs no test here, as the other overload refuses it.
int CHPEN_BS::init(std::string dir) { return init(MeshReader_bs::getInstance(std::move(dir))); }

int CHPEN_BS::init(const MeshReader_bs* sharedModel) {
    if (!usable_model(sharedModel)) {
        ZLOGW("face fit: no usable blend-shape model, fits are refused");
        // A failed init also drops a model accepted earlier, so fits stay refused instead of
        // running on the old one.
        model = nullptr;
        return -1;
    }
    model = sharedModel;
    const MeshReader_bs& m = *model;
    const int V = m.vertex_count();
    const int I = m.identity_count;
    const int E = m.expression_count;
    const int BL = m.block_length;

    mean_keypoints.resize(3, kLandmarkCount);
    for (int k = 0; k < kLandmarkCount; ++k) mean_keypoints.col(k) = m.mean_mesh.col(m.keypoint_vertices[k]);

    saved_identity = m.default_identity;
    identity_coeffs = m.default_identity;
    expression_coeffs = Eigen::VectorXf::Zero(E);

    leftmost_contour.clear();
    rightmost_contour.clear();
    for (int l : kLeftContour1) leftmost_contour.push_back(l - 1);
    for (int l : kRightContour1) rightmost_contour.push_back(l - 1);
    image_width = kDefaultWidth;
    image_height = kDefaultHeight;
    fov = kDefaultFov;
    focal_length = kDefaultFocalLength;
    PnP_UpdateCameraMatrix();
    rvec = cv::Vec3d(0, 0, 0);
    tvec = cv::Vec3d(0, 0, 0);
    mesh = m.mean_mesh;

    keypoint_core_by_identity = Eigen::MatrixXf::Zero(Eigen::Index(kKeypointValues) * E, I);
    keypoint_core_by_expression = Eigen::MatrixXf::Zero(Eigen::Index(kKeypointValues) * I, E);

    // Both cores with the three coordinates of a vertex side by side, so a
    // fit refreshes a key point with one three-float copy per component pair.
    core_id_major.assign(size_t(I) * E * V * 3, 0.f);
    core_exp_major.assign(size_t(E) * I * V * 3, 0.f);
    for (int i = 0; i < I; ++i)
        for (int j = 0; j < E; ++j)
            for (int v = 0; v < V; ++v)
                for (int a = 0; a < 3; ++a) {
                    // The source keeps a block per expression with all x, then all y, then all z.
                    // With V = 10 and i = j = 0, the y of vertex 2 sits in row 1 * 10 + 2 = 12 and
                    // moves to element 2 * 3 + 1 = 7, right after its x.
                    core_id_major[((size_t(i) * E + j) * V + v) * 3 + a] =
                        m.core_by_identity(Eigen::Index(j) * BL + a * V + v, i);
                    core_exp_major[((size_t(j) * I + i) * V + v) * 3 + a] =
                        m.core_by_expression(Eigen::Index(i) * BL + a * V + v, j);
                }

    identity_coeffs = m.default_identity;
    expression_coeffs = Eigen::VectorXf::Zero(E);
    // The key points are a product of both coefficient vectors, so an all-zero expression would
    // put every one of them at the origin. One unit of the first component gives a real face to
    // start from.
    expression_coeffs[0] = 1.f;
    keypoint_vertices = m.keypoint_vertices;
    pitch = yaw = roll = 0.f;
    translation.setZero();
    rotation.setIdentity();
    // Needs the model, the reordered cores, keypoint_vertices and both coefficient vectors set
    // above. It has to be the full rebuild: fits refresh just the contour entries and rely on the
    // others being filled here.
    ReConstruct(false);
    frame_count = 0;
    return 0;
}

// Writes the same matrix twice, for the pose solver (camera_matrix) and for projection and shape
// solve (camera_intrinsics); the two must stay equal. Focal length and image size must be set
// beforehand. A 180 x 320 frame puts the principal point at (90, 160).
void CHPEN_BS::PnP_UpdateCameraMatrix() {
    const float cx = float(image_width) * 0.5f;
    const float cy = float(image_height) * 0.5f;
    camera_matrix = cv::Matx33f(focal_length, 0.f, cx, 0.f, focal_length, cy, 0.f, 0.f, 1.f);
    camera_intrinsics << focal_length, 0.f, cx, 0.f, focal_length, cy, 0.f, 0.f, 1.f;
    camera_width_ = image_width;
    camera_height_ = image_height;
}

// Only the height enters the formula; the width is just tested for 0. A height of 640 and 90
// degrees give 320 / tan(45 degrees), about 320 px. A field of view of 0 divides by zero and
// yields infinity, so it has to be kept out before the call.
float CHPEN_BS::PnP_getFocalLength(int width, int height, float fovDegrees) {
    if (width == 0 || height == 0 || fovDegrees < 0.f) return -1.f;
    return float((double(height) * 0.5) / std::tan(double(fovDegrees) * 0.5 / 180.0 * 3.14159));
}

void CHPEN_BS::ReConstruct(bool contourOnly) {
    const int V = model->vertex_count();
    const int I = model->identity_count;
    const int E = model->expression_count;
    auto refresh = [&](int k) {
        const size_t v = size_t(keypoint_vertices[k]);
        for (int i = 0; i < I; ++i)
            for (int j = 0; j < E; ++j) {
                const float* byId = &core_id_major[((size_t(i) * E + j) * V + v) * 3];
                const float* byExp = &core_exp_major[((size_t(j) * I + i) * V + v) * 3];
                for (int a = 0; a < 3; ++a) {
                    // Rows run over expression, then landmark, then coordinate: expression 2,
                    // landmark 10, y lands in row 2 * 285 + 3 * 10 + 1 = 601. The second core has
                    // the same layout with identity and expression swapped.
                    keypoint_core_by_identity(Eigen::Index(j) * kKeypointValues + 3 * k + a, i) = byId[a];
                    keypoint_core_by_expression(Eigen::Index(i) * kKeypointValues + 3 * k + a, j) = byExp[a];
                }
            }
    };
    // The short path is valid only while the other 69 entries of keypoint_vertices are unchanged
    // since the last full rebuild; code that alters one of them must ask for the full one.
    if (contourOnly) {
        for (int k : leftmost_contour) refresh(k);
        for (int k : rightmost_contour) refresh(k);
    } else {
        for (int k = 0; k < kLandmarkCount; ++k) refresh(k);
    }
    current_keypoints = KeypointsWithPose(identity_coeffs, expression_coeffs);
}

Eigen::MatrixXf CHPEN_BS::KeypointsWithPose(const Eigen::VectorXf& identity, const Eigen::VectorXf& expression) const {
    // Contracts the identity first, which leaves one block of 285 values per expression component.
    // Read as a 285 x E matrix, those blocks are then blended by the expression weights. Despite
    // the name no pose is applied: the result is in model coordinates.
    const Eigen::VectorXf byExpression = keypoint_core_by_identity * identity;  // 285 E
    const Eigen::Map<const Eigen::MatrixXf> perExpression(byExpression.data(), kKeypointValues,
                                                          keypoint_core_by_identity.rows() / kKeypointValues);
    const Eigen::VectorXf values = perExpression * expression;  // 285
    return Eigen::Map<const Eigen::MatrixXf>(values.data(), 3, kLandmarkCount);
}

Eigen::MatrixXf CHPEN_BS::KeypointsWithPoseF(const Eigen::VectorXf& identity,
                                            const Eigen::VectorXf& expression) const {
    return PnP_ProjectPts(KeypointsWithPose(identity, expression), rotation).topRows(2);
}

// The first row of the product is (cos b cos c, cos b sin c, -sin b) and its last column (-sin b,
// sin a cos b, cos a cos b). RotationMatrix2Angle reads the angles back from these entries, so
// order and signs must change in both places together.
Eigen::Matrix3f CHPEN_BS::RotationMatrix(float a, float b, float c) {
    Eigen::Matrix3f X, Y, Z;
    X << 1.f, 0.f, 0.f, 0.f, std::cos(a), std::sin(a), 0.f, -std::sin(a), std::cos(a);
    Y << std::cos(b), 0.f, -std::sin(b), 0.f, 1.f, 0.f, std::sin(b), 0.f, std::cos(b);
    Z << std::cos(c), std::sin(c), 0.f, -std::sin(c), std::cos(c), 0.f, 0.f, 0.f, 1.f;
    return X * Y * Z;
}

void CHPEN_BS::RotationMatrix2Angle(const Eigen::Matrix3f& R, float& pitchOut, float& yawOut, float& rollOut) {
    // Both arguments carry the factor cos(yaw), which cancels while it is positive.
    pitchOut = std::atan2(R(1, 2), R(2, 2));
    // The root is never negative, so yaw stays within a quarter turn to either side and pitch and
    // roll take up the rest.
    yawOut = std::atan2(-R(0, 2), std::sqrt(R(0, 0) * R(0, 0) + R(0, 1) * R(0, 1)));
    const float s = std::sin(pitchOut), c = std::cos(pitchOut);
    // Undoes the pitch first: the two expressions reduce to sin(roll) and cos(roll). This avoids
    // dividing by cos(yaw), so roll stays defined even at a quarter turn of yaw.
    rollOut = std::atan2(s * R(2, 0) - c * R(1, 0), c * R(1, 1) - s * R(2, 1));
}

void CHPEN_BS::PnP_RotVec2Angles() {
    cv::Matx33f R;
    cv::Rodrigues(cv::Vec3f(float(rvec[0]), float(rvec[1]), float(rvec[2])), R);
    Eigen::Matrix3f Re;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Re(r, c) = R(r, c);
    RotationMatrix2Angle(Re, pitch, yaw, roll);
}

// Leaves the rotation member alone: the caller must rebuild it from the new angles before
// projecting or fitting the shape.
bool CHPEN_BS::PnP_FittingPose(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& points) {
    std::vector<cv::Point3f> object(size_t(points.cols()));
    std::vector<cv::Point2f> image(size_t(points.cols()));
    for (Eigen::Index i = 0; i < points.cols(); ++i) {
        object[size_t(i)] = cv::Point3f(points(0, i), points(1, i), points(2, i));
        image[size_t(i)] = cv::Point2f(landmarks(0, i), landmarks(1, i));
    }
    const cv::Vec4f noDistortion(0.f, 0.f, 0.f, 0.f);
    // The solver works on copies, so a refusal cannot leave a half-written pose. frame_count rises
    // only at the end of a complete fit, so both solves of the first fit after init or clear pass
    // false.
    cv::Vec3d r = rvec, t = tvec;
    if (!mySolvePnP(object, image, camera_matrix, noDistortion, r, t, frame_count != 0)) return false;
    rvec = r;
    tvec = t;
    PnP_RotVec2Angles();
    translation = Eigen::Vector3f(float(tvec[0]), float(tvec[1]), float(tvec[2]));
    return true;
}

// R is a parameter so that chooseContour can project with a rotation other than the member;
// translation and camera come from the members. Row 2 of the result still holds the depth.
Eigen::MatrixXf CHPEN_BS::PnP_ProjectPts(const Eigen::MatrixXf& points, const Eigen::Matrix3f& R) const {
    Eigen::MatrixXf q = camera_intrinsics * ((R * points).colwise() + translation);
    for (Eigen::Index i = 0; i < q.cols(); ++i)
        if (q(2, i) != 0.f) {
            q(0, i) /= q(2, i);
            q(1, i) /= q(2, i);
        }
    return q;
}

void CHPEN_BS::PnP_FittingShape(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& basis,
                                Eigen::VectorXf& coeffs, float lambda) const {
    const Eigen::Index N = basis.rows() / 3;
    const Eigen::Index K = basis.cols();
    const Eigen::Vector3f tp = camera_intrinsics * translation;
    const Eigen::Matrix3f KR = camera_intrinsics * rotation;
    Eigen::MatrixXf A(2 * N, K);
    Eigen::VectorXf b(2 * N);
    for (Eigen::Index k = 0; k < K; ++k) {
        const Eigen::Map<const Eigen::MatrixXf> pts(basis.col(k).data(), 3, N);
        const Eigen::MatrixXf T = KR * pts;
        for (Eigen::Index i = 0; i < N; ++i) {
            // Comes from u = (sum c T0 + tp.x) / (sum c T2 + tp.z). Multiplying by the depth makes
            // it linear in c: sum c (u T2 - T0) = tp.x - u tp.z, the left side going into A and
            // the right into b. The residual is therefore the pixel error times the depth, not the
            // pixel error itself.
            A(2 * i, k) = landmarks(0, i) * T(2, i) - T(0, i);
            A(2 * i + 1, k) = landmarks(1, i) * T(2, i) - T(1, i);
        }
    }
    for (Eigen::Index i = 0; i < N; ++i) {
        b(2 * i) = tp.x() - landmarks(0, i) * tp.z();
        b(2 * i + 1) = tp.y() - landmarks(1, i) * tp.z();
    }
    // The normal equations square the condition of A: formed and solved in
    // double, they keep the float inputs' precision in the coefficients.
    const Eigen::MatrixXd Ad = A.cast<double>();
    Eigen::MatrixXd normal = Ad.transpose() * Ad;
    // A positive lambda keeps the system solvable when the landmarks do not determine some
    // component, and pulls the coefficients towards zero, not towards the model's default
    // identity.
    normal.diagonal().array() += double(lambda);
    coeffs = normal.colPivHouseholderQr().solve(Ad.transpose() * b.cast<double>()).cast<float>();
}

void CHPEN_BS::chooseContour() {
    // Roll is left out so that a tilted head does not change which candidate counts as leftmost or
    // rightmost. The mean mesh is projected, so the choice depends on the pose and not on the
    // coefficients. It needs the solver's own pitch, before the half turn at the end of a fit.
    const Eigen::MatrixXf projected = PnP_ProjectPts(model->mean_mesh, RotationMatrix(pitch, yaw, 0.f));
    facefit::pick_silhouette(projected, model->contour_candidates, leftmost_contour, rightmost_contour,
                             keypoint_vertices);
}

void CHPEN_BS::fittingModel(cv::Mat landmarks, int width, int height, float fovDegrees) {
    if (model == nullptr) {
        ZLOGW("face fit refused: no usable blend-shape model (init failed or not called)");
        return;
    }
    Eigen::MatrixXf lm;
    if (!facefit::landmarks_2xN(landmarks, kLandmarkCount, lm)) {
        ZLOGW("face fit refused: landmarks must be at least %d finite float32 (x, y) rows", kLandmarkCount);
        return;
    }
    if (width <= 0 || height <= 0) {
        ZLOGW("face fit refused: frame of %d x %d", width, height);
        return;
    }

    image_width = width;
    image_height = height;
    const float f = std::fabs(fovDegrees);
    // A field of view of 0 or a half turn and more has no pinhole camera: the
    // previous one stays. A new frame size rebuilds it too, or the principal
    // point would stay at the old frame's centre.
    if (facefit::camera_changes(f, fov, width, height, camera_width_, camera_height_)) {
        // The matrices are built from focal_length, so it must be updated first.
        focal_length = PnP_getFocalLength(width, height, f);
        PnP_UpdateCameraMatrix();
        fov = f;
    }

    // What a refused solve puts back.
    const float pitch0 = pitch, yaw0 = yaw, roll0 = roll;
    const Eigen::Vector3f translation0 = translation;
    const Eigen::VectorXf identity0 = identity_coeffs, expression0 = expression_coeffs;
    const cv::Vec3d rvec0 = rvec, tvec0 = tvec;
    const Eigen::Matrix3f rotation0 = rotation;
    const std::vector<int32_t> vertices0 = keypoint_vertices;
    const Eigen::MatrixXf keypoints0 = current_keypoints;
    auto restore = [&](const char* why) {
        pitch = pitch0;
        yaw = yaw0;
        roll = roll0;
        translation = translation0;
        rvec = rvec0;
        tvec = tvec0;
        rotation = rotation0;
        keypoint_vertices = vertices0;
        // Must follow the return of keypoint_vertices, so that the contour cores match the old
        // vertices again. It also recomputes current_keypoints from the refused coefficients,
        // which is why the saved key points are put back after it.
        ReConstruct(true);
        identity_coeffs = identity0;
        expression_coeffs = expression0;
        current_keypoints = keypoints0;
        ZLOGW("face fit refused: %s", why);
    };

    // Every fit starts from the same coefficients.
    identity_coeffs = model->default_identity;
    expression_coeffs = Eigen::VectorXf::Zero(model->expression_count);
    expression_coeffs[0] = 1.f;

    // A first pose from the mean key points, needed only to see which vertices form the silhouette
    // and how far the head is turned.
    if (!PnP_FittingPose(lm, mean_keypoints)) return restore("the pose solve failed");
    rotation = RotationMatrix(pitch, yaw, roll);
    // Taken from the first pose and kept for both shape solves; the second pose does not change
    // it.
    const float w = yaw_weight(yaw);

    // Starts again from the model's own vertices, so no contour choice of an earlier frame carries
    // over.
    keypoint_vertices = model->keypoint_vertices;
    chooseContour();
    ReConstruct(true);

    if (!PnP_FittingPose(lm, current_keypoints)) return restore("the pose solve failed");
    rotation = RotationMatrix(pitch, yaw, roll);

    const int I = model->identity_count;
    const int E = model->expression_count;
    {
        const Eigen::VectorXf values = keypoint_core_by_expression * expression_coeffs;  // 285 I
        const Eigen::Map<const Eigen::MatrixXf> basis(values.data(), kKeypointValues, I);
        PnP_FittingShape(lm, basis, identity_coeffs, w * 100000.f);
    }
    {
        // The same with the roles swapped, using the identity just solved, so the two solves
        // cannot trade places or run side by side.
        const Eigen::VectorXf values = keypoint_core_by_identity * identity_coeffs;  // 285 E
        const Eigen::Map<const Eigen::MatrixXf> basis(values.data(), kKeypointValues, E);
        PnP_FittingShape(lm, basis, expression_coeffs, float(double(w) * 800.000011920929));
    }
    // Models of extreme values can overflow the solve; keep the last fit.
    if (!identity_coeffs.allFinite() || !expression_coeffs.allFinite()) return restore("the shape solve failed");
    ++frame_count;
    saved_identity = identity_coeffs;

    // The solver's pitch is measured from the model's own axes, which face
    // away from the camera: a half turn makes 0 the frontal face.
    double p = pitch;
    // Without the wrap, angles on both sides of the half turn would end up far apart. A pitch of
    // 3.0 becomes about -0.14, and -3.0 becomes 3.28 and then about 0.14. Only this member is
    // shifted: rotation and rvec keep the solver's pitch, and the next pose solve overwrites pitch
    // before it is used.
    if (p < 0) p += 6.283185307179586;
    pitch = float(p - 3.141592653589793);
}

// Also valid before init, when there is no model to take defaults from. The expression may stay
// all zero because each fit sets its own starting coefficients.
void CHPEN_BS::clear() {
    pitch = yaw = roll = 0.f;
    translation.setZero();
    rvec = cv::Vec3d(0, 0, 0);
    tvec = cv::Vec3d(0, 0, 0);
    if (model != nullptr) {
        saved_identity = model->default_identity;
        identity_coeffs = model->default_identity;
        expression_coeffs = Eigen::VectorXf::Zero(model->expression_count);
    }
    frame_count = 0;
}

// Point indices {2, 5} give {6, 7, 8, 15, 16, 17}; an empty input gives an empty result.
std::vector<int> CHPEN_BS::extern_keypoints(const std::vector<int>& pointIndices) {
    std::vector<int> out;
    out.reserve(pointIndices.size() * 3);
    for (int p : pointIndices)
        for (int a = 0; a < 3; ++a) out.push_back(3 * p + a);
    return out;
}

std::vector<cv::Point2f> CHPEN_BS::get3dPoints() const {
    std::vector<cv::Point2f> out;
    if (current_keypoints.size() == 0) return out;
    // Uses the stored rotation rather than one rebuilt from the angles, since pitch has been moved
    // by a half turn after a fit.
    const Eigen::MatrixXf q = PnP_ProjectPts(current_keypoints, rotation);
    out.reserve(size_t(q.cols()));
    for (Eigen::Index i = 0; i < q.cols(); ++i) out.emplace_back(q(0, i), q(1, i));
    return out;
}
