// Face alignment of the verification path: the upright turn (rotate) and
// the 144 x 144 crop (get_010), on drawn marks whose places are known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "stills/FaceAlign.h"

namespace {

// Eyes, middle point and mouth centre as the 4 x 2 matrix of the alignment.
cv::Mat points(cv::Point2f le, cv::Point2f re, cv::Point2f mid, cv::Point2f mouth) {
    cv::Mat p(4, 2, CV_32F);
    const cv::Point2f all[4] = {le, re, mid, mouth};
    for (int r = 0; r < 4; ++r) {
        p.at<float>(r, 0) = all[r].x;
        p.at<float>(r, 1) = all[r].y;
    }
    return p;
}

cv::Point2f row(const cv::Mat& p, int r) { return {p.at<float>(r, 0), p.at<float>(r, 1)}; }

// The centre of the bright pixels of a grey or colour image.
cv::Point2f bright_centre(const cv::Mat& image) {
    cv::Mat grey, mask;
    if (image.channels() == 3) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
        grey = image;
    }
    cv::threshold(grey, mask, 100, 255, cv::THRESH_BINARY);
    const cv::Moments m = cv::moments(mask, true);
    return m.m00 > 0 ? cv::Point2f(static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00))
                     : cv::Point2f(-1, -1);
}

TEST(FaceAlign, RotateTurnsTheMouthStraightBelowTheEyesAndTheImageWithIt) {
    struct Case {
        float dx, dy;  // mouth centre from the eye centre
    } cases[] = {{0, 40}, {14, 38}, {-20, 35}, {30, 10}, {-33, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mouth at " << c.dx << ", " << c.dy);
        const cv::Point2f eye(150.4f, 100.7f);
        const cv::Point2f mouth = eye + cv::Point2f(c.dx, c.dy);
        const cv::Mat p = points(eye - cv::Point2f(20, 3), eye + cv::Point2f(20, 3), eye + cv::Point2f(2, 15), mouth);
        // A dark image with one bright mark at the mouth.
        cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC3);
        cv::circle(image, cv::Point(cvRound(mouth.x), cvRound(mouth.y)), 2, cv::Scalar::all(255), cv::FILLED);
        cv::Mat out, out_points;
        ASSERT_TRUE(zr_face::rotate(image, out, out_points, p));
        ASSERT_EQ(out.size(), image.size());
        const cv::Point2f m = row(out_points, 3), e = (row(out_points, 0) + row(out_points, 1)) / 2;
        EXPECT_NEAR(m.x, e.x, 1e-3);
        EXPECT_NEAR(m.y - e.y, std::hypot(c.dx, c.dy), 1e-3);
        EXPECT_NEAR(cv::norm(row(out_points, 0) - row(out_points, 1)), cv::norm(row(p, 0) - row(p, 1)), 1e-3);
        // The image turns with the points (about the whole-pixel eye centre).
        EXPECT_LE(cv::norm(bright_centre(out) - m), 1.5);
        if (c.dx == 0) {
            EXPECT_EQ(cv::norm(out, image, cv::NORM_INF), 0.0) << "an upright face is not turned";
        }
    }
}

TEST(FaceAlign, FacesWithoutAnUprightTurnOrWindowAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(90));
    struct Case {
        const char* what;
        cv::Mat p;
    } rotate_cases[] = {
        {"mouth on the eyes' row", points({100, 100}, {140, 100}, {120, 110}, {150, 100})},
        {"mouth on the eye centre", points({100, 100}, {140, 100}, {120, 110}, {120, 100})},
        {"not a number", points({nan, 100}, {140, 100}, {120, 110}, {120, 140})},
        {"infinite", points({100, 100}, {140, inf}, {120, 110}, {120, 140})},
        {"far outside any image", points({1e30f, 100}, {140, 100}, {120, 110}, {120, 140})},
    };
    for (const Case& c : rotate_cases) {
        SCOPED_TRACE(c.what);
        cv::Mat out, out_points;
        EXPECT_FALSE(zr_face::rotate(image, out, out_points, c.p));
        EXPECT_TRUE(out.empty());
        cv::Mat crop;
        EXPECT_FALSE(zr_face::get_010(image, c.p, crop));
        EXPECT_TRUE(crop.empty());
    }
    // After the turn a mouth above the eyes (an upside-down face) has no window.
    cv::Mat out, out_points, crop;
    ASSERT_TRUE(zr_face::rotate(image, out, out_points, points({100, 100}, {140, 100}, {120, 90}, {125, 60})));
    EXPECT_LT(out_points.at<float>(3, 1), out_points.at<float>(0, 1));
    EXPECT_FALSE(zr_face::get_010(out, out_points, crop));
    EXPECT_FALSE(zr_face::rotate(cv::Mat(), out, out_points, points({100, 100}, {140, 100}, {120, 110}, {120, 140})));
}

