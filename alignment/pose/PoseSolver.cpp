#include "pose/PoseSolver.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "pose/LevMarq.h"
#include "zrvk_log.h"

const std::array<int, 44> pose_point_indices = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 19, 24, 25, 29, 34, 38, 39, 45, 47,
    49, 51, 57, 59, 61, 68, 69, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 88, 89, 90};

namespace {

constexpr int kPosePoints = int(pose_point_indices.size());
constexpr int kMaxIterations = 20;

struct Camera {
    double fx, fy, cx, cy;
};

// Point count of a float or double vector of `channels`-D points, -1 otherwise.
int point_count(const cv::Mat& m, int channels) {
    if (m.empty()) return -1;
    const int f = m.checkVector(channels, CV_32F);
    return f >= 0 ? f : m.checkVector(channels, CV_64F);
}

// The points as n x 1 doubles of `channels` channels (continuous).
cv::Mat as_double_points(const cv::Mat& m, int channels, int n) {
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d.reshape(channels, n);
}

// A 3-element float or double matrix as three doubles.
bool read_vec3(const cv::Mat& m, double out[3]) {
    if (m.total() * size_t(m.channels()) != 3 || (m.depth() != CV_32F && m.depth() != CV_64F)) return false;
    cv::Mat d;
    m.convertTo(d, CV_64F);
    d = d.reshape(1, 3);
    for (int i = 0; i < 3; ++i) out[i] = d.at<double>(i);
    return true;
}

bool read_camera(const cv::Mat& A, Camera& cam, cv::Matx33d* full) {
    if (A.rows != 3 || A.cols != 3 || A.channels() != 1 || (A.depth() != CV_32F && A.depth() != CV_64F)) return false;
    cv::Matx33d k;
    A.convertTo(k, CV_64F);
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(k.val[i])) return false;
    }
    if (k(0, 0) == 0 || k(1, 1) == 0) return false;
    cam = {k(0, 0), k(1, 1), k(0, 2), k(1, 2)};
    if (full) *full = k;
    return true;
}

// Writes three doubles into `dst`, keeping its type when it already is a
// 3-element float or double matrix.
void write_vec3(const double v[3], cv::Mat& dst) {
    const bool keep = dst.total() * size_t(dst.channels()) == 3 && dst.channels() == 1 &&
                      (dst.depth() == CV_32F || dst.depth() == CV_64F);
    if (!keep) dst.create(3, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        if (dst.depth() == CV_32F) {
            dst.at<float>(i) = float(v[i]);
        } else {
            dst.at<double>(i) = v[i];
        }
    }
}

// Projects n points with the rotation matrix R and translation t. When dpdr
// and dpdt are given (2n x 3 doubles each, dRdr then holds the 3 x 9
// derivatives of R by the rotation vector), row 2i receives the derivatives
// of point i's x, row 2i + 1 those of its y.
void project(const cv::Point3d* M, int n, const cv::Matx33d& R, const double* dRdr, const double t[3],
             const Camera& cam, cv::Point2d* out, double* dpdr, double* dpdt) {
    for (int i = 0; i < n; ++i) {
        const cv::Point3d& P = M[i];
        const double X = R(0, 0) * P.x + R(0, 1) * P.y + R(0, 2) * P.z + t[0];
        const double Y = R(1, 0) * P.x + R(1, 1) * P.y + R(1, 2) * P.z + t[1];
        const double Z = R(2, 0) * P.x + R(2, 1) * P.y + R(2, 2) * P.z + t[2];
        // A point in the camera plane is taken as it is (w = 1).
        const double w = Z != 0 ? 1.0 / Z : 1.0;
        const double x = X * w, y = Y * w;
        out[i] = cv::Point2d(cam.cx + cam.fx * x, cam.cy + cam.fy * y);
        if (dpdt) {
            double* rx = dpdt + 6 * size_t(i);
            double* ry = rx + 3;
            rx[0] = cam.fx * w;
            rx[1] = 0;
            rx[2] = -cam.fx * w * x;
            ry[0] = 0;
            ry[1] = cam.fy * w;
            ry[2] = -cam.fy * w * y;
        }
        if (dpdr) {
            double* rx = dpdr + 6 * size_t(i);
            double* ry = rx + 3;
            for (int j = 0; j < 3; ++j) {
                const double* d = dRdr + 9 * j;
                const double dX = d[0] * P.x + d[1] * P.y + d[2] * P.z;
                const double dY = d[3] * P.x + d[4] * P.y + d[5] * P.z;
                const double dZ = d[6] * P.x + d[7] * P.y + d[8] * P.z;
                rx[j] = cam.fx * w * (dX - x * dZ);
                ry[j] = cam.fy * w * (dY - y * dZ);
            }
        }
    }
}

