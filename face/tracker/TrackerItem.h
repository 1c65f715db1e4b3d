/* What the multi-face tracker (tracker/Tracker.h) knows about one face, and
 * the per-face steps of a frame: 95 landmarks predicted by a landmark network
 * from a box or from a crop aligned on five key points, the face score
 * history that decides whether it is still a face, the cascaded regressor's
 * refinement smoothed over the last 30 shapes, and the 3D face fit with the
 * action attributes.
 *
 * A tracker keeps a fixed pool of items, made once and recycled: clear
 * forgets the face (both histories, the fit, the attributes) and keeps the
 * id until the tracker gives a new one.
 *
 * Frames are 8-bit one-channel; landmark and key-point sets are
 * cv::Mat_<float> with one (x, y) row per point in frame pixels. Results the
 * tracker reads after each frame: id, landmarks (95 rows; 101 right after a
 * refine from all-zero landmarks), key_points (5 rows, always derived from
 * the landmarks), head_pose's published fit and attributes' five checks.
 *
 * Nothing non-finite is kept: a prediction whose decoded points, transform
 * or score are not finite reports the face as gone, and so does a refine
 * whose shape degenerates (see finite()).
 *
 * One thread: the tracker's. Copies are deep (every matrix is cloned), so a
 * copy never shares landmarks with its source. */
#ifndef ZRVK_FACE_TRACKERITEM_H
#define ZRVK_FACE_TRACKERITEM_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "actions/ItemAttribute.h"
#include "facefit/CHPEN_BS.h"
#include "tracker/TrackNetwork.h"

class ShapeRegressor;

class TrackerItem {
public:
    static constexpr int kLandmarks = 95;
    static constexpr int kRefinedLandmarks = 101;
    static constexpr int kScoreHistory = 5;
    static constexpr int kShapeHistory = 30;
    static constexpr int kCropSide = 60;
    static constexpr float kRefineBoxFactor = 3.05f;
    static constexpr int kRefineStages = 6;

    TrackerItem();
    TrackerItem(const TrackerItem& other);
    TrackerItem& operator=(const TrackerItem& other);
    ~TrackerItem();

    /* 95 x 2 and 5 x 2 zero matrices, the temporal weights, the fit from the
     * blend-shape model of `model_folder` and the attributes. The fit's
     * result: 0, or -1 without a usable blend-shape model. */
    int init(const std::string& model_folder);
    /* Zeroes landmarks and key points, empties both histories, clears the
     * fit and the attributes; id and temporal weights stay. */
    void clear();

    /* One pass of `network` on `crop` into *output: 0, or -1 without a
     * network (output untouched). */
    int extract_feature(zr_face::TrackNetwork* network, const cv::Mat& crop,
                        std::vector<std::vector<float>>& output);
    /* Records the score (the last 5 kept): false below 0.01 or when it is not
     * finite, else whether the mean of the history is above 0.5. */
    bool is_face(float score);
    /* Landmarks from the network on the box's crop (padded with 1 outside
     * the frame, resized to 60 x 60): false when the crop, the network or
     * its output fails, else is_face of the score. */
    bool predict_95p_by_rect(zr_face::TrackNetwork* network, const cv::Mat& frame, const cv::Rect& box);
    /* Landmarks from the network on the crop aligned on `key_points`: true
     * (landmarks unchanged) when the crop or the network cannot run; false
     * when the mapping back is singular or gives non-finite points; else
     * is_face of the score. */
    bool predict_95p_by_pts(zr_face::TrackNetwork* network, const cv::Mat& frame, const cv::Mat_<float>& key_points);
    /* The regressor's refinement in its box around the landmarks, smoothed
     * into rows 0 ... 94 (or taken whole, 101 rows, when the landmarks are all
     * zero). False, landmarks unchanged, when the shape cannot be refined
     * soundly: no usable regressor, a degenerate face scale, a non-finite
     * result. */
    bool lbf_refine(const ShapeRegressor* regressor, const cv::Mat& frame);
    /* Appends the refined shape to the history and smooths the five row
     * groups into landmarks. False (landmarks unchanged) when the face scale
     * is not positive and finite. */
    bool bilater_smooth(const cv::Mat_<float>& shape);
    /* Rows first ... last of the output: each coordinate the average over
     * the history, weighted by the temporal weight and a Gaussian of its
     * distance to the shape's value (sigma in pixels). */
    void bilater_smooth_part(const cv::Mat_<float>& shape, cv::Mat_<float>& output, int first, int last, float sigma);
    /* The 3D fit on the landmarks for a frame of this size and fov, then the
     * attributes with its first two angles. Always true. */
    bool update_3d(const cv::Mat& frame, float fov);

    /* Every value the host is handed (landmarks, key points, the fit's mesh,
     * pose and coefficients) is finite. */
    bool finite() const;

    /* The face score of one network output: 1 / (1 + e^(a - b)) of the two
     * values of the second vector, 1 without one, 0 when not finite. */
    static float face_score(const std::vector<std::vector<float>>& output);

    int32_t id = 0;
    std::vector<float> score_history;
    cv::Mat_<float> landmarks;
    cv::Mat_<float> key_points;
    std::vector<cv::Mat_<float>> landmark_history;
    std::vector<float> temporal_weights;
    CHPEN_BS head_pose;
    ItemAttribute attributes;

private:
    /* The network's 95 (x, y) pairs, -1 ... 1 over the crop; false for fewer
     * than 190 values or a non-finite one. */
    static bool decode(const std::vector<std::vector<float>>& output, cv::Mat_<float>& points);
};

#endif
