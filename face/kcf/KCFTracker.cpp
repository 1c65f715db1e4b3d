/*
 * Follows one box by correlating the features of a padded window around it with a learnt template.
 * init extracts the features, builds the spectrum of the wanted response and trains the filter;
 * update extracts features again at the same template size and moves the box by the offset of the
 * response peak, trying a smaller and a larger window when several scales are enabled. getFeatures
 * reads box and scale_now, and its setup call fixes the template size, scale and Hann window that
 * later calls rely on, so init has to succeed before update can search. A successful extraction
 * also rewrites patch_dims, from which gaussianCorrelation takes the layout of the feature
 * matrices.
 */
#include "kcf/KCFTracker.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "features/FeatureMaps.h"
#include "kcf/FFTTools.h"
#include "kcf/RectTools.h"

namespace {

/* The search window may be at most this many times the image's larger side
 * (2.5 box sides of at most three image sides, and one scale step). */
constexpr float kMaxWindowFrameSides = 8.0f;

/* Colour centroids, CIE Lab on the 8-bit scale (L, a, b): black, white and
 * three greys, then red, green, blue, yellow, cyan, magenta, orange, brown
 * and a light and a dark skin tone. */
constexpr float kLabCentroids[15][3] = {
    {0, 128, 128},   {255, 128, 128}, {137, 128, 128}, {69, 128, 128},  {198, 128, 128},
    {136, 208, 195}, {224, 42, 211},  {82, 207, 20},   {248, 106, 223}, {233, 80, 114},
    {154, 226, 67},  {171, 171, 202}, {96, 178, 158},  {203, 138, 149}, {110, 145, 154},
};

// Grey images are refused when colour features are on, because the Lab conversion needs three
// channels.
bool usable_image(const cv::Mat& image, bool lab) {
    return !image.empty() && image.dims == 2 && image.depth() == CV_8U &&
           (image.channels() == 1 || image.channels() == 3) && (!lab || image.channels() == 3);
}

/* Truncates towards zero; false when v has no int value. */
bool to_int(float v, int& out) {
    // A double holds INT_MIN - 1 and INT_MAX + 1 exactly, so the comparison is precise: 2147483648
    // is refused, -0.5 becomes 0. The negated form also refuses NaN, for which the cast would be
    // undefined.
    const double d = v;
    if (!(d > double(INT_MIN) - 1.0 && d < double(INT_MAX) + 1.0)) return false;
    out = int(d);
    return true;
}

/* Nearest int of each value (ties to even), saturated. */
int round_sat(float v) {
    // NaN has no nearest int and becomes 0. The clamp is done in double because a float cannot
    // hold INT_MAX exactly.
    if (std::isnan(v)) return 0;
    return cvRound(std::min(std::max(double(v), double(INT_MIN)), double(INT_MAX)));
}

cv::Rect rounded(const cv::Rect_<float>& b) {
    return cv::Rect(round_sat(b.x), round_sat(b.y), round_sat(b.width), round_sat(b.height));
}

bool finite(const cv::Rect_<float>& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height);
}

}  // namespace

KCFTracker::KCFTracker(bool hog, bool fixed_window, bool multiscale, bool lab)
    : adapt_rate(0.075f),
      kernel_sigma(0.2f),
      regularization(0.0001f),
      cell_side(1),
      cell_area(1),
      pad_factor(2.5f),
      target_sigma_factor(0.125f),
      template_side(1),
      scale_ratio(1.0f),
      scale_penalty(1.0f),
      patch_dims{0, 0, 0},
      scale_now(1.0f),
      use_hog(false),
      use_lab(false) {
    // Without hog a cell is one pixel and the grid is the template itself. With hog the cells are
    // 4 pixels wide, and lab then overrides the rates and bandwidths just set for plain hog.
    if (hog) {
        adapt_rate = 0.012f;
        kernel_sigma = 0.6f;
        cell_side = 4;
        use_hog = true;
        if (lab) {
            adapt_rate = 0.005f;
            kernel_sigma = 0.4f;
            target_sigma_factor = 0.1f;
            use_lab = true;
            // The temporary matrix only wraps the constant table; the clone gives the tracker its
            // own writable copy, so the const_cast never leads to a write into the table.
            colour_centroids = cv::Mat(15, 3, CV_32F, const_cast<float*>(&kLabCentroids[0][0])).clone();
        }
    } else if (lab) {
        // use_lab stays false here, so grey images are still accepted.
        std::printf("Lab features are only used with HOG features.\n");
    }
    // Computed after cell_side has its final value: 16 for 4-pixel cells, 1 for grey pixels.
    cell_area = cell_side * cell_side;
    if (multiscale) {
        template_side = 96;
        scale_ratio = 1.05f;
        scale_penalty = 0.95f;
    } else {
        template_side = fixed_window ? 32 : 1;
        scale_ratio = 1.0f;
    }
}

