// The per-face state: face score and its history, the two landmark
// predictions through a network double, the regressor's refinement and the
// temporal smoothing.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/LbfModelKit.h"
#include "lbf/ShapeRegressor.h"
#include "test_util.h"
#include "track_doubles.h"
#include "tracker/TrackerItem.h"

namespace {

using tracktest::FaceNetDouble;
using tracktest::Output;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TrackerItem ready_item() {
    TrackerItem item;
    item.init("");  // no blend-shape model here: the fit refuses, nothing else depends on it
    return item;
}

double max_diff(const cv::Mat_<float>& a, const cv::Mat_<float>& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

TEST(TrackerItem, IsFaceDecidesOnTheMeanOfTheLastFiveScores) {
    struct Case {
        const char* name;
        std::vector<float> before;
        float score;
        bool face;
    };
    const Case cases[] = {
        {"a very low score loses the face whatever the history", {0.9f, 0.9f, 0.9f, 0.9f}, 0.005f, false},
        {"four of 0.4 and 0.6 average 0.44", {0.4f, 0.4f, 0.4f, 0.4f}, 0.6f, false},
        {"four of 0.9 and 0.2 average 0.76", {0.9f, 0.9f, 0.9f, 0.9f}, 0.2f, true},
        {"the sixth score pushes the first out", {0.0f, 0.6f, 0.6f, 0.6f, 0.6f}, 0.4f, true},
        {"a score that is not a number counts as 0", {0.9f, 0.9f, 0.9f, 0.9f}, kNaN, false},
        {"a first score above one half", {}, 0.51f, true},
        {"a first score of one half", {}, 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerItem item = ready_item();
        for (float s : c.before) item.is_face(s);
        EXPECT_EQ(item.is_face(c.score), c.face);
        EXPECT_LE(item.score_history.size(), 5u);
        for (float s : item.score_history) EXPECT_TRUE(std::isfinite(s));
    }
}

TEST(TrackerItem, FaceScoreOfTheNetworkOutput) {
    struct Case {
        const char* name;
        Output out;
        float score;
    };
    const Case cases[] = {
        {"even", {{0.f}, {0.f, 0.f}}, 0.5f},
        {"face score 100 (e^100 overflows a float)", {{0.f}, {0.f, 100.f}}, 1.0f},
        {"non-face score 100", {{0.f}, {100.f, 0.f}}, 0.0f},
        {"no score vector", {{0.f}}, 1.0f},
        {"a short score vector", {{0.f}, {3.f}}, 0.0f},
        {"not a number", {{0.f}, {kNaN, 1.f}}, 0.0f},
        {"infinite face score", {{0.f}, {0.f, kInf}}, 1.0f},
        {"both infinite", {{0.f}, {kInf, kInf}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float s = TrackerItem::face_score(c.out);
        EXPECT_TRUE(std::isfinite(s));
        EXPECT_NEAR(s, c.score, 1e-6);
    }
}

TEST(TrackerItem, ExtractFeatureWithoutANetworkLeavesTheOutput) {
    TrackerItem item = ready_item();
    Output out = {{1.f, 2.f}};
    EXPECT_EQ(item.extract_feature(nullptr, cv::Mat(60, 60, CV_8UC1, cv::Scalar(9)), out), -1);
    EXPECT_EQ(out, (Output{{1.f, 2.f}}));
    FaceNetDouble net;
    EXPECT_EQ(item.extract_feature(&net, cv::Mat(60, 60, CV_8UC1, cv::Scalar(9)), out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 202u);
}

TEST(TrackerItem, BoxPredictionPlacesTheNetworksFaceInTheBox) {
    const cv::Mat frame = tracktest::render(cv::Size(200, 160), {{{60, 60}, {40, 50}}});
    FaceNetDouble net(nullptr, nullptr, false);
    TrackerItem item = ready_item();
    const cv::Rect box(10, 20, 100, 100);
    EXPECT_TRUE(item.predict_95p_by_rect(&net, frame, box));
    ASSERT_EQ(item.landmarks.rows, 95);
    // The network's eye centre sits at (30, 14) of its 60 x 60 crop and the
    // mouth centre at (30, 38): scaled by the box width from its corner.
    const cv::Point2f eye((item.key_points(0, 0) + item.key_points(1, 0)) / 2,
                          (item.key_points(0, 1) + item.key_points(1, 1)) / 2);
    const cv::Point2f mouth((item.key_points(3, 0) + item.key_points(4, 0)) / 2,
                            (item.key_points(3, 1) + item.key_points(4, 1)) / 2);
    EXPECT_NEAR(eye.x, 10 + 50, 0.01);
    EXPECT_NEAR(eye.y, 20 + 100 * 14 / 60.0, 0.01);
    EXPECT_NEAR(mouth.x, 10 + 50, 0.01);
    EXPECT_NEAR(mouth.y, 20 + 100 * 38 / 60.0, 0.01);
}

TEST(TrackerItem, BoxCropsArePaddedWithOneOutsideTheFrame) {
    const cv::Mat frame(100, 100, CV_8UC1, cv::Scalar(200));
    cv::Mat seen;
    FaceNetDouble net([&](Output&, const cv::Mat& crop, int) { seen = crop.clone(); });
    TrackerItem item = ready_item();
    item.predict_95p_by_rect(&net, frame, cv::Rect(-50, -50, 100, 100));
    ASSERT_EQ(seen.size(), cv::Size(60, 60));
    EXPECT_EQ(seen.at<uint8_t>(0, 0), 1);
    EXPECT_EQ(seen.at<uint8_t>(59, 59), 200);
}

TEST(TrackerItem, PointsPredictionMapsTheCropBackToTheFrame) {
    const cv::Mat frame = tracktest::render(cv::Size(240, 200), {{{120, 100}, {45, 55}}});
    for (float roll : {0.0f, 0.35f, -0.6f}) {
        SCOPED_TRACE("roll " + std::to_string(roll));
        const cv::Mat_<float> truth = lbfkit::FaceShape95(120, 90, 40, roll);
        TrackerItem item = ready_item();
        item.landmarks = truth.clone();
        estimate_5p_from_95p(item.landmarks, item.key_points);
        FaceNetDouble net(nullptr, nullptr, false);
        item.predict_95p_by_pts(&net, frame, item.key_points.clone());
        EXPECT_LT(max_diff(item.landmarks, truth), 0.01);
    }
}

TEST(TrackerItem, PredictionsThatCannotRunOrReadNonsense) {
    const cv::Mat frame = tracktest::render(cv::Size(240, 200), {{{120, 100}, {45, 55}}});
    const cv::Mat_<float> truth = lbfkit::FaceShape95(120, 90, 40);
    struct Case {
        const char* name;
        bool network;  // a network at all
        FaceNetDouble::Script script;
        bool by_rect, by_pts;  // results of the two predictions
        bool landmarks_kept;   // by the points prediction
    };
    const Case cases[] = {
        {"no network", false, nullptr, false, true, true},
        {"no vectors", true, [](Output& o, const cv::Mat&, int) { o.clear(); }, false, true, true},
        {"too few values", true, [](Output& o, const cv::Mat&, int) { o[0].resize(189); }, false, true, true},
        {"a value that is not a number", true, [](Output& o, const cv::Mat&, int) { o[0][17] = kNaN; }, false,
         false, true},
        {"an infinite value", true, [](Output& o, const cv::Mat&, int) { o[0][0] = -kInf; }, false, false, true},
        {"no score: a face", true, [](Output& o, const cv::Mat&, int) { o.resize(1); }, true, true, false},
        {"a non-face score", true, [](Output& o, const cv::Mat&, int) { o[1] = {9.f, 0.f}; }, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceNetDouble net(c.script);
        zr_face::TrackNetwork* n = c.network ? &net : nullptr;
        TrackerItem a = ready_item();
        EXPECT_EQ(a.predict_95p_by_rect(n, frame, cv::Rect(70, 40, 100, 100)), c.by_rect);
        TrackerItem b = ready_item();
        b.landmarks = truth.clone();
        estimate_5p_from_95p(b.landmarks, b.key_points);
        EXPECT_EQ(b.predict_95p_by_pts(n, frame, b.key_points.clone()), c.by_pts);
        EXPECT_EQ(max_diff(b.landmarks, truth) == 0.0, c.landmarks_kept);
        EXPECT_TRUE(a.finite());
        EXPECT_TRUE(b.finite());
    }
    // Key points that give no crop (eye and mouth centres coincide): nothing
    // to predict from, the face stays as it was.
    TrackerItem item = ready_item();
    FaceNetDouble net;
    EXPECT_TRUE(item.predict_95p_by_pts(&net, frame, cv::Mat_<float>::zeros(5, 2)));
    EXPECT_EQ(cv::countNonZero(item.landmarks), 0);
}

class TrackerItemRefine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lbfkit::LoadModelBytes(lbfkit::ModelBytes(lbfkit::RandomRegressor(tracktest::small_regressor(0.01f))),
                                           regressor));
        frame = tracktest::render(cv::Size(240, 200), {{{120, 100}, {45, 55}}});
    }
    ShapeRegressor regressor;
    cv::Mat frame;
};

TEST_F(TrackerItemRefine, ZeroLandmarksTakeTheRefinedShapeWhole) {
    TrackerItem item = ready_item();
    ASSERT_TRUE(item.lbf_refine(&regressor, frame));
    EXPECT_EQ(item.landmarks.rows, 101);
    EXPECT_EQ(item.key_points.rows, 5);
    // The next prediction brings back 95 rows, and a refine then keeps them.
    FaceNetDouble net;
    item.predict_95p_by_rect(&net, frame, cv::Rect(70, 40, 100, 100));
    ASSERT_TRUE(item.lbf_refine(&regressor, frame));
    EXPECT_EQ(item.landmarks.rows, 95);
    // A refine straight after the 101-row one reads only its first 95 rows.
    TrackerItem again = ready_item();
    again.lbf_refine(&regressor, frame);
    again.landmarks = lbfkit::FaceShape101(120, 90, 40);
    EXPECT_TRUE(again.lbf_refine(&regressor, frame));
    EXPECT_TRUE(again.finite());
}

TEST_F(TrackerItemRefine, RefusesWhatCannotBeRefinedSoundly) {
    ShapeRegressor model95;
    lbfkit::RandomOptions o = tracktest::small_regressor();
    o.landmarks = 95;
    ASSERT_TRUE(lbfkit::LoadModelBytes(lbfkit::ModelBytes(lbfkit::RandomRegressor(o)), model95));
    const cv::Mat_<float> face = lbfkit::FaceShape95(120, 90, 40);
    struct Case {
        const char* name;
        const ShapeRegressor* regressor;
        cv::Mat frame;
        cv::Mat_<float> landmarks;
    };
    cv::Mat_<float> point = cv::Mat_<float>::zeros(95, 2);
    point.col(0).setTo(50.0f);
    point(3, 1) = 1.0f;  // not zero, but all eyes, brows and jaw in one place
    const Case cases[] = {
        {"no regressor", nullptr, frame, face},
        {"a 95-landmark regressor", &model95, frame, face},
        {"an empty frame", &regressor, cv::Mat(), face},
        {"a colour frame", &regressor, cv::Mat(200, 240, CV_8UC3, cv::Scalar::all(90)), face},
        {"a face without size", &regressor, frame, point},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerItem item = ready_item();
        item.landmarks = c.landmarks.clone();
        EXPECT_FALSE(item.lbf_refine(c.regressor, c.frame));
        EXPECT_EQ(max_diff(item.landmarks, c.landmarks), 0.0);
        EXPECT_TRUE(item.finite());
    }
}

class TrackerItemSmoothing : public ::testing::Test {
protected:
    TrackerItem item = ready_item();
    cv::Mat_<float> face = lbfkit::FaceShape101(120, 90, 40);
    cv::RNG rng{5};

    cv::Mat_<float> jittered(const cv::Mat_<float>& shape, double sigma) {
        cv::Mat_<float> noise(shape.size());
        rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
        return shape + noise;
    }
    double rms95(const cv::Mat_<float>& a, const cv::Mat_<float>& b) {
        return cv::norm(a.rowRange(0, 95), b.rowRange(0, 95), cv::NORM_L2) / std::sqrt(190.0);
    }
};

TEST_F(TrackerItemSmoothing, OneEntryGivesTheShapeBack) {
    item.landmarks = lbfkit::FaceShape95(0, 0, 10);
    ASSERT_TRUE(item.bilater_smooth(face));
    EXPECT_LT(max_diff(item.landmarks, face.rowRange(0, 95)), 1e-4);
    item.clear();
    const cv::Mat_<float> moved = face + 7.0f;
    item.landmarks = lbfkit::FaceShape95(0, 0, 10);
    ASSERT_TRUE(item.bilater_smooth(moved));
    EXPECT_LT(max_diff(item.landmarks, moved.rowRange(0, 95)), 1e-4);
}

TEST_F(TrackerItemSmoothing, JitterDropsAndAStepIsFollowed) {
    item.landmarks = face.rowRange(0, 95).clone();
    double raw = 0, smoothed = 0;
    for (int i = 0; i < 25; ++i) {
        const cv::Mat_<float> noisy = jittered(face, 0.25);
        ASSERT_TRUE(item.bilater_smooth(noisy));
        if (i >= 10) {
            raw += rms95(noisy, face);
            smoothed += rms95(item.landmarks, face);
        }
    }
    EXPECT_LT(smoothed, raw * 0.7);

    // A move of 20 px is far beyond the range weights: followed at once.
    const cv::Mat_<float> stepped = face + 20.0f;
    int frames = 0;
    for (; frames < 5; ++frames) {
        ASSERT_TRUE(item.bilater_smooth(jittered(stepped, 0.25)));
        if (rms95(item.landmarks, stepped) < 0.5) break;
    }
    EXPECT_LE(frames, 2);
}

TEST_F(TrackerItemSmoothing, LooksBackThirtyShapesAtMost) {
    // Near the origin, so float sums are exact to far below the pull measured.
    const cv::Mat_<float> near = lbfkit::FaceShape101(0, 0, 40);
    item.landmarks = near.rowRange(0, 95).clone();
    ASSERT_TRUE(item.bilater_smooth(near + 1.0f));
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(item.bilater_smooth(near));
    EXPECT_GT(max_diff(item.landmarks, near.rowRange(0, 95)), 2e-4);  // the first still pulls
    ASSERT_TRUE(item.bilater_smooth(near));                              // the 31st
    EXPECT_EQ(item.landmark_history.size(), 30u);
    EXPECT_LT(max_diff(item.landmarks, near.rowRange(0, 95)), 5e-5);
}

TEST_F(TrackerItemSmoothing, AFaceWithoutScaleIsRefused) {
    item.landmarks = face.rowRange(0, 95).clone();
    cv::Mat_<float> flat(101, 2, 33.0f);
    EXPECT_FALSE(item.bilater_smooth(flat));
    EXPECT_EQ(max_diff(item.landmarks, face.rowRange(0, 95)), 0.0);
    EXPECT_TRUE(item.landmark_history.empty());
}

TEST(TrackerItem, CopiesOwnTheirMatrices) {
    TrackerItem a = ready_item();
    a.landmarks = lbfkit::FaceShape95(50, 50, 20);
    a.landmark_history.push_back(lbfkit::FaceShape101(50, 50, 20));
    TrackerItem b(a);
    a.clear();
    EXPECT_GT(cv::countNonZero(b.landmarks.col(0)), 0);
    EXPECT_EQ(b.landmark_history.size(), 1u);
    TrackerItem c;
    c = b;
    b.landmarks.setTo(0.0f);
    EXPECT_GT(cv::countNonZero(c.landmarks.col(0)), 0);
}

}  // namespace
