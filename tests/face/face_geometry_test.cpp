// Face geometry: box overlap, squared detector boxes, boxes and key points
// from landmark sets, the padded box crop and the aligned crop with its way
// back to the frame, and what each does with hostile input (non-finite or
// huge points, boxes far outside the frame, coincident key points).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "geometry/FaceGeometry.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A 95-point set with the rows the geometry reads placed by hand, the rest
// inside the face's extent.
cv::Mat_<float> face_95(int rows = 95) {
    cv::Mat_<float> l(rows, 2);
    for (int r = 0; r < rows; ++r) {
        l(r, 0) = 40.0f + float(r % 10);
        l(r, 1) = 40.0f + float(r % 7);
    }
    auto set = [&](int r, float x, float y) {
        l(r, 0) = x;
        l(r, 1) = y;
    };
    set(39, 30, 40);  // first eye's corners
    set(45, 40, 40);
    set(51, 60, 40);  // second eye's corners
    set(57, 70, 40);
    set(65, 48, 60);  // nose
    set(72, 52, 62);
    set(87, 40, 70);  // mouth corners
    set(91, 60, 70);
    set(0, 10, 20);   // extent: x 10 ... 110, y 20 ... 70
    set(1, 110, 70);
    return l;
}

cv::Mat_<float> five_points(std::initializer_list<cv::Point2f> pts) {
    cv::Mat_<float> k(int(pts.size()), 2);
    int r = 0;
    for (const auto& p : pts) {
        k(r, 0) = p.x;
        k(r, 1) = p.y;
        ++r;
    }
    return k;
}

// Reference for the padded crop: the frame on a canvas of 1s large enough
// for the box, then the box moved onto the canvas.
cv::Mat canvas_crop(const cv::Rect& box, const cv::Mat& frame) {
    const int left = std::max(0, -box.x), top = std::max(0, -box.y);
    const int right = std::max(0, box.x + box.width - frame.cols);
    const int bottom = std::max(0, box.y + box.height - frame.rows);
    cv::Mat canvas(frame.rows + top + bottom, frame.cols + left + right, CV_8UC1, cv::Scalar(1));
    frame.copyTo(canvas(cv::Rect(left, top, frame.cols, frame.rows)));
    return canvas(box + cv::Point(left, top)).clone();
}

cv::Mat random_frame(int w, int h, uint64_t seed) {
    cv::Mat f(h, w, CV_8UC1);
    cv::RNG(seed).fill(f, cv::RNG::UNIFORM, 2, 255);  // never 1, so padding shows
    return f;
}

TEST(FaceGeometry, OverlapOfBoxes) {
    struct Case {
        const char* what;
        cv::Rect a, b;
        float expected;
    } cases[] = {
        {"identical", {10, 10, 20, 30}, {10, 10, 20, 30}, 1.0f},
        {"touching edges", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.0f},
        {"touching corners", {0, 0, 10, 10}, {10, 10, 10, 10}, 0.0f},
        {"apart", {0, 0, 10, 10}, {50, 50, 10, 10}, 0.0f},
        {"diagonal offset: enclosing box, not union", {0, 0, 10, 10}, {5, 5, 10, 10}, 25.0f / 225.0f},
        {"inside: ratio of areas", {5, 5, 10, 10}, {0, 0, 20, 20}, 100.0f / 400.0f},
        {"side by side", {0, 0, 10, 10}, {5, 0, 10, 10}, 50.0f / 150.0f},
        // Areas beyond 32 bits.
        {"large identical", {0, 0, 50000, 50000}, {0, 0, 50000, 50000}, 1.0f},
        {"large side by side", {0, 0, 50000, 50000}, {25000, 0, 50000, 50000}, 1.0f / 3.0f},
        {"edges at the int limits", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MAX - 10, INT_MAX - 10, 10, 10}, 0.0f},
        {"no area", {0, 0, 0, 10}, {0, 0, 0, 10}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FLOAT_EQ(calc_iou(c.a, c.b), c.expected);
        EXPECT_FLOAT_EQ(calc_iou(c.b, c.a), c.expected);
    }
    // Diagonal offsets score below the usual intersection over union.
    const cv::Rect a(0, 0, 10, 10), b(5, 5, 10, 10);
    const float usual = float((a & b).area()) / float(a.area() + b.area() - (a & b).area());
    EXPECT_NEAR(usual, 0.143f, 1e-3f);
    EXPECT_LT(calc_iou(a, b), usual);
}