bool KCFTracker::init(const cv::Rect& roi, cv::Mat image) {
    box = cv::Rect_<float>(float(roi.x), float(roi.y), float(roi.width), float(roi.height));
    // Whatever was learnt before goes, so that a refused box is never
    // searched with another box's model.
    filter_freq.release();
    target_freq.release();
    // The box has to be set before this call, which reads it. On failure the filter stays empty,
    // and update then returns the box without searching.
    template_features = getFeatures(image, true, 1.0f);
    if (template_features.empty()) return false;
    target_freq = createGaussianPeak(patch_dims[0], patch_dims[1]);
    // train refuses a filter of another size or type, so a zero one of the right shape is made
    // first. At rate 1 the old values get weight 0 and the learnt filter replaces them entirely.
    filter_freq = cv::Mat(patch_dims[0], patch_dims[1], CV_32FC2, cv::Scalar::all(0));
    train(template_features, 1.0f);
    return true;
}

cv::Rect KCFTracker::update(cv::Mat image) {
    // Kept so that a search that fails after the clamping below leaves the box as it was.
    const cv::Rect_<float> before = box;
    if (filter_freq.empty() || template_features.empty() || !usable_image(image, use_lab) || !finite(box)) {
        return rounded(before);
    }
    const float cols = float(image.cols), rows = float(image.rows);
    // Keep the box near the image before searching.
    if (box.x + box.width <= 0) box.x = -box.width + 1;
    // A box wholly outside keeps one pixel of overlap: height 40 at y -50 moves to y -39, so its
    // lower edge is at 1. On the far sides the corner is put two pixels before the edge.
    if (box.y + box.height <= 0) box.y = -box.height + 1;
    if (box.x >= cols - 1) box.x = cols - 2;
    if (box.y >= rows - 1) box.y = rows - 2;
    // The centre is taken before the scale search can change the width and height, so a change of
    // scale resizes the box around the same point.
    const float cx = box.x + box.width * 0.5f;
    const float cy = box.y + box.height * 0.5f;

    const cv::Mat x = getFeatures(image, false, 1.0f);
    // An empty result, or a grid other than the learnt one, cannot be compared with the template.
    if (x.size() != template_features.size()) {
        box = before;
        return rounded(before);
    }
    float peak = 0;
    cv::Point2f res = detect(template_features, x, peak);

    if (scale_ratio != 1.0f) {
        float new_peak = 0;
        cv::Mat smaller = getFeatures(image, false, 1.0f / scale_ratio);
        if (smaller.size() == template_features.size()) {
            const cv::Point2f new_res = detect(template_features, smaller, new_peak);
            // The weight favours keeping the current scale. With 0.95, a peak of 0.42 counts as
            // 0.399 and does not displace a peak of 0.40.
            if (scale_penalty * new_peak > peak) {
                res = new_res;
                peak = new_peak;
                scale_now /= scale_ratio;
                box.width /= scale_ratio;
                box.height /= scale_ratio;
            }
        }
        cv::Mat larger = getFeatures(image, false, scale_ratio);
        if (larger.size() == template_features.size()) {
            const cv::Point2f new_res = detect(template_features, larger, new_peak);
            if (scale_penalty * new_peak > peak) {
                res = new_res;
                peak = new_peak;
                scale_now *= scale_ratio;
                box.width *= scale_ratio;
                box.height *= scale_ratio;
            }
        }
    }

    // The displacement is in cells; cell_side turns it into template pixels and scale_now into
    // image pixels. An offset of 1.5 cells with cells of 4 and a scale of 2 moves the box by 12
    // pixels.
    box.x = cx - box.width / 2.0f + res.x * float(cell_side) * scale_now;
    box.y = cy - box.height / 2.0f + res.y * float(cell_side) * scale_now;
    // The moved box must still touch the image: its corner goes no further than the last column
    // and row, and a box past the near edges is left with two pixels inside.
    if (box.x >= cols - 1) box.x = cols - 1;
    if (box.y >= rows - 1) box.y = rows - 1;
    if (box.x + box.width <= 0) box.x = -box.width + 2;
    if (box.y + box.height <= 0) box.y = -box.height + 2;
    // A box that is not finite would make later updates return early without searching, so the old
    // one is put back.
    if (!finite(box)) {
        box = before;
        return rounded(before);
    }
    return rounded(box);
}

