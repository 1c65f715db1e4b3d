// The multi-face tracker with the network double, the kit's regressor and
// blend-shape files, and OpenCV's pyramidal Lucas-Kanade flow on rendered
// frames.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include "geometry/FaceGeometry.h"
#include "test_util.h"
#include "track_doubles.h"
#include "tracker/Tracker.h"

namespace {

using tracktest::SceneFace;

const cv::Size kFrame(320, 240);

// Faces on a grid of 4 x 2 cells of 80 x 120 px.
SceneFace grid_face(int i, cv::Point2f shift = {0, 0}) {
    return SceneFace{cv::Point2f(40.0f + 80.0f * float(i % 4), 60.0f + 120.0f * float(i / 4)) + shift,
                     cv::Size2f(22, 28), uint32_t(11 + i)};
}

std::vector<SceneFace> grid_faces(int n, cv::Point2f shift = {0, 0}) {
    std::vector<SceneFace> out;
    for (int i = 0; i < n; ++i) out.push_back(grid_face(i, shift));
    return out;
}

// The detector's box of a scene face: its ellipse's box.
std::vector<cv::Rect> boxes_of(const std::vector<SceneFace>& faces) {
    std::vector<cv::Rect> out;
    for (const SceneFace& f : faces) out.push_back(tracktest::face_rect(f));
    return out;
}

std::vector<int> ids(const Tracker& t) {
    std::vector<int> out;
    for (const TrackerItem* item : t.tracked) out.push_back(item->id);
    return out;
}

class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tracktest::write_track_models(dir.path())); }

    // A tracker loaded from the folder, pool of `count`.
    std::unique_ptr<Tracker> make(int count = 5, tracktest::FaceNetDouble::Script script = nullptr) {
        auto t = std::make_unique<Tracker>(tracktest::double_maker(script, stats));
        EXPECT_EQ(t->create(dir.path().c_str(), count), 0);
        EXPECT_EQ(t->createLBF((dir.path() + "/model95_lbf_403.bin").c_str()), 0);
        EXPECT_EQ(t->createTrack((dir.path() + "/facetrack.bin").c_str()), 0);
        EXPECT_EQ(t->createTrackdcn95((dir.path() + "/facetrackcdcn95.bin").c_str()), 0);
        return t;
    }
    int step(Tracker& t, const std::vector<SceneFace>& scene, std::vector<cv::Rect> detections = {}) {
        return t.face_track_by_rect(tracktest::render(kFrame, scene), detections, 50.0f);
    }
    testutil::TempDir dir{"zrvk-tracker"};
    std::shared_ptr<tracktest::NetStats> stats = std::make_shared<tracktest::NetStats>();
};

