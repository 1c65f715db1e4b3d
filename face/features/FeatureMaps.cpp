/*
 * Computes gradient-orientation histograms over square cells of an image and condenses them into a
 * short descriptor per cell. getFeatureMaps allocates a record and fills it, normalizeAndTruncate
 * then divides each cell by the energy of its surroundings and drops the outermost cells, and
 * PCAFeatureMaps sums the result down to fewer values. The last two work in place and must run in
 * that order: each replaces the record's values buffer and uses features_per_cell to check which
 * stage the record has reached. The caller owns the record and releases it with
 * freeFeatureMapObject. Functions that report a status return 0 on success and -1 on refusal or
 * failed allocation.
 */
#include "features/FeatureMaps.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kBins = kFeatureOrientations;  // 9
// Sensitive bins tell a gradient from its opposite, so they cover 360 degrees where the kBins
// sectors cover 180.
constexpr int kSensitiveBins = 2 * kBins;    // 18

// An empty Mat passes, being of depth CV_8U with one channel, so callers must cope with zero rows
// and columns. The dims test matters because rows and cols are -1 for arrays of more than two
// dimensions.
bool usable_image(const cv::Mat& image) {
    return image.dims <= 2 && (image.depth() == CV_8U || image.depth() == CV_32F) && image.channels() >= 1 &&
           image.channels() <= 4;
}

/* Unit vectors of the nine sector directions k x 20 degrees. */
struct Directions {
    float cos_k[kBins];
    float sin_k[kBins];
    Directions() {
        for (int k = 0; k < kBins; ++k) {
            const float angle = float(k) * float(CV_PI) / float(kBins);
            cos_k[k] = std::cos(angle);
            sin_k[k] = std::sin(angle);
        }
    }
};

/* The sector whose direction has the largest absolute dot product with the
 * gradient: k for a positive product, k + 9 for a negative one. Candidates
 * in the order k = 0 ... 8, positive before negative; ties keep the first. */
int sensitive_bin(const Directions& dirs, float gx, float gy) {
    // Starting below every finite product makes a zero gradient settle on bin 0; its magnitude is
    // 0, so that bin gains nothing. Example: (1, 1) lies at 45 degrees, nearest to k = 2 (40
    // degrees), and gives 2; (-1, -1) gives 2 + 9 = 11.
    float best = -INFINITY;
    int bin = 0;
    for (int k = 0; k < kBins; ++k) {
        const float dot = dirs.cos_k[k] * gx + dirs.sin_k[k] * gy;
        if (dot > best) {
            best = dot;
            bin = k;
        }
        if (-dot > best) {
            best = -dot;
            bin = k + kBins;
        }
    }
    return bin;
}

// T must match the image's depth, since rows are read through ptr<T>. Both outputs are replaced by
// new single-channel images of the input's size.
template <class T>
void pixel_gradients(const cv::Mat& image, cv::Mat& magnitude, cv::Mat& bins) {
    const int w = image.cols, h = image.rows, channels = image.channels();
    magnitude = cv::Mat::zeros(h, w, CV_32F);
    bins = cv::Mat::zeros(h, w, CV_8U);
    const Directions dirs;
    // The kernel needs a neighbour on each side, so the one-pixel border keeps magnitude 0 and bin
    // 0. An image under three pixels wide or high stays zero throughout.
    for (int y = 1; y < h - 1; ++y) {
        const T* above = image.ptr<T>(y - 1);
        const T* here = image.ptr<T>(y);
        const T* below = image.ptr<T>(y + 1);
        float* mag = magnitude.ptr<float>(y);
        uint8_t* bin = bins.ptr<uint8_t>(y);
        for (int x = 1; x < w - 1; ++x) {
            float best_r = 0, best_gx = 0, best_gy = 0;
            for (int c = 0; c < channels; ++c) {
                // The (-1, 0, 1) kernel across and down.
                const float gx = float(here[(x + 1) * channels + c]) - float(here[(x - 1) * channels + c]);
                const float gy = float(below[x * channels + c]) - float(above[x * channels + c]);
                const float r = std::sqrt(gx * gx + gy * gy);
                // The channel with the strongest gradient speaks for the pixel; on a tie the
                // earlier channel wins.
                if (c == 0 || r > best_r) {
                    best_r = r;
                    best_gx = gx;
                    best_gy = gy;
                }
            }
            mag[x] = best_r;
            bin[x] = uint8_t(sensitive_bin(dirs, best_gx, best_gy));
        }
    }
}

