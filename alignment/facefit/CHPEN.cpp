/*
 * Fits a linear face shape model to 2D landmarks, one frame per call of fittingModel. Each fit
 * solves the pose twice, then the identity and expression coefficients under that pose, and
 * finally rebuilds the mesh and picks contour vertices for the next call. init has to accept a
 * model first, otherwise fits are refused. Coefficients restart from zero in each fit; what
 * carries over is the last pose, as rvec and tvec, and the contour choice in keypoint_vertices. A
 * refused solve puts the previous pose and shape back.
 */
#include "facefit/CHPEN.h"

#include <cmath>
#include <utility>

#include <Eigen/QR>
#include <opencv2/calib3d.hpp>

#include "facefit/FitSteps.h"
#include "pose/PoseSolver.h"
#include "shapemodel/MeshReader.h"
#include "zrvk_log.h"

namespace {

// Contour landmarks, 1-based as the tracker numbers them (as CHPEN_BS).
const int kLeftContour1[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 65, 66, 67};
// Thirteen entries, as on the left: usable_model walks both lists with a fixed count of 13, so a
// change of length must be made there too.
const int kRightContour1[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 72, 73, 74, 75};

// The reader checks all of this for files; a model filled by hand is
// checked here, since the fit indexes the bases with it.
bool usable_model(const MeshReader* m) {
    if (m == nullptr || m->empty()) return false;
    constexpr int V = MeshReader::kMeshVertices;
    // neutral_mean and expression_basis cover exactly V vertices, while mean_shape and
    // identity_basis may cover more; that is why later code takes topRows(3 * V) and leftCols. The
    // deviations must be positive because PnP_FittingShape divides by their squares, and a NaN
    // fails the same comparison.
    if (m->neutral_mean.rows() != 3 || m->neutral_mean.cols() != V || m->mean_shape.rows() != 3 ||
        m->mean_shape.cols() < V || int(m->keypoint_vertices.size()) != CHPEN::kLandmarkCount ||
        m->identity_basis.rows() != 3 * m->mean_shape.cols() ||
        m->identity_basis.cols() != MeshReader::kIdentityCount || m->expression_basis.rows() != 3 * V ||
        m->expression_basis.cols() != MeshReader::kExpressionCount ||
        m->identity_deviations.size() != MeshReader::kIdentityCount ||
        m->expression_deviations.size() != MeshReader::kExpressionCount ||
        !(m->identity_deviations.array() > 0.f).all() || !(m->expression_deviations.array() > 0.f).all() ||
        int(m->contour_candidates.size()) != CHPEN::kLandmarkCount)
        return false;
    // The bound is V, not the possibly larger column count of mean_shape, because these indices
    // also address neutral_mean and expression_basis.
    auto ok = [](int v) { return v >= 0 && v < V; };
    for (int v : m->keypoint_vertices)
        if (!ok(v)) return false;
    for (const int* list : {kLeftContour1, kRightContour1})
        for (int i = 0; i < 13; ++i) {
            // Only the lists of the 26 contour landmarks are examined; the others are not checked
            // for content.
            const std::vector<int32_t>& c = m->contour_candidates[size_t(list[i] - 1)];
            if (c.empty()) return false;
            for (int v : c)
                if (!ok(v)) return false;
        }
    return true;
}

// Rows of a basis (3 x vertices, column-major points) at the key vertices.
Eigen::MatrixXf rows_at(const Eigen::MatrixXf& basis, const std::vector<int32_t>& vertices) {
    // Vertex v occupies rows 3v to 3v + 2. If the second key vertex is 10, rows 30 to 32 of the
    // basis become rows 3 to 5 of the result.
    Eigen::MatrixXf out(3 * Eigen::Index(vertices.size()), basis.cols());
    for (size_t k = 0; k < vertices.size(); ++k)
        out.middleRows(3 * Eigen::Index(k), 3) = basis.middleRows(3 * Eigen::Index(vertices[k]), 3);
    return out;
}

}  // namespace

