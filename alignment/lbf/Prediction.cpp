// The regressor at work: tree walks, stage increments, the face box, the
// extension from 95 to 101 landmarks and the cascade over a grey frame.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "landmarks/ShapeOps.h"
#include "lbf/ShapeRegressor.h"

namespace {

constexpr int kLandmarks95 = 95;
constexpr int kLandmarks101 = 101;

// Sample coordinate to a pixel index: clamped in floating point first, so
// values far outside the image (or NaN) never reach the integer cast, then
// truncated towards zero; for finite values the same as truncating first.
inline int ToPixel(float v, double max) {
    const double d = v;
    if (!(d > 0)) return 0;
    return int(d < max ? d : max);
}

bool AllFinite(const cv::Mat_<float>& m) {
    for (int r = 0; r < m.rows; ++r) {
        const float* p = m[r];
        for (int c = 0; c < m.cols; ++c) {
            if (!std::isfinite(p[c])) return false;
        }
    }
    return true;
}

}  // namespace

int Tree::GetOutputFast(const cv::Mat_<unsigned char>& grey, const cv::Mat_<float>& shape,
                        const cv::Mat_<float>& rotation, const float& scale_x, const float& scale_y,
                        const double& max_x, const double& max_y, int& leaf_offset) const {
    const int first_leaf = leaf_offset;
    leaf_offset += leaf_count;
    const int n = int(nodes.size());
    if (n == 0 || grey.empty() || rotation.rows < 2 || rotation.cols < 2 || shape.cols < 2 || max_x < 0 ||
        max_y < 0 || max_x > grey.cols - 1 || max_y > grey.rows - 1)
        return -1;
    const float r00 = rotation(0, 0), r01 = rotation(0, 1), r10 = rotation(1, 0), r11 = rotation(1, 1);
    int id = 0;
    // A sound tree ends within n tested nodes; the bound also stops a loop.
    for (int step = 0; step < n; ++step) {
        const NodeStruct& nd = nodes[size_t(id)];
        if (nd.landmark_a >= shape.rows || nd.landmark_b >= shape.rows) return -1;
        const float* pa = shape[nd.landmark_a];
        const float* pb = shape[nd.landmark_b];
        const float xa = scale_x * (r00 * nd.offset_a.x + r01 * nd.offset_a.y) + pa[0];
        const float ya = pa[1] + scale_y * (r10 * nd.offset_a.x + r11 * nd.offset_a.y);
        const float xb = scale_x * (r00 * nd.offset_b.x + r01 * nd.offset_b.y) + pb[0];
        const float yb = pb[1] + scale_y * (r10 * nd.offset_b.x + r11 * nd.offset_b.y);
        const int diff = int(grey(ToPixel(ya, max_y), ToPixel(xa, max_x))) -
                         int(grey(ToPixel(yb, max_y), ToPixel(xb, max_x)));
        const int next = float(diff) < nd.threshold ? nd.left_child : nd.right_child;
        if (next >= n) return -1;
        const NodeStruct& reached = nodes[size_t(next)];
        if (reached.leaf_index >= 0) {
            const long long leaf = (long long)first_leaf + reached.leaf_index;
            return leaf <= INT_MAX ? int(leaf) : -1;
        }
        id = next;
    }
    return -1;
}