/* Weight of a pixel at offset t in its own cell and in the neighbouring
 * cell (one before it for the first half of the cell, one after it for the
 * second half): linear interpolation between cell centres. */
struct CellWeights {
    std::vector<int> neighbour;  // -1 or +1
    std::vector<float> own;
    std::vector<float> other;
    // a is the distance from the pixel's centre to its own cell's centre, b the distance to the
    // neighbour's. Both are at least 0.5, so the divisions below are defined even for k = 1.
    explicit CellWeights(int k) : neighbour(size_t(k)), own(size_t(k)), other(size_t(k)) {
        const int half = k / 2;
        for (int t = 0; t < k; ++t) {
            float a, b;
            if (t < half) {
                neighbour[size_t(t)] = -1;
                a = float(half) - float(t) - 0.5f;
                b = float(half) + float(t) + 0.5f;
            } else {
                neighbour[size_t(t)] = 1;
                a = float(t) - float(half) + 0.5f;
                b = float(half) - float(t) - 0.5f + float(k);
            }
            // Reduces to b / (a + b), and the next line to a / (a + b), so the pair sums to 1. For
            // k = 4 and t = 0, a = 1.5 and b = 2.5 give 0.625 and 0.375.
            own[size_t(t)] = (1.0f / a) * (a * b / (a + b));
            other[size_t(t)] = (1.0f / b) * (a * b / (a + b));
        }
    }
};

// Cell layout: the 9 insensitive bins first, then the 18 sensitive ones. Each vote enters both
// histograms.
void add_bins(float* cell, int insensitive, int sensitive, float value) {
    cell[insensitive] += value;
    cell[kBins + sensitive] += value;
}

}  // namespace

// On failure *map is null. A record already held in *map is not released here, so free it first.
int allocFeatureMapObject(CvLSVMFeatureMapCaskade** map, int cells_x, int cells_y, int features_per_cell) {
    if (!map) return -1;
    *map = nullptr;
    if (cells_x < 0 || cells_y < 0 || features_per_cell < 0) return -1;
    uint64_t count = 0;
    // The product of three ints can exceed 64 bits, and the byte size can exceed size_t; both are
    // refused before anything is allocated.
    if (__builtin_mul_overflow(uint64_t(cells_x), uint64_t(cells_y), &count) ||
        __builtin_mul_overflow(count, uint64_t(features_per_cell), &count) || count > SIZE_MAX / sizeof(float)) {
        return -1;
    }
    auto* record = static_cast<CvLSVMFeatureMapCaskade*>(std::malloc(sizeof(CvLSVMFeatureMapCaskade)));
    if (!record) return -1;
    record->cells_x = cells_x;
    record->cells_y = cells_y;
    record->features_per_cell = features_per_cell;
    record->values = nullptr;
    // A record without cells is valid and keeps values null.
    if (count > 0) {
        // Zeroed memory is required because getFeatureMaps only adds to the bins. It must come
        // from the malloc family, as the later stages and freeFeatureMapObject release it with
        // free.
        record->values = static_cast<float*>(std::calloc(size_t(count), sizeof(float)));
        if (!record->values) {
            std::free(record);
            return -1;
        }
    }
    *map = record;
    return 0;
}

// Nulls the caller's pointer, so a repeated call finds nothing to release and still returns 0.
int freeFeatureMapObject(CvLSVMFeatureMapCaskade** map) {
    if (!map) return -1;
    if (*map) {
        std::free((*map)->values);
        std::free(*map);
        *map = nullptr;
    }
    return 0;
}

int featureMapGradients(const cv::Mat& image, cv::Mat& magnitude, cv::Mat& bins) {
    if (!usable_image(image)) return -1;
    if (image.depth() == CV_8U) {
        pixel_gradients<uint8_t>(image, magnitude, bins);
    } else {
        pixel_gradients<float>(image, magnitude, bins);
    }
    return 0;
}