cv::Mat KCFTracker::getFeatures(const cv::Mat& image, bool setup, float scale_adjust) {
    if (!usable_image(image, use_lab) || (use_hog && cell_side < 1)) return cv::Mat();
    const float larger_side = float(std::max(image.cols, image.rows));
    const float box_limit = float(kMaxBoxFrameSides) * larger_side;
    // A box without area would make every size below 0 / 0; a box of many
    // image sides (diverged landmarks) would make the window unbounded.
    if (!finite(box) || !(box.width > 0 && box.height > 0 && box.width <= box_limit && box.height <= box_limit) ||
        !(scale_adjust > 0) || !std::isfinite(scale_adjust)) {
        return cv::Mat();
    }
    const float cx = box.x + box.width * 0.5f;
    const float cy = box.y + box.height * 0.5f;

    if (setup) {
        int pw = 0, ph = 0;
        if (!to_int(box.width * pad_factor, pw) || !to_int(box.height * pad_factor, ph) || pw < 1 || ph < 1) {
            return cv::Mat();
        }
        int tw = pw, th = ph;
        if (template_side > 1) {
            // The larger side of the padded window is mapped to template_side. A 40 x 80 box
            // padded by 2.5 gives 100 x 200; with 32 the scale is 6.25 and the template 16 x 32
            // before rounding.
            scale_now = float(pw >= ph ? pw : ph) / float(template_side);
            if (!to_int(float(pw) / scale_now, tw) || !to_int(float(ph) / scale_now, th)) return cv::Mat();
        } else {
            scale_now = 1.0f;
        }
        if (use_hog) {
            // Rounds down to a multiple of two cells and adds two more, so the cell count is even
            // and a border cell on each side can be lost. With 4-pixel cells, 16 x 32 becomes 24 x
            // 40.
            const int step = 2 * cell_side;
            tw = (tw / step) * step + step;
            th = (th / step) * step + step;
        } else {
            // Rounding down to even sizes turns a side of 1 into 0, which the size check below
            // refuses.
            tw = (tw / 2) * 2;
            th = (th / 2) * 2;
        }
        template_size_px = cv::Size(tw, th);
    }
    // Also refuses a search made before any setup call, when the template size is still zero.
    if (template_size_px.width < 1 || template_size_px.height < 1) return cv::Mat();

    int ww = 0, wh = 0, wx = 0, wy = 0;
    // The window is the template scaled back to image pixels: 24 x 40 at 6.25 gives 150 x 250.
    // scale_adjust changes only how much of the image is covered, since the result is resized to
    // the same template. The limit on both sides bounds the memory subwindow can ask for.
    if (!to_int(scale_adjust * scale_now * float(template_size_px.width), ww) ||
        !to_int(scale_adjust * scale_now * float(template_size_px.height), wh) || ww < 1 || wh < 1 ||
        float(ww) > kMaxWindowFrameSides * larger_side || float(wh) > kMaxWindowFrameSides * larger_side ||
        !to_int(cx - float(ww / 2), wx) || !to_int(cy - float(wh / 2), wy)) {
        return cv::Mat();
    }
    cv::Mat z = RectTools::subwindow(image, cv::Rect(wx, wy, ww, wh), cv::BORDER_REPLICATE);
    if (z.empty()) return cv::Mat();  // the window misses the image: nothing to replicate
    // z may still share the caller's pixels. As the size differs, resize gives it a new buffer and
    // the image is not written.
    if (z.size() != template_size_px) cv::resize(z, z, template_size_px);

    cv::Mat features;
    int dims[3] = {0, 0, 0};
    if (use_hog) {
        CvLSVMFeatureMapCaskade* map = nullptr;
        // The chain stops at the first step that fails. This function owns the map, and both the
        // failure branch and the normal path free it.
        const bool ok = getFeatureMaps(z, cell_side, &map) == 0 && normalizeAndTruncate(map, 0.2f) == 0 &&
                        PCAFeatureMaps(map) == 0 && map->cells_x > 0 && map->cells_y > 0;
        if (!ok) {
            freeFeatureMapObject(&map);
            return cv::Mat();
        }
        dims[0] = map->cells_y;
        dims[1] = map->cells_x;
        dims[2] = map->features_per_cell;
        // Cell-major values, transposed: one row per feature channel.
        features = cv::Mat(dims[0] * dims[1], dims[2], CV_32F, map->values).t();
        // The transpose was written into features' own memory by the assignment, so the values it
        // was built from can go now.
        freeFeatureMapObject(&map);

        // Adds one row per centroid, holding the part of each cell's pixels that is nearest to
        // that colour.
        if (use_lab) {
            cv::Mat lab;
            cv::cvtColor(z, lab, cv::COLOR_BGR2Lab);
            const int centroids = colour_centroids.rows;
            if (colour_centroids.type() != CV_32F || colour_centroids.cols != 3 || centroids < 1) return cv::Mat();
            cv::Mat colours = cv::Mat::zeros(centroids, dims[0] * dims[1], CV_32F);
            // Each pixel adds an equal share, so a cell's colour values sum to 1. In a 4 x 4 cell,
            // 12 pixels near one centroid and 4 near another give 0.75 and 0.25.
            const float share = 1.0f / float(cell_area);
            for (int ci = 0; ci < dims[0]; ++ci) {
                for (int cj = 0; cj < dims[1]; ++cj) {
                    // Cells start one cell in from each border, as the histograms do.
                    for (int y = (ci + 1) * cell_side; y < (ci + 2) * cell_side; ++y) {
                        const cv::Vec3b* px = lab.ptr<cv::Vec3b>(y);
                        for (int xx = (cj + 1) * cell_side; xx < (cj + 2) * cell_side; ++xx) {
                            const float l = px[xx][0], a = px[xx][1], b = px[xx][2];
                            int best = 0;
                            float best_d = INFINITY;
                            for (int c = 0; c < centroids; ++c) {
                                const float* k = colour_centroids.ptr<float>(c);
                                const float d = (l - k[0]) * (l - k[0]) + (a - k[1]) * (a - k[1]) + (b - k[2]) * (b - k[2]);
                                // Squared distances suffice for finding the nearest. The strict
                                // comparison leaves a tie with the earlier centroid.
                                if (d < best_d) {
                                    best_d = d;
                                    best = c;
                                }
                            }
                            // The column index counts cells row by row, the order the histogram
                            // columns have, so the appended rows describe the same cells.
                            colours.at<float>(best, ci * dims[1] + cj) += share;
                        }
                    }
                }
            }
            features.push_back(colours);
            dims[2] += centroids;
        }
    } else {
        cv::Mat grey;
        if (z.channels() == 3) {
            cv::cvtColor(z, grey, cv::COLOR_BGR2GRAY);
        } else {
            grey = z;
        }
        // Maps 0..255 to -0.5..0.5. Grey features keep the image's two-dimensional layout, unlike
        // the one-row-per-channel layout of the histograms.
        grey.convertTo(features, CV_32F, 1.0 / 255.0);
        features -= cv::Scalar::all(0.5);
        dims[0] = z.rows;
        dims[1] = z.cols;
        dims[2] = 1;
    }
    // The Hann window is 0 on the grid's first and last rows and columns: a
    // grid two cells across (a box more than twice as tall as wide, or the
    // reverse) would leave every feature 0 and make the search land anywhere.
    if (dims[0] < 3 || dims[1] < 3) return cv::Mat();
    // Has to come before createHanningMats, which sizes the window from patch_dims.
    std::copy(dims, dims + 3, patch_dims);

    if (setup) createHanningMats();
    if (window.size() != features.size()) return cv::Mat();
    return features.mul(window);
}

