// Reading, checking and writing the regressor's model file.
#include "lbf/ShapeRegressor.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "landmarks/ShapeOps.h"
#include "lbf/HalfFloat.h"
#include "lbf/ModelInput.h"
#include "zrvk_log.h"

namespace {

constexpr int kExtRows = 190, kExtCols = 12;  // 95 landmarks (x, then y) to six more
constexpr int kExtLandmarks = 101;
constexpr uint64_t kNodeBytes = 44;
constexpr uint64_t kTreeHeaderBytes = 12;
constexpr uint64_t kStageMinBytes = 16;  // T, marker, header value, C
constexpr int32_t kHalfMarker = -2;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[200];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

bool SetWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool AllFinite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

bool AllFinite(const cv::Mat_<float>& m) {
    for (int r = 0; r < m.rows; ++r) {
        if (!AllFinite(m[r], size_t(m.cols))) return false;
    }
    return true;
}

void PutI32(std::ostream& out, int32_t v) {
    const uint32_t u = uint32_t(v);
    const char b[4] = {char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char(u >> 24)};
    out.write(b, 4);
}

void PutF32(std::ostream& out, float f) {
    int32_t v;
    std::memcpy(&v, &f, 4);
    PutI32(out, v);
}

// Reads an int32 count that must lie in [lo, hi].
bool ReadCount(ModelInput& in, int32_t& v, int32_t lo, int32_t hi, const char* what) {
    if (!in.ReadI32(v)) return false;
    if (v < lo || v > hi) return in.Fail(Format("%s %d outside %d .. %d", what, v, lo, hi));
    return true;
}

}  // namespace

// ---- Tree

bool Tree::Check(int landmark_count, int& max_leaf, std::string* why) const {
    max_leaf = -1;
    const int n = int(nodes.size());
    if (n < 1 || n > 255) return SetWhy(why, Format("tree has %d nodes", n));
    // Depth-first over the tested nodes; state 1 marks nodes on the current
    // path, so reaching one again is a loop.
    unsigned char state[256] = {0};
    int stack[256];
    unsigned char next_child[256];
    int depth = 0;
    stack[depth] = 0;
    next_child[depth] = 0;
    state[0] = 1;
    const NodeStruct& root = nodes[0];
    if (root.landmark_a >= landmark_count || root.landmark_b >= landmark_count)
        return SetWhy(why, Format("node 0 samples landmark %d of %d", int(std::max(root.landmark_a, root.landmark_b)),
                                  landmark_count));
    while (depth >= 0) {
        const int id = stack[depth];
        const NodeStruct& nd = nodes[id];
        if (next_child[depth] == 2) {
            state[id] = 2;
            --depth;
            continue;
        }
        const int child = next_child[depth]++ == 0 ? nd.left_child : nd.right_child;
        if (child >= n) return SetWhy(why, Format("node %d has child %d of %d nodes", id, child, n));
        const NodeStruct& c = nodes[child];
        if (c.leaf_index >= 0) {
            max_leaf = std::max(max_leaf, int(c.leaf_index));
            continue;
        }
        if (state[child] == 1) return SetWhy(why, Format("node %d leads back to node %d (a loop)", id, child));
        if (state[child] == 2) continue;
        if (c.landmark_a >= landmark_count || c.landmark_b >= landmark_count)
            return SetWhy(why, Format("node %d samples landmark %d of %d", child,
                                      int(std::max(c.landmark_a, c.landmark_b)), landmark_count));
        state[child] = 1;
        ++depth;
        stack[depth] = child;
        next_child[depth] = 0;
    }
    return true;
}