// Each pixel votes with its gradient magnitude into up to four cells: its own, the nearest one
// vertically, the nearest one horizontally and the diagonal one between them.
int getFeatureMaps(const cv::Mat& image, const int k, CvLSVMFeatureMapCaskade** map) {
    if (!map) return -1;
    *map = nullptr;
    if (k < 1 || !usable_image(image)) return -1;
    const int w = image.cols, h = image.rows;
    // Integer division leaves out the pixels past the last whole cell: a width of 50 with k = 8
    // gives 6 cells, and columns 48 and 49 cast no votes.
    const int cells_x = w / k, cells_y = h / k;
    if (allocFeatureMapObject(map, cells_x, cells_y, kFeaturesPerCell) != 0) return -1;
    // An image smaller than one cell is a success with an empty record.
    if (cells_x == 0 || cells_y == 0) return 0;

    cv::Mat magnitude, bins;
    // The status needs no check, as usable_image has already accepted this image.
    featureMapGradients(image, magnitude, bins);
    const CellWeights weights(k);  // k is at most the image's side here
    float* values = (*map)->values;
    auto cell_at = [&](int i, int j) { return values + (size_t(i) * size_t(cells_x) + size_t(j)) * kFeaturesPerCell; };

    for (int i = 0; i < cells_y; ++i) {
        for (int j = 0; j < cells_x; ++j) {
            for (int ii = 0; ii < k; ++ii) {
                const int y = i * k + ii;
                if (y < 1 || y > h - 2) continue;
                const float* mag = magnitude.ptr<float>(y);
                const uint8_t* bin = bins.ptr<uint8_t>(y);
                const int ni = i + weights.neighbour[size_t(ii)];
                // Outer cells lack a neighbour on one side; that share of the vote is dropped, not
                // moved to another cell.
                const bool row_ok = ni >= 0 && ni < cells_y;
                const float wy = weights.own[size_t(ii)], vy = weights.other[size_t(ii)];
                for (int jj = 0; jj < k; ++jj) {
                    const int x = j * k + jj;
                    if (x < 1 || x > w - 2) continue;
                    const float r = mag[x];
                    const int sensitive = bin[x];
                    // Folds opposite directions together: sensitive bins 2 and 11 both count in
                    // insensitive bin 2.
                    const int insensitive = sensitive % kBins;
                    const int nj = j + weights.neighbour[size_t(jj)];
                    const bool col_ok = nj >= 0 && nj < cells_x;
                    const float wx = weights.own[size_t(jj)], vx = weights.other[size_t(jj)];
                    // With k = 4, a corner pixel of a cell gives 0.625 * 0.625 = 0.39 of its
                    // magnitude here, 0.23 to each side neighbour and 0.14 to the diagonal one, 1
                    // in total.
                    add_bins(cell_at(i, j), insensitive, sensitive, r * wy * wx);
                    if (row_ok) add_bins(cell_at(ni, j), insensitive, sensitive, r * vy * wx);
                    if (col_ok) add_bins(cell_at(i, nj), insensitive, sensitive, r * wy * vx);
                    if (row_ok && col_ok) add_bins(cell_at(ni, nj), insensitive, sensitive, r * vy * vx);
                }
            }
        }
    }
    return 0;
}

