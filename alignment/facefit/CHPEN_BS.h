// Fit of the bilinear blend-shape face model (MeshReader_bs) to the 95
// landmarks of one tracked face in one frame: a pinhole camera from the frame
// size and vertical field of view, the head pose (three angles and a
// translation) by the perspective-n-point solver, the contour landmarks moved
// to the silhouette vertices the pose shows, then the identity and expression
// coefficients by regularised linear least squares under that pose.
//
// Every tracked face embeds one object and the tracker reads `mesh`, the six
// pose values and the two coefficient vectors directly.
//
// Calling order: construction, init once, fittingModel per frame, clear when
// the face is released. An object is used by one thread at a time; the
// shared model is only read.
//
// Refusals change no result (pose, coefficients, key points): init without a
// usable model returns -1 and every later fit is refused until a good init;
// a fit with fewer than 95 landmark rows, a non-finite landmark, a frame
// side of 0 or a pose the solver refuses leaves the previous fit in place
// (one warning line).
#ifndef ZRVK_FACEFIT_CHPEN_BS_H
#define ZRVK_FACEFIT_CHPEN_BS_H

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

class MeshReader_bs;

class CHPEN_BS {
public:
    static constexpr int kLandmarkCount = 95;
    static constexpr int kKeypointValues = 3 * kLandmarkCount;  // 285
    static constexpr float kDefaultFov = 50.f;
    // The focal length the camera starts with. The field-of-view formula
    // would give 343.1 px at 320 rows and 50 degrees; this value is the one
    // the tracker was tuned with, so a first fit at the default size and fov
    // keeps it.
    static constexpr float kDefaultFocalLength = 229.5f;
    static constexpr int kDefaultWidth = 180;
    static constexpr int kDefaultHeight = 320;

    CHPEN_BS();
    // Every member is a value: copies, assignments and destruction are deep
    // and single (the model pointer is shared, as the model is).
    CHPEN_BS(const CHPEN_BS&) = default;
    CHPEN_BS& operator=(const CHPEN_BS&) = default;
    CHPEN_BS(CHPEN_BS&&) noexcept = default;
    CHPEN_BS& operator=(CHPEN_BS&&) noexcept = default;
    ~CHPEN_BS() = default;

    // Prepares the fit from the shared model of `dir` (MeshReader_bs::
    // getInstance): 0, or -1 when no usable model is there.
    int init(std::string dir);
    // The same from a model the caller keeps alive for the life of this
    // object (tools, tests, fuzzing).
    int init(const MeshReader_bs* sharedModel);

    // One fit. `landmarks`: float32, two columns (x, y in pixels), the first
    // 95 rows used. `width` x `height`: the frame; `fov`: vertical field of
    // view in degrees, sign ignored.
    void fittingModel(cv::Mat landmarks, int width, int height, float fov);
    // Forgets the previous face; keeps frame size, fov, camera and cores.
    void clear();

    // --- Internal steps, public for tests and the twin.
    void PnP_UpdateCameraMatrix();
    // Key-point cores at keypoint_vertices (all 95 points, or only the 26
    // contour landmarks), then current_keypoints.
    void ReConstruct(bool contourOnly = false);
    static Eigen::Matrix3f RotationMatrix(float a, float b, float c);
    // Pose of landmarks (2 x N) against points (3 x N): rvec, tvec, angles
    // and translation. False (nothing changed) when the solver refuses.
    bool PnP_FittingPose(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& points);
    void PnP_RotVec2Angles();
    // camera_intrinsics (R P + translation) per column, x and y divided by z
    // when z is not 0.
    Eigen::MatrixXf PnP_ProjectPts(const Eigen::MatrixXf& points, const Eigen::Matrix3f& R) const;
    // current_keypoints of the given coefficients.
    Eigen::MatrixXf KeypointsWithPose(const Eigen::VectorXf& identity, const Eigen::VectorXf& expression) const;
    // The same projected with the current pose and camera (2 x 95 pixels).
    Eigen::MatrixXf KeypointsWithPoseF(const Eigen::VectorXf& identity, const Eigen::VectorXf& expression) const;
    // Solves (A^T A + lambda I) c = A^T b for the coefficients of `basis`
    // (3N x K, column k read as N points) under the current rotation and
    // translation (column-pivoting Householder QR).
    void PnP_FittingShape(const Eigen::MatrixXf& landmarks, const Eigen::MatrixXf& basis, Eigen::VectorXf& coeffs,
                          float lambda) const;

    // --- Optional helpers (tests).
    // (height / 2) / tan(|fov| / 2) in double, rounded to float; -1 for a zero
    // side or a negative fov.
    static float PnP_getFocalLength(int width, int height, float fov);
    void PnP_UpdateFov(float newFov) { fov = newFov; }
    static void RotationMatrix2Angle(const Eigen::Matrix3f& R, float& pitchOut, float& yawOut, float& rollOut);
    // Three coordinate indices (3 p, 3 p + 1, 3 p + 2) per point index.
    static std::vector<int> extern_keypoints(const std::vector<int>& pointIndices);
    // current_keypoints projected with the pose and camera.
    std::vector<cv::Point2f> get3dPoints() const;

    bool ready() const { return model != nullptr; }

    // --- Results and state, in the order the tracker knows them.
    Eigen::MatrixXf mesh;  // 3 x V, column-major: vertex after vertex, x y z
    float pitch = 0.f;
    float yaw = 0.f;
    float roll = 0.f;
    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
    Eigen::VectorXf identity_coeffs;
    Eigen::VectorXf expression_coeffs;
    std::vector<cv::Point2f> unused_points;  // always empty
    const MeshReader_bs* model = nullptr;    // shared, not owned
    Eigen::MatrixXf current_keypoints;       // 3 x 95
    Eigen::Matrix3f camera_intrinsics = Eigen::Matrix3f::Identity();
    Eigen::MatrixXf mean_keypoints;          // 3 x 95
    std::vector<int32_t> keypoint_vertices;  // 95, contour entries re-chosen per fit
    std::vector<float> core_id_major;        // I x E x V x 3
    std::vector<float> core_exp_major;       // E x I x V x 3
    Eigen::MatrixXf keypoint_core_by_identity;    // (285 E) x I
    Eigen::MatrixXf keypoint_core_by_expression;  // (285 I) x E
    Eigen::VectorXf saved_identity;
    std::vector<int32_t> leftmost_contour;   // 13 landmarks, 0-based
    std::vector<int32_t> rightmost_contour;  // 13 landmarks, 0-based
    float fov = kDefaultFov;
    float focal_length = kDefaultFocalLength;
    cv::Vec3d rvec{0, 0, 0};  // last pose solve (Rodrigues vector)
    cv::Vec3d tvec{0, 0, 0};
    int32_t image_width = kDefaultWidth;
    int32_t image_height = kDefaultHeight;
    cv::Matx33f camera_matrix;  // [[f, 0, w / 2], [0, f, h / 2], [0, 0, 1]]
    int32_t frame_count = 0;
    Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();

private:
    void chooseContour();
    // Frame size the camera was last built for.
    int32_t camera_width_ = kDefaultWidth;
    int32_t camera_height_ = kDefaultHeight;
};

#endif