bool finite_points(const cv::Point3d* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y) || !std::isfinite(p[i].z)) return false;
    }
    return true;
}

bool finite_points(const cv::Point2d* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y)) return false;
    }
    return true;
}

// True when the points span at least a plane (3D) or the image (2D): the
// second singular value of the centred points is not negligible beside the
// first (compared through the eigenvalues of their scatter matrix). All
// points equal or on one line fail.
bool spans_plane(const cv::Mat& pts) {
    const int dims = pts.channels();
    const int n = int(pts.total());
    const double* p = pts.ptr<double>();
    double mean[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        for (int d = 0; d < dims; ++d) mean[d] += p[i * dims + d];
    }
    for (int d = 0; d < dims; ++d) mean[d] /= n;
    cv::Matx33d S = cv::Matx33d::zeros();
    for (int i = 0; i < n; ++i) {
        double c[3] = {0, 0, 0};
        for (int d = 0; d < dims; ++d) c[d] = p[i * dims + d] - mean[d];
        for (int r = 0; r < dims; ++r) {
            for (int k = 0; k < dims; ++k) S(r, k) += c[r] * c[k];
        }
    }
    cv::Vec3d ev;
    cv::eigen(S, ev);  // descending
    return ev[0] > 0 && ev[1] > 1e-12 * ev[0];
}

// The pose points of one solve: model points M, their pixels m and their
// normalised image coordinates mn.
struct PosePoints {
    cv::Mat M, m, mn;  // 44 x 1, CV_64FC3 / CV_64FC2 / CV_64FC2
    const cv::Point3d* Mp() const { return M.ptr<cv::Point3d>(); }
    const cv::Point2d* mp() const { return m.ptr<cv::Point2d>(); }
    const cv::Point2d* mnp() const { return mn.ptr<cv::Point2d>(); }
};

// Direct linear transform: the 3 x 4 matrix [RR | tt] (read row by row from
// the null vector of L, one x row and one y row per point).
cv::Mat linear_transform(const PosePoints& pts) {
    const cv::Point3d* Mp = pts.Mp();
    const cv::Point2d* mnp = pts.mnp();
    cv::Mat L = cv::Mat::zeros(2 * kPosePoints, 12, CV_64F);
    for (int k = 0; k < kPosePoints; ++k) {
        const cv::Point3d& P = Mp[k];
        const double x = -mnp[k].x, y = -mnp[k].y;
        double* a = L.ptr<double>(k);
        double* b = L.ptr<double>(kPosePoints + k);
        a[0] = b[4] = P.x;
        a[1] = b[5] = P.y;
        a[2] = b[6] = P.z;
        a[3] = b[7] = 1.0;
        a[8] = x * P.x;
        a[9] = x * P.y;
        a[10] = x * P.z;
        a[11] = x;
        b[8] = y * P.x;
        b[9] = y * P.y;
        b[10] = y * P.z;
        b[11] = y;
    }
    cv::Mat LL;
    cv::mulTransposed(L, LL, true);
    cv::Mat LW, LU, LVt;
    cv::SVD::compute(LL, LW, LU, LVt, cv::SVD::MODIFY_A);
    return LVt.row(11).clone().reshape(1, 3);
}