int CHPEN::init(std::string dir) { return init(MeshReader::getInstance(std::move(dir))); }

int CHPEN::init(const MeshReader* sharedModel) {
    if (!usable_model(sharedModel)) {
        ZLOGW("shape fit: no usable shape model, fits are refused");
        model = nullptr;
        return -1;
    }
    // The pointer is kept, not a copy, so the model must outlive this object and stay unchanged
    // after the check above.
    model = sharedModel;
    // A private copy, because chooseContour replaces entries in it while the shared model stays as
    // it is.
    keypoint_vertices = model->keypoint_vertices;
    mean_keypoints.resize(3, kLandmarkCount);
    // Taken at the model's own key vertices and not altered by later fits, so the first pose solve
    // of a frame does not depend on the chosen contour.
    for (int k = 0; k < kLandmarkCount; ++k)
        mean_keypoints.col(k) = model->neutral_mean.col(keypoint_vertices[size_t(k)]);
    identity_coeffs = Eigen::VectorXf::Zero(MeshReader::kIdentityCount);
    expression_coeffs = Eigen::VectorXf::Zero(MeshReader::kExpressionCount);
    current_keypoints = mean_keypoints;
    projected_keypoints.clear();

    leftmost_contour.clear();
    rightmost_contour.clear();
    // The lists become 0-based here: landmark 64 is stored as 63.
    for (int l : kLeftContour1) leftmost_contour.push_back(l - 1);
    for (int l : kRightContour1) rightmost_contour.push_back(l - 1);
    image_width = CHPEN_BS::kDefaultWidth;
    image_height = CHPEN_BS::kDefaultHeight;
    fov = CHPEN_BS::kDefaultFov;
    focal_length = CHPEN_BS::kDefaultFocalLength;
    PnP_UpdateCameraMatrix();
    rvec = cv::Vec3d(0, 0, 0);
    tvec = cv::Vec3d(0, 0, 0);
    pitch = yaw = roll = 0.f;
    translation.setZero();
    rotation.setIdentity();
    // With both coefficient vectors at zero this yields the scaled neutral mean, so a mesh exists
    // before the first fit.
    ReConstruct();
    frame_count = 0;
    return 0;
}

void CHPEN::PnP_UpdateCameraMatrix() {
    // The principal point is the frame centre, (320, 240) for 640 x 480. The matrix is kept in
    // OpenCV form for the pose solver and in Eigen form for projection and shape solve; the two
    // must stay equal. The size recorded at the end lets fittingModel notice a frame of another
    // size.
    const float cx = float(image_width) * 0.5f;
    const float cy = float(image_height) * 0.5f;
    camera_matrix = cv::Matx33f(focal_length, 0.f, cx, 0.f, focal_length, cy, 0.f, 0.f, 1.f);
    camera_intrinsics << focal_length, 0.f, cx, 0.f, focal_length, cy, 0.f, 0.f, 1.f;
    camera_width_ = image_width;
    camera_height_ = image_height;
}

void CHPEN::ReConstruct() {
    constexpr Eigen::Index V = MeshReader::kMeshVertices;
    const Eigen::VectorXf values = model->identity_basis.topRows(3 * V) * identity_coeffs +
                                   model->expression_basis * expression_coeffs;
    // The 3V values are viewed as x, y, z columns without a copy. Only the mesh is divided by
    // kMeshScale; key points and translation stay in the model's own units.
    mesh = (model->neutral_mean + Eigen::Map<const Eigen::MatrixXf>(values.data(), 3, V)) / kMeshScale;
}

Eigen::MatrixXf CHPEN::Keypoints(const Eigen::VectorXf& identity, const Eigen::VectorXf& expression) const {
    // The same sum as in ReConstruct, but evaluated only at the current key vertices and left
    // unscaled, as the pose solve needs it.
    const Eigen::VectorXf values = rows_at(model->identity_basis, keypoint_vertices) * identity +
                                   rows_at(model->expression_basis, keypoint_vertices) * expression;
    Eigen::MatrixXf out(3, kLandmarkCount);
    for (int k = 0; k < kLandmarkCount; ++k)
        out.col(k) = model->neutral_mean.col(keypoint_vertices[size_t(k)]) + values.segment<3>(3 * k);
    return out;
}

