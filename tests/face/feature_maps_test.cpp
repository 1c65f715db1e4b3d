// Cell-histogram features. The per-pixel gradients and orientation bins are
// checked against OpenCV's HOGDescriptor::computeGradient (gamma off) on
// random images; the cell histograms, normalisation and reduction against
// double-precision references written from the maths (bilinear spreading
// between cell centres, four block energies, truncation, sums).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "features/FeatureMaps.h"

namespace {

// Gives each map a single owner while the tests take it through its stages: getFeatureMaps
// allocates it with 27 values a cell, normalizeAndTruncate turns them into 108 and PCAFeatureMaps
// into 31, both in the same object. The deleter gets the pointer by value, so freeFeatureMapObject
// nulls only that local copy. unique_ptr does not call its deleter on null, so a call that yields
// no map needs no special care.
struct MapDeleter {
    void operator()(CvLSVMFeatureMapCaskade* m) const { freeFeatureMapObject(&m); }
};
using MapPtr = std::unique_ptr<CvLSVMFeatureMapCaskade, MapDeleter>;

// ASSERT_ macros return void and cannot be used in a function with a result, so a failure here is
// only recorded. Callers that dereference the result check it themselves.
MapPtr feature_maps(const cv::Mat& image, int k) {
    CvLSVMFeatureMapCaskade* m = nullptr;
    EXPECT_EQ(getFeatureMaps(image, k, &m), 0);
    return MapPtr(m);
}

// The upper bound 256 is exclusive, so 8-bit pixels cover 0 to 255. The same seed and size give
// the same image again. The 0 x 0 grid case gets an empty matrix, which is returned unfilled.
cv::Mat random_image(int w, int h, int type, uint64_t seed) {
    cv::Mat img(h, w, type);
    if (!img.empty()) cv::RNG(seed).fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Cells lie row by row with the features of one cell side by side. On a grid 5 cells wide with 27
// features, cell (1, 2) feature 3 is at (1 * 5 + 2) * 27 + 3 = 192. The stride comes from the map
// itself, so this works after every stage.
float at(const CvLSVMFeatureMapCaskade& m, int i, int j, int f) {
    return m.values[(size_t(i) * m.cells_x + j) * m.features_per_cell + f];
}

TEST(FeatureMaps, PixelGradientsAgreeWithOpenCVHog) {
    struct Case {
        const char* what;
        int type;
        bool sensitive;
    } cases[] = {
        {"grey, contrast-insensitive", CV_8UC1, false},
        {"grey, contrast-sensitive", CV_8UC1, true},
        {"colour (strongest channel), contrast-insensitive", CV_8UC3, false},
        {"colour (strongest channel), contrast-sensitive", CV_8UC3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both layouts have bins 20 degrees wide: 18 over the full circle, or 9 over the half
        // circle where opposite directions count as one.
        const int bins = c.sensitive ? 18 : 9;
        const cv::Mat img = random_image(37, 29, c.type, 11 + uint64_t(c.type) + c.sensitive);
        // The last argument selects signed gradients and has to agree with the bin count chosen
        // above. The false after 0.2 turns gamma correction off, which would otherwise change the
        // pixel values before they are differenced.
        cv::HOGDescriptor hog(cv::Size(8, 8), cv::Size(8, 8), cv::Size(8, 8), cv::Size(8, 8), bins, 1, -1,
                              cv::HOGDescriptor::L2Hys, 0.2, false, cv::HOGDescriptor::DEFAULT_NLEVELS,
                              c.sensitive);
        cv::Mat grad, qangle;
        hog.computeGradient(img, grad, qangle);
        ASSERT_EQ(grad.size(), img.size());

        cv::Mat mag, bin;
        ASSERT_EQ(featureMapGradients(img, mag, bin), 0);
        int compared = 0;
        // The outermost rows and columns are left out: a central difference needs a neighbour on
        // both sides.
        for (int y = 1; y < img.rows - 1; ++y) {
            for (int x = 1; x < img.cols - 1; ++x) {
                const cv::Vec2f g = grad.at<cv::Vec2f>(y, x);
                const cv::Vec2b q = qangle.at<cv::Vec2b>(y, x);
                // HOG shares one magnitude between two bins with weights that add up to one, so
                // the sum gives the magnitude back.
                const float hog_mag = g[0] + g[1];
                ASSERT_NEAR(mag.at<float>(y, x), hog_mag, 1e-4f * std::max(1.0f, hog_mag)) << x << "," << y;
                // A zero gradient has no direction to compare, and frac below would be 0 / 0.
                if (hog_mag == 0) continue;
                // Which channels are strongest: a tie between channels with
                // different gradients may pick either.
                int strongest = 0, best = -1;
                // best starts below any squared magnitude, so the first channel always sets
                // strongest to 1, even with a zero gradient. The squares are integers, which makes
                // the test for a tie exact. A grey image has one channel and is never skipped
                // here.
                for (int ch = 0; ch < img.channels(); ++ch) {
                    auto px = [&](int yy, int xx) { return int(img.ptr<uint8_t>(yy)[xx * img.channels() + ch]); };
                    const int gx = px(y, x + 1) - px(y, x - 1), gy = px(y + 1, x) - px(y - 1, x);
                    const int m2 = gx * gx + gy * gy;
                    if (m2 > best) {
                        best = m2;
                        strongest = 1;
                    } else if (m2 == best) {
                        ++strongest;
                    }
                }
                if (strongest > 1) continue;
                // HOG splits between the two bin centres around the angle;
                // our sector is the nearest direction, half a bin on: the
                // upper of HOG's two bins, or a neighbour right at a border
                // (HOG's angle is approximate).
                const int ours = c.sensitive ? bin.at<uint8_t>(y, x) : bin.at<uint8_t>(y, x) % 9;
                // The share of the magnitude in HOG's upper bin: near 0 the angle is at the lower
                // bin's centre, near 1 at the upper one's. With 9 bins, 25 degrees is 0.75 of the
                // way from centre 10 to centre 30, and the nearest multiple of 20 is sector 1, the
                // upper bin.
                const float frac = g[1] / hog_mag;
                const int upper = q[1];
                // Adding bins before the remainder keeps the index from going negative: below
                // upper bin 0 comes bin 8 of 9, or 17 of 18.
                const bool ok = ours == upper || (frac < 0.02f && ours == (upper + bins - 1) % bins) ||
                                (frac > 0.98f && ours == (upper + 1) % bins);
                EXPECT_TRUE(ok) << "pixel " << x << "," << y << ": ours " << ours << ", HOG bins " << int(q[0])
                                << "/" << int(q[1]) << " split " << frac;
                ++compared;
            }
        }
        // The interior has 35 * 27 = 945 pixels. The lower limit keeps the test from passing
        // because nearly all of them were skipped as flat or tied.
        EXPECT_GT(compared, 800);
    }
}

TEST(FeatureMaps, HistogramsSpreadEachPixelBetweenCellCentres) {
    for (int k : {4, 6}) {
        for (int type : {CV_8UC1, CV_8UC3}) {
            SCOPED_TRACE(testing::Message() << "cell " << k << " type " << type);
            // Not a whole number of cells: the remainder is left out.
            const cv::Mat img = random_image(5 * k + 3, 4 * k + 1, type, 21 + uint64_t(k));
            MapPtr m = feature_maps(img, k);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->cells_x, 5);
            ASSERT_EQ(m->cells_y, 4);
            ASSERT_EQ(m->features_per_cell, 27);

            cv::Mat mag, bin;
            ASSERT_EQ(featureMapGradients(img, mag, bin), 0);
            std::vector<double> ref(size_t(5 * 4 * 27), 0.0);
            // Each vote goes into two places of a cell: slots 0 to 8 ignore the sign of the
            // direction, slots 9 to 26 keep it. Bin 12 adds to slots 3 and 21. Votes for cells
            // outside the 4 x 5 grid are dropped, which is how magnitude is lost at the rim.
            auto add = [&](int i, int j, int b, double v) {
                if (i < 0 || i >= 4 || j < 0 || j >= 5) return;
                ref[size_t((i * 5 + j) * 27 + b % 9)] += v;
                ref[size_t((i * 5 + j) * 27 + 9 + b)] += v;
            };
            double spread_total = 0;
            for (int y = 1; y < img.rows - 1; ++y) {
                for (int x = 1; x < img.cols - 1; ++x) {
                    const int i = y / k, j = x / k;
                    // Pixels of the remainder give nothing at all, not even to the last whole cell
                    // beside them. For k = 4 the image is 23 wide, so columns 20 and 21 are
                    // skipped here.
                    if (i >= 4 || j >= 5) continue;
                    // Distance from the own cell's centre, in cells.
                    const double dy = (y - i * k + 0.5 - k / 2.0) / k, dx = (x - j * k + 0.5 - k / 2.0) / k;
                    // The second cell is the one on the side the pixel leans to. It may be -1 or
                    // one past the end; add() drops those.
                    const int ni = i + (dy < 0 ? -1 : 1), nj = j + (dx < 0 ? -1 : 1);
                    const double r = mag.at<float>(y, x);
                    const int b = bin.at<uint8_t>(y, x);
                    const double wy = 1 - std::fabs(dy), wx = 1 - std::fabs(dx);
                    // The four weights add up to one, so a pixel whose four cells are all on the
                    // grid hands out exactly its magnitude r.
                    add(i, j, b, r * wy * wx);
                    add(ni, j, b, r * (1 - wy) * wx);
                    add(i, nj, b, r * wy * (1 - wx));
                    add(ni, nj, b, r * (1 - wy) * (1 - wx));
                    // Counted in full, before add() drops anything, so this is an upper bound for
                    // what the histograms can hold.
                    spread_total += r;
                }
            }
            double max_ref = 0, insensitive_total = 0, sensitive_total = 0;
            for (double v : ref) max_ref = std::max(max_ref, v);
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 5; ++j) {
                    for (int f = 0; f < 27; ++f) {
                        const double v = at(*m, i, j, f);
                        // The tolerance follows the largest histogram value, as the map sums in
                        // float and the reference in double.
                        EXPECT_NEAR(v, ref[size_t((i * 5 + j) * 27 + f)], 1e-5 * max_ref) << i << "," << j << "," << f;
                        (f < 9 ? insensitive_total : sensitive_total) += v;
                    }
                }
            }
            // Both halves hold every pixel's magnitude, less what fell off the grid.
            EXPECT_NEAR(insensitive_total, sensitive_total, 1e-5 * insensitive_total);
            // Strictly less, because pixels in the outer halves of the rim cells lose part of
            // their magnitude. The lower limit of one half catches a map that loses far more than
            // the rim explains.
            EXPECT_LT(insensitive_total, spread_total);
            EXPECT_GT(insensitive_total, 0.5 * spread_total);
        }
    }
}

