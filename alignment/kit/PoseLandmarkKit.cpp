/*
 * Makes the 2D landmarks of a head whose pose is known in advance. A caller builds a camera and a
 * pose, projects model points with both, and may then disturb the pixels with repeatable noise.
 * The functions share no state.
 */
#include "kit/PoseLandmarkKit.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

namespace bskit {

cv::Matx33d camera_for_frame(int width, int height, double verticalFovDegrees) {
    // Half the frame height subtends half the field of view, so a height of 120 at 90 degrees
    // gives f = 60 / tan 45 = 60 pixels.
    const double f = (height * 0.5) / std::tan(verticalFovDegrees * 0.5 * CV_PI / 180.0);
    return cv::Matx33d(f, 0, width * 0.5, 0, f, height * 0.5, 0, 0, 1);
}

cv::Matx33d rotation_matrix(double a, double b, double c) {
    const cv::Matx33d X(1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a));
    const cv::Matx33d Y(std::cos(b), 0, -std::sin(b), 0, 1, 0, std::sin(b), 0, std::cos(b));
    const cv::Matx33d Z(std::cos(c), std::sin(c), 0, -std::sin(c), std::cos(c), 0, 0, 0, 1);
    return X * Y * Z;
}

HeadPose head_pose(double pitch, double yaw, double roll, const cv::Vec3d& translation) {
    HeadPose p;
    // The extra half turn about x maps model (x, y, z) to (x, -y, -z) at zero angles: y up becomes
    // image y down, and the face looks back at the camera.
    cv::Rodrigues(rotation_matrix(pitch + CV_PI, yaw, roll), p.rvec);
    p.tvec = translation;
    return p;
}

std::vector<cv::Point2f> project_landmarks(const std::vector<cv::Point3d>& points, const HeadPose& pose,
                                           const cv::Matx33d& camera) {
    std::vector<cv::Point2d> projected;
    cv::projectPoints(points, pose.rvec, pose.tvec, camera, cv::noArray(), projected);
    std::vector<cv::Point2f> out;
    out.reserve(projected.size());
    for (const auto& p : projected) out.emplace_back(float(p.x), float(p.y));
    return out;
}

void add_pixel_noise(std::vector<cv::Point2f>& points, double sigmaPx, uint64_t seed) {
    uint64_t state = seed;
    auto uniform = [&state]() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Adding 0.5 keeps the value above zero even when the top 53 bits are all zero, so the
        // logarithm below stays finite.
        return (double(z >> 11) + 0.5) * 0x1.0p-53;  // (0, 1)
    };
    for (auto& p : points) {
        // Box-Muller: two normal values per pair of uniforms.
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double phi = 2.0 * CV_PI * uniform();
        p.x += float(sigmaPx * r * std::cos(phi));
        p.y += float(sigmaPx * r * std::sin(phi));
    }
}

std::vector<cv::Point3f> to_float(const std::vector<cv::Point3d>& points) {
    std::vector<cv::Point3f> out;
    out.reserve(points.size());
    for (const auto& p : points) out.emplace_back(float(p.x), float(p.y), float(p.z));
    return out;
}

}  // namespace bskit