// Accepts only the output of getFeatureMaps, so a second call on the same record is refused. When
// it returns -1 the record is unchanged.
int normalizeAndTruncate(CvLSVMFeatureMapCaskade* map, const float truncation) {
    if (!map || map->features_per_cell != kFeaturesPerCell || map->cells_x < 0 || map->cells_y < 0) return -1;
    const int cells_x = map->cells_x, cells_y = map->cells_y;
    const int new_x = cells_x - 2, new_y = cells_y - 2;
    // Only cells with neighbours on all sides survive, so a grid of 10 x 8 becomes 8 x 6 and one
    // with a side of 2 or less becomes empty. That still counts as success, with features_per_cell
    // advanced so that PCAFeatureMaps accepts the record.
    if (new_x <= 0 || new_y <= 0) {
        std::free(map->values);
        map->values = nullptr;
        map->cells_x = 0;
        map->cells_y = 0;
        map->features_per_cell = kNormalisedFeaturesPerCell;
        return 0;
    }
    const float* old = map->values;
    // Energy of each cell: its contrast-insensitive bins squared.
    std::vector<float> energy(size_t(cells_x) * size_t(cells_y));
    for (size_t c = 0; c < energy.size(); ++c) {
        const float* v = old + c * kFeaturesPerCell;
        float sum = 0;
        for (int b = 0; b < kBins; ++b) sum += v[b] * v[b];
        energy[c] = sum;
    }
    auto p = [&](int i, int j) { return energy[size_t(i) * size_t(cells_x) + size_t(j)]; };

    const size_t count = size_t(new_x) * size_t(new_y) * kNormalisedFeaturesPerCell;
    auto* out = static_cast<float*>(std::malloc(count * sizeof(float)));
    // The old buffer is still in place at this point, so a failed allocation loses nothing.
    if (!out) return -1;
    for (int i = 1; i <= cells_y - 2; ++i) {
        for (int j = 1; j <= cells_x - 2; ++j) {
            // Input cell (i, j) lands at (i - 1, j - 1) in the smaller grid.
            const float* v = old + (size_t(i) * size_t(cells_x) + size_t(j)) * kFeaturesPerCell;
            float* n = out + (size_t(i - 1) * size_t(new_x) + size_t(j - 1)) * kNormalisedFeaturesPerCell;
            const float norms[4] = {
                std::sqrt(p(i, j) + p(i, j + 1) + p(i + 1, j) + p(i + 1, j + 1)) + FLT_EPSILON,
                std::sqrt(p(i, j) + p(i, j + 1) + p(i - 1, j) + p(i - 1, j + 1)) + FLT_EPSILON,
                std::sqrt(p(i, j) + p(i, j - 1) + p(i + 1, j) + p(i + 1, j - 1)) + FLT_EPSILON,
                std::sqrt(p(i, j) + p(i, j - 1) + p(i - 1, j) + p(i - 1, j - 1)) + FLT_EPSILON,
            };
            // Each norm covers one of the four 2 x 2 blocks that contain the cell; FLT_EPSILON
            // keeps a flat region at 0 / epsilon = 0 instead of 0 / 0. The output holds four
            // groups of 9 insensitive bins, then four groups of 18 sensitive ones, and
            // PCAFeatureMaps relies on this order.
            for (int m = 0; m < 4; ++m) {
                for (int b = 0; b < kBins; ++b) n[m * kBins + b] = v[b] / norms[m];
                for (int b = 0; b < kSensitiveBins; ++b) {
                    n[4 * kBins + m * kSensitiveBins + b] = v[kBins + b] / norms[m];
                }
            }
            for (int f = 0; f < kNormalisedFeaturesPerCell; ++f) {
                // An upper cap is enough because magnitudes and weights are never negative. With a
                // truncation of 0.2, a bin of 3 under a norm of 10 goes from 0.3 to 0.2.
                if (n[f] > truncation) n[f] = truncation;
            }
        }
    }
    std::free(map->values);
    map->values = out;
    map->cells_x = new_x;
    map->cells_y = new_y;
    map->features_per_cell = kNormalisedFeaturesPerCell;
    return 0;
}

// Uses fixed sums in place of a learned projection, turning 108 values per cell into 31: 18
// sensitive bins, 9 insensitive bins and 4 block energies. Accepts only a normalised record and
// leaves it unchanged on -1.
int PCAFeatureMaps(CvLSVMFeatureMapCaskade* map) {
    if (!map || map->features_per_cell != kNormalisedFeaturesPerCell || map->cells_x < 0 || map->cells_y < 0) {
        return -1;
    }
    const size_t cells = size_t(map->cells_x) * size_t(map->cells_y);
    float* out = nullptr;
    // malloc(0) may return null, which would look like a failure, so an empty map skips the
    // allocation and keeps null values.
    if (cells > 0) {
        out = static_cast<float*>(std::malloc(cells * kReducedFeaturesPerCell * sizeof(float)));
        if (!out) return -1;
    }
    const float energy_scale = 1.0f / std::sqrt(float(kSensitiveBins));
    for (size_t c = 0; c < cells; ++c) {
        const float* v = map->values + c * kNormalisedFeaturesPerCell;
        float* r = out + c * kReducedFeaturesPerCell;
        const float* sensitive = v + 4 * kBins;
        // Adds the same bin across the four normalisations and halves the sum: four values capped
        // at 0.2 give 0.8 * 0.5 = 0.4.
        for (int b = 0; b < kSensitiveBins; ++b) {
            float sum = 0;
            for (int m = 0; m < 4; ++m) sum += sensitive[m * kSensitiveBins + b];
            r[b] = sum * 0.5f;
        }
        for (int b = 0; b < kBins; ++b) {
            float sum = 0;
            for (int m = 0; m < 4; ++m) sum += v[m * kBins + b];
            r[kSensitiveBins + b] = sum * 0.5f;
        }
        // One value per normalisation: its 18 sensitive bins summed and scaled by 1 / sqrt(18),
        // about 0.236.
        for (int m = 0; m < 4; ++m) {
            float sum = 0;
            for (int b = 0; b < kSensitiveBins; ++b) sum += sensitive[m * kSensitiveBins + b];
            r[kSensitiveBins + kBins + m] = sum * energy_scale;
        }
    }
    // The old values are read until the loop ends, so they can be released only now.
    std::free(map->values);
    map->values = out;
    map->features_per_cell = kReducedFeaturesPerCell;
    return 0;
}