TEST(FeatureMaps, GridSizesThroughTheStages) {
    struct Case {
        int w, h, k;
        int cells_x, cells_y;      // after getFeatureMaps
        int inner_x, inner_y;      // after normalizeAndTruncate (and the reduction)
    } cases[] = {
        {40, 40, 4, 10, 10, 8, 8},
        {43, 22, 4, 10, 5, 8, 3},
        {12, 12, 4, 3, 3, 1, 1},
        {11, 40, 4, 2, 10, 0, 0},  // under three cells across: nothing left
        {40, 8, 4, 10, 2, 0, 0},
        {3, 3, 4, 0, 0, 0, 0},
        {40, 40, 40, 1, 1, 0, 0},
        {40, 40, 1000000, 0, 0, 0, 0},
        {0, 0, 4, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cell " << c.k);
        const cv::Mat img = random_image(c.w, c.h, CV_8UC1, 31);
        MapPtr m = feature_maps(img, c.k);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->cells_x, c.cells_x);
        EXPECT_EQ(m->cells_y, c.cells_y);
        EXPECT_EQ(m->features_per_cell, 27);
        // Normalising needs neighbours on all sides, so one cell is lost at each edge: 10 x 5
        // becomes 8 x 3. If either side has fewer than three cells, both counts become 0, as 2 x
        // 10 shows, and the call still succeeds.
        ASSERT_EQ(normalizeAndTruncate(m.get(), 0.2f), 0);
        EXPECT_EQ(m->cells_x, c.inner_x);
        EXPECT_EQ(m->cells_y, c.inner_y);
        EXPECT_EQ(m->features_per_cell, 108);
        ASSERT_EQ(PCAFeatureMaps(m.get()), 0);
        EXPECT_EQ(m->cells_x, c.inner_x);
        EXPECT_EQ(m->cells_y, c.inner_y);
        EXPECT_EQ(m->features_per_cell, 31);
        // An empty grid has no value array, yet its feature count is still set. Code that reads
        // values has to look at the cell counts first.
        EXPECT_EQ(m->values == nullptr, c.inner_x * c.inner_y == 0);
    }
}