TEST_F(TrackerTest, LoadsAreCheckedAndThePoolHasAtLeastOneItem) {
    auto t = make(0);
    EXPECT_EQ(t->items.size(), 1u);
    EXPECT_EQ(t->create(dir.path().c_str(), 3), 0);
    EXPECT_EQ(t->items.size(), 3u);
    EXPECT_EQ(t->free_items.size(), 3u);
    EXPECT_TRUE(t->tracked.empty());

    testutil::TempDir other("zrvk-tracker-bad");
    ASSERT_TRUE(testutil::write_text(other.file("garbage.bin"), "not a regressor"));
    lbfkit::RandomOptions o = tracktest::small_regressor();
    o.landmarks = 95;
    ASSERT_TRUE(lbfkit::WriteModelFile(other.file("lbf95.bin"), lbfkit::RandomRegressor(o)));
    struct Case {
        const char* name;
        int (Tracker::*load)(const char*);
        std::string path;
        int result;
    };
    const Case cases[] = {
        {"regressor", &Tracker::createLBF, dir.path() + "/model95_lbf_403.bin", 0},
        {"missing regressor", &Tracker::createLBF, other.file("none.bin"), -1},
        {"corrupt regressor", &Tracker::createLBF, other.file("garbage.bin"), -1},
        {"95-landmark regressor", &Tracker::createLBF, other.file("lbf95.bin"), -1},
        {"box network", &Tracker::createTrack, dir.path() + "/facetrack.bin", 0},
        {"missing box network", &Tracker::createTrack, other.file("none.bin"), -1},
        {"missing points network", &Tracker::createTrackdcn95, other.file("none.bin"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(((*t).*c.load)(c.path.c_str()), c.result);
    }
    EXPECT_EQ(t->regressor, nullptr);
    EXPECT_EQ(t->track_net, nullptr);
    EXPECT_EQ(t->points_net, nullptr);
}

TEST_F(TrackerTest, FirstFrameOnlyAdmitsAndTheNextFollows) {
    auto t = make();
    const std::vector<SceneFace> scene = grid_faces(1);
    EXPECT_EQ(step(*t, scene, boxes_of(scene)), 0);
    EXPECT_EQ(ids(*t), (std::vector<int>{1}));
    EXPECT_FALSE(t->previous_frame.empty());
    const int calls_after_admission = stats->calls;
    EXPECT_EQ(calls_after_admission, 2);  // the box and the points prediction of the admission

    // Following needs no detection; the face moves 3 px right and its key
    // points with it.
    const cv::Mat_<float> before = t->tracked.front()->key_points.clone();
    EXPECT_EQ(step(*t, grid_faces(1, {3, 0})), 0);
    ASSERT_EQ(ids(*t), (std::vector<int>{1}));
    const cv::Mat_<float> after = t->tracked.front()->key_points;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(after(i, 0) - before(i, 0), 3.0, 0.5) << "point " << i;
        EXPECT_NEAR(after(i, 1) - before(i, 1), 0.0, 0.5) << "point " << i;
    }
}

TEST_F(TrackerTest, DetectionsOnTrackedFacesAreSkipped) {
    auto t = make();
    const std::vector<SceneFace> scene = grid_faces(1);
    step(*t, scene, boxes_of(scene));
    ASSERT_EQ(ids(*t), (std::vector<int>{1}));
    // Face 0 is tracked; face 1 is new and detected twice in the same frame:
    // the second box overlaps the face admitted from the first.
    const std::vector<SceneFace> two = grid_faces(2);
    std::vector<cv::Rect> boxes = boxes_of(two);
    boxes.push_back(boxes[1] + cv::Point(2, 1));
    step(*t, two, boxes);
    EXPECT_EQ(ids(*t), (std::vector<int>{1, 2}));
    EXPECT_EQ(t->free_items.size(), 3u);
}

TEST_F(TrackerTest, TheThresholdItselfIsNotAnOverlap) {
    auto t = make();
    // A tracked face whose box is known exactly: the landmarks are set by hand.
    const std::vector<SceneFace> scene = grid_faces(1);
    step(*t, scene, boxes_of(scene));
    ASSERT_EQ(t->tracked.size(), 1u);
    TrackerItem* item = t->tracked.front();
    cv::Rect face = Tracker::face_box(*item);
    // Search the shifts of an equal box for the exact value 1/5 (integer areas).
    bool found = false;
    for (int dx = 1; dx < face.width && !found; ++dx) {
        const cv::Rect probe(face.x + dx, face.y, face.width, face.height);
        const int64_t inter = int64_t(face.width - dx) * face.height;
        const int64_t enclosing = int64_t(face.width + dx) * face.height;
        if (inter * 5 != enclosing) continue;
        found = true;
        EXPECT_TRUE(t->is_newcome_face(probe)) << "exactly 0.2 at dx " << dx;
        EXPECT_FALSE(t->is_newcome_face(cv::Rect(probe.x - 1, probe.y, probe.width, probe.height)));
    }
    if (!found) {
        // Widths not divisible by 3 have no exact shift; the value just
        // below and just above the threshold still decide.
        const int dx = (2 * face.width) / 3;
        const cv::Rect probe(face.x + dx + 1, face.y, face.width, face.height);
        EXPECT_LE(calc_iou(probe, face), Tracker::kOverlap);
        EXPECT_TRUE(t->is_newcome_face(probe));
        EXPECT_FALSE(t->is_newcome_face(cv::Rect(face.x + dx - 1, face.y, face.width, face.height)));
    }
}

TEST_F(TrackerTest, AFullPoolIgnoresDetections) {
    struct Case {
        int tracked_before, detections, tracked_after;
    };
    for (const Case& c : {Case{5, 3, 5}, Case{4, 3, 5}, Case{0, 8, 5}}) {
        SCOPED_TRACE(std::to_string(c.tracked_before) + " tracked, " + std::to_string(c.detections) + " detections");
        auto t = make();
        const std::vector<SceneFace> all = grid_faces(8);
        std::vector<cv::Rect> boxes = boxes_of(all);
        if (c.tracked_before > 0) {
            step(*t, all, std::vector<cv::Rect>(boxes.begin(), boxes.begin() + c.tracked_before));
            ASSERT_EQ(int(t->tracked.size()), c.tracked_before);
        }
        const auto first = boxes.begin() + c.tracked_before;
        step(*t, all, std::vector<cv::Rect>(first, first + std::min<int>(c.detections, int(boxes.end() - first))));
        EXPECT_EQ(int(t->tracked.size()), c.tracked_after);
        EXPECT_EQ(t->last_id, c.tracked_after);
        EXPECT_EQ(t->tracked.size() + t->free_items.size(), 5u);
    }
}

TEST_F(TrackerTest, AFailedAdmissionLeavesTheItemForTheNextDetection) {
    auto t = make();
    const std::vector<SceneFace> scene = grid_faces(1);
    // The first detection lies on the background: its crops are dark.
    std::vector<cv::Rect> boxes = {cv::Rect(200, 150, 60, 70), tracktest::face_rect(scene[0])};
    TrackerItem* front = t->free_items.front();
    step(*t, scene, boxes);
    ASSERT_EQ(ids(*t), (std::vector<int>{1}));
    EXPECT_EQ(t->tracked.front(), front);
    EXPECT_EQ(t->free_items.size(), 4u);
}

TEST_F(TrackerTest, IdsAreNeverGivenTwice) {
    auto t = make();
    const std::vector<SceneFace> scene = grid_faces(1);
    step(*t, scene, boxes_of(scene));
    ASSERT_EQ(ids(*t), (std::vector<int>{1}));
    // The face leaves: its score falls within a few frames and it is let go.
    int frames = 0;
    while (!t->tracked.empty() && frames < 10) {
        step(*t, {});
        ++frames;
    }
    EXPECT_TRUE(t->tracked.empty());
    EXPECT_LE(frames, 4);
    EXPECT_EQ(t->free_items.size(), 5u);
    // The released item went to the back of the free list.
    EXPECT_EQ(t->free_items.back()->id, 1);
    step(*t, scene, boxes_of(scene));
    EXPECT_EQ(ids(*t), (std::vector<int>{2}));
    // A new create restarts them.
    ASSERT_EQ(t->create(dir.path().c_str(), 5), 0);
    step(*t, scene, boxes_of(scene));
    EXPECT_EQ(ids(*t), (std::vector<int>{1}));
}

TEST_F(TrackerTest, OpticalFlowFollowsTheKeyPoints) {
    auto t = make();
    const cv::Mat before = tracktest::render(kFrame, grid_faces(1));
    t->previous_frame = before;
    cv::Mat_<float> kp(5, 2);
    const float pts[5][2] = {{30, 52}, {50, 52}, {40, 62}, {32, 72}, {48, 72}};
    for (int i = 0; i < 5; ++i) kp(i, 0) = pts[i][0], kp(i, 1) = pts[i][1];

    const cv::Point2f shift(5, -3);
    const cv::Mat after = tracktest::render(kFrame, grid_faces(1, shift));
    cv::Mat_<float> moved = kp.clone();
    ASSERT_TRUE(t->track_by_pts(after, moved));
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(moved(i, 0), kp(i, 0) + shift.x, 0.5) << "point " << i;
        EXPECT_NEAR(moved(i, 1), kp(i, 1) + shift.y, 0.5) << "point " << i;
    }

    // Another frame size: no flow, nothing moves.
    cv::Mat_<float> same = kp.clone();
    EXPECT_FALSE(t->track_by_pts(tracktest::render(cv::Size(400, 300), grid_faces(1, shift)), same));
    EXPECT_EQ(cv::norm(same, kp, cv::NORM_INF), 0.0);

    // Key points on flat patches (in both frames) are not found: one is
    // tolerated and keeps its place, two fail the whole set.
    struct Case {
        std::vector<int> flat;
        bool accepted;
    };
    for (const Case& c : {Case{{4}, true}, Case{{3, 4}, false}}) {
        SCOPED_TRACE(std::to_string(c.flat.size()) + " flat");
        Tracker probe(tracktest::double_maker());
        cv::Mat_<float> far(5, 2);
        const float spread[5][2] = {{40, 40}, {120, 40}, {200, 40}, {80, 150}, {240, 150}};
        for (int i = 0; i < 5; ++i) far(i, 0) = spread[i][0], far(i, 1) = spread[i][1];
        const cv::Mat textured = lbfkit::TexturedFrame(kFrame.width, kFrame.height, 9);
        cv::Mat a = textured.clone(), b;
        cv::Mat shifted;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 4, 0, 1, 2);
        cv::warpAffine(textured, shifted, m, kFrame, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        b = shifted;
        for (int i : c.flat) {
            cv::rectangle(a, cv::Rect(int(far(i, 0)) - 30, int(far(i, 1)) - 30, 61, 61), cv::Scalar(128), cv::FILLED);
            cv::rectangle(b, cv::Rect(int(far(i, 0)) - 26, int(far(i, 1)) - 28, 61, 61), cv::Scalar(128), cv::FILLED);
        }
        // What OpenCV itself reports for these points.
        std::vector<cv::Point2f> p0, p1;
        for (int i = 0; i < 5; ++i) p0.emplace_back(far(i, 0), far(i, 1));
        std::vector<unsigned char> found;
        std::vector<float> err;
        cv::calcOpticalFlowPyrLK(a, b, p0, p1, found, err, cv::Size(31, 31), 3,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03), 0,
                                 0.001);
        ASSERT_EQ(int(std::count(found.begin(), found.end(), 0)), int(c.flat.size()));
        probe.previous_frame = a;
        cv::Mat_<float> pts = far.clone();
        EXPECT_EQ(probe.track_by_pts(b, pts), c.accepted);
        for (int i = 0; i < 5; ++i) {
            const bool flat = std::find(c.flat.begin(), c.flat.end(), i) != c.flat.end();
            const cv::Point2f expect = (c.accepted && !flat) ? cv::Point2f(far(i, 0) + 4, far(i, 1) + 2)
                                                             : cv::Point2f(far(i, 0), far(i, 1));
            EXPECT_NEAR(pts(i, 0), expect.x, 0.5) << "point " << i;
            EXPECT_NEAR(pts(i, 1), expect.y, 0.5) << "point " << i;
        }
    }
}

