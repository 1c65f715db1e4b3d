// Cascaded landmark regressor over local binary features.
//
// A ShapeRegressor holds one whole model: the mean shape in the normalised
// box frame, S stages (FernCascade) applied in order, and for a 101-landmark
// model the linear map that extends 95 landmarks to 101. Each stage walks
// small trees whose split tests compare two pixels sampled near the current
// landmarks; the leaves reached select rows of the stage's global
// regression, which moves every landmark at once.
//
// Model file (flat, little-endian, no magic or version): int32 S, int32 L,
// L float (x, y) pairs, a 190 x 12 float block only when L is 101, then per
// stage: int32 T, T trees (int32 node count N, leaf count, tree byte, then N
// nodes of 11 four-byte fields: ax, ay, landmark_a, bx, by, landmark_b,
// threshold, node byte, left, right, leaf_index), the weight marker (-2:
// half-precision weights and an int32 row count R follows; anything else is
// R itself and the weights are floats), the stage's header value, int32 C,
// and R x 2C weights row after row. 8-bit fields are int32 of which the low
// 8 bits count. Nothing follows the last stage.
//
// Loading is all or nothing: LoadB/ReadB check every count against the
// bytes left before allocating, every reachable tree walk (children, loops,
// landmarks, weight rows) and every value (finite, a mean shape with spread)
// and replace the model only when the whole file is sound. Prediction
// refuses (leaves its outputs unchanged) without a consistent 101-landmark
// model, a usable box, a non-empty image or shapes of the right size.
//
// Threads: load once in the creating thread; afterwards the model is only
// read, so one regressor serves every face of a tracker from one thread (or
// several threads, since nothing is written).
#ifndef ZRVK_LBF_SHAPEREGRESSOR_H
#define ZRVK_LBF_SHAPEREGRESSOR_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "landmarks/BoundingBox.h"

class ModelInput;

// One tree node. A node with a negative leaf_index is a split; the root is
// tested even when its leaf_index is not negative.
struct NodeStruct {
    uint8_t left_child = 255;   // taken when the pixel difference is below threshold
    uint8_t right_child = 255;  // taken otherwise
    int32_t leaf_index = -1;    // >= 0 on a leaf: its number within the tree
    uint8_t landmark_a = 255;   // landmark of the first sample point
    uint8_t landmark_b = 255;   // landmark of the second sample point
    uint8_t node_byte = 255;    // kept from the file, unused by prediction
    float threshold = 0;        // split threshold for (pixel a - pixel b)
    cv::Point2f offset_a{0, 0}; // first sample point relative to its landmark, normalised frame
    cv::Point2f offset_b{0, 0}; // second sample point
};

class Tree {
public:
    uint8_t tree_byte = 0;          // kept from the file, unused by prediction
    std::vector<NodeStruct> nodes;  // node 0 is the root; at most 255
    uint8_t leaf_count = 0;         // leaves of consecutive trees are numbered consecutively

    // Reads one tree (header and nodes) and checks its reachable walk
    // against a model of `landmark_count` landmarks.
    bool ReadB(ModelInput& in, int landmark_count);
    // Writes the reader's layout; false when the stream fails.
    bool Write(std::ostream& out) const;

    // Checks every walk from the root: children inside the tree, no loop,
    // landmarks below `landmark_count`. `max_leaf` receives the largest
    // leaf_index a walk can end on (-1 for none). False with `why` filled.
    bool Check(int landmark_count, int& max_leaf, std::string* why) const;

    // One tree's leaf for `shape` (image coordinates) on `grey`: the reached
    // leaf_index plus `leaf_offset`, which then grows by leaf_count. Sample
    // points are clamped to 0 .. max_x and 0 .. max_y. Returns -1 (and
    // still advances the offset) for a tree that is not sound or a shape too
    // small for its landmarks.
    int GetOutputFast(const cv::Mat_<unsigned char>& grey, const cv::Mat_<float>& shape,
                      const cv::Mat_<float>& rotation, const float& scale_x, const float& scale_y,
                      const double& max_x, const double& max_y, int& leaf_offset) const;
};

