// Box frame and point helpers: projection round trips, the regressor's face
// box, the similarity between two shapes against Eigen's umeyama, and the
// small arithmetic helpers.
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kit/LbfModelKit.h"
#include "landmarks/ShapeOps.h"
#include "lbf/ShapeRegressor.h"

namespace {

// Runs the box, shape and arithmetic helpers over tables of cases whose answers come from plain
// arithmetic or from a second way of computing them. Box, RandomShape, EyeMouth and Transformed
// build the inputs, and UmeyamaRotation supplies the rotation to compare with. Fixed seeds keep
// the random inputs the same from run to run. Beside the ordinary cases stand inputs with no
// usable answer, for which the helpers must leave the output alone or fall back to the identity.
// The tests share no state, so they can run in any order.
BoundingBox Box(float cx, float cy, float w, float h) {
    BoundingBox b;
    b.left = cx - w / 2;
    b.top = cy - h / 2;
    b.width = w;
    b.height = h;
    b.center_x = cx;
    b.center_y = cy;
    return b;
}

// The generator is created anew from the seed on each call, so equal arguments give equal shapes.
// The comma makes x take its draw before y.
cv::Mat_<float> RandomShape(int rows, float lo, float hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    cv::Mat_<float> s(rows, 2);
    for (int i = 0; i < rows; ++i) s(i, 0) = d(rng), s(i, 1) = d(rng);
    return s;
}

TEST(LbfBoxFrame, ProjectThenReProjectGivesTheShapeBack) {
    struct Case {
        BoundingBox box;
        float lo, hi;
    };
    const Case cases[] = {
        {Box(160, 120, 122, 122), 0, 320},
        {Box(-40.5f, 900.25f, 3.5f, 7.25f), -100, 1000},  // small, far off-centre box
        {Box(2000, 1500, 1800, 900), 0, 4000},            // unequal sides
    };
    for (const Case& c : cases) {
        const cv::Mat_<float> shape = RandomShape(101, c.lo, c.hi, 5);
        const cv::Mat_<float> back = ReProjectShape(ProjectShape(shape, c.box), c.box);
        ASSERT_EQ(back.rows, shape.rows);
        for (int i = 0; i < shape.rows; ++i) {
            for (int k = 0; k < 2; ++k) {
                // The tolerance grows with the largest number involved, because float rounding
                // does: a coordinate of 900 in the 3.5 by 7.25 box is allowed 0.009, although the
                // box itself is tiny.
                const float tol = 1e-5f * std::max({std::fabs(shape(i, k)), c.box.width, c.box.height, 1.0f});
                EXPECT_NEAR(back(i, k), shape(i, k), tol) << "row " << i;
            }
        }
    }
    // The frame itself: centre to 0, edges to -1 and +1.
    cv::Mat_<float> corners = (cv::Mat_<float>(3, 2) << 160, 120, 99, 59, 221, 181);
    // The box spans 99 to 221 in x and 59 to 181 in y, so half a side is 61 and the corner at 99
    // gives (99 - 160) / 61 = -1.
    const cv::Mat_<float> p = ProjectShape(corners, Box(160, 120, 122, 122));
    EXPECT_FLOAT_EQ(p(0, 0), 0);
    EXPECT_FLOAT_EQ(p(0, 1), 0);
    EXPECT_FLOAT_EQ(p(1, 0), -1);
    EXPECT_FLOAT_EQ(p(1, 1), -1);
    EXPECT_FLOAT_EQ(p(2, 0), 1);
    EXPECT_FLOAT_EQ(p(2, 1), 1);
}

// 95 landmarks whose eye corners average to c and whose mouth corners
// average to m; every other row far away, so a wrong row shows.
cv::Mat_<float> EyeMouth(cv::Point2f c, cv::Point2f m) {
    cv::Mat_<float> s(95, 2, 5000.0f);
    // No single corner lies on c, so a helper that reads only some of the four rows gets a visibly
    // different mean.
    const cv::Point2f eye[4] = {{-7, 1}, {3, -2}, {-1, 4}, {5, -3}};  // rows 45, 51, 39, 57: sum 0
    const int rows[4] = {45, 51, 39, 57};
    for (int k = 0; k < 4; ++k) s(rows[k], 0) = c.x + eye[k].x, s(rows[k], 1) = c.y + eye[k].y;
    // The two mouth offsets cancel in the same way: -4 and +4 in x, +1 and -1 in y.
    s(87, 0) = m.x - 4, s(87, 1) = m.y + 1;
    s(91, 0) = m.x + 4, s(91, 1) = m.y - 1;
    return s;
}

TEST(LbfBoxFrame, ExtendBoundingBoxPutsTheEyesAThirdOfASideBelowTheTop) {
    struct Case {
        cv::Point2f c, m;
        float factor, side;
    };
    // The expected side is the factor times the distance between the two means: 3.05 * 10 = 30.5,
    // and 2 * 40 = 80. The box is not turned with the face, so the second case expects the same
    // size as the first.
    const Case cases[] = {
        {{100, 50}, {100, 60}, 3.05f, 30.5f},  // upright face, eye-mouth distance 10
        {{0, 0}, {6, 8}, 3.05f, 30.5f},        // turned face, distance 10 again
        {{-20, 300}, {-20, 340}, 2.0f, 80.0f},
    };
    for (const Case& k : cases) {
        BoundingBox box;
        ShapeRegressor::ExtendBoundingBox(EyeMouth(k.c, k.m), box, k.factor);
        EXPECT_NEAR(box.width, k.side, 1e-4);
        EXPECT_NEAR(box.height, k.side, 1e-4);
        EXPECT_NEAR(k.c.x - box.left, k.side / 2, 1e-4);  // 15.25 for the first two
        EXPECT_NEAR(k.c.y - box.top, k.side / 3, 1e-4);   // about 10.17
        EXPECT_NEAR(box.center_x, k.c.x, 1e-4);
        // The box centre is not at eye height. It lies side / 2 - side / 3 = side / 6 lower, about
        // 5.08 for a side of 30.5.
        EXPECT_NEAR(box.center_y, box.top + k.side / 2, 1e-4);
    }
    // Too few rows for the eye and mouth rows: the box stays as it was.
    BoundingBox box = Box(1, 2, 3, 4);
    const BoundingBox before = box;
    // 94 rows still contain every row that EyeMouth sets, the highest being 91, so this pins the
    // 95-row minimum itself and not just a guard against reading past the end.
    ShapeRegressor::ExtendBoundingBox(EyeMouth({0, 0}, {0, 10}).rowRange(0, 94), box, 3.05f);
    EXPECT_EQ(0, std::memcmp(&box, &before, sizeof box));
}

// Eigen's umeyama maps shape2 onto shape1; its rotation must be ours.
cv::Matx22d UmeyamaRotation(const cv::Mat_<float>& shape1, const cv::Mat_<float>& shape2) {
    // Eigen takes one point per column, so the rows of the shapes become columns here.
    Eigen::MatrixXd src(2, shape2.rows), dst(2, shape1.rows);
    for (int i = 0; i < shape1.rows; ++i) {
        src(0, i) = shape2(i, 0), src(1, i) = shape2(i, 1);
        dst(0, i) = shape1(i, 0), dst(1, i) = shape1(i, 1);
    }
    // With false, umeyama leaves scaling out, so the upper left 2x2 block is a pure rotation. With
    // true it would be the rotation times a scale and could not be compared directly.
    const Eigen::MatrixXd t = Eigen::umeyama(src, dst, false);
    return cv::Matx22d(t(0, 0), t(0, 1), t(1, 0), t(1, 1));
}

// Turns and scales first, then adds the shift, so the shift is not scaled. With angle 0.3 and
// scale 2.5 the point (1, 0) goes to about (2.39, 0.74) before the shift.
cv::Mat_<float> Transformed(const cv::Mat_<float>& s, double angle, double scale, cv::Point2f shift, float noise,
                            uint32_t seed) {
    std::mt19937 rng(seed);
    // A normal distribution needs a positive deviation, so 1 stands in when noise is 0; no value
    // is drawn in that case.
    std::normal_distribution<float> n(0, noise > 0 ? noise : 1);
    cv::Mat_<float> out(s.rows, 2);
    const double c = std::cos(angle) * scale, sn = std::sin(angle) * scale;
    for (int i = 0; i < s.rows; ++i) {
        out(i, 0) = float(c * s(i, 0) - sn * s(i, 1)) + shift.x + (noise > 0 ? n(rng) : 0);
        out(i, 1) = float(sn * s(i, 0) + c * s(i, 1)) + shift.y + (noise > 0 ? n(rng) : 0);
    }
    return out;
}

TEST(LbfSimilarity, RotationMatchesUmeyamaAndScaleIsTheSpreadRatio) {
    const cv::Mat_<float> base = lbfkit::MeanShape101();
    struct Case {
        double angle, scale;
        float noise;
    };
    // The angles 3.0 and -2.5 lie beyond a quarter turn, where the cosine is negative. An angle
    // taken from a plain ratio of sine to cosine would land in the wrong half there.
    const Case cases[] = {
        {0.0, 1.0, 0}, {0.3, 2.5, 0}, {-1.2, 0.4, 0}, {3.0, 1.0, 0},  // exactly similar
        {0.7, 1.7, 0.05f}, {-2.5, 0.8, 0.1f},                        // noisy: rotation only
    };
    for (const Case& k : cases) {
        const cv::Mat_<float> moved = Transformed(base, k.angle, k.scale, {12.5f, -3}, k.noise, 9);
        cv::Mat_<float> rotation;
        float scale = -1;
        // The first shape is the target and the second the one being fitted. Swapping them would
        // turn the rotation round and give 0.4 instead of 2.5 for the scale.
        SimilarityTransform(moved, base, rotation, scale);
        const cv::Matx22d want = UmeyamaRotation(moved, base);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) EXPECT_NEAR(rotation(r, c), want(r, c), 2e-5) << "angle " << k.angle;
        }
        // Noise changes the spread of the moved shape and shifts the best angle a little, so
        // k.scale and k.angle are exact answers only without it.
        if (k.noise == 0) {
            EXPECT_NEAR(rotation(1, 0), std::sin(k.angle), 2e-5);
            EXPECT_NEAR(scale, k.scale, 2e-5 * k.scale);
        }
    }
    // A shape with itself: the identity and 1, exactly.
    cv::Mat_<float> rotation;
    float scale = 0;
    SimilarityTransform(base, base, rotation, scale);
    EXPECT_EQ(rotation(0, 0), 1.0f);
    EXPECT_EQ(rotation(0, 1), 0.0f);
    EXPECT_EQ(rotation(1, 0), 0.0f);
    EXPECT_EQ(rotation(1, 1), 1.0f);
    EXPECT_EQ(scale, 1.0f);
}

