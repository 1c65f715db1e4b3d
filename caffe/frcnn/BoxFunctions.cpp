/*
 * Provides stateless arithmetic on boxes, plus anchor generation and lookups in string maps.
 * bbox_transform encodes a box relative to another as centre shifts and log size ratios, and
 * bbox_transform_inv applies such deltas. generate_anchors chains _ratio_enum and _scale_enum,
 * which both take an anchor apart with _whctrs and rebuild it with mkanchor. The numeric extract
 * functions all go through extract_string, so they share its fallback to the defaults.
 */
#include "frcnn/BoxFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace caffe {
namespace frcnn {

// ln(62.5), about 4.135.
const float kMaxLogScale = std::log(1000.0f / 16.0f);

Rect bbox_transform_inv(const Rect& box, const Rect& deltas) {
    const float w = box.x2 - box.x1 + 1.0f;
    const float h = box.y2 - box.y1 + 1.0f;
    const float cx = box.x1 + 0.5f * w;
    const float cy = box.y1 + 0.5f * h;
    // Shifts are fractions of the box's own size: dx = 0.25 on a box 16 wide moves the centre by 4
    // pixels.
    const float ncx = deltas.x1 * w + cx;
    const float ncy = deltas.y1 * h + cy;
    // NaN passes the cap unchanged (std::min keeps its first argument).
    const float nw = std::exp(std::min(deltas.x2, kMaxLogScale)) * w;
    const float nh = std::exp(std::min(deltas.y2, kMaxLogScale)) * h;
    return Rect(ncx - 0.5f * nw, ncy - 0.5f * nh, ncx + 0.5f * nw, ncy + 0.5f * nh);
}

std::vector<Rect> bbox_transform_inv(const Rect& box, const std::vector<Rect>& deltas) {
    std::vector<Rect> out;
    out.reserve(deltas.size());
    for (const Rect& d : deltas) out.push_back(bbox_transform_inv(box, d));
    return out;
}

// From 0..15 to 0..31 on one axis, the widths are 16 and 32 and the centres 8 and 16, so the shift
// is 8 / 16 = 0.5 and the log scale ln 2, about 0.693. Inclusive widths and heights must be
// positive for the logarithms to be finite.
Rect bbox_transform(const Rect& ex, const Rect& gt) {
    const float ew = ex.x2 - ex.x1 + 1.0f, eh = ex.y2 - ex.y1 + 1.0f;
    const float gw = gt.x2 - gt.x1 + 1.0f, gh = gt.y2 - gt.y1 + 1.0f;
    const float ecx = ex.x1 + 0.5f * ew, ecy = ex.y1 + 0.5f * eh;
    const float gcx = gt.x1 + 0.5f * gw, gcy = gt.y1 + 0.5f * gh;
    return Rect((gcx - ecx) / ew, (gcy - ecy) / eh, std::log(gw / ew), std::log(gh / eh));
}

std::vector<Rect> bbox_transform(const std::vector<Rect>& ex, const std::vector<Rect>& gt) {
    std::vector<Rect> out;
    // Boxes are paired by index; the surplus of the longer list is ignored.
    const size_t n = std::min(ex.size(), gt.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(bbox_transform(ex[i], gt[i]));
    return out;
}

float get_iou(const Rect& a, const Rect& b) {
    // Without the clamp, boxes apart on both axes would multiply two negative extents into a
    // positive intersection. Squares 0..9 and 5..14 share 5 x 5 = 25 pixels of a union of 175,
    // about 0.143.
    const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0f);
    const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0f);
    const float inter = iw * ih;
    const float area_a = (a.x2 - a.x1 + 1.0f) * (a.y2 - a.y1 + 1.0f);
    const float area_b = (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f);
    return inter / (area_a + area_b - inter);
}