bool CHPEN::PnP_FittingPose(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& points) {
    std::vector<cv::Point3f> object(size_t(points.cols()));
    std::vector<cv::Point2f> image(size_t(points.cols()));
    for (Eigen::Index i = 0; i < points.cols(); ++i) {
        object[size_t(i)] = cv::Point3f(points(0, i), points(1, i), points(2, i));
        image[size_t(i)] = cv::Point2f(landmarks(0, i), landmarks(1, i));
    }
    const cv::Vec4f noDistortion(0.f, 0.f, 0.f, 0.f);
    // The solver works on copies, so a failure leaves the stored pose untouched. Its last argument
    // turns true once a fit has succeeded since init or clear.
    cv::Vec3d r = rvec, t = tvec;
    if (!mySolvePnP(object, image, camera_matrix, noDistortion, r, t, frame_count != 0)) return false;
    rvec = r;
    tvec = t;
    cv::Matx33f R;
    cv::Rodrigues(cv::Vec3f(float(rvec[0]), float(rvec[1]), float(rvec[2])), R);
    Eigen::Matrix3f Re;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) Re(a, b) = R(a, b);
    // Sets the angles but not the rotation member; the caller must rebuild that from them before
    // projecting or solving the shape.
    CHPEN_BS::RotationMatrix2Angle(Re, pitch, yaw, roll);
    translation = Eigen::Vector3f(float(tvec[0]), float(tvec[1]), float(tvec[2]));
    return true;
}

Eigen::MatrixXf CHPEN::PnP_ProjectPts(const Eigen::MatrixXf& points, const Eigen::Matrix3f& R) const {
    // R is a parameter because chooseContour projects with a rotation that leaves out roll, while
    // the translation is always the member. The third row of the result keeps the depth.
    Eigen::MatrixXf q = camera_intrinsics * ((R * points).colwise() + translation);
    for (Eigen::Index i = 0; i < q.cols(); ++i)
        if (q(2, i) != 0.f) {
            // A point at depth 0 is left undivided, which avoids infinities. With focal length
            // 1000 and cx 320, a camera-space point with x = 10 and z = 100 gives (10000 + 32000)
            // / 100 = 420.
            q(0, i) /= q(2, i);
            q(1, i) /= q(2, i);
        }
    return q;
}

void CHPEN::PnP_FittingShape(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& mean,
                             const Eigen::MatrixXf& basis, const Eigen::VectorXf& deviations, Eigen::VectorXf& coeffs,
                             float lambda) const {
    const Eigen::Index N = mean.cols();
    const Eigen::Index K = basis.cols();
    // Uses the rotation and translation members, so both must belong to the pose just solved.
    const Eigen::Matrix3d KR = (camera_intrinsics * rotation).cast<double>();
    const Eigen::Vector3d Kt = (camera_intrinsics * translation).cast<double>();
    Eigen::MatrixXd A(2 * N, K);
    Eigen::VectorXd b(2 * N);
    for (Eigen::Index i = 0; i < N; ++i) {
        const double u = landmarks(0, i), v = landmarks(1, i);
        // The mean's own projection is known: it joins the translation in b.
        const Eigen::Vector3d q = KR * mean.col(i).cast<double>() + Kt;
        // Multiplying u = x / z out by the depth makes the problem linear in the coefficients. For
        // u = 400 and q = (42000, y, 100) the entry is 42000 - 40000 = 2000, a 20 pixel error
        // weighted by depth 100.
        b(2 * i) = q.x() - u * q.z();
        b(2 * i + 1) = q.y() - v * q.z();
        for (Eigen::Index k = 0; k < K; ++k) {
            const Eigen::Vector3d T = KR * basis.block(3 * i, k, 3, 1).cast<double>();
            A(2 * i, k) = u * T.z() - T.x();
            A(2 * i + 1, k) = v * T.z() - T.y();
        }
    }
    Eigen::MatrixXd normal = A.transpose() * A;
    for (Eigen::Index k = 0; k < K; ++k) {
        const double s = deviations[k];
        // Pulls each coefficient towards zero, harder where the model varies less: with lambda 1,
        // a deviation of 0.5 adds 4 and one of 2 adds 0.25. A positive lambda also keeps the
        // system solvable when there are more coefficients than equations.
        normal(k, k) += double(lambda) / (s * s);
    }
    coeffs = normal.colPivHouseholderQr().solve(A.transpose() * b).cast<float>();
}