// Start of the refinement from [RR | tt]: rotation vector and translation.
// The library's rule fixes the sign of [RR | tt] by det(RR) > 0 and takes the
// nearest orthogonal matrix; `byDepth` fixes the sign so that most points lie
// in front of the camera and takes the nearest rotation instead (used when
// the first rule has led behind the camera). False when RR is 0.
bool linear_start(const cv::Mat& dlt, const PosePoints& pts, bool byDepth, double start[6]) {
    cv::Mat RRt = dlt.clone();
    cv::Mat RR = RRt.colRange(0, 3);
    if (!byDepth) {
        if (cv::determinant(RR) < 0) RRt *= -1;
    } else {
        int front = 0;
        for (int k = 0; k < kPosePoints; ++k) {
            const cv::Point3d& P = pts.Mp()[k];
            const double z = RR.at<double>(2, 0) * P.x + RR.at<double>(2, 1) * P.y + RR.at<double>(2, 2) * P.z +
                             RRt.at<double>(2, 3);
            front += z > 0;
        }
        if (2 * front < kPosePoints) RRt *= -1;
    }
    const double sc = cv::norm(RR);
    if (!(sc > 0) || !std::isfinite(sc)) return false;
    cv::SVD rs(RR);
    cv::Mat R = rs.u * rs.vt;
    if (byDepth && cv::determinant(R) < 0) {
        cv::Mat D = cv::Mat::eye(3, 3, CV_64F);
        D.at<double>(2, 2) = -1;
        R = rs.u * D * rs.vt;
    }
    cv::Mat r;
    cv::Rodrigues(R, r);
    const double tScale = cv::norm(R) / sc;
    for (int i = 0; i < 3; ++i) {
        start[i] = r.at<double>(i);
        start[3 + i] = RRt.at<double>(i, 3) * tScale;
    }
    return true;
}

// Levenberg-Marquardt on the 88 pixel residuals: row k is the x of pose
// point k, row 44 + k its y; columns r then t.
void refine(const PosePoints& pts, const Camera& cam, const double start[6], double result[6]) {
    LevMarq lm(6, 2 * kPosePoints,
               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kMaxIterations, FLT_EPSILON));
    for (int i = 0; i < 6; ++i) lm.param.at<double>(i) = start[i];

    const cv::Point3d* Mp = pts.Mp();
    const cv::Point2d* mp = pts.mp();
    std::vector<cv::Point2d> proj(kPosePoints);
    cv::Mat dRdr;
    cv::Mat dr(2 * kPosePoints, 3, CV_64F), dt(2 * kPosePoints, 3, CV_64F);
    for (;;) {
        const cv::Mat* p = nullptr;
        cv::Mat* J = nullptr;
        cv::Mat* err = nullptr;
        if (!lm.update(p, J, err) || !err) break;
        const double* pv = p->ptr<double>();
        const cv::Matx31d rk(pv[0], pv[1], pv[2]);
        cv::Matx33d Rk;
        if (J) {
            cv::Rodrigues(rk, Rk, dRdr);
            project(Mp, kPosePoints, Rk, dRdr.ptr<double>(), pv + 3, cam, proj.data(), dr.ptr<double>(),
                    dt.ptr<double>());
            for (int k = 0; k < kPosePoints; ++k) {
                double* jx = J->ptr<double>(k);
                double* jy = J->ptr<double>(kPosePoints + k);
                const double* drx = dr.ptr<double>(2 * k);
                const double* dry = dr.ptr<double>(2 * k + 1);
                const double* dtx = dt.ptr<double>(2 * k);
                const double* dty = dt.ptr<double>(2 * k + 1);
                for (int c = 0; c < 3; ++c) {
                    jx[c] = drx[c];
                    jx[3 + c] = dtx[c];
                    jy[c] = dry[c];
                    jy[3 + c] = dty[c];
                }
            }
        } else {
            cv::Rodrigues(rk, Rk);
            project(Mp, kPosePoints, Rk, nullptr, pv + 3, cam, proj.data(), nullptr, nullptr);
        }
        double* e = err->ptr<double>();
        for (int k = 0; k < kPosePoints; ++k) {
            e[k] = proj[size_t(k)].x - mp[k].x;
            e[kPosePoints + k] = proj[size_t(k)].y - mp[k].y;
        }
    }
    for (int i = 0; i < 6; ++i) result[i] = lm.param.at<double>(i);
}