void KCFTracker::createHanningMats() {
    const int rows = patch_dims[0], cols = patch_dims[1];
    if (rows < 1 || cols < 1) {
        window.release();
        return;
    }
    // For n = 5 the weights are 0, 0.5, 1, 0.5, 0. A single sample gets 1, which avoids a division
    // by n - 1 = 0.
    auto hann = [](int i, int n) {
        return n > 1 ? float(0.5 * (1.0 - std::cos(2.0 * CV_PI * double(i) / double(n - 1)))) : 1.0f;
    };
    // The outer product h2 x h1, by hand: a matrix product would wake the
    // BLAS threads for a few dozen values.
    std::vector<float> h1(size_t(cols), 0.0f);
    for (int j = 0; j < cols; ++j) h1[size_t(j)] = hann(j, cols);
    cv::Mat h2d(rows, cols, CV_32F);
    for (int i = 0; i < rows; ++i) {
        const float h2 = hann(i, rows);
        float* out = h2d.ptr<float>(i);
        for (int j = 0; j < cols; ++j) out[j] = h2 * h1[size_t(j)];
    }
    if (use_hog) {
        // The weights are flattened row by row, matching the cell order of the feature columns,
        // and repeated for each channel so that one element-wise product applies them.
        const cv::Mat flat = h2d.reshape(1, 1);
        window = cv::Mat(patch_dims[2], rows * cols, CV_32F);
        for (int i = 0; i < patch_dims[2]; ++i) flat.copyTo(window.row(i));
    } else {
        window = h2d;
    }
}