TEST(Tracker, KltAcceptance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<unsigned char> found;
        std::vector<float> errors;
        bool accepted;
    };
    const Case cases[] = {
        {"all found", {1, 1, 1, 1, 1}, {1, 2, 3, 4, 5}, true},
        {"one lost", {1, 1, 0, 1, 1}, {1, 2, 99, 4, 5}, true},
        {"two lost", {0, 1, 1, 1, 0}, {1, 2, 3, 4, 5}, false},
        {"an error of 20", {1, 1, 1, 1, 1}, {1, 20, 3, 4, 5}, true},
        {"an error above 20", {1, 1, 1, 1, 1}, {1, 20.5f, 3, 4, 5}, false},
        {"an error that is not a number", {1, 1, 1, 1, 1}, {1, nan, 3, 4, 5}, false},
        {"no points", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tracker::is_klt_tracked(c.found, c.errors), c.accepted);
    }
}

TEST_F(TrackerTest, AFrameOfAnotherSizeIsFollowedByTheBoxTracker) {
    auto t = make();
    const std::vector<SceneFace> scene = grid_faces(1);
    step(*t, scene, boxes_of(scene));
    ASSERT_EQ(t->tracked.size(), 1u);
    // Same scene, wider frame: the face keeps its place and its id.
    std::vector<cv::Rect> none;
    EXPECT_EQ(t->face_track_by_rect(tracktest::render(cv::Size(400, 240), grid_faces(1, {2, 0})), none, 50.0f), 0);
    EXPECT_EQ(ids(*t), (std::vector<int>{1}));
    EXPECT_EQ(t->previous_frame.cols, 400);
}

