// The tracking handler: its model checks, the detection cycle, the records
// it fills; and the whole per-frame path through the C interface on a
// rendered NV12 clip, with the network double and a detection handler that
// finds the bright faces of the scene.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "builtin_handlers.h"
#include "engine/HandlerFactory.h"
#include "engine/ModelPath.h"
#include "handlers/FaceHandler.h"
#include "handlers/FaceTrackHandler.h"
#include "test_util.h"
#include "track_doubles.h"
#include "zr_human_action.h"

namespace {

using tracktest::SceneFace;

// Base for the handler tests. The models are written in SetUp, while the folder and the network
// maker are members, so both exist before any test body calls create. Each test gets its own
// fixture object, so nothing a test does to its folder reaches the next.
class TrackHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tracktest::write_track_models(dir.path())); }
    testutil::TempDir dir{"zrvk-track-handler"};
    tracktest::ScopedNetMaker nets{tracktest::double_maker()};
};

TEST_F(TrackHandlerTest, CreateChecksEveryModel) {
    testutil::TempDir bad("zrvk-track-bad");
    ASSERT_TRUE(tracktest::write_track_models(bad.path()));
    // The result separates two failures: -2 when a model file is missing, -1 when the file is
    // there but its content cannot be loaded.
    struct Case {
        const char* name;
        const char* file;      // removed or overwritten
        bool remove;
        int result;
    };
    const Case cases[] = {
        {"all there", nullptr, false, 0},
        {"no box network", "/facetrack.bin", true, -2},
        {"no points network", "/facetrackcdcn95.bin", true, -2},
        {"no regressor", "/model95_lbf_403.bin", true, -2},
        {"a corrupt regressor", "/model95_lbf_403.bin", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a file removed or overwritten in one cannot change the
        // result of the next.
        testutil::TempDir folder("zrvk-track-case");
        ASSERT_TRUE(tracktest::write_track_models(folder.path()));
        if (c.file && c.remove) {
            std::remove((folder.path() + c.file).c_str());
        } else if (c.file) {
            ASSERT_TRUE(testutil::write_text(folder.path() + c.file, "corrupt"));
        }
        FaceTrackHandler h;
        EXPECT_EQ(h.create(folder.path().c_str()), c.result);
        EXPECT_EQ(h.tracker() != nullptr, c.result == 0);
        zr_image_in in;
        zr_mobile_action action;
        // A blank slot is enough to tell the states apart: processimg returns 0 after a successful
        // create, and -1 when create failed.
        EXPECT_EQ(h.processimg(&in, &action), c.result == 0 ? 0 : -1);
    }
    // A network that does not load (the runtime refuses the bundle).
    tracktest::ScopedNetMaker none([] { return std::unique_ptr<zr_face::TrackNetwork>(); });
    // One handler goes through both creates below: a failed create leaves it able to succeed
    // later, once a working network maker is in force.
    FaceTrackHandler h;
    EXPECT_EQ(h.create(dir.path().c_str()), -1);
    // A folder given with a trailing separator names the same files.
    tracktest::ScopedNetMaker again(tracktest::double_maker());
    EXPECT_EQ(h.create((dir.path() + "/").c_str()), 0);
    std::string joined;
    // The folder already ends in a separator, so the join must not add a second one; the expected
    // string has exactly one slash before the file name.
    ASSERT_TRUE(zr_face::model_path((dir.path() + "/").c_str(), zr_face::kTrackingModel, &joined));
    EXPECT_EQ(joined, dir.path() + "/facetrack.bin");
    EXPECT_EQ(h.destroy(), 0);
    EXPECT_EQ(h.tracker(), nullptr);
}

TEST_F(TrackHandlerTest, FieldOfViewWithoutACameraIsIgnored) {
    FaceTrackHandler h;
    // -1 is the value before any setparam call.
    EXPECT_EQ(h.field_of_view(), -1.0f);
    struct Case {
        float value;
        float kept;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The cases share one handler and depend on their order: 60 is set first, and the rejected
    // values 0, NaN, infinity and 180 must leave it standing. Negative angles are accepted with
    // their sign, and 179.5 shows that values just under 180 still pass.
    for (const Case& c : {Case{60.f, 60.f}, Case{0.f, 60.f}, Case{nan, 60.f}, Case{inf, 60.f}, Case{180.f, 60.f},
                          Case{-45.f, -45.f}, Case{179.5f, 179.5f}}) {
        float v = c.value;
        h.setparam(&v);
        EXPECT_EQ(h.field_of_view(), c.kept) << "after " << c.value;
    }
    // A null parameter is ignored too, so the value of the last case, 179.5, remains.
    h.setparam(nullptr);
    EXPECT_EQ(h.field_of_view(), 179.5f);
}

TEST_F(TrackHandlerTest, EveryTenthCallRequestsADetection) {
    FaceTrackHandler h;
    ASSERT_EQ(h.create(dir.path().c_str()), 0);
    zr_image_in slot;
    slot.image = tracktest::render(cv::Size(320, 240), {});
    slot.scale = 0.5f;
    zr_mobile_action action;
    std::vector<int> requests;
    for (int call = 1; call <= 30; ++call) {
        // Cleared before every call, so a request seen afterwards was raised by that call and is
        // not left over from an earlier one.
        action.detection_request = false;
        slot.frame_id = uint64_t(call);
        // preprocess hands over the slot and process then reports on it, so the frame id and size
        // checked below come from the slot of the same round.
        h.preprocess(&slot);
        h.process(&action);
        if (action.detection_request) requests.push_back(call);
        EXPECT_EQ(action.frame_id, uint64_t(call));
        // The size reported is that of the slot's own image: with a scale of 0.5 it stays 320 x
        // 240 and is not converted to 640 x 480.
        EXPECT_EQ(action.image_width, 320);
        EXPECT_EQ(action.image_height, 240);
    }
    EXPECT_EQ(requests, (std::vector<int>{10, 20, 30}));
    // destroy does not restart the count.
    h.destroy();
    ASSERT_EQ(h.create(dir.path().c_str()), 0);
    // Thirty calls end on a cycle boundary, and the counter reads 0 here. Nine more take it to 9,
    // one short of the tenth.
    EXPECT_EQ(h.call_counter(), 0);
    // No slot is handed over for these calls after the new create; process still advances the
    // count.
    for (int call = 1; call <= 9; ++call) h.process(&action);
    EXPECT_EQ(h.call_counter(), 9);
}

TEST(TrackHandler, RecordsAreInInputPixels) {
    TrackerItem item;
    item.init("");
    item.id = 4;
    // 95 rows of x and y flatten to the 190 floats checked below. All are 10, so each becomes 10 /
    // scale, for example 40 at scale 0.25.
    item.landmarks = cv::Mat_<float>(95, 2, 10.0f);
    // Eyes at (40, 40) and (60, 40), nose (50, 50), mouth corners (42, 60)
    // and (58, 60): eye-to-mouth distance 20, so the box is 40 x 40 at (30, 32).
    item.key_points = (cv::Mat_<float>(5, 2) << 40, 40, 60, 40, 50, 50, 42, 60, 58, 60);
    struct Case {
        float scale;
        float first_x;
        int left, top, right, bottom;
    };
    // Positions are divided by the scale: at 0.25 the first eye's x of 40 becomes 160, and the box
    // (30, 32)-(70, 72) becomes (120, 128)-(280, 288). At 1.0 the numbers pass through unchanged.
    for (const Case& c : {Case{0.25f, 160.f, 120, 128, 280, 288}, Case{0.5f, 80.f, 60, 64, 140, 144},
                          Case{1.0f, 40.f, 30, 32, 70, 72}}) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        zr_mobile_faceinfo f;
        FaceTrackHandler::fill_face(item, c.scale, true, f);
        EXPECT_EQ(f.face_id, 4);
        ASSERT_EQ(f.keypoints.size(), 10u);
        EXPECT_FLOAT_EQ(f.keypoints[0], c.first_x);
        EXPECT_EQ(f.landmarks.size(), 190u);
        EXPECT_FLOAT_EQ(f.landmarks[0], 10.0f / c.scale);
        EXPECT_EQ(f.left, c.left);
        EXPECT_EQ(f.top, c.top);
        EXPECT_EQ(f.right, c.right);
        EXPECT_EQ(f.bottom, c.bottom);
        ASSERT_EQ(f.pose.size(), 9u);
        // The item has only been initialised and given points, and the last three of its nine pose
        // values must then be 1.
        EXPECT_EQ(std::vector<float>(f.pose.begin() + 6, f.pose.end()), (std::vector<float>{1, 1, 1}));
        EXPECT_EQ(f.actions.size(), 5u);
    }
    // A key point of 80 in a tracking image of scale 0.25 (1280-pixel input) is 320.
    item.key_points(0, 0) = 80;
    zr_mobile_faceinfo f;
    FaceTrackHandler::fill_face(item, 0.25f, true, f);
    EXPECT_FLOAT_EQ(f.keypoints[0], 320.0f);
}

TEST(TrackHandler, ANewIdOnASlotDropsTheOldFacesAttributes) {
    TrackerItem item;
    item.init("");
    item.key_points = (cv::Mat_<float>(5, 2) << 40, 40, 60, 40, 50, 50, 42, 60, 58, 60);
    zr_mobile_faceinfo f;
    // The record is filled as if face 3 had used this slot for a while, with attributes and
    // histories that fill_face must either keep or drop.
    f.face_id = 3;
    f.attributes = {1, 30, 1, 0, 7};
    f.attr_count = 12;
    f.age_history = {30, 31};
    f.beauty_dist.assign(10, 0.1f);
    item.id = 3;
    // The item's id equals the record's, so this is the same face and what was gathered for it
    // survives.
    FaceTrackHandler::fill_face(item, 1.0f, true, f);
    EXPECT_EQ(f.attr_count, 12);
    EXPECT_EQ(f.attributes.size(), 5u);
    // Nothing but the id changes between the two calls, so the clearing below can come from
    // nothing else.
    item.id = 4;
    FaceTrackHandler::fill_face(item, 1.0f, true, f);
    EXPECT_EQ(f.face_id, 4);
    EXPECT_EQ(f.attr_count, 0);
    EXPECT_TRUE(f.attributes.empty());
    EXPECT_TRUE(f.age_history.empty());
    EXPECT_TRUE(f.beauty_dist.empty());
}

// ---- The engine with the real tracking handler

// Boxes of the bright regions of the detector's colour image (outer
// contours: single-threaded, unlike OpenCV's labelling, whose worker threads
// the thread sanitizer cannot follow).
std::vector<std::vector<float>> bright_regions(const cv::Mat& bgr) {
    cv::Mat grey, mask;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // The comparison gives an 8-bit mask, 255 where the grey value is 140 or more and 0 elsewhere,
    // which is a form findContours accepts.
    mask = grey >= 140;
    std::vector<std::vector<cv::Point>> contours;
    // With outer contours, a darker patch enclosed by a bright face does not produce a box of its
    // own.
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<float>> rows;
    for (const auto& c : contours) {
        const cv::Rect r = cv::boundingRect(c);
        // The limit applies to the bounding box, not to the bright pixels: 14 x 14 = 196 is
        // dropped, 10 x 20 = 200 is kept.
        if (r.area() < 200) continue;
        rows.push_back({float(r.x), float(r.y), float(r.width), float(r.height), 0.99f, 1.0f});
    }
    return rows;
}

// Handlers of the features this test does not use.
class IdleHandler : public VisualHandler {
public:
    // create and destroy report success, so an unused feature does not fail the engine's set-up;
    // processimg returns -1, as there is no work behind it.
    int32_t create(const char*) override { return 0; }
    void setparam(void*) override {}
    int32_t destroy() override { return 0; }
    void preprocess(zr_image_in*) override {}
    void process(zr_mobile_action*) override {}
    int32_t processimg(zr_image_in*, zr_mobile_action*) override { return -1; }
};

// Swaps the handler factory for as long as the object lives. install_handler_factory returns the
// factory it replaces, which is kept and put back by the destructor, so later tests see the one
// that was there before.
class ScopedEngineHandlers {
public:
    ScopedEngineHandlers()
        : m_previous(zr_face::install_handler_factory([](zr_face::HandlerKind kind) -> std::unique_ptr<VisualHandler> {
              switch (kind) {
              case zr_face::HandlerKind::Detection:
                  // FaceHandler itself runs here; just its detector is replaced, by the function
                  // above.
                  return std::unique_ptr<VisualHandler>(new FaceHandler(bright_regions));
              case zr_face::HandlerKind::Tracking: return zr_face::make_builtin_handler(kind);
              default: return std::unique_ptr<VisualHandler>(new IdleHandler());
              }
          })) {}
    ~ScopedEngineHandlers() { zr_face::install_handler_factory(m_previous); }

private:
    zr_face::HandlerFactory m_previous;
};

// NV12 of a grey picture: its luma, neutral chroma.
std::vector<uint8_t> nv12(const cv::Mat& grey) {
    // Luma takes one byte per pixel and the interleaved chroma half as much again: 640 x 480 gives
    // 307200 + 153600 = 460800 bytes. All start at 128, and the copy then overwrites the luma
    // part, leaving the chroma neutral.
    std::vector<uint8_t> out(grey.total() * 3 / 2, 128);
    // One block copy needs a picture of one byte per pixel whose rows follow each other without
    // padding.
    std::memcpy(out.data(), grey.data, grey.total());
    return out;
}

// The clip: a face moving slowly (frames 0-119), gone (120-159), back and
// moving fast (160-299), 640 x 480.
struct Clip {
    static constexpr int kFrames = 300;
    static bool visible(int i) { return i < 120 || i >= 160; }
    static SceneFace face(int i) {
        SceneFace f{cv::Point2f(200, 220), cv::Size2f(40, 52), 21};
        // Slow part: x goes from 200 to 438 at frame 119, while y drifts down by up to 19.5 pixels
        // and jumps back every 40 frames.
        if (i < 120) {
            f.centre += cv::Point2f(2.0f * float(i), 0.5f * float(i % 40));
        } else {
            const float t = float(i - 160);
            // Fast part, 6 pixels a frame: x runs from 120 to 534 at t = 69, is 540 at t = 70,
            // then returns to 126 at t = 139, while y swings 40 pixels about 200. Frames 120-159
            // would give a negative t, so callers ask visible first.
            f.centre = cv::Point2f(120.0f + 6.0f * t * (t < 70 ? 1.0f : 0.0f) + (t >= 70 ? 420.0f - 6.0f * (t - 70) : 0.0f),
                                   200.0f + 40.0f * std::sin(t / 15.0f));
        }
        return f;
    }
    static cv::Mat frame(int i) {
        std::vector<SceneFace> faces;
        if (visible(i)) faces.push_back(face(i));
        return tracktest::render(cv::Size(640, 480), faces);
    }
};

class TrackEngineTest : public TrackHandlerTest {
protected:
    void SetUp() override {
        // The base writes the model files, which must be in the folder before init is given its
        // path.
        TrackHandlerTest::SetUp();
        ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
        ASSERT_EQ(zr_mobile_human_action_init(h, dir.path().c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK), 0);
    }
    void TearDown() override {
        // TearDown also runs when SetUp has failed, so h can still be null. Releasing here, before
        // the members are destroyed, ends the engine while the test's factory and network maker
        // are still installed.
        if (h) zr_mobile_human_action_release(h);
    }
    int32_t detect(const cv::Mat& grey, uint64_t id) {
        const std::vector<uint8_t> pixels = nv12(grey);
        zr_detect_config c{};
        c.frame_id = id;
        c.fov = 50.0f;
        return zr_mobile_human_action_detect(h, pixels.data(), ZR_PIX_FMT_NV12, grey.cols, grey.rows, 0, 0, &c,
                                             &result);
    }
    // Looks for NaN and infinity in the float vectors. An empty vector passes, so the sizes need
    // their own checks.
    static bool finite_record(const zr_mobile_faceinfo& f) {
        for (const std::vector<float>* v : {&f.keypoints, &f.landmarks, &f.pose, &f.vertices, &f.identity, &f.expression})
            for (float x : *v)
                if (!std::isfinite(x)) return false;
        return true;
    }
    // As a member it is constructed before SetUp runs, so the engine is created and initialised
    // with this factory in place.
    ScopedEngineHandlers handlers;
    ZR_Threadparam* h = nullptr;
    zr_mobile_result result;
};

TEST_F(TrackEngineTest, AFaceKeepsOneIdWhileVisibleAndANewOneWhenItReturns) {
    // ZRVK_TRACK_CLIP_FRAMES shortens the clip (sanitizer runs by hand).
    const char* env = std::getenv("ZRVK_TRACK_CLIP_FRAMES");
    // The clip length is held between 10 and 300 frames. Text that is not a number reads as 0 and
    // gives 10; 1000 gives 300.
    const int frames = env ? std::max(10, std::min(Clip::kFrames, std::atoi(env))) : Clip::kFrames;
    int first_found = -1, returned_found = -1, good_boxes = 0, judged = 0, shown_while_absent = 0;
    std::set<int> first_ids, later_ids;
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(detect(Clip::frame(i), uint64_t(i)), 0);
        ASSERT_LE(result.face_count, 1) << "frame " << i;
        EXPECT_EQ(result.frame_id, uint64_t(i));
        if (result.face_count == 1) {
            const zr_mobile_faceinfo& f = result.faces[0];
            ASSERT_TRUE(finite_record(f)) << "frame " << i;
            EXPECT_EQ(f.keypoints.size(), 10u);
            EXPECT_TRUE(f.landmarks.size() == 190u || f.landmarks.size() == 202u);
            EXPECT_EQ(f.pose.size(), 9u);
            EXPECT_EQ(f.vertices.size(), 990u);
            EXPECT_EQ(f.identity.size(), 15u);
            EXPECT_EQ(f.expression.size(), 19u);
            // Ids seen in frames 120-159 go into neither set, so a track that lingers after the
            // face has gone does not affect the id checks.
            if (i < 120) first_ids.insert(f.face_id);
            if (i >= 160) later_ids.insert(f.face_id);
            if (i < 120 && first_found < 0) first_found = i;
            if (i >= 160 && returned_found < 0) returned_found = i;
            // Frames 120-124 are left out: the tracker has five frames to drop the face before
            // showing it counts as an error.
            if (i >= 125 && i < 160) ++shown_while_absent;
        }
        // Boxes once the face has been found.
        if (Clip::visible(i) && ((i < 120 && first_found >= 0) || (i >= 160 && returned_found >= 0))) {
            ++judged;
            if (result.face_count == 1) {
                const zr_mobile_faceinfo& f = result.faces[0];
                const cv::Rect box(f.left, f.top, f.right - f.left, f.bottom - f.top);
                if (tracktest::iou(box, tracktest::face_rect(Clip::face(i))) >= 0.5) ++good_boxes;
            }
        }
    }
    // Found with the first detection (handed over with frame 0, its boxes
    // reach the tracker a call or two later).
    ASSERT_GE(first_found, 0);
    EXPECT_LE(first_found, 3);
    EXPECT_EQ(first_ids.size(), 1u);
    ASSERT_GT(judged, 0);
    // Integer arithmetic rounds the limit down: at most 120 + 140 = 260 frames are judged, which
    // requires 247 good boxes.
    EXPECT_GE(good_boxes, judged * 95 / 100) << good_boxes << " of " << judged;
    // What follows needs the absence and the return, so any shortened clip stops here.
    if (frames < Clip::kFrames) return;
    EXPECT_EQ(shown_while_absent, 0);
    // Back within a detection cycle, under one new, larger id.
    ASSERT_GE(returned_found, 160);
    // Ten calls for a detection to be requested, plus two for its boxes to reach the tracker.
    EXPECT_LE(returned_found, 160 + 12);
    ASSERT_EQ(later_ids.size(), 1u);
    // Each set holds a single id by now, so begin gives it. A larger value shows that the
    // returning face did not get its old id back.
    EXPECT_GT(*later_ids.begin(), *first_ids.begin());
}