cv::Mat KCFTracker::createGaussianPeak(int rows, int cols) {
    if (rows < 1 || cols < 1) return cv::Mat();
    cv::Mat_<float> res(rows, cols);
    const int half_rows = rows / 2, half_cols = cols / 2;
    // The bandwidth follows the size of the target, not of the padded window. An 8 x 8 grid with
    // pad 2.5 and factor 0.125 gives sigma 0.4, so a direct neighbour of the peak has exp(-3.125),
    // about 0.044.
    const float sigma = std::sqrt(float(rows) * float(cols)) / pad_factor * target_sigma_factor;
    const float mult = -0.5f / (sigma * sigma);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int di = i - half_rows, dj = j - half_cols;
            res(i, j) = std::exp(mult * float(di * di + dj * dj));
        }
    }
    return FFTTools::fftd(res);
}

cv::Mat KCFTracker::gaussianCorrelation(cv::Mat x1, cv::Mat x2) {
    const int rows = patch_dims[0], cols = patch_dims[1], channels = patch_dims[2];
    if (rows < 1 || cols < 1 || channels < 1 || x1.type() != CV_32F || x2.type() != CV_32F || x1.size() != x2.size()) {
        return cv::Mat();
    }
    // Histogram features must have one row per channel and one column per cell, grey features the
    // shape of the grid.
    if (use_hog ? (x1.rows != channels || x1.cols != rows * cols) : (x1.rows != rows || x1.cols != cols)) {
        return cv::Mat();
    }
    if (!x1.isContinuous()) x1 = x1.clone();
    if (!x2.isContinuous()) x2 = x2.clone();

    // The channels' cross-power spectra summed, then one inverse transform
    // (the transform is linear, so this is the sum of the channels'
    // correlations); a sample against itself needs each spectrum once.
    const bool same = x1.data == x2.data && x1.step == x2.step;
    cv::Mat spectra = cv::Mat::zeros(rows, cols, CV_32FC2), product;
    auto accumulate = [&](const cv::Mat& a, const cv::Mat& b) {
        const cv::Mat fa = FFTTools::fftd(a);
        // The last argument conjugates the second spectrum, which makes the product a correlation
        // instead of a convolution.
        cv::mulSpectrums(fa, same ? fa : FFTTools::fftd(b), product, 0, true);
        spectra += product;
    };
    if (use_hog) {
        for (int i = 0; i < channels; ++i) accumulate(x1.row(i).reshape(1, rows), x2.row(i).reshape(1, rows));
    } else {
        accumulate(x1, x2);
    }
    cv::Mat back = FFTTools::fftd(spectra, true);
    // Puts the zero shift at the centre of the grid, where the Gaussian target has its peak and
    // from where detect measures.
    FFTTools::rearrange(back);
    const cv::Mat c = FFTTools::real(back);
    const double n = double(rows) * double(cols) * double(channels);
    const double energy = cv::sum(x1.mul(x1))[0] + cv::sum(x2.mul(x2))[0];
    cv::Mat d;
    // The squared distance for each shift is |x1|^2 + |x2|^2 - 2c, averaged over the feature
    // values. Rounding can take it slightly below 0, and the clamp keeps the kernel from exceeding
    // 1.
    cv::max((energy - 2.0 * c) / n, 0.0, d);
    cv::Mat k;
    cv::exp(-d / double(kernel_sigma * kernel_sigma), k);
    return k;
}