TEST(FeatureMaps, RefusedArguments) {
    const cv::Mat grey = random_image(16, 16, CV_8UC1, 41);
    // A real object on the stack, so that a null in m afterwards can only have been written by the
    // call. It must not reach freeFeatureMapObject.
    CvLSVMFeatureMapCaskade dummy{};
    CvLSVMFeatureMapCaskade* m = &dummy;  // nulled by a refusal
    EXPECT_EQ(getFeatureMaps(grey, 0, &m), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(getFeatureMaps(grey, -4, &m), -1);
    EXPECT_EQ(getFeatureMaps(grey, 4, nullptr), -1);
    for (int type : {CV_16UC1, CV_8SC1, CV_64FC1, CV_8UC(5)}) {
        cv::Mat other(16, 16, type);
        // Filled by bytes so that the content is defined whatever the element type; only the type
        // should decide the refusal.
        std::memset(other.data, 3, other.total() * other.elemSize());
        EXPECT_EQ(getFeatureMaps(other, 4, &m), -1) << type;
        EXPECT_EQ(m, nullptr);
    }
    // A float image works like the 8-bit one with the same values.
    cv::Mat as_float;
    grey.convertTo(as_float, CV_32F);
    MapPtr a = feature_maps(grey, 4), b = feature_maps(as_float, 4);
    ASSERT_TRUE(a && b);
    // 16 x 16 pixels in cells of 4 give 4 x 4 = 16 cells of 27 values.
    for (int i = 0; i < 16 * 27; ++i) ASSERT_FLOAT_EQ(a->values[i], b->values[i]);

    // Stages out of order.
    EXPECT_EQ(PCAFeatureMaps(a.get()), -1);
    ASSERT_EQ(normalizeAndTruncate(a.get(), 0.2f), 0);
    // The first call replaced the 27 values in place, so a second one has no raw histograms to
    // work on.
    EXPECT_EQ(normalizeAndTruncate(a.get(), 0.2f), -1);
    EXPECT_EQ(normalizeAndTruncate(nullptr, 0.2f), -1);
    EXPECT_EQ(PCAFeatureMaps(nullptr), -1);

    EXPECT_EQ(allocFeatureMapObject(&m, -1, 2, 3), -1);
    // Each factor fits an int, but the product is 2^90 and does not even fit 64 bits.
    EXPECT_EQ(allocFeatureMapObject(&m, 1 << 30, 1 << 30, 1 << 30), -1);
    EXPECT_EQ(allocFeatureMapObject(nullptr, 1, 1, 1), -1);
    ASSERT_EQ(allocFeatureMapObject(&m, 3, 2, 5), 0);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(m->values[i], 0.0f);
    EXPECT_EQ(freeFeatureMapObject(&m), 0);
    EXPECT_EQ(m, nullptr);
    // Freeing through a pointer that is already null succeeds, so cleaning up twice does no harm.
    EXPECT_EQ(freeFeatureMapObject(&m), 0);
}

TEST(FeatureMaps, UniformAndOneDirectionPatches) {
    // Uniform: no gradient anywhere, and the normalisers are FLT_EPSILON.
    MapPtr flat = feature_maps(cv::Mat(40, 40, CV_8UC1, cv::Scalar(77)), 4);
    // With all energies zero each quotient is 0 / FLT_EPSILON = 0; without the epsilon it would be
    // 0 / 0 and spread NaN into the reduced values.
    ASSERT_EQ(normalizeAndTruncate(flat.get(), 0.2f), 0);
    ASSERT_EQ(PCAFeatureMaps(flat.get()), 0);
    for (int i = 0; i < 8 * 8 * 31; ++i) ASSERT_EQ(flat->values[i], 0.0f);

    // Horizontal ramps: to the right bin 0, to the left contrast-sensitive
    // bin 9; contrast-insensitive bin 0 for both.
    struct Case {
        const char* what;
        int slope;
        int sensitive_bin;
    } cases[] = {{"brighter to the right", 3, 0}, {"brighter to the left", -3, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat ramp(24, 24, CV_8UC1);
        // The values stay between 92 and 164 for both slopes, so the cast to 8 bits never wraps
        // and the step is the same everywhere.
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) ramp.at<uint8_t>(y, x) = uint8_t(128 + c.slope * (x - 12));
        MapPtr m = feature_maps(ramp, 4);
        for (int i = 0; i < m->cells_y; ++i) {
            for (int j = 0; j < m->cells_x; ++j) {
                EXPECT_GT(at(*m, i, j, 0), 0.0f);
                // Compared exactly: with a single direction in the image both slots have to
                // collect the same sums.
                EXPECT_EQ(at(*m, i, j, 0), at(*m, i, j, 9 + c.sensitive_bin));
                for (int f = 1; f < 27; ++f) {
                    if (f != 9 + c.sensitive_bin) {
                        EXPECT_EQ(at(*m, i, j, f), 0.0f) << f;
                    }
                }
            }
        }
    }
}

// The 31 values of an inner cell straight from the 27 of its neighbourhood.
std::vector<double> reduced_reference(const CvLSVMFeatureMapCaskade& m27, int i, int j, double tau) {
    // Only the nine contrast-insensitive bins count towards the energy, also when
    // contrast-sensitive bins are divided by it.
    auto energy = [&](int ci, int cj) {
        double e = 0;
        for (int b = 0; b < 9; ++b) e += double(at(m27, ci, cj, b)) * at(m27, ci, cj, b);
        return e;
    };
    const int di[4] = {1, -1, 1, -1}, dj[4] = {1, 1, -1, -1};
    double norm[4];
    for (int n = 0; n < 4; ++n) {
        // Each norm covers a 2 x 2 block made of the cell, one horizontal, one vertical and one
        // diagonal neighbour. The cell therefore must not lie on the rim of the raw grid, or at()
        // would read outside it.
        norm[n] = std::sqrt(energy(i, j) + energy(i, j + dj[n]) + energy(i + di[n], j) + energy(i + di[n], j + dj[n])) +
                  FLT_EPSILON;
    }
    std::vector<double> out(31, 0.0);
    for (int n = 0; n < 4; ++n) {
        for (int b = 0; b < 18; ++b) {
            // Each quotient is truncated before it is summed; truncating the sum instead would
            // give other values.
            const double v = std::min(tau, at(m27, i, j, 9 + b) / norm[n]);
            // The order differs from the raw map: 0 to 17 are the contrast-sensitive bins, 18 to
            // 26 the insensitive ones, and 27 to 30 hold one sum for each block.
            out[size_t(b)] += 0.5 * v;
            out[size_t(27 + n)] += v / std::sqrt(18.0);
        }
        for (int b = 0; b < 9; ++b) out[size_t(18 + b)] += 0.5 * std::min(tau, at(m27, i, j, b) / norm[n]);
    }
    return out;
}

TEST(FeatureMaps, NormalisedAndReducedValues) {
    for (float tau : {0.2f, 0.05f}) {
        SCOPED_TRACE(testing::Message() << "truncation " << tau);
        const cv::Mat img = random_image(28, 24, CV_8UC3, 51);
        MapPtr m27 = feature_maps(img, 4);
        // A second map of the same image, because normalising overwrites its map while the
        // reference still needs the 27 raw values in m27.
        CvLSVMFeatureMapCaskade* raw = nullptr;
        ASSERT_EQ(getFeatureMaps(img, 4, &raw), 0);
        MapPtr m(raw);
        ASSERT_EQ(normalizeAndTruncate(m.get(), tau), 0);
        ASSERT_EQ(m->cells_x, 5);
        ASSERT_EQ(m->cells_y, 4);
        int at_tau = 0;
        for (int v = 0; v < 5 * 4 * 108; ++v) {
            ASSERT_LE(m->values[v], tau);
            ASSERT_GE(m->values[v], 0.0f);
            // Exact comparison works because truncation stores tau itself. The count shows that
            // the limit was really reached and not merely respected.
            at_tau += m->values[v] == tau;
        }
        EXPECT_GT(at_tau, 0) << "truncation never happened";
        ASSERT_EQ(PCAFeatureMaps(m.get()), 0);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 5; ++j) {
                // The rim was dropped, so inner cell (0, 0) is raw cell (1, 1).
                const std::vector<double> ref = reduced_reference(*m27, i + 1, j + 1, tau);
                for (int f = 0; f < 31; ++f) {
                    EXPECT_NEAR(at(*m, i, j, f), ref[size_t(f)], 1e-5) << i << "," << j << "," << f;
                }
            }
        }
    }
}

}  // namespace
