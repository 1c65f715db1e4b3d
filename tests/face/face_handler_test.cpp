// The detection handler: its anchor table, detector rows into boxes, the
// worker and still-image steps with a scripted detector, model folders, and
// the real detector on the closed-form bright-square network packed as
// "/face.bin" (alone, on two threads, and behind the engine's worker).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/HandlerFactory.h"
#include "engine/ZR_Threadparam.h"
#include "face_doubles.h"
#include "handlers/FaceHandler.h"
#include "kit/BrightSquares.h"
#include "model_kit.h"
#include "test_util.h"
#include "zr_human_action.h"

namespace {

// Edges in pixels, with width taken as right minus left. Being an aggregate, it can be built from
// a braced list, and equality compares all four edges so that whole vectors can go into EXPECT_EQ.
struct Box {
    int left, top, right, bottom;
    bool operator==(const Box& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
// gtest finds this by argument-dependent lookup, so a failed comparison prints the four edges
// rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.left << ", " << b.top << ", " << b.right << ", " << b.bottom << ")";
}

// Reads just the first detection_count entries; whatever lies in the array beyond the count is
// ignored.
std::vector<Box> Detections(const zr_mobile_action& a) {
    std::vector<Box> out;
    for (int i = 0; i < a.detection_count; ++i)
        out.push_back({a.detections[i].left, a.detections[i].top, a.detections[i].right, a.detections[i].bottom});
    return out;
}

// Overlap area over joint area, 1 for equal boxes. Two 103-pixel squares offset by 16 on both axes
// overlap in 87 x 87 = 7569 of 2 * 10609 - 7569 = 13649, about 0.55. Two boxes without area would
// give 0 / 0.
double IoU(const Box& a, const Box& b) {
    // The clamp at 0 matters for disjoint boxes: two negative extents would otherwise multiply
    // into a positive overlap.
    const double iw = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double ih = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double area_a = double(a.right - a.left) * (a.bottom - a.top);
    const double area_b = double(b.right - b.left) * (b.bottom - b.top);
    return iw * ih / (area_a + area_b - iw * ih);
}

// Checks three whole rows against literal values, then the relations between all nine, so a wrong
// row outside the literal ones still shows up. Rows are ordered by ratio first and by scale within
// a ratio.
TEST(FaceHandlerAnchors, StandardTableRatioMajor) {
    float a[FaceHandler::kAnchorValues];
    FaceHandler::anchors(a);
    const struct {
        int index;
        float box[4];
    } known[] = {{0, {-84, -40, 99, 55}}, {3, {-56, -56, 71, 71}}, {6, {-36, -80, 51, 95}}};
    for (const auto& k : known)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(a[k.index * 4 + j], k.box[j]) << "anchor " << k.index + 1;
    // Every anchor is centred on the cell; within a ratio the scales 8, 16,
    // 32 double the size; the heights over widths follow 0.5, 1, 2.
    const float ratios[3] = {0.5f, 1.0f, 2.0f};
    for (int i = 0; i < 9; ++i) {
        const float* b = a + 4 * i;
        // 7.5 is the middle of a 16-pixel cell whose pixels run from 0 to 15 inclusive.
        EXPECT_EQ((b[0] + b[2]) / 2, 7.5f) << i;
        EXPECT_EQ((b[1] + b[3]) / 2, 7.5f) << i;
        // Corners are inclusive, hence the + 1: row 0 runs from -84 to 99 and is 184 wide, and
        // from -40 to 55, which is 96 high.
        const float w = b[2] - b[0] + 1, h = b[3] - b[1] + 1;
        // Sides are whole pixels, so a ratio is met only nearly: row 0 gives 96 / 184 = 0.522 for
        // 0.5, which the tolerance has to admit.
        EXPECT_NEAR(h / w, ratios[i / 3], 0.05) << i;
        // The first row of each ratio has no smaller neighbour of its own shape; the row before it
        // belongs to another ratio.
        if (i % 3) {
            EXPECT_EQ(w, 2 * (a[4 * (i - 1) + 2] - a[4 * (i - 1)] + 1)) << i;
        }
    }
}

// A row is left, top, width, height and score, with an optional sixth value. Unusable rows are
// skipped without ending the scan, and the remaining ones keep their order.
TEST(FaceHandlerRows, UsableRowsBecomeAtMostFiveBoxes) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    using Rows = std::vector<std::vector<float>>;
    // Each value is truncated before the edges are added: left 10.7 and width 20.6 give 10 + 20 =
    // 30, where truncating the sum 31.3 would give 31. A width of 0.9 therefore becomes 0 and
    // drops the row, while a width of 1 is kept. Five values are enough for a row, three are not,
    // and 1e20 does not fit an int.
    const struct {
        const char* what;
        Rows rows;
        std::vector<Box> boxes;
    } cases[] = {
        {"truncation", {{10.7f, 20.2f, 20.6f, 30.9f, 0.9f, 1}}, {{10, 20, 30, 50}}},
        {"toward zero", {{-0.7f, -3.5f, 5.9f, 4.0f, 0.9f, 1}}, {{0, -3, 5, 1}}},
        {"no rows", {}, {}},
        {"not finite",
         {{nan, 1, 10, 10, 0.9f, 1}, {1, 1, inf, 10, 0.9f, 1}, {1, 1, 10, 10, nan, 1}, {2, 2, 10, 10, 0.9f, 1}},
         {{2, 2, 12, 12}}},
        {"inverted and thin",
         {{300, 5, -40, 10, 0.9f, 1}, {4, 5, 10, 0.5f, 0.9f, 1}, {4, 5, 0.9f, 8, 0.9f, 1}, {4, 5, 1, 1, 0.9f, 1}},
         {{4, 5, 5, 6}}},
        {"short or huge", {{1, 2, 3}, {1e20f, 1, 10, 10, 0.9f, 1}, {3, 3, 3, 3, 0.9f}}, {{3, 3, 6, 6}}},
        {"seven faces",
         {{0, 0, 10, 10, .99f, 1},
          {20, 0, 10, 10, .98f, 1},
          {40, 0, 10, 10, .97f, 1},
          {60, 0, 10, 10, .96f, 1},
          {80, 0, 10, 10, .95f, 1},
          {100, 0, 10, 10, .94f, 1},
          {120, 0, 10, 10, .93f, 1}},
         {{0, 0, 10, 10}, {20, 0, 30, 10}, {40, 0, 50, 10}, {60, 0, 70, 10}, {80, 0, 90, 10}}},
    };
    for (const auto& c : cases) {
        zr_mobile_action action;
        // A nonzero count beforehand shows that the case without rows really writes 0 instead of
        // leaving the field alone.
        action.detection_count = 3;
        EXPECT_EQ(FaceHandler::write_detections(c.rows, &action), int(c.boxes.size())) << c.what;
        EXPECT_EQ(Detections(action), c.boxes) << c.what;
    }
    zr_mobile_action action;
    FaceHandler::write_detections({{10.7f, 20.2f, 20.6f, 30.9f, 0.875f, 1}}, &action);
    // 0.875 is exact in binary, so equality is a fair test that the score is passed on unchanged.
    EXPECT_EQ(action.detections[0].score, 0.875f);
}

// A scripted detector: the rows it returns and the images it was given.
struct Script {
    // Left, top, width, height: this row becomes the box (10, 20, 40, 60).
    std::vector<std::vector<float>> rows = {{10, 20, 30, 40, 0.9f, 1}};
    std::vector<cv::Mat> seen;
    // The lambda holds a pointer to this Script, so the Script must outlive the handler and stay
    // where it is. Rows are read at call time, which lets a test change them between steps.
    FaceHandler::RowSource source() {
        return [this](const cv::Mat& image) {
            // Copying a cv::Mat shares its pixels; the clone keeps what the detector was given
            // even if the buffer is written later.
            seen.push_back(image.clone());
            return rows;
        };
    }
};

zr_image_in Slot(cv::Mat image, uint64_t frame_id) {
    zr_image_in slot;
    // Shares the caller's pixels, so drawing into the caller's image afterwards also changes the
    // slot.
    slot.image = image;
    slot.frame_id = frame_id;
    return slot;
}

// Preprocess takes the pixels and frame id out of the slot, and process later detects on them and
// writes the action. The slot may change between the two calls.
TEST(FaceHandlerSteps, WorkerStepsDetectOnlyRealFrames) {
    Script script;
    FaceHandler handler(script.source());
    zr_mobile_action action;
    cv::Mat frame(180, 320, CV_8UC3, cv::Scalar(1, 2, 3));
    zr_image_in slot = Slot(frame, 7);
    handler.preprocess(&slot);
    frame.setTo(cv::Scalar(9, 9, 9));  // the slot is overwritten by the next frame
    handler.process(&action);
    EXPECT_FALSE(action.detection_request.load());
    EXPECT_EQ(action.frame_id, 7u);
    EXPECT_EQ(Detections(action), std::vector<Box>({{10, 20, 40, 60}}));
    // Fatal on failure, because the next line indexes the first entry.
    ASSERT_EQ(script.seen.size(), 1u);
    // The old colour, not (9, 9, 9), proves that preprocess made its own copy of the pixels.
    EXPECT_EQ(script.seen[0].at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));