void KCFTracker::train(cv::Mat x, float rate) {
    const cv::Mat k = gaussianCorrelation(x, x);
    if (k.empty()) return;
    cv::Mat kf = FFTTools::fftd(k);
    // Added to the real channel alone, as the regularisation is a real constant. It damps
    // frequencies where the kernel has little energy, which the division below would otherwise
    // amplify.
    kf += cv::Scalar(regularization, 0);
    // Checked before anything is assigned, so a mismatch leaves the model untouched.
    if (target_freq.size() != kf.size() || target_freq.type() != kf.type() || filter_freq.size() != kf.size() ||
        filter_freq.type() != kf.type() || template_features.size() != x.size()) {
        return;
    }
    const cv::Mat alpha = FFTTools::complexDivision(target_freq, kf);
    template_features = (1.0f - rate) * template_features + rate * x;
    filter_freq = (1.0f - rate) * filter_freq + rate * alpha;
}

cv::Point2f KCFTracker::detect(cv::Mat z, cv::Mat x, float& peak_value) {
    peak_value = 0;
    // The image features come first and the template second; swapping them would reverse the
    // direction of the displacement. When both are equal the response is close to the target and
    // its peak gives a displacement near 0.
    const cv::Mat k = gaussianCorrelation(x, z);
    if (k.empty() || filter_freq.size() != k.size() || filter_freq.type() != CV_32FC2) return cv::Point2f(0, 0);
    const cv::Mat res = FFTTools::real(FFTTools::fftd(FFTTools::complexMultiplication(filter_freq, FFTTools::fftd(k)), true));

    cv::Point peak_at;
    double peak = 0;
    cv::minMaxLoc(res, nullptr, &peak, nullptr, &peak_at);
    peak_value = float(peak);
    cv::Point2f p(float(peak_at.x), float(peak_at.y));
    // A peak on the grid's border lacks one neighbour and keeps its whole-cell position in that
    // direction.
    if (peak_at.x > 0 && peak_at.x < res.cols - 1) {
        p.x += subPixelPeak(res.at<float>(peak_at.y, peak_at.x - 1), peak_value, res.at<float>(peak_at.y, peak_at.x + 1));
    }
    if (peak_at.y > 0 && peak_at.y < res.rows - 1) {
        p.y += subPixelPeak(res.at<float>(peak_at.y - 1, peak_at.x), peak_value, res.at<float>(peak_at.y + 1, peak_at.x));
    }
    // The same integer halves as in createGaussianPeak, so an unmoved target gives 0 for odd sizes
    // too.
    p.x -= float(res.cols / 2);
    p.y -= float(res.rows / 2);
    return p;
}

float KCFTracker::subPixelPeak(float left, float center, float right) {
    // Vertex of the parabola through three equally spaced values. For 0.6, 1.0, 0.8 the divisor is
    // 0.6 and the offset 0.5 * 0.2 / 0.6, about 0.17 towards the right. With the centre as maximum
    // the offset stays within half a cell; three equal values give 0.
    const float divisor = 2 * center - right - left;
    if (divisor == 0) return 0;
    return float(0.5 * (double(right) - double(left)) / double(divisor));
}