// get_010 on an upright face of a white image: eye row e, mouth (cx, e + span).
struct Crop {
    bool ok;
    cv::Mat crop;
};
Crop crop_of(const cv::Mat& image, float cx, float e, float span) {
    Crop c;
    c.ok = zr_face::get_010(image, points({cx - span / 2, e}, {cx + span / 2, e}, {cx, e + span / 2}, {cx, e + span}),
                            c.crop);
    return c;
}

// Columns of the crop that hold any pixel above black.
std::vector<int> lit_columns(const cv::Mat& crop) {
    std::vector<int> cols;
    for (int x = 0; x < crop.cols; ++x)
        if (cv::countNonZero(crop.col(x).reshape(1)) > 0) cols.push_back(x);
    return cols;
}

TEST(FaceAlign, CropHoldsTheFaceWindowAndLeavesWhatLiesOutsideTheImageBlack) {
    const cv::Mat white(240, 320, CV_8UC3, cv::Scalar::all(255));
    struct Case {
        const char* what;
        float cx, e, span;
        int first_lit, last_lit;  // crop columns
    } cases[] = {
        {"inside the image", 160, 100, 45, 11, 132},
        // span 45 makes the resize 1:1 across; the window starts 10 pixels
        // left of the image, so it moves 10 columns right in the crop.
        {"past the left edge", 51, 100, 45, 21, 132},
        {"past the right edge", 320 - 51, 100, 45, 11, 122},
        {"entirely outside", -1000, 100, 45, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Crop r = crop_of(white, c.cx, c.e, c.span);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.crop.size(), cv::Size(144, 144));
        ASSERT_EQ(r.crop.type(), CV_8UC3);
        const std::vector<int> lit = lit_columns(r.crop);
        if (c.first_lit < 0) {
            EXPECT_TRUE(lit.empty());
            continue;
        }
        ASSERT_FALSE(lit.empty());
        EXPECT_NEAR(lit.front(), c.first_lit, 1);
        EXPECT_NEAR(lit.back(), c.last_lit, 1);
        EXPECT_EQ(static_cast<int>(lit.size()), lit.back() - lit.front() + 1) << "one band of lit columns";
    }
}

TEST(FaceAlign, CropPutsTheEyesAndTheMouthOnFixedRowsWhateverTheFaceSize) {
    for (float span : {20.0f, 45.0f, 80.0f}) {
        SCOPED_TRACE(testing::Message() << "eye to mouth " << span);
        cv::Mat image = cv::Mat::zeros(480, 640, CV_8UC3);
        const float e = 150, cx = 300;
        cv::line(image, cv::Point(0, static_cast<int>(e)), cv::Point(639, static_cast<int>(e)), cv::Scalar(255, 0, 0));
        cv::line(image, cv::Point(0, static_cast<int>(e + span)), cv::Point(639, static_cast<int>(e + span)),
                 cv::Scalar(0, 0, 255));
        const Crop r = crop_of(image, cx, e, span);
        ASSERT_TRUE(r.ok);
        cv::Mat channels[3];
        cv::split(r.crop, channels);
        // Margins of 98/90 of the span above the eyes and below the mouth.
        EXPECT_NEAR(bright_centre(channels[0].col(72)).y, 144.0 * 98 / 286, 1.5);
        EXPECT_NEAR(bright_centre(channels[2].col(72)).y, 144.0 * 188 / 286, 1.5);
    }
}

TEST(FaceAlign, ATinyFaceGetsABoundedResizeNotAHugeImage) {
    const cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(200));
    for (float span : {0.5f, 1e-3f, 1e-6f}) {
        SCOPED_TRACE(span);
        const Crop r = crop_of(image, 1.0f, 1.0f, span);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.crop.size(), cv::Size(144, 144));
    }
    // A face far larger than the image shrinks it to nothing: a black crop.
    const Crop big = crop_of(image, 160, 120, 1e5f);
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(cv::countNonZero(big.crop.reshape(1)), 0);
}

}  // namespace