TEST(FaceGeometry, SquaredDetectorBoxes) {
    std::vector<cv::Rect> boxes = {
        {10, 20, 30, 40},
        {0, 0, 11, 5},          // odd halves by integer division
        {-20, -30, 10, 10},     // truncation towards zero of negative positions
        {0, 0, INT_MAX, 10},    // side beyond an int: empty
        {INT_MAX - 5, 0, 4, 4}, // right edge beyond an int: empty
    };
    modify_det_bb(boxes);
    EXPECT_EQ(boxes[0], cv::Rect(1, 16, 48, 48));
    // side 13.2 -> 13; x = 5 - 6.6 = -1.6 -> -1; y = 2 - 6.6 = -4.6 -> -4
    EXPECT_EQ(boxes[1], cv::Rect(-1, -4, 13, 13));
    // side 12; x = -15 - 6 = -21; y = -25 - 6 = -31
    EXPECT_EQ(boxes[2], cv::Rect(-21, -31, 12, 12));
    EXPECT_EQ(boxes[3], cv::Rect());
    EXPECT_EQ(boxes[4], cv::Rect());
}

TEST(FaceGeometry, BoxesFromLandmarks) {
    const cv::Mat_<float> l = face_95();
    cv::Rect box;
    // Eye centre (50, 40), mouth centre (50, 70): side 30 x 3, centred at (50, 55).
    ASSERT_EQ(estimate_box_from_95p(l, box, 3.0f), 0);
    EXPECT_EQ(box, cv::Rect(5, 10, 90, 90));
    // Extent 100 x 50: side trunc(1.25 x sqrt(5000)) = 88, half 44, centre (60, 45).
    ASSERT_EQ(estimate_rect_from_95p(l, box, 1.25f), 0);
    EXPECT_EQ(box, cv::Rect(16, 1, 88, 88));

    // A 101-point set: only the first 95 rows count.
    cv::Mat_<float> l101 = face_95(101);
    for (int r = 95; r < 101; ++r) l101(r, 0) = l101(r, 1) = 5000.0f;
    ASSERT_EQ(estimate_rect_from_95p(l101, box, 1.25f), 0);
    EXPECT_EQ(box, cv::Rect(16, 1, 88, 88));

    // Eyes at (40, 50) and (60, 50), mouth corners at (42, 70) and (58, 70): d = 20.
    const cv::Mat_<float> k = five_points({{40, 50}, {60, 50}, {50, 60}, {42, 70}, {58, 70}});
    ASSERT_EQ(estimate_box_from_5p(k, box), 0);
    EXPECT_EQ(box, cv::Rect(30, 42, 40, 40));
}

TEST(FaceGeometry, KeyPointsFromLandmarks) {
    const cv::Mat_<float> l = face_95();
    cv::Mat_<float> k(5, 2, 0.0f);
    const float* data = k[0];
    ASSERT_EQ(estimate_5p_from_95p(l, k), 0);
    EXPECT_EQ(k[0], data) << "a 5 x 2 matrix is written in place";
    const float expected[5][2] = {{35, 40}, {65, 40}, {50, 61}, {40, 70}, {60, 70}};
    for (int r = 0; r < 5; ++r) {
        EXPECT_FLOAT_EQ(k(r, 0), expected[r][0]) << r;
        EXPECT_FLOAT_EQ(k(r, 1), expected[r][1]) << r;
    }
    cv::Mat_<float> made;
    ASSERT_EQ(estimate_5p_from_95p(l, made), 0);
    EXPECT_EQ(cv::norm(made, k, cv::NORM_INF), 0.0);

    // Fewer than 92 rows, or one column: refused, output untouched.
    cv::Mat_<float> untouched(5, 2, 7.0f);
    EXPECT_EQ(estimate_5p_from_95p(l.rowRange(0, 91), untouched), -1);
    EXPECT_EQ(estimate_5p_from_95p(l.colRange(0, 1), untouched), -1);
    EXPECT_EQ(cv::countNonZero(untouched != 7.0f), 0);
}