TEST(LbfSimilarity, DegenerateShapesGiveTheIdentityNotNaN) {
    const cv::Mat_<float> base = lbfkit::MeanShape101();
    // Its spread about the mean is 0, so a bare ratio of spreads would divide 0 by something,
    // something by 0, or 0 by 0.
    const cv::Mat_<float> point(101, 2, 7.0f);  // every landmark on one spot
    // A cross and the same cross with its vertical arm flipped: no rotation
    // fits better than another (both sums of the fit are 0).
    const cv::Mat_<float> cross = (cv::Mat_<float>(4, 2) << 1, 0, -1, 0, 0, 1, 0, -1);
    // The horizontal arm adds 1 + 1 to the dot sum and the vertical arm -1 - 1, and each cross
    // term has a zero factor. The spreads are equal and not 0, so this case alone expects scale 1
    // rather than 0.
    const cv::Mat_<float> flipped = (cv::Mat_<float>(4, 2) << 1, 0, -1, 0, 0, -1, 0, 1);
    struct Case {
        const char* name;
        cv::Mat_<float> a, b;
        float scale;
    };
    const Case cases[] = {
        {"collapsed first shape", point, base, 0},
        {"collapsed second shape", base, point, 0},
        {"both collapsed", point, point, 0},
        {"different sizes", base.rowRange(0, 50).clone(), base, 0},
        {"no rows", cv::Mat_<float>(), cv::Mat_<float>(), 0},
        {"no best rotation", flipped, cross, 1},
    };
    for (const Case& k : cases) {
        cv::Mat_<float> rotation;
        // A ratio of spreads cannot be negative, so -1 left here shows that the scale was never
        // written.
        float scale = -1;
        SimilarityTransform(k.a, k.b, rotation, scale);
        // ASSERT ends the test here if the matrix was left empty; the element reads below would
        // otherwise go outside it.
        ASSERT_EQ(rotation.rows, 2) << k.name;
        EXPECT_EQ(rotation(0, 0), 1.0f) << k.name;
        EXPECT_EQ(rotation(0, 1), 0.0f) << k.name;
        EXPECT_EQ(rotation(1, 0), 0.0f) << k.name;
        EXPECT_EQ(rotation(1, 1), 1.0f) << k.name;
        EXPECT_EQ(scale, k.scale) << k.name;
    }
}

