// Fit of the linear shape model (MeshReader: mean shape plus identity and
// expression bases, each component with a standard deviation) to the 95
// landmarks of one face in one frame: the same camera and pose as CHPEN_BS,
// then the 15 identity and 19 expression coefficients by linear least
// squares regularised by the components' deviations, and the fitted mesh.
//
// One fit: camera from frame size and fov; pose from the model's key
// points, then again from the key points at the vertices the last fit chose
// for the contour; identity solve (lambda 1000), expression solve (lambda
// 100); contour re-chosen for the pose just found (used by the next fit);
// mesh and projected key points rebuilt; pitch moved by a half turn.
//
// Calling order, threads and refusals as CHPEN_BS: init without a usable
// model returns -1 and every fit is refused until a good init; a fit with
// fewer than 95 landmark rows, a non-finite landmark, a frame side of 0 or a
// solve that fails leaves the previous fit in place (one warning line).
// Every member is a value: copies are deep, the model is shared.
#ifndef ZRVK_FACEFIT_CHPEN_H
#define ZRVK_FACEFIT_CHPEN_H

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "facefit/CHPEN_BS.h"

class MeshReader;

class CHPEN {
public:
    static constexpr int kLandmarkCount = 95;
    static constexpr float kIdentityLambda = 1000.f;
    static constexpr float kExpressionLambda = 100.f;
    // The model's length unit is a hundredth of the mesh's.
    static constexpr float kMeshScale = 100.f;

    CHPEN() = default;

    // Prepares the fit from the shared model of `dir` (MeshReader::
    // getInstance): 0, or -1 when no usable model is there.
    int init(std::string dir);
    // The same from a model the caller keeps alive for the life of this
    // object (tools, tests, fuzzing).
    int init(const MeshReader* sharedModel);

    // One fit; arguments as CHPEN_BS::fittingModel.
    void fittingModel(cv::Mat landmarks, int width, int height, float fov);
    // Forgets the previous face: pose, rotation and translation vectors,
    // coefficients, frame counter and the contour it chose. Frame size, fov,
    // camera and mesh stay.
    void clear();

    // --- Internal steps, public for tests.
    void PnP_UpdateCameraMatrix();
    // mesh = (neutral mean + bases x coefficients) / 100 over the 330 face
    // vertices.
    void ReConstruct();
    bool PnP_FittingPose(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& points);
    Eigen::MatrixXf PnP_ProjectPts(const Eigen::MatrixXf& points, const Eigen::Matrix3f& R) const;
    // Key points (3 x 95) of these coefficients at keypoint_vertices.
    Eigen::MatrixXf Keypoints(const Eigen::VectorXf& identity, const Eigen::VectorXf& expression) const;
    // Coefficients of X = mean + basis c (mean 3 x N, basis 3N x K, column k
    // read as N points) under the current rotation and translation:
    // (A^T A + lambda D) c = A^T b with D = diag(1 / deviation^2), the
    // mean's projection in b; column-pivoting Householder QR in double.
    void PnP_FittingShape(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& mean, const Eigen::MatrixXf& basis,
                          const Eigen::VectorXf& deviations, Eigen::VectorXf& coeffs, float lambda) const;
    // current_keypoints projected with the pose and camera.
    std::vector<cv::Point2f> get3dPoints() const;

    bool ready() const { return model != nullptr; }

    // --- Results and state.
    Eigen::MatrixXf mesh;  // 3 x 330, column-major: vertex after vertex, x y z
    float pitch = 0.f;
    float yaw = 0.f;
    float roll = 0.f;
    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
    Eigen::VectorXf identity_coeffs;    // 15
    Eigen::VectorXf expression_coeffs;  // 19
    std::vector<cv::Point2f> projected_keypoints;  // the fitted key points in the image
    const MeshReader* model = nullptr;  // shared, not owned
    Eigen::MatrixXf current_keypoints;  // 3 x 95: fitted key points
    Eigen::Matrix3f camera_intrinsics = Eigen::Matrix3f::Identity();
    Eigen::MatrixXf mean_keypoints;          // 3 x 95: neutral mean at the model's key vertices
    std::vector<int32_t> keypoint_vertices;  // 95; contour entries chosen by the last fit
    std::vector<int32_t> leftmost_contour;   // 13 landmarks, 0-based
    std::vector<int32_t> rightmost_contour;  // 13 landmarks, 0-based
    float fov = CHPEN_BS::kDefaultFov;
    float focal_length = CHPEN_BS::kDefaultFocalLength;  // the tuned start, as CHPEN_BS
    cv::Vec3d rvec{0, 0, 0};
    cv::Vec3d tvec{0, 0, 0};
    int32_t image_width = CHPEN_BS::kDefaultWidth;
    int32_t image_height = CHPEN_BS::kDefaultHeight;
    cv::Matx33f camera_matrix;
    int32_t frame_count = 0;
    Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();

private:
    void chooseContour();
    int32_t camera_width_ = CHPEN_BS::kDefaultWidth;
    int32_t camera_height_ = CHPEN_BS::kDefaultHeight;
};

#endif