TEST(FaceGeometry, HostileLandmarksGiveEmptyBoxes) {
    // One landmark moved; whether each box can still be represented.
    struct Case {
        const char* what;
        int row;
        float x, y;
        bool box_95, rect_95, box_5p;
    } cases[] = {
        {"NaN eye corner", 45, kNaN, 40, false, false, false},
        {"infinite mouth corner", 91, kInf, 80, false, false, false},
        {"eye corner at 1e9", 39, 1e9f, 40, true, true, true},
        {"mouth corner at -1e9", 87, 40, -1e9f, true, true, true},
        {"mouth corner at 1e20", 87, 1e20f, 1e20f, false, false, false},
    };
    auto check = [](const char* which, int result, const cv::Rect& box, bool ok) {
        SCOPED_TRACE(which);
        if (ok) {
            ASSERT_EQ(result, 0);
            EXPECT_GT(box.width, 0);
            EXPECT_LE(int64_t(box.x) + box.width, INT_MAX);
            EXPECT_LE(int64_t(box.y) + box.height, INT_MAX);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(box, cv::Rect());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat_<float> l = face_95();
        l(c.row, 0) = c.x;
        l(c.row, 1) = c.y;
        cv::Rect box(1, 2, 3, 4);
        check("from 95 points", estimate_box_from_95p(l, box, 3.0f), box, c.box_95);
        box = cv::Rect(1, 2, 3, 4);
        check("extent of 95 points", estimate_rect_from_95p(l, box, 1.25f), box, c.rect_95);
        cv::Mat_<float> k;
        ASSERT_EQ(estimate_5p_from_95p(l, k), 0);
        box = cv::Rect(1, 2, 3, 4);
        check("from 5 points", estimate_box_from_5p(k, box), box, c.box_5p);
    }
    // Shapes that do not hold the rows read.
    cv::Rect box(1, 2, 3, 4);
    EXPECT_EQ(estimate_box_from_95p(face_95().rowRange(0, 91), box, 3.0f), -1);
    EXPECT_EQ(box, cv::Rect());
    EXPECT_EQ(estimate_rect_from_95p(face_95().rowRange(0, 94), box, 1.25f), -1);
    EXPECT_EQ(estimate_box_from_5p(cv::Mat_<float>(4, 2, 0.0f), box), -1);
    EXPECT_EQ(estimate_box_from_5p(cv::Mat_<float>(5, 1, 0.0f), box), -1);
}

TEST(FaceGeometry, BoundaryCropMatchesAPaddedCanvas) {
    const cv::Mat frame = random_frame(40, 30, 7);
    const cv::Rect boxes[] = {
        {5, 5, 20, 15},      // inside
        {-5, 3, 20, 20},     // out by 5 on the left
        {30, -8, 20, 20},    // right and top
        {-10, -10, 60, 50},  // all around
        {35, 25, 10, 10},    // bottom-right corner
        {100, 100, 8, 6},    // beside the frame: only padding
    };
    for (const cv::Rect& box : boxes) {
        SCOPED_TRACE(testing::Message() << box);
        cv::Mat crop;
        handle_boundary_crop(box, frame, crop);
        ASSERT_EQ(crop.size(), box.size());
        ASSERT_EQ(crop.type(), CV_8UC1);
        EXPECT_EQ(cv::norm(crop, canvas_crop(box, frame), cv::NORM_INF), 0.0);
    }
    // Out by 5 on the left: the first five columns read 1.
    cv::Mat crop;
    handle_boundary_crop({-5, 3, 20, 20}, frame, crop);
    EXPECT_EQ(cv::countNonZero(crop.colRange(0, 5) != 1), 0);
    EXPECT_EQ(cv::countNonZero(crop.colRange(5, 20) == 1), 0);
    // The crop is a copy.
    handle_boundary_crop({5, 5, 20, 15}, frame, crop);
    crop.setTo(0);
    EXPECT_EQ(cv::countNonZero(frame(cv::Rect(5, 5, 20, 15)) == 0), 0);
}

TEST(FaceGeometry, BoundaryCropOfFarOrHugeBoxes) {
    const cv::Mat frame = random_frame(40, 30, 8);
    const int limit = kMaxCropFrameSides * 40;
    enum Expect { kEmpty, kAllOnes, kCanvas };
    struct Case {
        const char* what;
        cv::Rect box;
        cv::Mat frame;
        Expect expect;
    } cases[] = {
        {"far away, small: padding only", {1000000000, -1000000000, 16, 16}, frame, kAllOnes},
        {"at the int limits", {INT_MAX - 8, INT_MAX - 8, 8, 8}, frame, kAllOnes},
        {"at the size limit", {-limit / 2, -5, limit, limit}, frame, kCanvas},
        {"beyond the size limit", {0, 0, limit + 1, 10}, frame, kEmpty},
        {"huge", {-1000000000, -1000000000, 2000000000, 2000000000}, frame, kEmpty},
        {"no width", {5, 5, 0, 10}, frame, kEmpty},
        {"negative height", {5, 5, 10, -3}, frame, kEmpty},
        {"colour frame", {5, 5, 10, 10}, cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(9)), kEmpty},
        {"float frame", {5, 5, 10, 10}, cv::Mat(30, 40, CV_32F, cv::Scalar(9)), kEmpty},
        {"empty frame", {0, 0, 10, 10}, cv::Mat(), kEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat crop(3, 3, CV_8UC1, cv::Scalar(5));
        handle_boundary_crop(c.box, c.frame, crop);
        if (c.expect == kEmpty) {
            EXPECT_TRUE(crop.empty());
            continue;
        }
        ASSERT_EQ(crop.size(), c.box.size());
        if (c.expect == kAllOnes) {
            EXPECT_EQ(cv::countNonZero(crop != 1), 0);
        } else {
            EXPECT_EQ(cv::norm(crop, canvas_crop(c.box, c.frame), cv::NORM_INF), 0.0);
        }
    }
}

// Frame -> crop with the transform; crop -> frame through the network
// coordinates and normax_2_worldax, as the per-face tracker does.
cv::Point2f to_crop(const cv::Mat& t, const cv::Point2f& p) {
    return cv::Point2f(float(t.at<double>(0, 0) * p.x + t.at<double>(0, 1) * p.y + t.at<double>(0, 2)),
                       float(t.at<double>(1, 0) * p.x + t.at<double>(1, 1) * p.y + t.at<double>(1, 2)));
}

cv::Mat_<float> back_matrix(const cv::Mat& t) {
    cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
    t.copyTo(full.rowRange(0, 2));
    cv::Mat inv = full.t().inv(cv::DECOMP_LU);
    cv::Mat_<float> m;
    inv.convertTo(m, CV_32F);
    return m;
}

TEST(FaceGeometry, AlignedCropPutsEyesAndMouthInPlaceAndMapsBack) {
    const cv::Mat frame = random_frame(200, 160, 9);
    struct Case {
        const char* what;
        cv::Point2f eye_a, eye_b, mouth_a, mouth_b;
    } cases[] = {
        {"upright", {80, 60}, {110, 60}, {85, 100}, {105, 100}},
        {"rolled 30 degrees", {90, 50}, {116, 65}, {72, 88}, {89, 98}},
        {"upside down", {110, 120}, {80, 120}, {105, 80}, {85, 80}},
        {"small and partly outside", {-4, 5}, {4, 5}, {-2, 12}, {2, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat_<float> k = five_points({c.eye_a, c.eye_b, (c.eye_a + c.mouth_a) * 0.5f, c.mouth_a, c.mouth_b});
        cv::Mat crop, t;
        ASSERT_EQ(crop_image(frame, k, crop, t), 0);
        ASSERT_EQ(crop.size(), cv::Size(60, 60));
        ASSERT_EQ(crop.type(), frame.type());
        ASSERT_EQ(t.size(), cv::Size(3, 2));
        ASSERT_EQ(t.type(), CV_64F);
        const cv::Point2f e = to_crop(t, (c.eye_a + c.eye_b) / 2.0f), m = to_crop(t, (c.mouth_a + c.mouth_b) / 2.0f);
        EXPECT_NEAR(e.x, 30.0f, 1e-3f);
        EXPECT_NEAR(e.y, 14.0f, 1e-3f);
        EXPECT_NEAR(m.x, 30.0f, 1e-3f);
        EXPECT_NEAR(m.y, 38.0f, 1e-3f);
        // The crop holds the frame's pixels under the transform.
        cv::Mat reference;
        cv::warpAffine(frame, reference, t, cv::Size(60, 60), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        EXPECT_EQ(cv::norm(crop, reference, cv::NORM_INF), 0.0);

        // Round trip of a few frame points through network coordinates.
        const cv::Point2f probes[] = {c.eye_a, c.mouth_b, {100, 80}, {0, 0}, {150.5f, 20.25f}};
        cv::Mat_<float> net(int(std::size(probes)), 2);
        for (int i = 0; i < net.rows; ++i) {
            const cv::Point2f q = to_crop(t, probes[i]);
            net(i, 0) = (q.x - 30.0f) / 30.0f;
            net(i, 1) = (q.y - 30.0f) / 30.0f;
        }
        cv::Mat_<float> world;
        normax_2_worldax(net, back_matrix(t), world);
        ASSERT_EQ(world.size(), cv::Size(2, net.rows));
        for (int i = 0; i < net.rows; ++i) {
            EXPECT_NEAR(world(i, 0), probes[i].x, 1e-3f) << i;
            EXPECT_NEAR(world(i, 1), probes[i].y, 1e-3f) << i;
        }
    }
}

TEST(FaceGeometry, AlignedCropRefusals) {
    const cv::Mat frame = random_frame(64, 64, 10);
    const cv::Mat_<float> good = five_points({{20, 20}, {40, 20}, {30, 30}, {22, 40}, {38, 40}});
    struct Case {
        const char* what;
        cv::Mat_<float> points;
        cv::Mat frame;
    } cases[] = {
        {"all points coincide", five_points({{30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}}), frame},
        {"eye and mouth centres coincide", five_points({{20, 30}, {40, 30}, {0, 0}, {25, 30}, {35, 30}}), frame},
        {"a NaN eye", five_points({{kNaN, 20}, {40, 20}, {30, 30}, {22, 40}, {38, 40}}), frame},
        {"an infinite mouth corner", five_points({{20, 20}, {40, 20}, {30, 30}, {22, kInf}, {38, 40}}), frame},
        {"four points", good.rowRange(0, 4).clone(), frame},
        {"empty frame", good, cv::Mat()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat crop(2, 2, CV_8UC1), t(2, 3, CV_64F);
        EXPECT_EQ(crop_image(c.frame, c.points, crop, t), -1);
        EXPECT_TRUE(crop.empty());
        EXPECT_TRUE(t.empty());
    }
    // Far-away points still give a crop (of replicated border), not a failure.
    cv::Mat crop, t;
    EXPECT_EQ(crop_image(frame, five_points({{1e9f, 1e9f}, {1e9f + 256, 1e9f}, {0, 0}, {1e9f, 1e9f + 256},
                                             {1e9f + 256, 1e9f + 256}}),
                         crop, t),
              0);
    EXPECT_EQ(crop.size(), cv::Size(60, 60));

    cv::Mat_<float> out(3, 3, 1.0f);
    normax_2_worldax(cv::Mat_<float>(4, 2, 0.0f), cv::Mat_<float>::eye(2, 2), out);
    EXPECT_TRUE(out.empty());
    normax_2_worldax(cv::Mat_<float>(4, 1, 0.0f), cv::Mat_<float>::eye(3, 3), out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
