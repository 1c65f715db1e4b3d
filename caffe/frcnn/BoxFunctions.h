/* Box functions shared by the proposal layers and the detector's test pass,
 * and the anchor-generation and configuration helpers of the same units.
 *
 * Boxes are corners in the inclusive pixel convention: a box from x1 to x2
 * is x2 - x1 + 1 pixels wide. Arithmetic is single precision throughout. */
#ifndef ZRVK_CAFFE_FRCNN_BOXFUNCTIONS_H
#define ZRVK_CAFFE_FRCNN_BOXFUNCTIONS_H

#include <map>
#include <string>
#include <vector>

namespace caffe {
namespace frcnn {

struct Rect {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Rect() = default;
    Rect(float a, float b, float c, float d) : x1(a), y1(b), x2(c), y2(d) {}
    bool operator==(const Rect& o) const { return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2; }
};

/* The largest log-scale a delta may ask for: a side grows at most 1000/16
 * times, far past the largest anchor (736 px) over the largest input (400 px),
 * and never to an infinite size. */
extern const float kMaxLogScale;

/* The box moved by (dx, dy) of its size and scaled by exp(dw), exp(dh)
 * around its centre; dw and dh are capped at kMaxLogScale. A NaN delta
 * gives a NaN box, which the callers drop. */
Rect bbox_transform_inv(const Rect& box, const Rect& deltas);
std::vector<Rect> bbox_transform_inv(const Rect& box, const std::vector<Rect>& deltas);
/* The deltas that take ex to gt. */
Rect bbox_transform(const Rect& ex, const Rect& gt);
std::vector<Rect> bbox_transform(const std::vector<Rect>& ex, const std::vector<Rect>& gt);

/* Intersection over union, pixels counted inclusively. */
float get_iou(const Rect& a, const Rect& b);
/* All |a| x |b| overlaps, a major. */
std::vector<std::vector<float>> get_ious(const std::vector<Rect>& a, const std::vector<Rect>& b);

/* The largest of n values taken every step elements and its ordinal (the
 * first on ties); index -1 and max unchanged when n <= 0. */
void get_max_idx(const float* values, int n, float& max, int& index, int step = 1);
/* Row maxima of a row-major matrix with cols columns, or column maxima when
 * by_column is non-zero; with cols <= 0 all values are one row. */
void get_max_idxs(const std::vector<float>& values, int cols, std::vector<float>& max, std::vector<int>& index,
                  int by_column = 0);

/* The test-pass scale: short_size over the shorter side, reduced so that
 * the longer side stays within max_size (single precision). */
float get_scale_factor(int width, int height, int short_size, int max_size);

/* Debug print of boxes; prints nothing in this build. */
void print_rects(std::vector<Rect> rects);

/* Anchor generation (nothing in the detector calls it: the table is handed
 * in through setparatem): base box 0, 0, base_size - 1, base_size - 1, one
 * box of the same area per ratio (default 0.5, 1, 2), each scaled by every
 * scale (default 8, 16, 32); ratio-major; rounding half to even. Each
 * anchor is x1, y1, x2, y2. */
std::vector<std::vector<float>> generate_anchors(int base_size, std::vector<float> ratios,
                                                 std::vector<float> scales);
/* Width, height, centre x, centre y of an anchor. */
std::vector<float> _whctrs(const std::vector<float>& anchor);
std::vector<std::vector<float>> _ratio_enum(const std::vector<float>& anchor, const std::vector<float>& ratios);
std::vector<std::vector<float>> _scale_enum(const std::vector<float>& anchor, const std::vector<float>& scales);

/* The pieces of text between delimiters, as std::getline reads them (a
 * trailing delimiter gives no empty last piece); the second form appends. */
std::vector<std::string> split(const std::string& text, char delimiter);
void split(const std::string& text, char delimiter, std::vector<std::string>& pieces);

using ConfigMap = std::map<std::string, std::string>;
/* Configuration files are not read in this build: always an empty map. */
ConfigMap parse_json_config(std::string path);
/* config[key] when present, else defaults[key] (created empty when missing). */
std::string extract_string(std::string key, ConfigMap& config, ConfigMap& defaults);
float extract_float(std::string key, ConfigMap& config, ConfigMap& defaults);
int extract_int(std::string key, ConfigMap& config, ConfigMap& defaults);
std::vector<float> extract_vector(std::string key, ConfigMap& config, ConfigMap& defaults);

}  // namespace frcnn
}  // namespace caffe

#endif