std::vector<std::vector<float>> get_ious(const std::vector<Rect>& a, const std::vector<Rect>& b) {
    std::vector<std::vector<float>> out(a.size(), std::vector<float>(b.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) out[i][j] = get_iou(a[i], b[j]);
    return out;
}

void get_max_idx(const float* values, int n, float& max, int& index, int step) {
    index = -1;
    if (!values || n <= 0) return;
    max = values[0];
    index = 0;
    for (int i = 1; i < n; ++i) {
        // The index counts steps, not elements, so the offset is scaled here. A NaN after the
        // first value never wins, as its comparison is false.
        const float v = values[size_t(i) * size_t(step)];
        if (v > max) {
            max = v;
            index = i;
        }
    }
}

void get_max_idxs(const std::vector<float>& values, int cols, std::vector<float>& max, std::vector<int>& index,
                  int by_column) {
    max.clear();
    index.clear();
    if (values.empty()) return;
    if (cols <= 0) cols = int(values.size());
    // Integer division drops an incomplete last row: 7 values in 3 columns are read as 2 rows.
    const int rows = int(values.size() / size_t(cols));
    const int lines = by_column ? cols : rows;
    for (int l = 0; l < lines; ++l) {
        float m = 0;
        int at = -1;
        // A column starts at its own number and advances by a full row: with 3 columns and 2 rows,
        // column 1 reads elements 1 and 4, and its index is a row number.
        if (by_column)
            get_max_idx(values.data() + l, rows, m, at, cols);
        else
            get_max_idx(values.data() + size_t(l) * size_t(cols), cols, m, at, 1);
        max.push_back(m);
        index.push_back(at);
    }
}

float get_scale_factor(int width, int height, int short_size, int max_size) {
    const float shorter = float(std::min(width, height));
    const float longer = float(std::max(width, height));
    // Both sides must be positive, since each may become a divisor. For 1000 x 300 with limits 600
    // and 1000, the scale starts at 2, would stretch the longer side to 2000, and is cut to 1.
    float s = float(short_size) / shorter;
    if (longer * s > float(max_size)) s = float(max_size) / longer;
    return s;
}

void print_rects(std::vector<Rect>) {}

// ------------------------------------------------------------------ anchors

namespace {
std::vector<float> mkanchor(float w, float h, float cx, float cy) {
    // Half of w - 1 on each side keeps corners inclusive: width 16 around 7.5 gives 0..15. _whctrs
    // is the inverse.
    return {cx - 0.5f * (w - 1), cy - 0.5f * (h - 1), cx + 0.5f * (w - 1), cy + 0.5f * (h - 1)};
}
}  // namespace

std::vector<float> _whctrs(const std::vector<float>& a) {
    // An anchor with too few values yields zeros instead of a read past its end.
    if (a.size() < 4) return {0, 0, 0, 0};
    const float w = a[2] - a[0] + 1, h = a[3] - a[1] + 1;
    return {w, h, a[0] + 0.5f * (w - 1), a[1] + 0.5f * (h - 1)};
}

std::vector<std::vector<float>> _ratio_enum(const std::vector<float>& anchor, const std::vector<float>& ratios) {
    const std::vector<float> whc = _whctrs(anchor);
    const float size = whc[0] * whc[1];
    std::vector<std::vector<float>> out;
    for (float r : ratios) {
        // The ratio is height over width. For a 16 x 16 base and ratio 0.5, sqrt(512) = 22.6
        // rounds to 23.
        const float ws = std::nearbyint(std::sqrt(size / r));  // half to even, as the published generator
        // Derived from the rounded width, so the order matters: 23 * 0.5 = 11.5 rounds to 12. The
        // area is therefore only roughly preserved.
        const float hs = std::nearbyint(ws * r);
        out.push_back(mkanchor(ws, hs, whc[2], whc[3]));
    }
    return out;
}

std::vector<std::vector<float>> _scale_enum(const std::vector<float>& anchor, const std::vector<float>& scales) {
    const std::vector<float> whc = _whctrs(anchor);
    std::vector<std::vector<float>> out;
    // Size is multiplied about a fixed centre and not rounded again: 23 x 12 around 7.5 at scale 8
    // becomes 184 x 96, with corners -84, -40, 99, 55.
    for (float s : scales) out.push_back(mkanchor(whc[0] * s, whc[1] * s, whc[2], whc[3]));
    return out;
}

std::vector<std::vector<float>> generate_anchors(int base_size, std::vector<float> ratios,
                                                 std::vector<float> scales) {
    if (ratios.empty()) ratios = {0.5f, 1.0f, 2.0f};
    if (scales.empty()) scales = {8.0f, 16.0f, 32.0f};
    const std::vector<float> base = {0, 0, float(base_size - 1), float(base_size - 1)};
    std::vector<std::vector<float>> out;
    // Callers that index anchors by number depend on this nesting: with three scales, anchor 4 is
    // ratio 1 at scale 1. The inner loop may move its elements because they belong to a temporary
    // list.
    for (const std::vector<float>& r : _ratio_enum(base, ratios))
        for (std::vector<float>& a : _scale_enum(r, scales)) out.push_back(std::move(a));
    return out;
}

// ------------------------------------------------------------ configuration

void split(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
    // Empty pieces between delimiters are kept, so "a,,b" gives three, while an empty text gives
    // none.
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    split(text, delimiter, pieces);
    return pieces;
}

ConfigMap parse_json_config(std::string) { return ConfigMap(); }

std::string extract_string(std::string key, ConfigMap& config, ConfigMap& defaults) {
    const auto it = config.find(key);
    // A key present in config wins even when its value is empty.
    if (it != config.end()) return it->second;
    return defaults[key];
}

float extract_float(std::string key, ConfigMap& config, ConfigMap& defaults) {
    // atof and atoi give 0 for text that does not start with a number, so a key missing from both
    // maps reads as 0.
    return float(std::atof(extract_string(key, config, defaults).c_str()));
}

int extract_int(std::string key, ConfigMap& config, ConfigMap& defaults) {
    return std::atoi(extract_string(key, config, defaults).c_str());
}

std::vector<float> extract_vector(std::string key, ConfigMap& config, ConfigMap& defaults) {
    std::vector<float> out;
    // A key missing from both maps gives an empty vector, but an empty piece counts as 0: "1,,3"
    // becomes 1, 0, 3.
    for (const std::string& piece : split(extract_string(key, config, defaults), ','))
        out.push_back(float(std::atof(piece.c_str())));
    return out;
}

}  // namespace frcnn
}  // namespace caffe
