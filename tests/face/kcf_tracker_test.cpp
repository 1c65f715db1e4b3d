// Correlation-filter box tracker: its Fourier and window tools, the kernel
// against a brute-force cyclic correlation in double, the search against
// known cyclic shifts and moving textures (beside OpenCV's own KCF tracker),
// the template geometry, the rules that keep a box near the image, and the
// boxes and images it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "kcf/FFTTools.h"
#include "kcf/KCFTracker.h"
#include "kcf/RectTools.h"
#include "moving_target.h"

namespace {

cv::Mat random_floats(int rows, int cols, int type, uint64_t seed, double lo = -1, double hi = 1) {
    cv::Mat m(rows, cols, type);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// Smooth high-contrast texture: something a correlation filter can lock on.
cv::Mat textured(int w, int h, uint64_t seed, int type = CV_8UC1) {
    cv::Mat noise(h, w, CV_32FC(CV_MAT_CN(type)));
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::normalize(noise.reshape(1), noise.reshape(1), 0, 255, cv::NORM_MINMAX);
    cv::Mat out;
    noise.convertTo(out, type);
    return out;
}

// The image's content moved by (dx, dy), edges reflected.
cv::Mat shifted(const cv::Mat& img, double dx, double dy) {
    cv::Mat out;
    cv::warpAffine(img, out, cv::Matx23d(1, 0, dx, 0, 1, dy), img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

std::complex<double> cplx(const cv::Mat& m, int i, int j) {
    const cv::Vec2f v = m.at<cv::Vec2f>(i, j);
    return {v[0], v[1]};
}

TEST(KcfFFTTools, TransformsAndComplexArithmetic) {
    const cv::Mat x = random_floats(6, 8, CV_32F, 1);
    // Forward then backward gives the input back; the input is not changed.
    const cv::Mat before = x.clone();
    const cv::Mat spectrum = FFTTools::fftd(x);
    ASSERT_EQ(spectrum.type(), CV_32FC2);
    const cv::Mat spectrum_copy = spectrum.clone();
    const cv::Mat back = FFTTools::fftd(spectrum, true);
    EXPECT_EQ(cv::norm(spectrum, spectrum_copy, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(x, before, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(FFTTools::real(back), x, cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(FFTTools::imag(back), cv::NORM_INF), 1e-5);
    // A unit impulse at the origin has a flat spectrum; 8-bit input works.
    cv::Mat impulse = cv::Mat::zeros(4, 4, CV_8U);
    impulse.at<uint8_t>(0, 0) = 1;
    const cv::Mat flat = FFTTools::fftd(impulse);
    EXPECT_LT(cv::norm(FFTTools::real(flat), cv::Mat::ones(4, 4, CV_32F), cv::NORM_INF), 1e-6);
    EXPECT_LT(cv::norm(FFTTools::imag(flat), cv::NORM_INF), 1e-6);

    const cv::Mat a = random_floats(3, 5, CV_32FC2, 2), b = random_floats(3, 5, CV_32FC2, 3, 0.5, 2);
    const cv::Mat product = FFTTools::complexMultiplication(a, b), quotient = FFTTools::complexDivision(a, b);
    const cv::Mat mag = FFTTools::magnitude(a);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 5; ++j) {
            const std::complex<double> p = cplx(a, i, j) * cplx(b, i, j), q = cplx(a, i, j) / cplx(b, i, j);
            EXPECT_NEAR(cplx(product, i, j).real(), p.real(), 1e-5);
            EXPECT_NEAR(cplx(product, i, j).imag(), p.imag(), 1e-5);
            EXPECT_NEAR(cplx(quotient, i, j).real(), q.real(), 1e-5);
            EXPECT_NEAR(cplx(quotient, i, j).imag(), q.imag(), 1e-5);
            EXPECT_NEAR(mag.at<float>(i, j), std::abs(cplx(a, i, j)), 1e-5);
        }
    }
    // By a purely real b: both parts divided by it.
    cv::Mat real_b;
    cv::Mat planes[2] = {random_floats(3, 5, CV_32F, 4, 0.5, 2), cv::Mat::zeros(3, 5, CV_32F)};
    cv::merge(planes, 2, real_b);
    const cv::Mat by_real = FFTTools::complexDivision(a, real_b);
    cv::Mat pa[2];
    cv::split(a, pa);
    EXPECT_LT(cv::norm(FFTTools::real(by_real), pa[0] / planes[0], cv::NORM_INF), 1e-6);
    EXPECT_LT(cv::norm(FFTTools::imag(by_real), pa[1] / planes[0], cv::NORM_INF), 1e-6);

    cv::Mat one = (cv::Mat_<float>(1, 3) << -2.0f, 0.0f, std::exp(1.0f) - 1.0f);
    const cv::Mat absolute = (cv::Mat_<float>(1, 3) << 2.0f, 0.0f, std::exp(1.0f) - 1.0f);
    EXPECT_LT(cv::norm(FFTTools::magnitude(one), absolute, cv::NORM_INF), 1e-6);
    FFTTools::normalizedLogTransform(one);
    EXPECT_NEAR(one.at<float>(0, 0), std::log(3.0f), 1e-6);
    EXPECT_NEAR(one.at<float>(0, 1), 0.0f, 1e-6);
    EXPECT_NEAR(one.at<float>(0, 2), 1.0f, 1e-6);
}

TEST(KcfFFTTools, RearrangeSwapsQuadrants) {
    struct Case {
        int rows, cols;
    } cases[] = {{4, 6}, {8, 8}, {3, 5}, {1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        cv::Mat_<float> m(c.rows, c.cols);
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j) m(i, j) = float(i * 100 + j);
        cv::Mat_<float> r = m.clone();
        cv::Mat rm = r;
        FFTTools::rearrange(rm);
        const int hr = c.rows / 2, hc = c.cols / 2;
        for (int i = 0; i < c.rows; ++i) {
            for (int j = 0; j < c.cols; ++j) {
                // Inside the four quadrants of size (hc, hr) values move by
                // (hr, hc) diagonally; rows or columns outside them stay.
                float expected = m(i, j);
                if (hr > 0 && hc > 0 && i < 2 * hr && j < 2 * hc) expected = m((i + hr) % (2 * hr), (j + hc) % (2 * hc));
                EXPECT_EQ(r(i, j), expected) << i << "," << j;
            }
        }
    }
}

TEST(KcfRectTools, SubwindowIsTheImageExtendedByItsBorder) {
    const cv::Mat img = textured(30, 20, 5);
    cv::Mat big;
    cv::copyMakeBorder(img, big, 50, 50, 50, 50, cv::BORDER_REPLICATE);
    const cv::Rect windows[] = {{4, 3, 10, 8}, {-6, 2, 15, 10}, {25, 15, 20, 20}, {-10, -10, 50, 40}, {29, 19, 1, 1}};
    for (const cv::Rect& w : windows) {
        SCOPED_TRACE(testing::Message() << w);
        const cv::Mat z = RectTools::subwindow(img, w, cv::BORDER_REPLICATE);
        ASSERT_EQ(z.size(), w.size());
        EXPECT_EQ(cv::norm(z, big(w + cv::Point(50, 50)), cv::NORM_INF), 0.0);
    }
    // Inside: the image's own pixels, not a copy.
    const cv::Mat inside = RectTools::subwindow(img, {4, 3, 10, 8}, cv::BORDER_REPLICATE);
    EXPECT_EQ(inside.data, img.ptr(3, 4));
    // Constant border: zeros.
    const cv::Mat constant = RectTools::subwindow(img, {-5, 0, 10, 5});
    EXPECT_EQ(cv::countNonZero(constant.colRange(0, 5)), 0);
    // An image that is part of a larger one is extended from its own edge.
    const cv::Mat part = big(cv::Rect(60, 60, 10, 10));
    const cv::Mat from_part = RectTools::subwindow(part, {-3, 0, 6, 4}, cv::BORDER_REPLICATE);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(from_part.at<uint8_t>(y, x), part.at<uint8_t>(y, 0));
    // Windows that miss the image, or have no area: nothing to extend.
    const cv::Rect misses[] = {{30, 0, 5, 5}, {-5, 0, 5, 5}, {0, 20, 5, 5}, {0, -5, 5, 5}, {3, 3, 0, 4},
                               {INT_MAX - 2, 0, 2, 2}, {INT_MIN, INT_MIN, 5, 5}};
    for (const cv::Rect& w : misses) EXPECT_TRUE(RectTools::subwindow(img, w, cv::BORDER_REPLICATE).empty()) << w;
}

// k(s) = exp(-max(0, |x1|^2 + |x2|^2 - 2 sum_n x1(n + s) x2(n)) / N / sigma^2)
// for every cyclic shift s, with the zero shift at the centre.
cv::Mat brute_force_kernel(const cv::Mat& x1, const cv::Mat& x2, int rows, int cols, int channels, double sigma) {
    double e1 = 0, e2 = 0;
    for (int c = 0; c < channels; ++c) {
        for (int n = 0; n < rows * cols; ++n) {
            e1 += double(x1.at<float>(c, n)) * x1.at<float>(c, n);
            e2 += double(x2.at<float>(c, n)) * x2.at<float>(c, n);
        }
    }
    cv::Mat_<float> k(rows, cols);
    const double total = double(rows) * cols * channels;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int si = (i + rows / 2) % rows, sj = (j + cols / 2) % cols;
            double corr = 0;
            for (int c = 0; c < channels; ++c)
                for (int yi = 0; yi < rows; ++yi)
                    for (int xj = 0; xj < cols; ++xj)
                        corr += double(x1.at<float>(c, ((yi + si) % rows) * cols + (xj + sj) % cols)) *
                                x2.at<float>(c, yi * cols + xj);
            k(i, j) = float(std::exp(-std::max(0.0, (e1 + e2 - 2 * corr) / total) / (sigma * sigma)));
        }
    }
    return k;
}

TEST(KcfTracker, GaussianCorrelationMatchesBruteForce) {
    struct Case {
        const char* what;
        bool hog;
        int rows, cols, channels;
    } cases[] = {{"cell histograms, 8 x 8 x 31", true, 8, 8, 31}, {"cell histograms, 4 x 6 x 31", true, 4, 6, 31},
                 {"grey pixels, 6 x 10", false, 6, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KCFTracker t(c.hog, true, false, false);
        t.patch_dims[0] = c.rows;
        t.patch_dims[1] = c.cols;
        t.patch_dims[2] = c.channels;
        const int fr = c.hog ? c.channels : c.rows, fc = c.hog ? c.rows * c.cols : c.cols;
        const cv::Mat x1 = random_floats(fr, fc, CV_32F, 7, 0, 0.3), x2 = random_floats(fr, fc, CV_32F, 8, 0, 0.3);
        for (const auto& pair : {std::make_pair(x1, x2), std::make_pair(x1, x1)}) {
            const cv::Mat k = t.gaussianCorrelation(pair.first, pair.second);
            ASSERT_EQ(k.size(), cv::Size(c.cols, c.rows));
            ASSERT_EQ(k.type(), CV_32F);
            // In brute_force_kernel the features are channel rows of cells.
            const cv::Mat a = c.hog ? pair.first : pair.first.reshape(1, 1);
            const cv::Mat b = c.hog ? pair.second : pair.second.reshape(1, 1);
            const cv::Mat ref = brute_force_kernel(a, b, c.rows, c.cols, c.channels, t.kernel_sigma);
            EXPECT_LT(cv::norm(k, ref, cv::NORM_INF), 1e-5);
        }
        // The kernel of a sample with itself peaks at the centre at 1.
        const cv::Mat self = t.gaussianCorrelation(x1, x1);
        EXPECT_NEAR(self.at<float>(c.rows / 2, c.cols / 2), 1.0f, 1e-6);
        // Features that do not fit the grid.
        EXPECT_TRUE(t.gaussianCorrelation(x1, x1.colRange(0, fc - 1).clone()).empty());
        EXPECT_TRUE(t.gaussianCorrelation(x1.rowRange(0, fr - 1).clone(), x2.rowRange(0, fr - 1).clone()).empty());
    }
}

// Cyclic shift of every channel's cell grid, content moving by (dx, dy).
cv::Mat cyclic_shift(const cv::Mat& f, int rows, int cols, int dx, int dy) {
    cv::Mat out(f.size(), f.type());
    for (int c = 0; c < f.rows; ++c)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                out.at<float>(c, ((i + dy + rows) % rows) * cols + (j + dx + cols) % cols) = f.at<float>(c, i * cols + j);
    return out;
}

TEST(KcfTracker, CyclicShiftsOfTheTemplateAreFound) {
    KCFTracker t;
    t.patch_dims[0] = t.patch_dims[1] = 8;
    t.patch_dims[2] = 31;
    const cv::Mat z = random_floats(31, 64, CV_32F, 9, 0, 0.3);
    t.target_freq = t.createGaussianPeak(8, 8);
    t.filter_freq = cv::Mat(8, 8, CV_32FC2, cv::Scalar::all(0));
    t.template_features = z;
    t.train(z, 1.0f);
    const cv::Point shifts[] = {{0, 0}, {1, 0}, {0, -2}, {3, 2}, {-3, -1}, {-2, 3}};
    for (const cv::Point& s : shifts) {
        float peak = 0;
        const cv::Point2f d = t.detect(t.template_features, cyclic_shift(z, 8, 8, s.x, s.y), peak);
        EXPECT_NEAR(d.x, s.x, 0.25f) << s;
        EXPECT_NEAR(d.y, s.y, 0.25f) << s;
        EXPECT_GT(peak, 0.5f) << s;
    }
}

TEST(KcfTracker, SubCellPeak) {
    KCFTracker t;
    EXPECT_EQ(t.subPixelPeak(1.0f, 2.0f, 3.0f), 0.0f);  // 2c = l + r
    EXPECT_EQ(t.subPixelPeak(0.5f, 1.0f, 0.5f), 0.0f);  // symmetric
    EXPECT_FLOAT_EQ(t.subPixelPeak(0.0f, 1.0f, 0.5f), 0.5f * 0.5f / 1.5f);
    EXPECT_FLOAT_EQ(t.subPixelPeak(0.5f, 1.0f, 0.0f), -0.5f * 0.5f / 1.5f);
}

TEST(KcfTracker, TemplateGeometry) {
    struct Case {
        cv::Rect box;
        cv::Size template_size;
        int grid_rows, grid_cols;
        float scale;
    } cases[] = {
        // 250-pixel window scaled to 32 and enlarged to 40: a 312-pixel square of the image.
        {{150, 150, 100, 100}, {40, 40}, 8, 8, 7.8125f},
        // 150 x 250: the larger side to 32, the other 19.2 -> 19 -> 24.
        {{150, 100, 60, 100}, {24, 40}, 8, 4, 7.8125f},
        // Small boxes are enlarged to the template.
        {{50, 50, 10, 10}, {40, 40}, 8, 8, 0.78125f},
    };
    const cv::Mat img = textured(400, 400, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box);
        KCFTracker t;
        ASSERT_TRUE(t.init(c.box, img));
        EXPECT_EQ(t.template_size_px, c.template_size);
        EXPECT_FLOAT_EQ(t.scale_now, c.scale);
        EXPECT_EQ(t.patch_dims[0], c.grid_rows);
        EXPECT_EQ(t.patch_dims[1], c.grid_cols);
        EXPECT_EQ(t.patch_dims[2], 31);
        const int cells = c.grid_rows * c.grid_cols;
        EXPECT_EQ(t.template_features.size(), cv::Size(cells, 31));
        EXPECT_EQ(t.window.size(), cv::Size(cells, 31));
        EXPECT_EQ(t.filter_freq.size(), cv::Size(c.grid_cols, c.grid_rows));
        EXPECT_EQ(t.filter_freq.type(), CV_32FC2);
        // The Hann window is 0 on the grid's border, largest in the middle.
        EXPECT_EQ(t.window.at<float>(0, 0), 0.0f);
        double lo, hi;
        cv::minMaxLoc(t.window, &lo, &hi);
        EXPECT_GT(hi, 0.5);
    }
}

TEST(KcfTracker, UnmovedTargetKeepsItsBox) {
    const cv::Mat grey = textured(240, 180, 11), colour = textured(240, 180, 12, CV_8UC3);
    const cv::Rect boxes[] = {{100, 70, 40, 40}, {20, 30, 60, 45}, {-10, 150, 50, 50}, {200, 5, 30, 50}};
    for (const cv::Mat& img : {grey, colour}) {
        for (const cv::Rect& b : boxes) {
            SCOPED_TRACE(testing::Message() << b << " channels " << img.channels());
            KCFTracker t;
            ASSERT_TRUE(t.init(b, img));
            EXPECT_EQ(t.update(img), b);
        }
    }
}

TEST(KcfTracker, FindsMovedTexture) {
    // A 40-pixel box: a 100-pixel window on a 40-pixel template, so one
    // cell is 12.5 pixels of the image. Sub-cell moves are found only in
    // part (the peak is fitted by a parabola over whole cells).
    const cv::Mat img = textured(240, 180, 13);
    const cv::Rect box(100, 70, 40, 40);
    struct Case {
        cv::Point2d move;
        double tolerance;
    } cases[] = {
        {{12.5, 0}, 2},    {{0, -12.5}, 2},   {{25, 12.5}, 2}, {{-12.5, -25}, 2},
        {{-25, 25}, 2},    {{6, -6}, 4},      {{-6, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.move);
        KCFTracker t;
        ASSERT_TRUE(t.init(box, img));
        const cv::Rect got = t.update(shifted(img, c.move.x, c.move.y));
        EXPECT_NEAR(got.x, box.x + c.move.x, c.tolerance);
        EXPECT_NEAR(got.y, box.y + c.move.y, c.tolerance);
        EXPECT_EQ(got.size(), box.size());
    }
}

// One step as the multi-face tracker takes it: init on the previous frame
// with the true box, update on the current frame. Mean and worst centre
// error against the truth over a generated sequence.
struct StepErrors {
    double mean = 0, worst = 0;
};

template <class Step>
StepErrors step_errors(const testutil::MovingTarget& seq, Step step) {
    StepErrors e;
    for (size_t f = 1; f < seq.frames.size(); ++f) {
        const cv::Rect box = step(seq.frames[f - 1], cv::Rect(seq.truth[f - 1]), seq.frames[f]);
        const double d = cv::norm(cv::Point2d(box.x + box.width * 0.5, box.y + box.height * 0.5) - seq.centre[f]);
        e.mean += d;
        e.worst = std::max(e.worst, d);
    }
    e.mean /= double(seq.frames.size() - 1);
    return e;
}

TEST(KcfTracker, FollowsAMovingTargetBesideOpenCVsKcf) {
    testutil::MovingTargetOptions o;
    o.frames = 80;
    o.target_width = o.target_height = 40;  // cells of 12.5 pixels
    o.max_speed = 12;
    const testutil::MovingTarget seq = testutil::make_moving_target(o);
    KCFTracker ours;
    const StepErrors still = step_errors(seq, [](const cv::Mat&, const cv::Rect& box, const cv::Mat&) { return box; });
    const StepErrors mine = step_errors(seq, [&](const cv::Mat& prev, const cv::Rect& box, const cv::Mat& cur) {
        return ours.init(box, prev) ? ours.update(cur) : cv::Rect();
    });
    // OpenCV's KCF (grey and colour-name pixels) learns on its first update.
    const StepErrors peer = step_errors(seq, [](const cv::Mat& prev, const cv::Rect& box, const cv::Mat& cur) {
        cv::Mat prev3, cur3;
        cv::cvtColor(prev, prev3, cv::COLOR_GRAY2BGR);
        cv::cvtColor(cur, cur3, cv::COLOR_GRAY2BGR);
        cv::Ptr<cv::TrackerKCF> kcf = cv::TrackerKCF::create();
        kcf->init(prev3, box);
        cv::Rect out = box;
        kcf->update(prev3, out);
        return kcf->update(cur3, out) ? out : cv::Rect();
    });
    RecordProperty("still_mean_px", std::to_string(still.mean));
    RecordProperty("ours_mean_px", std::to_string(mine.mean));
    RecordProperty("opencv_mean_px", std::to_string(peer.mean));
    ASSERT_GT(still.mean, 4.0) << "the target should move";
    EXPECT_LT(peer.mean, 0.5 * still.mean) << "the peer should follow this target";
    // Cells of 12.5 pixels: sub-cell motion is found only in part, but every
    // step moves towards the target and none is off by a cell.
    EXPECT_LT(mine.mean, 0.6 * still.mean) << "not moving: " << still.mean << ", OpenCV: " << peer.mean;
    EXPECT_LT(mine.worst, 12.5);
}

TEST(KcfTracker, BoxesAreKeptNearTheImage) {
    const cv::Mat img = textured(200, 150, 14);
    // Nothing to find in a flat image: the response is flat and its first
    // maximum, four cells up and left of the centre, is taken (50 pixels for
    // a 40-pixel box).
    const cv::Mat flat(150, 200, CV_8UC1, cv::Scalar(90));
    struct Case {
        const char* what;
        cv::Rect init_box;
        cv::Point2f searched_from;  // the box position given to update (NaN: init's)
        cv::Mat update_image;
        cv::Point expected;
        int tolerance;
    } cases[] = {
        {"inside", {100, 60, 40, 40}, {NAN, NAN}, flat, {50, 10}, 0},
        // Results left of or above the image keep two pixels on it.
        {"result left of the image", {-5, 50, 40, 40}, {NAN, NAN}, flat, {-38, 0}, 0},
        {"result above the image", {80, -5, 40, 40}, {NAN, NAN}, flat, {30, -38}, 0},
        // A box beyond an edge is first brought back: one pixel on the image
        // on the left and top, the second-last column or row on the right
        // and bottom. A window where the box was would miss the image.
        {"searched from the right of the image", {20, 50, 40, 40}, {250, 50}, flat, {148, 0}, 0},
        {"searched from below the image", {20, 50, 40, 40}, {80, 300}, flat, {30, 98}, 0},
        {"searched from the left of the image", {20, 50, 40, 40}, {-100, 50}, flat, {-38, 0}, 0},
        {"searched from above the image", {20, 50, 40, 40}, {80, -100}, flat, {30, -38}, 0},
        // From there it finds a target lying on the edge.
        {"finds from the left", {-20, 50, 40, 40}, {-100, 50}, img, {-20, 50}, 8},
        {"finds from above", {80, -20, 40, 40}, {80, -100}, img, {80, -20}, 8},
        {"finds from the right", {180, 50, 40, 40}, {250, 50}, img, {180, 50}, 8},
        {"finds from below", {80, 130, 40, 40}, {80, 300}, img, {80, 130}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KCFTracker t;
        ASSERT_TRUE(t.init(c.init_box, img));
        if (!std::isnan(c.searched_from.x)) {
            t.box.x = c.searched_from.x;
            t.box.y = c.searched_from.y;
        }
        const cv::Rect got = t.update(c.update_image);
        EXPECT_NEAR(got.x, c.expected.x, c.tolerance);
        EXPECT_NEAR(got.y, c.expected.y, c.tolerance);
        EXPECT_EQ(got.size(), c.init_box.size());
    }
}

TEST(KcfTracker, RefusedBoxesAndImagesLeaveTheBoxUnchanged) {
    const cv::Mat img = textured(160, 120, 15);
    const int limit = KCFTracker::kMaxBoxFrameSides * 160;
    struct Case {
        const char* what;
        cv::Rect box;
        cv::Mat image;
    } cases[] = {
        {"no area", {50, 50, 0, 0}, img},
        {"no width", {50, 50, 0, 30}, img},
        {"negative height", {50, 50, 30, -30}, img},
        {"too thin for a cell", {50, 20, 1, 100}, img},
        {"wider than the limit", {0, 0, limit + 1, 40}, img},
        {"huge", {-1000000000, -1000000000, 2000000000, 2000000000}, img},
        {"window misses the image", {-500, 40, 40, 40}, img},
        {"far below the image", {40, 1000000, 40, 40}, img},
        {"far beyond the image", {1 << 30, 1 << 30, 40, 40}, img},
        {"more than twice as tall as wide", {50, 20, 30, 70}, img},
        {"more than twice as wide as tall", {20, 50, 70, 30}, img},
        {"empty image", {50, 50, 40, 40}, cv::Mat()},
        {"16-bit image", {50, 50, 40, 40}, cv::Mat(120, 160, CV_16UC1, cv::Scalar(1000))},
        {"float image", {50, 50, 40, 40}, cv::Mat(120, 160, CV_32FC1, cv::Scalar(0.5))},
        {"four channels", {50, 50, 40, 40}, cv::Mat(120, 160, CV_8UC4, cv::Scalar::all(9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KCFTracker t;
        EXPECT_FALSE(t.init(c.box, c.image));
        EXPECT_EQ(t.update(img), c.box);
        EXPECT_EQ(t.update(c.image), c.box);
        // A refused box after a good one is not searched with the old model.
        ASSERT_TRUE(t.init({60, 40, 40, 40}, img));
        EXPECT_FALSE(t.init(c.box, c.image));
        EXPECT_EQ(t.update(img), c.box);
    }
    // An update image of another kind leaves a good box where it was.
    KCFTracker t;
    ASSERT_TRUE(t.init({60, 40, 40, 40}, img));
    EXPECT_EQ(t.update(cv::Mat(120, 160, CV_16UC1, cv::Scalar(3))), cv::Rect(60, 40, 40, 40));
    EXPECT_EQ(t.update(cv::Mat()), cv::Rect(60, 40, 40, 40));
}

TEST(KcfTracker, GreyPixelFeatures) {
    for (int type : {CV_8UC1, CV_8UC3}) {
        SCOPED_TRACE(type);
        const cv::Mat img = textured(200, 160, 16, type);
        KCFTracker t(false, true, false, false);
        const cv::Rect box(80, 60, 30, 30);
        ASSERT_TRUE(t.init(box, img));
        // 75-pixel window scaled to 32: one feature channel per pixel.
        EXPECT_EQ(t.template_size_px, cv::Size(32, 32));
        EXPECT_EQ(t.patch_dims[0], 32);
        EXPECT_EQ(t.patch_dims[1], 32);
        EXPECT_EQ(t.patch_dims[2], 1);
        EXPECT_EQ(t.update(img), box);
        const cv::Rect moved = t.update(shifted(img, 4, -3));
        EXPECT_NEAR(moved.x, 84, 1);
        EXPECT_NEAR(moved.y, 57, 1);
    }
}

TEST(KcfTracker, ColourFeatures) {
    KCFTracker t(true, true, false, true);
    const cv::Mat img = textured(200, 160, 17, CV_8UC3);
    const cv::Rect box(80, 60, 40, 40);
    ASSERT_TRUE(t.init(box, img));
    EXPECT_EQ(t.patch_dims[2], 46);
    ASSERT_EQ(t.template_features.rows, 46);
    // Each cell's colour shares add up to one (before the Hann window).
    for (int c = 0; c < t.template_features.cols; ++c) {
        const float w = t.window.at<float>(31, c);
        float sum = 0;
        for (int r = 31; r < 46; ++r) sum += t.template_features.at<float>(r, c);
        EXPECT_NEAR(sum, w, 1e-5f) << c;
    }
    EXPECT_EQ(t.update(img), box);
    // A plain colour goes to its nearest centroid.
    const cv::Mat red(160, 200, CV_8UC3, cv::Scalar(0, 0, 255));
    ASSERT_TRUE(t.init(box, red));
    const int middle = (t.patch_dims[0] / 2) * t.patch_dims[1] + t.patch_dims[1] / 2;
    cv::Mat lab;
    cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 255)), lab, cv::COLOR_BGR2Lab);
    const cv::Vec3b red_lab = lab.at<cv::Vec3b>(0, 0);
    int nearest = 0;
    float best = INFINITY;
    for (int k = 0; k < t.colour_centroids.rows; ++k) {
        float d = 0;
        for (int ch = 0; ch < 3; ++ch) d += std::pow(t.colour_centroids.at<float>(k, ch) - red_lab[ch], 2.0f);
        if (d < best) {
            best = d;
            nearest = k;
        }
    }
    for (int r = 31; r < 46; ++r) {
        const float v = t.template_features.at<float>(r, middle);
        if (r == 31 + nearest) {
            EXPECT_NEAR(v, t.window.at<float>(r, middle), 1e-5f);
        } else {
            EXPECT_EQ(v, 0.0f) << r;
        }
    }
    // Colour features need a colour image.
    EXPECT_FALSE(t.init(box, textured(200, 160, 18)));
    // Without cell histograms there are no colour features.
    KCFTracker grey_only(false, true, false, true);
    EXPECT_FALSE(grey_only.use_lab);
}

TEST(KcfTracker, SeveralScalesFollowAGrowingTarget) {
    const cv::Mat img = textured(300, 240, 19);
    const cv::Rect box(120, 90, 60, 60);
    const cv::Point2f centre(150, 120);
    cv::Mat zoomed;
    cv::warpAffine(img, zoomed, cv::getRotationMatrix2D(centre, 0, 1.05), img.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT);
    KCFTracker t(true, true, true, false);
    ASSERT_TRUE(t.init(box, img));
    const float scale = t.scale_now;
    const cv::Rect same = t.update(img);
    EXPECT_EQ(same, box);
    ASSERT_TRUE(t.init(box, img));
    const cv::Rect grown = t.update(zoomed);
    EXPECT_EQ(grown.width, 63);
    EXPECT_FLOAT_EQ(t.scale_now, scale * 1.05f);
    EXPECT_NEAR(grown.x + grown.width * 0.5, centre.x, 1.5);
}

}  // namespace