class FernCascade {
public:
    int32_t header_value = 0;    // the stage's first header value, kept, unused by prediction
    std::vector<Tree> trees;
    int32_t tree_count = 0;      // T
    std::vector<float> weights;  // weight_rows x 2C, row r: (x, y) displacement of each landmark for leaf r
    int32_t landmark_count = 0;  // C, equal to the regressor's L
    int32_t weight_rows = 0;     // R, at least the stage's total leaf count
    bool weights_half = false;   // stored in half precision (kept so a rewrite is identical)

    // Reads T and the trees.
    bool ReadB(ModelInput& in, int landmark_count);
    // Reads the weight marker, R, the header value, C and the weights, and
    // checks them against the trees already read.
    bool Read_GRB(ModelInput& in, int landmark_count);
    bool Write(std::ostream& out) const;

    // Stage soundness for a model of `landmark_count` landmarks.
    bool Check(int landmark_count, std::string* why) const;

    // The stage's increment of the normalised shape for `shape` (image
    // coordinates) in `box`: C x 2. An empty matrix when `shape` does not
    // have C rows or the stage is not sound in size.
    cv::Mat_<float> Predict(const cv::Mat_<unsigned char>& grey, const BoundingBox& box,
                            const cv::Mat_<float>& mean_shape, const cv::Mat_<float>& shape) const;
};

class ShapeRegressor {
public:
    cv::Mat_<float> mean_shape;        // landmark_count x 2, normalised box frame
    int32_t stage_count = 0;           // S
    int32_t landmark_count = 0;        // L
    std::vector<FernCascade> cascades; // S stages, applied in order
    cv::Mat_<float> extension_matrix;  // 190 x 12 when L is 101, else empty

    ShapeRegressor() = default;
    ShapeRegressor(ShapeRegressor&&) = default;
    ShapeRegressor& operator=(ShapeRegressor&&) = default;
    // Matrices share their data on copy; a model is moved, never copied.
    ShapeRegressor(const ShapeRegressor&) = delete;
    ShapeRegressor& operator=(const ShapeRegressor&) = delete;

    // Loads the model file at `path`. True when the whole file was sound;
    // otherwise the regressor keeps what it held before and the reason is in
    // load_error() and in one error log line.
    bool LoadB(const std::string& path);
    // The same from a stream positioned at the model's first byte; the model
    // must end where the stream does.
    bool ReadB(std::istream& in);
    const std::string& load_error() const { return m_loadError; }

    // Writes the model in the reader's layout (write, read, write gives the
    // same bytes). False, writing nothing, for a model that is not sound.
    bool Write(std::ostream& out) const;
    // Soundness of the whole model, as the reader demands it.
    bool Check(std::string* why) const;

    // True when the model is sound in size for prediction: 101 landmarks, a
    // 101 x 2 mean shape, the 190 x 12 extension matrix and S stages of
    // C = 101.
    bool IsUsable101() const;

    // The regressor's box around 95 landmarks (rows 45, 51, 39, 57 give the
    // eye centre c, rows 87, 91 the mouth centre m; the side is
    // |c - m| x factor, c centred horizontally a third of a side below the
    // top). Leaves `box` unchanged for fewer than 95 rows.
    static void ExtendBoundingBox(const cv::Mat_<float>& landmarks, BoundingBox& box, float factor);

    // shape101 = the first 95 rows of shape95, unchanged, then six landmarks
    // that the extension matrix predicts from them. Leaves shape101 unchanged
    // without a usable 101-landmark model, fewer than 95 rows or an unusable box.
    void Convert95To101(const cv::Mat_<float>& shape95, const BoundingBox& box, cv::Mat_<float>& shape101) const;

    // Runs the first `stages` stages (all of them for 1 or less, at most
    // stage_count) on `shape` in place. Leaves `shape` unchanged without a
    // usable 101-landmark model, with a shape other than 101 x 2 or with
    // non-finite values, an unusable box or an empty image.
    void PredictionCNN101(const cv::Mat_<unsigned char>& grey, cv::Mat_<float>& shape, const BoundingBox& box,
                          int stages) const;

private:
    std::string m_loadError;
};

#endif