void CHPEN::chooseContour() {
    // The rule of CHPEN_BS on the mean shape's face vertices, roll left out.
    const Eigen::MatrixXf projected = PnP_ProjectPts(model->mean_shape.leftCols(MeshReader::kMeshVertices),
                                                     CHPEN_BS::RotationMatrix(pitch, yaw, 0.f));
    // Starting again from the model's own vertices keeps picks made for an earlier pose from
    // lingering.
    keypoint_vertices = model->keypoint_vertices;
    facefit::pick_silhouette(projected, model->contour_candidates, leftmost_contour, rightmost_contour,
                             keypoint_vertices);
}

void CHPEN::fittingModel(cv::Mat landmarks, int width, int height, float fovDegrees) {
    if (model == nullptr) {
        ZLOGW("shape fit refused: no usable shape model (init failed or not called)");
        return;
    }
    Eigen::MatrixXf lm;
    if (!facefit::landmarks_2xN(landmarks, kLandmarkCount, lm)) {
        ZLOGW("shape fit refused: landmarks must be at least %d finite float32 (x, y) rows", kLandmarkCount);
        return;
    }
    if (width <= 0 || height <= 0) {
        ZLOGW("shape fit refused: frame of %d x %d", width, height);
        return;
    }

    // Stored before the camera update, which reads these members and not the parameters.
    image_width = width;
    image_height = height;
    const float f = std::fabs(fovDegrees);
    // The camera rule of CHPEN_BS: no pinhole camera for 0 or a half turn
    // and more; a new frame size rebuilds it as a new fov does.
    if (facefit::camera_changes(f, fov, width, height, camera_width_, camera_height_)) {
        focal_length = CHPEN_BS::PnP_getFocalLength(width, height, f);
        PnP_UpdateCameraMatrix();
        fov = f;
    }

    // What a refused solve puts back.
    const float pitch0 = pitch, yaw0 = yaw, roll0 = roll;
    const Eigen::Vector3f translation0 = translation;
    const Eigen::VectorXf identity0 = identity_coeffs, expression0 = expression_coeffs;
    const cv::Vec3d rvec0 = rvec, tvec0 = tvec;
    const Eigen::Matrix3f rotation0 = rotation;
    const Eigen::MatrixXf keypoints0 = current_keypoints;
    // Leaves out keypoint_vertices and frame_count because they change only after the last
    // possible refusal. The mesh is put back separately, where it is replaced.
    auto restore = [&](const char* why) {
        pitch = pitch0;
        yaw = yaw0;
        roll = roll0;
        translation = translation0;
        rvec = rvec0;
        tvec = tvec0;
        rotation = rotation0;
        identity_coeffs = identity0;
        expression_coeffs = expression0;
        current_keypoints = keypoints0;
        ZLOGW("shape fit refused: %s", why);
    };

    // Every fit starts from the mean face.
    identity_coeffs = Eigen::VectorXf::Zero(MeshReader::kIdentityCount);
    expression_coeffs = Eigen::VectorXf::Zero(MeshReader::kExpressionCount);

    if (!PnP_FittingPose(lm, mean_keypoints)) return restore("the pose solve failed");
    rotation = CHPEN_BS::RotationMatrix(pitch, yaw, roll);

    // Again with the contour the last fit chose.
    const Eigen::MatrixXf neutral = Keypoints(identity_coeffs, expression_coeffs);
    // After init or clear the contour is still the model's own, so this solve sees the same points
    // as the first one.
    if (!PnP_FittingPose(lm, neutral)) return restore("the pose solve failed");
    rotation = CHPEN_BS::RotationMatrix(pitch, yaw, roll);

    // Both bases must be taken at the same vertices as neutral, so keypoint_vertices may not
    // change until the shape solves are done.
    const Eigen::MatrixXf idBasis = rows_at(model->identity_basis, keypoint_vertices);
    const Eigen::MatrixXf expBasis = rows_at(model->expression_basis, keypoint_vertices);
    auto plus = [](const Eigen::MatrixXf& points, const Eigen::VectorXf& values) {
        return Eigen::MatrixXf(points + Eigen::Map<const Eigen::MatrixXf>(values.data(), 3, points.cols()));
    };
    // The expression is still zero here, so identity explains as much as it can first; the second
    // solve holds that identity fixed and fits expression to what remains.
    PnP_FittingShape(lm, plus(neutral, expBasis * expression_coeffs), idBasis, model->identity_deviations,
                     identity_coeffs, kIdentityLambda);
    PnP_FittingShape(lm, plus(neutral, idBasis * identity_coeffs), expBasis, model->expression_deviations,
                     expression_coeffs, kExpressionLambda);
    // Models of extreme values can overflow the solve or the mesh; keep the
    // last fit.
    if (!identity_coeffs.allFinite() || !expression_coeffs.allFinite()) return restore("the shape solve failed");
    const Eigen::MatrixXf mesh0 = mesh;
    current_keypoints = Keypoints(identity_coeffs, expression_coeffs);
    ReConstruct();
    if (!current_keypoints.allFinite() || !mesh.allFinite()) {
        mesh = mesh0;
        return restore("the fitted mesh is not finite");
    }
    // Counted only for a completed fit, since PnP_FittingPose reads it to tell whether an earlier
    // pose exists.
    ++frame_count;
    // Has to run before the pitch is shifted below, as it builds its rotation from the raw angle.
    // The new contour takes effect in the next fit; current_keypoints still belong to the vertices
    // used in this one.
    chooseContour();
    projected_keypoints = get3dPoints();

    // As CHPEN_BS: a half turn makes 0 the frontal face.
    double p = pitch;
    // Negative angles are first moved up by a full turn, so both sides of the half turn meet at 0:
    // 3.0 becomes about -0.14 and -3.0 about 0.14. The rotation member keeps the unshifted pose.
    if (p < 0) p += 6.283185307179586;
    pitch = float(p - 3.141592653589793);
}