cv::Mat_<float> FernCascade::Predict(const cv::Mat_<unsigned char>& grey, const BoundingBox& box,
                                     const cv::Mat_<float>& mean_shape, const cv::Mat_<float>& shape) const {
    const int c = landmark_count;
    if (c < 1 || shape.rows != c || shape.cols != 2 || mean_shape.rows != c || mean_shape.cols != 2 ||
        grey.empty() || weight_rows < 0 || weights.size() != size_t(weight_rows) * 2 * size_t(c))
        return cv::Mat_<float>();

    std::vector<float> acc(size_t(c) * 2, 0.0f);
    cv::Mat_<float> rotation;
    float scale = 0;
    SimilarityTransform(ProjectShape(shape, box), mean_shape, rotation, scale);
    const float scale_x = float(double(box.width) * 0.5 * double(scale));
    const float scale_y = float(double(box.height) * 0.5 * double(scale));
    const double max_x = grey.cols - 1, max_y = grey.rows - 1;
    // Leaves a batch of trees at a time, then their rows: the rows lie far
    // apart in a large array, so asking for them before adding them up lets
    // the memory fetches overlap.
    const size_t row_size = 2 * size_t(c);
    constexpr size_t kBatch = 32;
    const float* rows[kBatch];
    int offset = 0;
    for (size_t first = 0; first < trees.size(); first += kBatch) {
        const size_t count = std::min(kBatch, trees.size() - first);
        size_t found = 0;
        for (size_t t = 0; t < count; ++t) {
            const int leaf =
                trees[first + t].GetOutputFast(grey, shape, rotation, scale_x, scale_y, max_x, max_y, offset);
            if (leaf < 0 || leaf >= weight_rows) continue;
            rows[found] = weights.data() + size_t(leaf) * row_size;
            for (size_t b = 0; b < row_size; b += 16) __builtin_prefetch(rows[found] + b);
            ++found;
        }
        for (size_t k = 0; k < found; ++k) _arraySum(acc.data(), rows[k], int(row_size));
    }

    const float r00 = rotation(0, 0), r01 = rotation(0, 1), r10 = rotation(1, 0), r11 = rotation(1, 1);
    cv::Mat_<float> delta(c, 2);
    for (int i = 0; i < c; ++i) {
        const float x = acc[2 * size_t(i)] * scale, y = acc[2 * size_t(i) + 1] * scale;
        delta(i, 0) = x * r00 + y * r01;
        delta(i, 1) = x * r10 + y * r11;
    }
    return delta;
}

void ShapeRegressor::ExtendBoundingBox(const cv::Mat_<float>& landmarks, BoundingBox& box, float factor) {
    if (landmarks.rows < kLandmarks95 || landmarks.cols != 2) return;
    auto row = [&](int r) { return cv::Point2f(landmarks(r, 0), landmarks(r, 1)); };
    const cv::Point2f c = (row(45) + row(51) + row(39) + row(57)) * 0.25f;
    const cv::Point2f m = (row(87) + row(91)) * 0.5f;
    const float d = Distance(c.x, c.y, m.x, m.y);
    const float side = d * factor;
    box.left = c.x - (factor * 0.5f) * d;
    box.top = c.y - (factor / 3) * d;
    box.width = side;
    box.height = side;
    box.center_x = box.left + side * 0.5f;
    box.center_y = box.top + side * 0.5f;
}

void ShapeRegressor::Convert95To101(const cv::Mat_<float>& shape95, const BoundingBox& box,
                                    cv::Mat_<float>& shape101) const {
    if (!IsUsable101() || shape95.rows < kLandmarks95 || shape95.cols != 2 || !BoxIsUsable(box)) return;
    const cv::Mat_<float> first95 = shape95.rowRange(0, kLandmarks95);
    const cv::Mat_<float> p = ProjectShape(first95, box);
    // The 95 normalised x values, then the 95 y values, times the 190 x 12
    // matrix: six x values, then six y values.
    float in[2 * kLandmarks95];
    for (int i = 0; i < kLandmarks95; ++i) {
        in[i] = p(i, 0);
        in[kLandmarks95 + i] = p(i, 1);
    }
    const int extra = kLandmarks101 - kLandmarks95;
    cv::Mat_<float> six(extra, 2);
    for (int j = 0; j < 2 * extra; ++j) {
        float sum = 0;
        for (int i = 0; i < 2 * kLandmarks95; ++i) sum += in[i] * extension_matrix(i, j);
        six(j % extra, j / extra) = sum;
    }
    cv::Mat_<float> out(kLandmarks101, 2);
    first95.copyTo(out.rowRange(0, kLandmarks95));
    ReProjectShape(six, box).copyTo(out.rowRange(kLandmarks95, kLandmarks101));
    shape101 = out;
}

void ShapeRegressor::PredictionCNN101(const cv::Mat_<unsigned char>& grey, cv::Mat_<float>& shape,
                                      const BoundingBox& box, int stages) const {
    if (!IsUsable101() || shape.rows != kLandmarks101 || shape.cols != 2 || !AllFinite(shape) ||
        !BoxIsUsable(box) || grey.empty())
        return;
    int run = stages > 1 ? stages : stage_count;
    run = std::min(run, stage_count);
    cv::Mat_<float> current = shape.clone();
    for (int i = 0; i < run; ++i) {
        const cv::Mat_<float> delta = cascades[size_t(i)].Predict(grey, box, mean_shape, current);
        if (delta.empty()) return;
        current = ReProjectShape(ProjectShape(current, box) + delta, box);
    }
    shape = current;
}