    // A frame without an image, or an image of one row, is detected on
    // neither itself nor the previous copy: the request is cleared, the
    // frame id taken, the earlier detections stay.
    script.rows.clear();
    const struct {
        cv::Mat image;
        uint64_t id;
    } empties[] = {{cv::Mat(), 8}, {cv::Mat(1, 320, CV_8UC3, cv::Scalar::all(50)), 9}};
    for (const auto& e : empties) {
        // The first process call cleared the request, so it is raised again to see each empty
        // frame clear it.
        action.detection_request = true;
        zr_image_in s = Slot(e.image, e.id);
        handler.preprocess(&s);
        handler.process(&action);
        EXPECT_FALSE(action.detection_request.load()) << e.id;
        EXPECT_EQ(action.frame_id, e.id);
        // The count is still that of frame 7. The script now returns no rows, so a detector run
        // here would have brought it down to 0.
        EXPECT_EQ(action.detection_count, 1) << e.id;
    }
    EXPECT_EQ(script.seen.size(), 1u);

    // A frame without faces sets the count to 0 under its own frame id.
    zr_image_in next = Slot(frame, 10);
    handler.preprocess(&next);
    handler.process(&action);
    EXPECT_EQ(action.detection_count, 0);
    EXPECT_EQ(action.frame_id, 10u);
}

