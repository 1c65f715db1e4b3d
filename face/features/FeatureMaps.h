/* Cell-histogram features (the Felzenszwalb variant of histograms of
 * oriented gradients) of an image patch, on which the correlation-filter box
 * tracker learns and searches.
 *
 * Per square cell of k x k pixels: gradient-orientation histograms with
 * soft spatial binning (27 values: 9 contrast-insensitive bins, then 18
 * contrast-sensitive ones), then normalised by four neighbourhood energies
 * and truncated (108 values, over a grid one cell smaller on every side),
 * then reduced to 31 values. The stages run in the order getFeatureMaps,
 * normalizeAndTruncate, PCAFeatureMaps; the caller frees the record with
 * freeFeatureMapObject.
 *
 * Every function returns 0, or -1 for arguments it refuses (no record, a
 * cell side below 1, an image that is not 8-bit or float with 1 ... 4
 * channels, a record of the wrong stage). A grid that loses all its cells
 * in normalizeAndTruncate (fewer than three cells in a direction) leaves an
 * empty record: no cells, no values. */
#ifndef ZRVK_FEATURE_MAPS_H
#define ZRVK_FEATURE_MAPS_H

#include <opencv2/core.hpp>

/* A grid of cells with the same number of values in each. The record and its
 * value array come from the C allocator; each stage replaces the array. */
struct CvLSVMFeatureMapCaskade {
    int cells_x;            // cells across
    int cells_y;            // cells down
    int features_per_cell;  // 27, then 108, then 31
    /* cells_x x cells_y x features_per_cell values; cell (row i, column j)
     * starts at (i x cells_x + j) x features_per_cell. Null when empty. */
    float* values;
};

/* Number of orientation sectors of 20 degrees. */
constexpr int kFeatureOrientations = 9;
constexpr int kFeaturesPerCell = 3 * kFeatureOrientations;          // 27
constexpr int kNormalisedFeaturesPerCell = 4 * kFeaturesPerCell;    // 108
constexpr int kReducedFeaturesPerCell = 2 * kFeatureOrientations + kFeatureOrientations + 4;  // 31

/* The histograms of `image` (width W, height H) with cells of side k:
 * W / k x H / k cells of 27 values. *map receives a new record (null when
 * refused). Each pixel off the outer border counts with the gradient of its
 * strongest channel. */
int getFeatureMaps(const cv::Mat& image, int k, CvLSVMFeatureMapCaskade** map);

/* 27 values per cell to 108 over the grid without its outer ring of cells;
 * values above `truncation` become `truncation`. */
int normalizeAndTruncate(CvLSVMFeatureMapCaskade* map, float truncation);

/* 108 values per cell to 31. */
int PCAFeatureMaps(CvLSVMFeatureMapCaskade* map);

/* A record of that size with a zeroed value array. */
int allocFeatureMapObject(CvLSVMFeatureMapCaskade** map, int cells_x, int cells_y, int features_per_cell);

/* Frees the value array and the record, and nulls *map. */
int freeFeatureMapObject(CvLSVMFeatureMapCaskade** map);

/* The per-pixel stage of getFeatureMaps: `magnitude` (CV_32F) and the
 * contrast-sensitive orientation bin 0 ... 17 (`bins`, CV_8U; the
 * contrast-insensitive bin is that modulo 9) of every pixel off the outer
 * border, both 0 on the border. Same refusals as getFeatureMaps. */
int featureMapGradients(const cv::Mat& image, cv::Mat& magnitude, cv::Mat& bins);

#endif
