// Landmarks of a known head pose, for tests and benchmarks of the pose
// solver and the face fit: a pinhole camera from the frame size and field of
// view, the head rotation from three angles, and the projection of the
// model's key points through OpenCV's own cv::projectPoints (independent of
// the solver's projection).
#ifndef ZRVK_KIT_POSELANDMARKKIT_H
#define ZRVK_KIT_POSELANDMARKKIT_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace bskit {

// [[f, 0, width / 2], [0, f, height / 2], [0, 0, 1]] with
// f = (height / 2) / tan(fov / 2), fov the vertical field of view in degrees.
cv::Matx33d camera_for_frame(int width, int height, double verticalFovDegrees);

// X(a) Y(b) Z(c) with X(a) = [[1, 0, 0], [0, cos a, sin a], [0, -sin a, cos a]],
// Y(b) = [[cos b, 0, -sin b], [0, 1, 0], [sin b, 0, cos b]],
// Z(c) = [[cos c, sin c, 0], [-sin c, cos c, 0], [0, 0, 1]].
cv::Matx33d rotation_matrix(double a, double b, double c);

struct HeadPose {
    cv::Vec3d rvec;  // Rodrigues vector, model to camera
    cv::Vec3d tvec;  // model origin in camera coordinates
};

// The pose that shows the model (y up, z out of the face) with these head
// angles in radians, (0, 0, 0) facing the camera: rotation_matrix(pitch + pi,
// yaw, roll), translation as given (z > 0 in front of the camera).
HeadPose head_pose(double pitch, double yaw, double roll, const cv::Vec3d& translation);

// cv::projectPoints of the points with the pose and camera, no distortion.
std::vector<cv::Point2f> project_landmarks(const std::vector<cv::Point3d>& points, const HeadPose& pose,
                                           const cv::Matx33d& camera);

// Adds Gaussian noise of `sigmaPx` pixels to every coordinate; the same seed
// gives the same noise on every platform.
void add_pixel_noise(std::vector<cv::Point2f>& points, double sigmaPx, uint64_t seed);

// Points as float (what the face fit hands to the solver).
std::vector<cv::Point3f> to_float(const std::vector<cv::Point3d>& points);

}  // namespace bskit

#endif