// Does both steps in one call and reports through its result: 0 with at least one box, -1
// otherwise. The frame id is taken over only on success, but the count is reset even when the
// detector finds nothing usable.
TEST(FaceHandlerSteps, StillImageStep) {
    Script script;
    FaceHandler handler(script.source());
    zr_mobile_action action;
    action.frame_id = 3;
    zr_image_in slot = Slot(cv::Mat(180, 320, CV_8UC3, cv::Scalar::all(80)), 4);
    EXPECT_EQ(handler.processimg(&slot, &action), 0);
    EXPECT_EQ(action.frame_id, 4u);
    EXPECT_EQ(action.detection_count, 1);

    script.rows = {{5, 5, -2, 10, 0.9f, 1}};  // nothing usable: no face
    slot.frame_id = 5;
    EXPECT_EQ(handler.processimg(&slot, &action), -1);
    EXPECT_EQ(action.detection_count, 0);
    // Still the id of the last successful image, although the slot carried 5.
    EXPECT_EQ(action.frame_id, 4u);
    zr_image_in empty = Slot(cv::Mat(), 6);
    EXPECT_EQ(handler.processimg(&empty, &action), -1);
    // Two calls for the two real images; the empty one was turned away before the detector.
    EXPECT_EQ(script.seen.size(), 2u);
}

// With no row source the worker steps leave the action as it was: the request stays raised, as in
// a new action, and no image is kept. Only the still-image step reports the lack, with -1.
TEST(FaceHandlerSteps, WithoutADetectorNothingHappens) {
    FaceHandler handler;
    zr_mobile_action action;
    action.frame_id = 12;
    zr_image_in slot = Slot(cv::Mat(180, 320, CV_8UC3, cv::Scalar::all(80)), 4);
    handler.preprocess(&slot);
    handler.process(&action);
    EXPECT_TRUE(action.detection_request.load());
    EXPECT_EQ(action.frame_id, 12u);
    EXPECT_TRUE(handler.image.empty());
    EXPECT_EQ(handler.processimg(&slot, &action), -1);
    EXPECT_EQ(handler.destroy(), 0);
}

