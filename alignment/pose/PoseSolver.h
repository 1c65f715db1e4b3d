// Head pose of a face: the rotation and translation that carry the face
// model's 3D key points onto the image landmarks through a pinhole camera
// without distortion (a perspective-n-point solve).
//
// The solve uses only the 44 landmarks of `pose_point_indices` (jaw line,
// brows, eyes, nose and mouth points that stay put when the face moves): a
// linear estimate (direct linear transform of a general 3D point set), then
// at most 20 Levenberg-Marquardt steps on the 88 pixel residuals of those
// points (LevMarq). It starts from the linear estimate every time, so the
// result depends on the points and the camera only. On small, noisy faces the
// sign rule of the linear estimate can send the refinement to the
// depth-reversed pose behind the camera; such a result is not returned: the
// refinement runs once more from the estimate whose points lie in front, and
// the solve is refused when that too ends behind the camera.
//
// Points: object points are 3D, image points 2D, each as a vector of
// cv::Point3f/Point3d (Point2f/Point2d) or an N x 3 (N x 2) matrix, float or
// double. Both need the same count, at least 91 (the highest index is 90);
// the points outside the table take no part (any values, NaN included).
//
// Refused (false, rvec and tvec left untouched, one warning line): fewer than
// 91 points or unequal counts, a camera matrix that is not a finite 3 x 3 with
// non-zero focal lengths, a non-finite pose point, pose points that are all
// equal or on one line (in 3D or in the image), a degenerate linear estimate,
// and a result that is not finite or not in front of the camera. Pure functions; any thread may call them.
#ifndef ZRVK_POSE_POSESOLVER_H
#define ZRVK_POSE_POSESOLVER_H

#include <array>

#include <opencv2/core.hpp>

// 0-based landmark numbers that enter the pose solve.
extern const std::array<int, 44> pose_point_indices;
// Points an input needs: one more than the highest entry of the table.
constexpr int kPoseMinPoints = 91;

// The pose as a Rodrigues rotation vector and a translation. rvec and tvec
// keep their type when they already are 3-element float or double matrices;
// otherwise they become 3 x 1 CV_64F. The guess flag is accepted for the
// library's signature and changes nothing. Distortion coefficients (empty or
// 4, 5, 8, 12 or 14 values) only reach the normalisation of the linear
// estimate; the face fit passes zeros.
bool mySolvePnP(cv::InputArray objectPoints, cv::InputArray imagePoints, cv::InputArray cameraMatrix,
                cv::InputArray distCoeffs, cv::InputOutputArray rvec, cv::InputOutputArray tvec,
                bool useExtrinsicGuess = false);

// The estimate behind mySolvePnP, with the same rules on already converted
// matrices.
bool myFindExtrinsicCameraParams2(const cv::Mat& objectPoints, const cv::Mat& imagePoints, const cv::Mat& A,
                                  const cv::Mat& distCoeffs, cv::Mat& rvec, cv::Mat& tvec, int useExtrinsicGuess);

// Projects every object point with rotation vector r_vec, translation t_vec
// and camera A (fx, fy, cx, cy; no skew, no distortion): X = R M + t,
// w = 1 / X.z (1 when X.z is 0), image point (cx + fx X.x w, cy + fy X.y w).
// imagePoints keeps its type when it already holds n float or double 2D
// points, otherwise it becomes n x 1 CV_64FC2. When dpdr and dpdt are given
// they become 2n x 3 CV_64F (kept when already of that size and type, so
// views into a larger Jacobian work): row 2i the derivatives of point i's x
// by the rotation vector (dpdr) or the translation (dpdt), row 2i + 1 those
// of its y. False for inputs of the wrong shape.
bool myProjectPoints2(const cv::Mat& objectPoints, const cv::Mat& r_vec, const cv::Mat& t_vec, const cv::Mat& A,
                      cv::Mat& imagePoints, cv::Mat* dpdr = nullptr, cv::Mat* dpdt = nullptr);

#endif