// A usable pose: finite, with every pose point in front of the camera.
bool in_front(const PosePoints& pts, const double pose[6]) {
    for (int i = 0; i < 6; ++i) {
        if (!std::isfinite(pose[i])) return false;
    }
    cv::Matx33d R;
    cv::Rodrigues(cv::Matx31d(pose[0], pose[1], pose[2]), R);
    for (int k = 0; k < kPosePoints; ++k) {
        const cv::Point3d& P = pts.Mp()[k];
        if (R(2, 0) * P.x + R(2, 1) * P.y + R(2, 2) * P.z + pose[5] <= 0) return false;
    }
    return true;
}

bool solve(const cv::Mat& objectPoints, const cv::Mat& imagePoints, const cv::Mat& A, const cv::Mat& distCoeffs,
           double rOut[3], double tOut[3]) {
    const int n = point_count(objectPoints, 3);
    const int nImage = point_count(imagePoints, 2);
    if (n < 0 || nImage < 0) {
        ZLOGW("pose solve refused: points must be 3D and 2D float or double vectors");
        return false;
    }
    if (n != nImage || n < kPoseMinPoints) {
        ZLOGW("pose solve refused: %d object and %d image points (equal counts of at least %d needed)", n, nImage,
              kPoseMinPoints);
        return false;
    }
    Camera cam;
    cv::Matx33d K;
    if (!read_camera(A, cam, &K)) {
        ZLOGW("pose solve refused: the camera matrix must be a finite 3 x 3 with non-zero focal lengths");
        return false;
    }

    // Only the table's points take part.
    const cv::Mat allM = as_double_points(objectPoints, 3, n);
    const cv::Mat allm = as_double_points(imagePoints, 2, n);
    PosePoints pts;
    pts.M.create(kPosePoints, 1, CV_64FC3);
    pts.m.create(kPosePoints, 1, CV_64FC2);
    for (int k = 0; k < kPosePoints; ++k) {
        pts.M.at<cv::Vec3d>(k) = allM.at<cv::Vec3d>(pose_point_indices[k]);
        pts.m.at<cv::Vec2d>(k) = allm.at<cv::Vec2d>(pose_point_indices[k]);
    }
    if (!finite_points(pts.Mp(), kPosePoints) || !finite_points(pts.mp(), kPosePoints)) {
        ZLOGW("pose solve refused: a pose point is not finite");
        return false;
    }
    if (!spans_plane(pts.M) || !spans_plane(pts.m)) {
        ZLOGW("pose solve refused: the pose points are all equal or on one line");
        return false;
    }
    if (!distCoeffs.empty()) {
        const size_t nd = distCoeffs.total() * size_t(distCoeffs.channels());
        const bool vector = distCoeffs.rows == 1 || distCoeffs.cols == 1;
        const bool known = nd == 4 || nd == 5 || nd == 8 || nd == 12 || nd == 14;
        if (!vector || !known || (distCoeffs.depth() != CV_32F && distCoeffs.depth() != CV_64F) ||
            !cv::checkRange(distCoeffs)) {
            ZLOGW("pose solve refused: distortion must be 4, 5, 8, 12 or 14 finite coefficients");
            return false;
        }
    }
    cv::undistortPoints(pts.m, pts.mn, cv::Mat(K), distCoeffs.empty() ? cv::Mat() : distCoeffs);

    const cv::Mat dlt = linear_transform(pts);
    double start[6], pose[6];
    if (!linear_start(dlt, pts, false, start)) {
        ZLOGW("pose solve refused: the linear estimate is degenerate");
        return false;
    }
    refine(pts, cam, start, pose);
    if (!in_front(pts, pose)) {
        // Small, noisy faces can tip the sign of the linear estimate, and the
        // refinement then settles on the depth-reversed pose behind the
        // camera: start once more from the estimate in front.
        if (!linear_start(dlt, pts, true, start)) {
            ZLOGW("pose solve refused: the linear estimate is degenerate");
            return false;
        }
        refine(pts, cam, start, pose);
        if (!in_front(pts, pose)) {
            ZLOGW("pose solve refused: no pose puts the face in front of the camera");
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        rOut[i] = pose[i];
        tOut[i] = pose[3 + i];
    }
    return true;
}

}  // namespace