// "/face.bin" holding the bright-square detector, which finds a white
// 128-pixel square aligned to its 16-pixel cells.
class FaceHandlerModel : public ::testing::Test {
protected:
    // The temporary folder is a member and so exists before this runs. A fatal failure here keeps
    // the test body from running.
    void SetUp() override {
        ASSERT_TRUE(modeltest::write_bundle(models.file("face.bin"), caffe::kit::fixture_text(),
                                            caffe::kit::fixture_weights()));
    }
    modeltest::ScopedKey key;
    testutil::TempDir models{"zrvk-face-handler"};
};

// A 280x280 picture with a white square at 24 + 16 k: found as itself (the
// detector works at scale 1 on it).
cv::Mat Square(int at) {
    cv::Mat image(280, 280, CV_8UC3, cv::Scalar::all(0));
    // Positions must sit on the detector's grid: 24 is k = 0 and 40 is k = 1. The expected box
    // ends at position + 129, so 24 gives 153.
    cv::rectangle(image, cv::Rect(at, at, 128, 128), cv::Scalar::all(255), cv::FILLED);
    return image;
}

// Create returns -2 when the file cannot be reached and -1 when it is there but cannot be used.
// Each result is cross-checked by has_detector and by a real detection.
TEST_F(FaceHandlerModel, CreateFromTheModelFolder) {
    testutil::TempDir other("zrvk-face-handler");
    std::vector<unsigned char> corrupt = modeltest::bundle_bytes(caffe::kit::fixture_text(), caffe::kit::fixture_weights());
    // Leaves the first 20 bytes intact and alters every fifth byte after them; XOR with a nonzero
    // value is certain to change each one it touches.
    for (size_t i = 20; i < corrupt.size(); i += 5) corrupt[i] ^= 0x33;
    testutil::TempDir bad("zrvk-face-handler"), empty("zrvk-face-handler");
    ASSERT_TRUE(testutil::write_file(bad.file("face.bin"), corrupt.data(), corrupt.size()));
    ASSERT_TRUE(testutil::write_file(empty.file("face.bin"), testutil::Bytes()));
    // One character longer than ZR_MAX_MODEL_PATH even before the file name is added.
    const std::string too_long = "/" + std::string(ZR_MAX_MODEL_PATH, 'a');
    const struct {
        const char* what;
        const char* folder;
        int32_t result;
    } cases[] = {
        {"bundle", models.path().c_str(), 0},
        {"no file", other.path().c_str(), -2},
        {"no folder", "/nonexistent/zrvk", -2},
        {"null folder", nullptr, -2},
        {"path too long", too_long.c_str(), -2},
        {"corrupt bundle", bad.path().c_str(), -1},
        {"empty bundle", empty.path().c_str(), -1},
    };
    const cv::Mat image = Square(24);
    for (const auto& c : cases) {
        FaceHandler handler;
        EXPECT_EQ(handler.create(c.folder), c.result) << c.what;
        EXPECT_EQ(handler.has_detector(), c.result == 0) << c.what;
        zr_mobile_action action;
        zr_image_in slot = Slot(image, 1);
        EXPECT_EQ(handler.processimg(&slot, &action), c.result == 0 ? 0 : -1) << c.what;
        // A failed create after a good one leaves no detector behind.
        if (c.result == 0) {
            EXPECT_EQ(Detections(action), std::vector<Box>({{24, 24, 153, 153}}));
            // The handler now holds a working detector, and the failing create has to drop it
            // rather than keep detecting with the old model.
            EXPECT_EQ(handler.create(bad.path().c_str()), -1);
            EXPECT_EQ(handler.processimg(&slot, &action), -1);
        }
    }
}