bool Tree::ReadB(ModelInput& in, int landmark_count) {
    int32_t n = 0, leaves = 0, byte = 0;
    if (!ReadCount(in, n, 1, 255, "node count") || !ReadCount(in, leaves, 0, 255, "leaf count") ||
        !in.ReadI32(byte))
        return false;
    if (!in.Need(uint64_t(n) * kNodeBytes, "tree nodes")) return false;
    unsigned char raw[255 * kNodeBytes];
    if (!in.ReadBytes(raw, uint64_t(n) * kNodeBytes)) return false;
    tree_byte = uint8_t(byte);
    leaf_count = uint8_t(leaves);
    nodes.assign(size_t(n), NodeStruct());
    for (int i = 0; i < n; ++i) {
        const unsigned char* p = raw + size_t(i) * kNodeBytes;
        NodeStruct& nd = nodes[size_t(i)];
        nd.offset_a = {LoadF32(p), LoadF32(p + 4)};
        nd.landmark_a = uint8_t(LoadI32(p + 8));
        nd.offset_b = {LoadF32(p + 12), LoadF32(p + 16)};
        nd.landmark_b = uint8_t(LoadI32(p + 20));
        nd.threshold = LoadF32(p + 24);
        nd.node_byte = uint8_t(LoadI32(p + 28));
        nd.left_child = uint8_t(LoadI32(p + 32));
        nd.right_child = uint8_t(LoadI32(p + 36));
        nd.leaf_index = LoadI32(p + 40);
        const float v[5] = {nd.offset_a.x, nd.offset_a.y, nd.offset_b.x, nd.offset_b.y, nd.threshold};
        if (!AllFinite(v, 5)) return in.Fail(Format("node %d holds a value that is not finite", i));
    }
    std::string why;
    int max_leaf = -1;
    if (!Check(landmark_count, max_leaf, &why)) return in.Fail(why);
    return true;
}

bool Tree::Write(std::ostream& out) const {
    PutI32(out, int32_t(nodes.size()));
    PutI32(out, leaf_count);
    PutI32(out, tree_byte);
    for (const NodeStruct& nd : nodes) {
        PutF32(out, nd.offset_a.x);
        PutF32(out, nd.offset_a.y);
        PutI32(out, nd.landmark_a);
        PutF32(out, nd.offset_b.x);
        PutF32(out, nd.offset_b.y);
        PutI32(out, nd.landmark_b);
        PutF32(out, nd.threshold);
        PutI32(out, nd.node_byte);
        PutI32(out, nd.left_child);
        PutI32(out, nd.right_child);
        PutI32(out, nd.leaf_index);
    }
    return bool(out);
}

// ---- FernCascade

bool FernCascade::Check(int landmark_count_of_model, std::string* why) const {
    if (landmark_count != landmark_count_of_model)
        return SetWhy(why, Format("stage predicts %d landmarks, the model has %d", landmark_count,
                                  landmark_count_of_model));
    if (tree_count < 0 || size_t(tree_count) != trees.size())
        return SetWhy(why, Format("stage counts %d trees and holds %zu", tree_count, trees.size()));
    if (weight_rows < 0) return SetWhy(why, Format("stage has %d weight rows", weight_rows));
    if (uint64_t(weights.size()) != uint64_t(weight_rows) * 2 * uint64_t(landmark_count))
        return SetWhy(why, Format("stage holds %zu weights for %d rows", weights.size(), weight_rows));
    long long offset = 0;
    for (size_t t = 0; t < trees.size(); ++t) {
        int max_leaf = -1;
        std::string tree_why;
        if (!trees[t].Check(landmark_count, max_leaf, &tree_why))
            return SetWhy(why, Format("tree %zu: ", t) + tree_why);
        if (offset + max_leaf >= weight_rows)
            return SetWhy(why, Format("tree %zu reaches weight row %lld of %d", t, offset + max_leaf,
                                      weight_rows));
        offset += trees[t].leaf_count;
    }
    if (offset > weight_rows)
        return SetWhy(why, Format("stage has %lld leaves and %d weight rows", offset, weight_rows));
    if (!AllFinite(weights.data(), weights.size())) return SetWhy(why, "stage holds a weight that is not finite");
    return true;
}

bool FernCascade::ReadB(ModelInput& in, int landmark_count_of_model) {
    int32_t t = 0;
    if (!ReadCount(in, t, 0, INT32_MAX, "tree count")) return false;
    if (!in.Need(uint64_t(t) * (kTreeHeaderBytes + kNodeBytes), "the stage's trees")) return false;
    tree_count = t;
    trees.assign(size_t(t), Tree());
    for (int32_t i = 0; i < t; ++i) {
        in.SetContext(Format("stage %d tree %d", in.stage(), i));
        if (!trees[size_t(i)].ReadB(in, landmark_count_of_model)) return false;
    }
    return true;
}