bool myFindExtrinsicCameraParams2(const cv::Mat& objectPoints, const cv::Mat& imagePoints, const cv::Mat& A,
                                  const cv::Mat& distCoeffs, cv::Mat& rvec, cv::Mat& tvec, int useExtrinsicGuess) {
    // The refinement always starts from the linear estimate.
    (void)useExtrinsicGuess;
    double r[3], t[3];
    try {
        if (!solve(objectPoints, imagePoints, A, distCoeffs, r, t)) return false;
    } catch (const cv::Exception& e) {
        ZLOGW("pose solve refused: %s", e.what());
        return false;
    }
    write_vec3(r, rvec);
    write_vec3(t, tvec);
    return true;
}

bool mySolvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::InputArray cameraMatrix,
                cv::InputArray distCoeffs, cv::InputOutputArray rvec, cv::InputOutputArray tvec,
                bool useExtrinsicGuess) {
    try {
        const cv::Mat dist = distCoeffs.empty() ? cv::Mat() : distCoeffs.getMat();
        double r[3], t[3];
        if (!solve(objectPoints.getMat(), imagePoints.getMat(), cameraMatrix.getMat(), dist, r, t)) return false;
        (void)useExtrinsicGuess;
        for (int pass = 0; pass < 2; ++pass) {
            cv::InputOutputArray& out = pass == 0 ? rvec : tvec;
            const double* v = pass == 0 ? r : t;
            const bool keep = !out.empty() && out.total() == 3 && out.channels() == 1 &&
                              (out.depth() == CV_32F || out.depth() == CV_64F);
            if (!keep) out.create(3, 1, CV_64F);
            cv::Mat dst = out.getMat();
            write_vec3(v, dst);
        }
    } catch (const cv::Exception& e) {
        ZLOGW("pose solve refused: %s", e.what());
        return false;
    }
    return true;
}

bool myProjectPoints2(const cv::Mat& objectPoints, const cv::Mat& r_vec, const cv::Mat& t_vec, const cv::Mat& A,
                      cv::Mat& imagePoints, cv::Mat* dpdr, cv::Mat* dpdt) {
    try {
        const int n = point_count(objectPoints, 3);
        double r[3], t[3];
        Camera cam;
        if (n < 0 || !read_vec3(r_vec, r) || !read_vec3(t_vec, t) || !read_camera(A, cam, nullptr)) return false;
        const cv::Mat M = as_double_points(objectPoints, 3, n);
        cv::Matx33d R;
        cv::Mat dRdr;
        cv::Rodrigues(cv::Matx31d(r[0], r[1], r[2]), R, dRdr);
        std::vector<cv::Point2d> out(static_cast<size_t>(n));
        cv::Mat dr, dt;
        const bool withDerivs = dpdr && dpdt;
        if (withDerivs) {
            dr.create(2 * n, 3, CV_64F);
            dt.create(2 * n, 3, CV_64F);
        }
        project(M.ptr<cv::Point3d>(), n, R, dRdr.ptr<double>(), t, cam, out.data(),
                withDerivs ? dr.ptr<double>() : nullptr, withDerivs ? dt.ptr<double>() : nullptr);

        const bool keep = point_count(imagePoints, 2) == n && n > 0;
        if (!keep) imagePoints.create(n, 1, CV_64FC2);
        cv::Mat view = imagePoints.reshape(2, n);
        cv::Mat(out, false).convertTo(view, view.depth());
        if (withDerivs) {
            dpdr->create(2 * n, 3, CV_64F);
            dpdt->create(2 * n, 3, CV_64F);
            dr.copyTo(*dpdr);
            dt.copyTo(*dpdt);
        }
    } catch (const cv::Exception& e) {
        ZLOGW("myProjectPoints2 refused: %s", e.what());
        return false;
    }
    return true;
}