// White pixels everywhere, in shapes of one or a few pixels and with 1 or 4 channels instead of 3.
// Each must end in an ordinary -1 with a count of 0.
TEST_F(FaceHandlerModel, TinyAndOddImagesFindNothing) {
    FaceHandler handler;
    ASSERT_EQ(handler.create(models.path().c_str()), 0);
    const cv::Mat images[] = {cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255)), cv::Mat(1, 320, CV_8UC3, cv::Scalar::all(255)),
                              cv::Mat(320, 1, CV_8UC3, cv::Scalar::all(255)), cv::Mat(3, 2, CV_8UC3, cv::Scalar::all(255)),
                              cv::Mat(180, 320, CV_8UC1, cv::Scalar::all(255)), cv::Mat(180, 320, CV_8UC4, cv::Scalar::all(255))};
    for (const cv::Mat& image : images) {
        zr_mobile_action action;
        zr_image_in slot = Slot(image, 1);
        EXPECT_EQ(handler.processimg(&slot, &action), -1) << image.size() << " x" << image.channels();
        EXPECT_EQ(action.detection_count, 0);
    }
}

TEST_F(FaceHandlerModel, TwoHandlersCreateAndDetectOnTwoThreads) {
    // Each create rewrites the process-wide detector configuration while the
    // other thread's detector reads it.
    auto run = [&](int at, std::vector<Box>* found) {
        for (int round = 0; round < 4; ++round) {
            FaceHandler handler;
            // Returns early rather than asserting on the thread; the shorter vector then fails the
            // comparison after the joins.
            if (handler.create(models.path().c_str()) != 0) return;
            for (int i = 0; i < 3; ++i) {
                zr_mobile_action action;
                zr_image_in slot = Slot(Square(at), uint64_t(i));
                if (handler.processimg(&slot, &action) != 0) return;
                found->push_back(Detections(action)[0]);
            }
        }
    };
    std::vector<Box> a, b;
    // Each thread appends to its own vector, so no lock is needed, and the vectors are read only
    // after both joins. The squares differ so that a result mixed up between threads would show.
    std::thread ta(run, 24, &a), tb(run, 40, &b);
    ta.join();
    tb.join();
    // 4 rounds of 3 images make 12 boxes, all exactly equal.
    EXPECT_EQ(a, std::vector<Box>(12, Box{24, 24, 153, 153}));
    EXPECT_EQ(b, std::vector<Box>(12, Box{40, 40, 169, 169}));
}

// Behind the engine: the real handler for detection, the doubles for the
// other features (the tracking double reports one face per detection).
class EngineWithDetector : public FaceHandlerModel {
protected:
    void SetUp() override {
        FaceHandlerModel::SetUp();
        ASSERT_TRUE(facetest::write_model_folder(models.path(), "/face.bin"));
        // Fetched before the new factory is installed and captured by value. Looking it up inside
        // the lambda would return the lambda itself and recurse without end.
        zr_face::HandlerFactory doubles_factory = zr_face::installed_handler_factory();
        previous = zr_face::install_handler_factory([doubles_factory](zr_face::HandlerKind kind) {
            if (kind == zr_face::HandlerKind::Detection) return std::unique_ptr<VisualHandler>(new FaceHandler());
            return doubles_factory(kind);
        });
    }
    // Runs before the members are destroyed, so the factory is put back while the doubles still
    // exist.
    void TearDown() override { zr_face::install_handler_factory(previous); }

    facetest::FaceDoubles doubles;
    zr_face::HandlerFactory previous;
};

// A 320-pixel frame reaches the detector unscaled; it scales by 1.25, so a
// square of 102.4 pixels at 32 + 12.8 k becomes one of 128 at 40 + 16 k.
cv::Mat SquareFrame(int x, int y) {
    cv::Mat frame(180, 320, CV_8UC3, cv::Scalar::all(0));
    // 103 is 102.4 rounded up. With x = 32 the scaled square starts at 40 (k = 0), and with x = 96
    // at 120 (k = 5), both on the detector's grid.
    cv::rectangle(frame, cv::Rect(x, y, 103, 103), cv::Scalar::all(255), cv::FILLED);
    return frame;
}

