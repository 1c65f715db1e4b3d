/* Multi-face tracker: follows up to a fixed number of faces through a
 * stream of grey frames and admits new faces from detector boxes.
 *
 * Per frame, each tracked face is followed by pyramidal Lucas-Kanade flow
 * on its five key points, or, when the flow fails, by the correlation-filter
 * box tracker from the previous frame, with a box-based landmark prediction;
 * then the points network predicts its 95 landmarks from a crop aligned on
 * the key points, the regressor refines and smooths them and the 3D fit
 * runs, all in its TrackerItem. A face whose score drops, or whose state
 * stops being finite or usable, is lost. Detections that overlap no tracked
 * face (calc_iou above 0.2 against each face's estimate_box_from_95p box of
 * scale 3) are admitted into free items until the pool is full; ids count up
 * from 1 and are never given twice until the next create.
 *
 * Ownership: the pool (items) is sized by create only and never moves
 * afterwards; tracked and free_items hold pointers into it, every item in
 * exactly one of them. The two networks and the regressor are owned.
 *
 * Calling order: construction, create(folder, count), createLBF,
 * createTrack, createTrackdcn95 (each reports its load), then any number of
 * face_track_by_rect (video) or detect95_image (still) calls. Each still
 * starts from an empty tracked list (the faces of earlier frames are
 * released; ids keep rising).
 *
 * Threads: none inside; one tracker is used by one thread at a time. */
#ifndef ZRVK_FACE_TRACKER_H
#define ZRVK_FACE_TRACKER_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "kcf/KCFTracker.h"
#include "lbf/ShapeRegressor.h"
#include "tracker/TrackNetwork.h"
#include "tracker/TrackerItem.h"

class Tracker {
public:
    static constexpr float kOverlap = 0.2f;         // calc_iou above this overlaps
    static constexpr float kFaceBoxScale = 3.0f;    // estimate_box_from_95p of a tracked face
    static constexpr float kRecoverBoxScale = 1.25f;  // estimate_rect_from_95p before the box tracker
    static constexpr int kFlowWindow = 31;
    static constexpr int kFlowLevel = 3;
    static constexpr int kFlowIterations = 20;
    static constexpr double kFlowEpsilon = 0.03;
    static constexpr double kFlowMinEigen = 0.001;
    static constexpr float kFlowMaxError = 20.0f;

    /* Networks come from the installed maker (TrackNetwork.h). */
    Tracker();
    explicit Tracker(zr_face::TrackNetworkMaker maker);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    /* A pool of max(count, 1) items, all free, each with the blend-shape
     * model of `model_folder`; ids restart. 0, or -1 when the model is not
     * usable (the pool is made all the same). */
    int create(const char* model_folder, int count);
    /* The box network and the points network from model bundles: 0, or -1
     * (the network is then absent). */
    int createTrack(const char* path);
    int createTrackdcn95(const char* path);
    /* The landmark regressor: 0, or -1 unless the file holds a sound
     * 101-landmark model with its extension matrix (regressor then absent). */
    int createLBF(const char* path);

    /* One video frame (8-bit, one channel): follow, then admit from
     * `detections` (squared in place by modify_det_bb). 0, or -1 for an
     * empty frame or one of another kind, which changes nothing. */
    int face_track_by_rect(const cv::Mat& frame, std::vector<cv::Rect>& detections, float fov);
    /* One still image: release every tracked face, then admit from the
     * detections without overlap tests. 0, or -1 as above. */
    int detect95_image(const cv::Mat& image, std::vector<cv::Rect>& detections, float fov);

    /* Flow of the five key points from previous_frame; on acceptance the
     * points move (a point not found keeps its place). False, points
     * unchanged, for a previous frame of another size. */
    bool track_by_pts(const cv::Mat& frame, cv::Mat_<float>& key_points);
    /* The box moved by the box tracker from previous_frame to `frame`;
     * unchanged when no model can be formed from it. Always true. */
    bool track_by_rect(const cv::Mat& frame, cv::Rect& box);
    /* The item's box overlaps the box of a tracked face. */
    bool check_overlap(const TrackerItem& item) const;
    /* The box overlaps no tracked face. */
    bool is_newcome_face(cv::Rect box) const;
    /* At most one point not found, and no found point with an error above
     * kFlowMaxError (a non-finite error fails). */
    static bool is_klt_tracked(const std::vector<unsigned char>& found, const std::vector<float>& errors);

    /* The box of a tracked face; empty when its landmarks give none. */
    static cv::Rect face_box(const TrackerItem& item);

    std::vector<TrackerItem> items;
    std::list<TrackerItem*> tracked;
    std::list<TrackerItem*> free_items;
    KCFTracker box_tracker{true, true, false, false};
    std::unique_ptr<zr_face::TrackNetwork> track_net;
    std::unique_ptr<zr_face::TrackNetwork> points_net;
    std::unique_ptr<ShapeRegressor> regressor;
    int32_t last_id = 0;
    cv::Mat previous_frame;

private:
    int load_network(const char* path, std::unique_ptr<zr_face::TrackNetwork>& slot);
    /* The refine, fit and checks after a points prediction that kept the
     * face: false when the face must be let go. */
    bool refine_and_fit(TrackerItem& item, const cv::Mat& frame, float fov);
    /* The front free item tries the detection with the box network. */
    bool admit(const cv::Mat& frame, const cv::Rect& detection, float fov, bool overlap_tests);
    void release_all();

    zr_face::TrackNetworkMaker m_maker;
};

#endif