TEST_F(TrackEngineTest, StillImagesReportTheirOwnFacesInInputPixels) {
    std::vector<SceneFace> three;
    // Centres at x = 120, 320 and 520 with faces 40 wide leave wide dark gaps, so the detector
    // sees three separate regions.
    for (int i = 0; i < 3; ++i) three.push_back({cv::Point2f(120.0f + 200.0f * float(i), 200), cv::Size2f(40, 52), uint32_t(30 + i)});
    const cv::Mat grey = tracktest::render(cv::Size(640, 480), three);
    const std::vector<uint8_t> pixels = nv12(grey);
    zr_detect_config c{};
    c.fov = 50.0f;
    // The same picture goes twice through one engine, so the second round shows what carries over
    // between stills.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("still " + std::to_string(round + 1));
        ASSERT_EQ(zr_mobile_human_action_detectpic(h, pixels.data(), ZR_PIX_FMT_NV12, 640, 480, 0, 0, &c, &result), 0);
        // Fatal on a mismatch, because the loop below indexes three records.
        ASSERT_EQ(result.face_count, 3);
        std::vector<int> found_ids;
        for (int i = 0; i < 3; ++i) {
            const zr_mobile_faceinfo& f = result.faces[i];
            found_ids.push_back(f.face_id);
            EXPECT_TRUE(finite_record(f));
            const cv::Rect box(f.left, f.top, f.right - f.left, f.bottom - f.top);
            double best = 0;
            // Each record is compared with all three faces and keeps its best overlap, so the test
            // does not fix which face comes first.
            for (const SceneFace& s : three) best = std::max(best, tracktest::iou(box, tracktest::face_rect(s)));
            EXPECT_GE(best, 0.5) << "face " << i;
        }
        // Ids count on across stills and are not matched to the earlier picture: 1, 2, 3 in the
        // first round, 4, 5, 6 in the second, though the faces are identical.
        EXPECT_EQ(found_ids, (std::vector<int>{1 + 3 * round, 2 + 3 * round, 3 + 3 * round}));
    }
}

}  // namespace