// Frames into the handle until the tracker reports a face (at most
// `bound_ms`); the face's box, or none.
bool DetectUntilFound(ZR_Threadparam* h, const cv::Mat& frame, int bound_ms, Box* box, double* ms) {
    zr_mobile_result result;
    zr_detect_config config{};
    const auto start = std::chrono::steady_clock::now();
    uint64_t id = 0;
    do {
        // Every pass submits the same pixels under a new id, starting at 1.
        config.frame_id = ++id;
        // The size is fixed here, so the frame must be a 320 x 180 BGR image. A failing call
        // returns at once and leaves ms and box untouched.
        if (zr_mobile_human_action_detect(h, frame.data, ZR_PIX_FMT_BGR, 320, 180, 0, 0, &config, &result) != 0)
            return false;
        if (result.face_count > 0) break;
        // Detection runs on the engine's worker, so the pause gives it time to finish before the
        // next frame asks for the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(bound_ms));
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Covers both running out of time with no face and finding more than one; ms is already set in
    // either case.
    if (result.face_count != 1) return false;
    *box = {result.faces[0].left, result.faces[0].top, result.faces[0].right, result.faces[0].bottom};
    return true;
}

// The path under test runs from the submitted frame through the worker's detection to the tracking
// double, whose face comes back in the result.
TEST_F(EngineWithDetector, WorkerDetectionsReachTheTrackerWithinABound) {
    ZR_Threadparam* h = nullptr;
    ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
    ASSERT_EQ(zr_mobile_human_action_init(h, models.path().c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK), 0);
    Box got{};
    double ms = 0;
    ASSERT_TRUE(DetectUntilFound(h, SquareFrame(32, 32), 5000, &got, &ms)) << "no detection after " << ms << " ms";
    // Overlap rather than equality, since the box comes back through the 1.25 scaling and the
    // drawn square is 103 pixels, not 102.4. The expected edge is 32 + 103 = 135.
    EXPECT_GE(IoU(got, Box{32, 32, 135, 135}), 0.5) << got;
    EXPECT_EQ(zr_mobile_human_action_release(h), 0);
}

TEST_F(EngineWithDetector, TwoHandlesInitAndDetectOnTwoThreads) {
    // Each init rewrites the process-wide detector configuration while the
    // other handle's worker detects with it.
    auto run = [&](int x, std::vector<Box>* found) {
        ZR_Threadparam* h = nullptr;
        if (zr_mobile_human_action_create(&h) != 0) return;
        for (int round = 0; round < 3; ++round) {
            if (zr_mobile_human_action_init(h, models.path().c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK) != 0) break;
            Box box{};
            double ms = 0;
            // Leaves the loop instead of returning, so that the handle is still released below.
            if (!DetectUntilFound(h, SquareFrame(x, 32), 10000, &box, &ms)) break;
            found->push_back(box);
            // Takes down detection alone; the next round's init then asks for both features again
            // while the other thread may be detecting.
            zr_mobile_human_action_destroy(h, ZR_FEATURE_DETECT);
        }
        zr_mobile_human_action_release(h);
    };
    std::vector<Box> a, b;
    std::thread ta(run, 32, &a), tb(run, 96, &b);
    ta.join();
    tb.join();
    // One box per round. Without these size checks, a thread that failed at once would leave an
    // empty vector and the loops below would pass.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (const Box& box : a) EXPECT_GE(IoU(box, Box{32, 32, 135, 135}), 0.5) << box;
    for (const Box& box : b) EXPECT_GE(IoU(box, Box{96, 32, 199, 135}), 0.5) << box;
}

// At the engine's level a corrupt and a missing bundle both give -3, where the handler itself
// tells them apart as -1 and -2. Setparam reports the corrupt one the same way as init.
TEST_F(EngineWithDetector, MissingOrCorruptBundleFailsInit) {
    ZR_Threadparam* h = nullptr;
    ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
    std::vector<unsigned char> corrupt(300, 0x41);
    ASSERT_TRUE(testutil::write_file(models.file("face.bin"), corrupt.data(), corrupt.size()));
    EXPECT_EQ(zr_mobile_human_action_init(h, models.path().c_str(), ZR_FEATURE_DETECT), -3);
    EXPECT_EQ(zr_mobile_human_action_setparam(h, ZR_PARAM_DETECT, models.path().c_str()), -3);
    ASSERT_EQ(std::remove(models.file("face.bin").c_str()), 0);
    EXPECT_EQ(zr_mobile_human_action_init(h, models.path().c_str(), ZR_FEATURE_DETECT), -3);
    // No feature may count as active after failed inits, and the handle must still release
    // normally.
    EXPECT_EQ(h->feature_bits(), 0);
    EXPECT_EQ(zr_mobile_human_action_release(h), 0);
}

}  // namespace
