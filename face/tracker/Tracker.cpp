#include "tracker/Tracker.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <opencv2/video/tracking.hpp>

#include "geometry/FaceGeometry.h"
#include "zrvk_log.h"

namespace zr_face {

namespace {

std::mutex g_maker_mutex;
TrackNetworkMaker g_maker;

}  // namespace

TrackNetworkMaker install_track_network_maker(TrackNetworkMaker maker) {
    std::lock_guard<std::mutex> lock(g_maker_mutex);
    std::swap(g_maker, maker);
    return maker;
}

TrackNetworkMaker track_network_maker() {
    std::lock_guard<std::mutex> lock(g_maker_mutex);
    if (g_maker) return g_maker;
    return [] { return default_track_network(); };
}

}  // namespace zr_face

Tracker::Tracker() : Tracker(zr_face::track_network_maker()) {}

Tracker::Tracker(zr_face::TrackNetworkMaker maker) : m_maker(std::move(maker)) {}

Tracker::~Tracker() {
    tracked.clear();
    free_items.clear();
}

int Tracker::create(const char* model_folder, int count) {
    last_id = 0;
    tracked.clear();
    free_items.clear();
    items.resize(size_t(std::max(count, 1)));
    int result = 0;
    const std::string folder = model_folder ? model_folder : "";
    for (TrackerItem& item : items) {
        item.clear();
        if (item.init(folder) != 0) result = -1;
        free_items.push_back(&item);
    }
    if (result != 0) ZLOGE("tracker: no usable blend-shape model in the model folder");
    return result;
}

int Tracker::load_network(const char* path, std::unique_ptr<zr_face::TrackNetwork>& slot) {
    slot.reset();
    std::unique_ptr<zr_face::TrackNetwork> net = m_maker ? m_maker() : nullptr;
    if (!net || !path || net->init(path) != 0) {
        ZLOGE("tracker: landmark network %s not loaded", path ? path : "(none)");
        return -1;
    }
    slot = std::move(net);
    return 0;
}

int Tracker::createTrack(const char* path) { return load_network(path, track_net); }

int Tracker::createTrackdcn95(const char* path) { return load_network(path, points_net); }

int Tracker::createLBF(const char* path) {
    regressor.reset();
    auto r = std::make_unique<ShapeRegressor>();
    if (!path || !r->LoadB(path)) return -1;
    // The refine needs the 101-landmark model with its extension matrix; any
    // other model would leave every refined shape at zero.
    if (!r->IsUsable101()) {
        ZLOGE("tracker: landmark regressor %s is not a 101-landmark model (%d landmarks)", path, r->landmark_count);
        return -1;
    }
    regressor = std::move(r);
    return 0;
}

cv::Rect Tracker::face_box(const TrackerItem& item) {
    cv::Rect box;
    if (estimate_box_from_95p(item.landmarks, box, kFaceBoxScale) != 0) return cv::Rect();
    return box;
}

bool Tracker::is_newcome_face(cv::Rect box) const {
    for (const TrackerItem* t : tracked)
        if (calc_iou(box, face_box(*t)) > kOverlap) return false;
    return true;
}

bool Tracker::check_overlap(const TrackerItem& item) const { return !is_newcome_face(face_box(item)); }

bool Tracker::is_klt_tracked(const std::vector<unsigned char>& found, const std::vector<float>& errors) {
    int lost = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) {
            if (++lost > 1) return false;
            continue;
        }
        if (i >= errors.size() || !(errors[i] <= kFlowMaxError)) return false;
    }
    return true;
}

bool Tracker::track_by_pts(const cv::Mat& frame, cv::Mat_<float>& key_points) {
    if (previous_frame.rows != frame.rows || previous_frame.cols != frame.cols || previous_frame.empty()) return false;
    if (key_points.rows < 1 || key_points.cols != 2 || !cv::checkRange(key_points)) return false;
    std::vector<cv::Point2f> before(size_t(key_points.rows)), after;
    for (int i = 0; i < key_points.rows; ++i) before[size_t(i)] = cv::Point2f(key_points(i, 0), key_points(i, 1));
    std::vector<unsigned char> found;
    std::vector<float> errors;
    cv::calcOpticalFlowPyrLK(previous_frame, frame, before, after, found, errors, cv::Size(kFlowWindow, kFlowWindow),
                             kFlowLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kFlowIterations,
                                              kFlowEpsilon),
                             0, kFlowMinEigen);
    if (!is_klt_tracked(found, errors)) return false;
    for (size_t i = 0; i < before.size(); ++i) {
        // A point the flow did not find has no defined new place: it stays.
        if (!found[i]) continue;
        if (!std::isfinite(after[i].x) || !std::isfinite(after[i].y)) return false;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        if (!found[i]) continue;
        key_points(int(i), 0) = after[i].x;
        key_points(int(i), 1) = after[i].y;
    }
    return true;
}

bool Tracker::track_by_rect(const cv::Mat& frame, cv::Rect& box) {
    if (box_tracker.init(box, previous_frame)) box = box_tracker.update(frame);
    return true;
}

bool Tracker::refine_and_fit(TrackerItem& item, const cv::Mat& frame, float fov) {
    if (!item.lbf_refine(regressor.get(), frame)) return false;
    item.update_3d(frame, fov);
    return item.finite() && face_box(item).area() > 0;
}

bool Tracker::admit(const cv::Mat& frame, const cv::Rect& detection, float fov, bool overlap_tests) {
    TrackerItem* item = free_items.front();
    item->predict_95p_by_rect(track_net.get(), frame, detection);
    const bool kept = item->predict_95p_by_pts(track_net.get(), frame, item->key_points) &&
                      !(overlap_tests && check_overlap(*item)) && refine_and_fit(*item, frame, fov);
    if (!kept) {
        item->clear();
        return false;
    }
    item->id = ++last_id;
    free_items.pop_front();
    tracked.push_back(item);
    return true;
}

int Tracker::face_track_by_rect(const cv::Mat& frame_in, std::vector<cv::Rect>& detections, float fov) {
    if (frame_in.empty() || frame_in.type() != CV_8UC1) return -1;
    const cv::Mat frame = frame_in.clone();
    modify_det_bb(detections);

    for (auto it = tracked.begin(); it != tracked.end();) {
        TrackerItem* item = *it;
        if (!track_by_pts(frame, item->key_points)) {
            cv::Rect box;
            estimate_rect_from_95p(item->landmarks, box, kRecoverBoxScale);
            track_by_rect(frame, box);
            item->predict_95p_by_rect(track_net.get(), frame, box);
        }
        if (item->predict_95p_by_pts(points_net.get(), frame, item->key_points) && refine_and_fit(*item, frame, fov)) {
            ++it;
            continue;
        }
        item->clear();
        free_items.push_back(item);
        it = tracked.erase(it);
    }

    for (const cv::Rect& detection : detections) {
        if (free_items.empty()) break;
        if (!is_newcome_face(detection)) continue;
        admit(frame, detection, fov, true);
    }

    previous_frame = frame;
    return 0;
}

void Tracker::release_all() {
    for (TrackerItem* item : tracked) {
        item->clear();
        free_items.push_back(item);
    }
    tracked.clear();
}

int Tracker::detect95_image(const cv::Mat& image, std::vector<cv::Rect>& detections, float fov) {
    if (image.empty() || image.type() != CV_8UC1) return -1;
    // Each still stands alone: faces of earlier frames would fill the pool
    // and be reported with this image's.
    release_all();
    modify_det_bb(detections);
    for (const cv::Rect& detection : detections) {
        if (free_items.empty()) break;
        admit(image, detection, fov, false);
    }
    return 0;
}
