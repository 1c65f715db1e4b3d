// Steps both face fits (CHPEN_BS and its shape-model twin CHPEN) take the
// same way.
#ifndef ZRVK_FACEFIT_FITSTEPS_H
#define ZRVK_FACEFIT_FITSTEPS_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace facefit {

// The first `count` rows of a float32 matrix of (x, y) pairs as 2 x count,
// or false for another type or width, fewer rows or a non-finite value.
bool landmarks_2xN(const cv::Mat& in, int count, Eigen::MatrixXf& out);

// Whether a fit of this frame and |fov| `f` needs a new pinhole camera: a
// field of view of 0 or a half turn and more has none (the previous camera
// stays); otherwise a new fov or a new frame size rebuilds it, or the
// principal point would stay at the old frame's centre.
bool camera_changes(float f, float fov, int width, int height, int cameraWidth, int cameraHeight);

// The silhouette rule: each landmark of `leftmost` takes the candidate with
// the smallest projected x (row 0 of `projected`, one column per vertex),
// each of `rightmost` the largest; the first candidate wins ties.
void pick_silhouette(const Eigen::MatrixXf& projected, const std::vector<std::vector<int32_t>>& candidates,
                     const std::vector<int32_t>& leftmost, const std::vector<int32_t>& rightmost,
                     std::vector<int32_t>& vertices);

}  // namespace facefit

#endif