void CHPEN::clear() {
    pitch = yaw = roll = 0.f;
    translation.setZero();
    rvec = cv::Vec3d(0, 0, 0);
    tvec = cv::Vec3d(0, 0, 0);
    identity_coeffs = Eigen::VectorXf::Zero(MeshReader::kIdentityCount);
    expression_coeffs = Eigen::VectorXf::Zero(MeshReader::kExpressionCount);
    // Makes the next pose solve run as a first one, so the zeroed rvec and tvec are not presented
    // as an earlier result.
    frame_count = 0;
    // The contour of the last face would steer the next face's first fit.
    if (model != nullptr) {
        keypoint_vertices = model->keypoint_vertices;
        current_keypoints = mean_keypoints;
    }
}

std::vector<cv::Point2f> CHPEN::get3dPoints() const {
    std::vector<cv::Point2f> out;
    // Before a successful init there are no key points, and the result is empty.
    if (current_keypoints.size() == 0) return out;
    // Returns pixel positions, with the depth dropped, under the pose held in the rotation and
    // translation members.
    const Eigen::MatrixXf q = PnP_ProjectPts(current_keypoints, rotation);
    out.reserve(size_t(q.cols()));
    for (Eigen::Index i = 0; i < q.cols(); ++i) out.emplace_back(q(0, i), q(1, i));
    return out;
}