TEST(LbfPointHelpers, DistanceAndArraySum) {
    struct D {
        float x1, y1, x2, y2, want;
    };
    // Both argument orders are checked for each row. The last has a squared distance of only about
    // 1e-6, which must not be lost as zero.
    const D distances[] = {{0, 0, 3, 4, 5}, {-1, -1, 2, 3, 5}, {7, 7, 7, 7, 0}, {1e-3f, 0, 0, 0, 1e-3f}};
    for (const D& d : distances) {
        EXPECT_FLOAT_EQ(Distance(d.x1, d.y1, d.x2, d.y2), d.want);
        EXPECT_FLOAT_EQ(Distance(d.x2, d.y2, d.x1, d.y1), d.want);
    }
    struct S {
        int n;
        float want[4];
    };
    // Elements from index n on must keep their old value, so n = 2 gives 11, 22, 3, 4. A count of
    // -3 must add nothing; taken as unsigned it would become a huge length.
    const S sums[] = {{4, {11, 22, 33, 44}}, {2, {11, 22, 3, 4}}, {0, {1, 2, 3, 4}}, {-3, {1, 2, 3, 4}}};
    for (const S& s : sums) {
        // The sum is written into dst, so each case needs a fresh array.
        float dst[4] = {1, 2, 3, 4};
        float src[4] = {10, 20, 30, 40};
        _arraySum(dst, src, s.n);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], s.want[i]) << "n " << s.n << " index " << i;
    }
}

}  // namespace