bool FernCascade::Read_GRB(ModelInput& in, int landmark_count_of_model) {
    int32_t marker = 0, rows = 0, header = 0, c = 0;
    if (!in.ReadI32(marker)) return false;
    const bool half = marker == kHalfMarker;
    if (half) {
        if (!in.ReadI32(rows)) return false;
    } else {
        rows = marker;
    }
    if (rows < 0) return in.Fail(Format("weight row count %d", rows));
    if (!in.ReadI32(header) || !in.ReadI32(c)) return false;
    if (c != landmark_count_of_model)
        return in.Fail(Format("stage predicts %d landmarks, the model has %d", c, landmark_count_of_model));
    const uint64_t per_row = uint64_t(c) * 2;
    const uint64_t elem = half ? 2 : 4;
    // Division first: rows x 2C x 4 may not fit in 64 bits.
    if (uint64_t(rows) > in.left() / (per_row * elem))
        return in.Fail(Format("truncated: %d weight rows of %llu values", rows, (unsigned long long)per_row));
    const uint64_t count = uint64_t(rows) * per_row;
    header_value = header;
    landmark_count = c;
    weight_rows = rows;
    weights_half = half;
    weights.assign(count, 0.0f);
    if (half) {
        std::vector<uint16_t> raw(count);
        std::vector<unsigned char> bytes(count * 2);
        if (!in.ReadBytes(bytes.data(), bytes.size())) return false;
        for (uint64_t i = 0; i < count; ++i) raw[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        // One converter call per row keeps the count within an int.
        for (int32_t r = 0; r < rows; ++r)
            halfp2singles(weights.data() + uint64_t(r) * per_row, raw.data() + uint64_t(r) * per_row, int(per_row));
    } else {
        std::vector<unsigned char> bytes(count * 4);
        if (!in.ReadBytes(bytes.data(), bytes.size())) return false;
        for (uint64_t i = 0; i < count; ++i) weights[i] = LoadF32(bytes.data() + 4 * i);
    }
    std::string why;
    if (!Check(landmark_count_of_model, &why)) return in.Fail(why);
    return true;
}

bool FernCascade::Write(std::ostream& out) const {
    PutI32(out, tree_count);
    for (const Tree& t : trees) {
        if (!t.Write(out)) return false;
    }
    if (weights_half) {
        PutI32(out, kHalfMarker);
        PutI32(out, weight_rows);
    } else {
        PutI32(out, weight_rows);
    }
    PutI32(out, header_value);
    PutI32(out, landmark_count);
    const size_t per_row = size_t(landmark_count) * 2;
    std::vector<char> row(per_row * (weights_half ? 2 : 4));
    std::vector<uint16_t> half(per_row);
    for (int32_t r = 0; r < weight_rows; ++r) {
        const float* w = weights.data() + size_t(r) * per_row;
        if (weights_half) {
            singles2halfp(half.data(), const_cast<float*>(w), int(per_row));
            for (size_t i = 0; i < per_row; ++i) {
                row[2 * i] = char(half[i] & 0xFF);
                row[2 * i + 1] = char(half[i] >> 8);
            }
        } else {
            for (size_t i = 0; i < per_row; ++i) {
                uint32_t u;
                std::memcpy(&u, &w[i], 4);
                for (int k = 0; k < 4; ++k) row[4 * i + size_t(k)] = char((u >> (8 * k)) & 0xFF);
            }
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
    return bool(out);
}

// ---- ShapeRegressor

bool ShapeRegressor::Check(std::string* why) const {
    if (landmark_count < 1) return SetWhy(why, Format("model has %d landmarks", landmark_count));
    if (mean_shape.rows != landmark_count || mean_shape.cols != 2)
        return SetWhy(why, Format("mean shape is %d x %d", mean_shape.rows, mean_shape.cols));
    if (!AllFinite(mean_shape)) return SetWhy(why, "mean shape holds a value that is not finite");
    const double spread = ShapeSpread(mean_shape);
    if (!(spread > 0) || !std::isfinite(float(spread)) || !(float(spread) > 0))
        return SetWhy(why, "mean shape has no usable spread (all points equal)");
    if (landmark_count == kExtLandmarks) {
        if (extension_matrix.rows != kExtRows || extension_matrix.cols != kExtCols)
            return SetWhy(why, Format("extension matrix is %d x %d", extension_matrix.rows, extension_matrix.cols));
        if (!AllFinite(extension_matrix)) return SetWhy(why, "extension matrix holds a value that is not finite");
    } else if (!extension_matrix.empty()) {
        return SetWhy(why, "extension matrix in a model that is not of 101 landmarks");
    }
    if (stage_count < 0 || size_t(stage_count) != cascades.size())
        return SetWhy(why, Format("model counts %d stages and holds %zu", stage_count, cascades.size()));
    for (size_t s = 0; s < cascades.size(); ++s) {
        std::string stage_why;
        if (!cascades[s].Check(landmark_count, &stage_why))
            return SetWhy(why, Format("stage %zu: ", s) + stage_why);
    }
    return true;
}

bool ShapeRegressor::ReadB(std::istream& stream) {
    ModelInput in(stream);
    ShapeRegressor fresh;
    auto fail = [&]() {
        m_loadError = in.error().empty() ? "unreadable" : in.error();
        return false;
    };
    int32_t s = 0, l = 0;
    if (!ReadCount(in, s, 0, INT32_MAX, "stage count") || !ReadCount(in, l, 1, INT32_MAX, "landmark count"))
        return fail();
    if (!in.Need(uint64_t(l) * 8, "the mean shape")) return fail();
    fresh.stage_count = s;
    fresh.landmark_count = l;
    fresh.mean_shape = cv::Mat_<float>::zeros(l, 2);
    for (int i = 0; i < l; ++i) {
        if (!in.ReadF32(fresh.mean_shape(i, 0)) || !in.ReadF32(fresh.mean_shape(i, 1))) return fail();
    }
    if (l == kExtLandmarks) {
        if (!in.Need(uint64_t(kExtRows) * kExtCols * 4, "the extension matrix")) return fail();
        fresh.extension_matrix = cv::Mat_<float>::zeros(kExtRows, kExtCols);
        for (int r = 0; r < kExtRows; ++r) {
            for (int c = 0; c < kExtCols; ++c) {
                if (!in.ReadF32(fresh.extension_matrix(r, c))) return fail();
            }
        }
    }
    if (!in.Need(uint64_t(s) * kStageMinBytes, "the stages")) return fail();
    fresh.cascades.resize(size_t(s));
    for (int32_t i = 0; i < s; ++i) {
        FernCascade& st = fresh.cascades[size_t(i)];
        in.SetStage(i);
        in.SetContext(Format("stage %d", i));
        if (!st.ReadB(in, l)) return fail();
        in.SetContext(Format("stage %d weights", i));
        if (!st.Read_GRB(in, l)) return fail();
    }
    in.SetContext("");
    if (in.left() != 0) {
        in.Fail(Format("%llu bytes after the last stage", (unsigned long long)in.left()));
        return fail();
    }
    std::string why;
    if (!fresh.Check(&why)) {
        in.Fail(why);
        return fail();
    }
    mean_shape = fresh.mean_shape;
    stage_count = fresh.stage_count;
    landmark_count = fresh.landmark_count;
    cascades = std::move(fresh.cascades);
    extension_matrix = fresh.extension_matrix;
    m_loadError.clear();
    return true;
}

bool ShapeRegressor::LoadB(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        m_loadError = "cannot open the file";
        ZLOGE("landmark model %s: %s", path.c_str(), m_loadError.c_str());
        return false;
    }
    if (!ReadB(in)) {
        ZLOGE("landmark model %s: %s", path.c_str(), m_loadError.c_str());
        return false;
    }
    ZLOGI("landmark model %s: %d stages, %d landmarks", path.c_str(), stage_count, landmark_count);
    return true;
}

bool ShapeRegressor::Write(std::ostream& out) const {
    if (!Check(nullptr)) return false;
    PutI32(out, stage_count);
    PutI32(out, landmark_count);
    for (int i = 0; i < landmark_count; ++i) {
        PutF32(out, mean_shape(i, 0));
        PutF32(out, mean_shape(i, 1));
    }
    if (landmark_count == kExtLandmarks) {
        for (int r = 0; r < kExtRows; ++r) {
            for (int c = 0; c < kExtCols; ++c) PutF32(out, extension_matrix(r, c));
        }
    }
    for (const FernCascade& st : cascades) {
        if (!st.Write(out)) return false;
    }
    return bool(out);
}

bool ShapeRegressor::IsUsable101() const {
    if (landmark_count != kExtLandmarks || mean_shape.rows != kExtLandmarks || mean_shape.cols != 2 ||
        extension_matrix.rows != kExtRows || extension_matrix.cols != kExtCols || stage_count < 0 ||
        size_t(stage_count) != cascades.size())
        return false;
    for (const FernCascade& st : cascades) {
        if (st.landmark_count != kExtLandmarks || st.weight_rows < 0 ||
            st.weights.size() != size_t(st.weight_rows) * 2 * kExtLandmarks)
            return false;
    }
    return true;
}