TEST_F(TrackerTest, StillsStartFromNoFaces) {
    auto t = make();
    const std::vector<SceneFace> three = grid_faces(3);
    std::vector<cv::Rect> boxes = boxes_of(three);
    EXPECT_EQ(t->detect95_image(tracktest::render(kFrame, three), boxes, 50.0f), 0);
    EXPECT_EQ(ids(*t), (std::vector<int>{1, 2, 3}));
    // A second still of five faces finds all five (a pool kept from the
    // first would have room for two), with new ids.
    const std::vector<SceneFace> five = grid_faces(5);
    boxes = boxes_of(five);
    EXPECT_EQ(t->detect95_image(tracktest::render(kFrame, five), boxes, 50.0f), 0);
    EXPECT_EQ(ids(*t), (std::vector<int>{4, 5, 6, 7, 8}));
    // Still images make no previous frame.
    EXPECT_TRUE(t->previous_frame.empty());
}

TEST_F(TrackerTest, RefusedFramesChangeNothing) {
    auto t = make();
    std::vector<cv::Rect> boxes = {cv::Rect(10, 10, 40, 40)};
    EXPECT_EQ(t->face_track_by_rect(cv::Mat(), boxes, 50.0f), -1);
    EXPECT_EQ(t->face_track_by_rect(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(200)), boxes, 50.0f), -1);
    EXPECT_EQ(t->detect95_image(cv::Mat(), boxes, 50.0f), -1);
    EXPECT_TRUE(t->tracked.empty());
    EXPECT_TRUE(t->previous_frame.empty());
    EXPECT_EQ(boxes[0], cv::Rect(10, 10, 40, 40));
}

}  // namespace
