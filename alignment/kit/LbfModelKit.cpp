#include "kit/LbfModelKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "landmarks/ShapeOps.h"
#include "lbf/HalfFloat.h"

namespace lbfkit {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int kN95 = 95, kN101 = 101;

// The schematic face in face units: the point between the eyes at (0, 0),
// the eye centre (mean of the four corners) at (0, 0), the mouth centre at
// (0, 1), y downwards.
std::vector<cv::Point2f> FaceUnits95() {
    std::vector<cv::Point2f> p(kN95);
    // Jaw 0-18: half an ellipse from temple to temple over the chin.
    for (int k = 0; k <= 18; ++k) {
        const float t = kPi + float(k) * kPi / 18;
        p[size_t(k)] = {1.35f * std::cos(t), -0.1f - 1.75f * std::sin(t)};
    }
    // Brows 19-28 (outer to inner) and 29-38 (mirrored, outer to inner).
    for (int k = 0; k < 10; ++k) {
        const float x = -1.15f + 0.09f * float(k);
        const float y = -0.55f - 0.18f * std::sin(kPi * float(k) / 9.5f);
        p[size_t(19 + k)] = {x, y};
        p[size_t(29 + k)] = {-x, y};
    }
    // Eyes 39-50 and 51-62: rings of 12 starting at the left corner, over the
    // upper lid to the right corner and back under the lower lid.
    for (int k = 0; k < 12; ++k) {
        const float t = kPi - float(k) * kPi / 6;
        const float dx = 0.33f * std::cos(t), dy = -0.13f * std::sin(t);
        p[size_t(39 + k)] = {-0.67f + dx, dy};
        p[size_t(51 + k)] = {0.67f + dx, dy};
    }
    // Nose 63-68 down the left side, 69-74 its mirror (69 mirrors 68 ... 74
    // mirrors 63), 75-86 the ridge and the underside.
    const cv::Point2f side[6] = {{-0.08f, 0.05f}, {-0.11f, 0.25f}, {-0.16f, 0.5f},
                                 {-0.27f, 0.62f}, {-0.17f, 0.7f},  {-0.06f, 0.72f}};
    for (int k = 0; k < 6; ++k) {
        p[size_t(63 + k)] = side[k];
        p[size_t(74 - k)] = {-side[k].x, side[k].y};
    }
    for (int k = 0; k < 12; ++k) p[size_t(75 + k)] = {0.0f, 0.02f + 0.06f * float(k)};
    // Mouth 87-94: a ring of 8 from the left corner over the upper lip.
    for (int k = 0; k < 8; ++k) {
        const float t = kPi - float(k) * kPi / 4;
        p[size_t(87 + k)] = {0.5f * std::cos(t), 1.0f - 0.17f * std::sin(t)};
    }
    return p;
}

// The six extension points as affine combinations (index, weight) of the 95.
std::vector<std::vector<std::pair<int, float>>> ExtensionRecipe() {
    std::vector<std::vector<std::pair<int, float>>> r(6);
    for (int k = 0; k < 12; ++k) {
        r[0].push_back({39 + k, 1.0f / 12});  // first eye centre
        r[1].push_back({51 + k, 1.0f / 12});  // second eye centre
    }
    r[2] = {{65, 0.5f}, {72, 0.5f}};  // nose tip
    for (int k = 0; k < 8; ++k) r[3].push_back({87 + k, 1.0f / 8});  // mouth centre
    // Forehead points: each brow's middle moved away from its eye by as much
    // again (2 brow - eye).
    r[4] = {{23, 1.0f}, {24, 1.0f}, {45, -0.5f}, {39, -0.5f}};
    r[5] = {{33, 1.0f}, {34, 1.0f}, {51, -0.5f}, {57, -0.5f}};
    return r;
}

cv::Mat_<float> Place(const std::vector<cv::Point2f>& units, float cx, float cy, float size, float roll) {
    const float c = std::cos(roll), s = std::sin(roll);
    cv::Mat_<float> out(int(units.size()), 2);
    for (size_t i = 0; i < units.size(); ++i) {
        const float x = units[i].x * size, y = units[i].y * size;
        out(int(i), 0) = cx + c * x - s * y;
        out(int(i), 1) = cy + s * x + c * y;
    }
    return out;
}

std::vector<cv::Point2f> WithExtension(std::vector<cv::Point2f> p) {
    for (const auto& combo : ExtensionRecipe()) {
        cv::Point2f q(0, 0);
        for (const auto& iw : combo) q += p[size_t(iw.first)] * iw.second;
        p.push_back(q);
    }
    return p;
}

// Complete binary tree of `depth` split levels, nodes shuffled behind the
// root; leaves numbered left to right.
Tree RandomTree(int depth, int landmarks, const RandomOptions& o, std::mt19937& rng) {
    const int splits = (1 << depth) - 1, leaves = 1 << depth, n = splits + leaves;
    std::vector<int> place(static_cast<size_t>(n));  // heap position -> stored index
    std::iota(place.begin(), place.end(), 0);
    std::shuffle(place.begin() + 1, place.end(), rng);
    std::uniform_real_distribution<float> offset(-o.offset_range, o.offset_range);
    std::uniform_real_distribution<float> threshold(-o.threshold_range, o.threshold_range);
    std::uniform_int_distribution<int> landmark(0, std::min(landmarks, 256) - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> tenth(0, 9);
    Tree t;
    t.tree_byte = uint8_t(byte(rng));
    t.leaf_count = uint8_t(leaves);
    t.nodes.assign(size_t(n), NodeStruct());
    for (int h = 0; h < n; ++h) {
        NodeStruct& nd = t.nodes[size_t(place[size_t(h)])];
        nd.node_byte = uint8_t(byte(rng));
        if (h < splits) {
            nd.left_child = uint8_t(place[size_t(2 * h + 1)]);
            nd.right_child = uint8_t(place[size_t(2 * h + 2)]);
            nd.landmark_a = uint8_t(landmark(rng));
            nd.landmark_b = uint8_t(landmark(rng));
            nd.offset_a = {offset(rng), offset(rng)};
            nd.offset_b = {offset(rng), offset(rng)};
            nd.threshold = threshold(rng);
            if (tenth(rng) == 0) nd.threshold = std::round(nd.threshold);
        } else {
            nd.leaf_index = h - splits;
        }
    }
    return t;
}

}  // namespace

cv::Mat_<float> FaceShape95(float cx, float cy, float size, float roll) {
    return Place(FaceUnits95(), cx, cy, size, roll);
}

cv::Mat_<float> FaceShape101(float cx, float cy, float size, float roll) {
    return Place(WithExtension(FaceUnits95()), cx, cy, size, roll);
}

cv::Mat_<float> ExtensionMatrix() {
    cv::Mat_<float> m = cv::Mat_<float>::zeros(2 * kN95, 12);
    const auto recipe = ExtensionRecipe();
    for (int j = 0; j < 6; ++j) {
        for (const auto& iw : recipe[size_t(j)]) {
            m(iw.first, j) += iw.second;              // x from x
            m(kN95 + iw.first, 6 + j) += iw.second;  // y from y
        }
    }
    return m;
}

cv::Mat_<float> MeanShape101() {
    const cv::Mat_<float> face95 = FaceShape95(0, 0, 100);
    BoundingBox box;
    ShapeRegressor::ExtendBoundingBox(face95, box, 3.05f);
    return ProjectShape(FaceShape101(0, 0, 100), box);
}

cv::Mat_<unsigned char> TexturedFrame(int cols, int rows, uint32_t seed) {
    cv::Mat_<float> noise(rows, cols);
    cv::RNG rng(seed ? seed : 1);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat_<float> smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    double lo = 0, hi = 1;
    cv::minMaxLoc(smooth, &lo, &hi);
    cv::Mat_<unsigned char> out;
    smooth.convertTo(out, CV_8U, 223.0 / std::max(hi - lo, 1e-9), 16.0 - lo * 223.0 / std::max(hi - lo, 1e-9));
    return out;
}

RandomOptions RandomOptions::Installed() {
    RandomOptions o;
    o.trees = 303;
    o.min_depth = 4;
    o.max_depth = 4;
    o.half = true;
    o.weight_scale = 0.004f;
    o.seed = 403;
    return o;
}

ShapeRegressor RandomRegressor(const RandomOptions& o) {
    std::mt19937 rng(o.seed);
    ShapeRegressor m;
    const int l = std::max(o.landmarks, 2);
    m.landmark_count = l;
    if (l == kN101) {
        m.mean_shape = MeanShape101();
        m.extension_matrix = ExtensionMatrix();
    } else {
        std::uniform_real_distribution<float> pos(-0.8f, 0.8f);
        m.mean_shape = cv::Mat_<float>(l, 2);
        for (int i = 0; i < l; ++i) m.mean_shape(i, 0) = pos(rng), m.mean_shape(i, 1) = pos(rng);
    }
    const int depth_lo = std::clamp(o.min_depth, 1, 7), depth_hi = std::clamp(o.max_depth, depth_lo, 7);
    std::uniform_int_distribution<int> depth(depth_lo, depth_hi);
    std::uniform_int_distribution<int32_t> header(-1000, 1000);
    m.stage_count = std::max(o.stages, 0);
    m.cascades.resize(size_t(m.stage_count));
    const int trees = std::max(o.trees, 0);
    std::normal_distribution<float> weight(0.0f, o.weight_scale / std::sqrt(float(std::max(trees, 1))));
    for (FernCascade& st : m.cascades) {
        st.header_value = header(rng);
        st.landmark_count = l;
        st.tree_count = trees;
        st.weights_half = o.half;
        int rows = 0;
        for (int t = 0; t < trees; ++t) {
            st.trees.push_back(RandomTree(depth(rng), l, o, rng));
            rows += st.trees.back().leaf_count;
        }
        st.weight_rows = rows;
        st.weights.resize(size_t(rows) * 2 * size_t(l));
        for (float& w : st.weights) w = weight(rng);
        if (o.half) {
            // Keep only what a half-precision file holds.
            std::vector<uint16_t> h(st.weights.size());
            singles2halfp(h.data(), st.weights.data(), int(h.size()));
            halfp2singles(st.weights.data(), h.data(), int(h.size()));
        }
    }
    return m;
}

Bytes ModelBytes(const ShapeRegressor& model) {
    std::ostringstream out(std::ios::binary);
    if (!model.Write(out)) return {};
    const std::string s = out.str();
    return Bytes(s.begin(), s.end());
}

bool WriteModelFile(const std::string& path, const ShapeRegressor& model) {
    const Bytes b = ModelBytes(model);
    if (b.empty()) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    out.close();
    return bool(out);
}

bool LoadModelBytes(const Bytes& bytes, ShapeRegressor& model, std::string* why) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    const bool ok = model.ReadB(in);
    if (why) *why = model.load_error();
    return ok;
}

ByteBuilder& ByteBuilder::I32(int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int k = 0; k < 4; ++k) m_bytes.push_back(uint8_t(u >> (8 * k)));
    return *this;
}

ByteBuilder& ByteBuilder::F32(float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    return I32(i);
}

ByteBuilder& ByteBuilder::Half(uint16_t code) {
    m_bytes.push_back(uint8_t(code & 0xFF));
    m_bytes.push_back(uint8_t(code >> 8));
    return *this;
}

ByteBuilder& ByteBuilder::Append(const Bytes& b) {
    m_bytes.insert(m_bytes.end(), b.begin(), b.end());
    return *this;
}

// ---- Hand-built regressor

namespace {

cv::Mat_<float> HandMean() {
    cv::Mat_<float> m(kN101, 2);
    for (int k = 0; k < 99; ++k) {
        m(k, 0) = float(k % 11 - 5) / 8;
        m(k, 1) = float(k / 11 - 4) / 8;
    }
    m(99, 0) = 0.25f, m(99, 1) = 0;
    m(100, 0) = -0.25f, m(100, 1) = 0;
    return m;
}

void HandHeader(ByteBuilder& b, int stages) {
    b.I32(stages).I32(kN101);
    const cv::Mat_<float> mean = HandMean();
    for (int k = 0; k < kN101; ++k) b.F32(mean(k, 0)).F32(mean(k, 1));
    cv::Mat_<float> ext = cv::Mat_<float>::zeros(2 * kN95, 12);
    const std::vector<std::vector<std::pair<int, float>>> recipe = {
        {{0, 1.0f}}, {{1, 0.5f}, {2, 0.5f}}, {{3, 2.0f}, {4, -1.0f}}, {{10, 1.0f}}, {{20, 1.0f}}, {{30, 1.0f}}};
    for (int j = 0; j < 6; ++j) {
        for (const auto& iw : recipe[size_t(j)]) {
            ext(iw.first, j) = iw.second;
            ext(kN95 + iw.first, 6 + j) = iw.second;
        }
    }
    for (int r = 0; r < 2 * kN95; ++r) {
        for (int c = 0; c < 12; ++c) b.F32(ext(r, c));
    }
}

struct RawNode {
    float ax = 0, ay = 0;
    int32_t la = 0;
    float bx = 0, by = 0;
    int32_t lb = 0;
    float threshold = 0;
    int32_t node_byte = 0, left = 255, right = 255, leaf = -1;
};

void Node(ByteBuilder& b, const RawNode& n) {
    b.F32(n.ax).F32(n.ay).I32(n.la).F32(n.bx).F32(n.by).I32(n.lb).F32(n.threshold);
    b.I32(n.node_byte).I32(n.left).I32(n.right).I32(n.leaf);
}

// One float weight row moving every landmark by (dx, dy).
void UniformRow(ByteBuilder& b, float dx, float dy) {
    for (int k = 0; k < kN101; ++k) b.F32(dx).F32(dy);
}

}  // namespace

Bytes HandModelBytes() {
    ByteBuilder b;
    HandHeader(b, 3);

    // Stage 0: no trees, marker 0 = no rows.
    b.I32(0).I32(0).I32(7).I32(kN101);

    // Stage 1: trees A and B, five float rows.
    b.I32(2);
    b.I32(3).I32(2).I32(0x1A);  // tree A: 3 nodes, 2 leaves, tree byte
    RawNode a0;
    a0.la = 256, a0.lb = 268, a0.threshold = 0, a0.left = 257, a0.right = -254;
    Node(b, a0);
    RawNode leaf;
    leaf.leaf = 0;
    Node(b, leaf);
    leaf.leaf = 1;
    Node(b, leaf);
    b.I32(5).I32(3).I32(0x1B);  // tree B: 5 nodes, 3 leaves
    RawNode b0;
    b0.ax = -3, b0.bx = 1, b0.threshold = 100, b0.left = 1, b0.right = 2;
    Node(b, b0);
    leaf.leaf = 0;
    Node(b, leaf);
    RawNode b2;
    b2.ay = -3, b2.by = 1, b2.threshold = 100, b2.left = 3, b2.right = 4;
    Node(b, b2);
    leaf.leaf = 1;
    Node(b, leaf);
    leaf.leaf = 2;
    Node(b, leaf);
    b.I32(5).I32(11).I32(kN101);  // R = 5, header value, C
    UniformRow(b, 0.5f, 0);
    UniformRow(b, 0.125f, 0);
    UniformRow(b, 0, 0.5f);
    UniformRow(b, 0, 0.25f);
    UniformRow(b, 0, -0.0625f);

    // Stage 2: tree C, half weights.
    b.I32(1);
    b.I32(2).I32(2).I32(0x1C);
    RawNode c0;
    c0.leaf = 1, c0.left = 1, c0.right = 1;
    Node(b, c0);
    leaf.leaf = 0;
    Node(b, leaf);
    b.I32(-2).I32(2).I32(13).I32(kN101);
    for (int row = 0; row < 2; ++row) {
        for (int k = 0; k < kN101; ++k) {
            uint16_t x = 0, y = 0;
            if (row == 0 && k == 5) x = 0x3C00;   // +1.0
            if (row == 0 && k == 7) y = 0xC000;   // -2.0
            if (row == 1 && k == 5) y = 0x3C00;
            b.Half(x).Half(y);
        }
    }
    return b.bytes();
}

cv::Mat_<unsigned char> HandFrame() {
    cv::Mat_<unsigned char> f(120, 160, (unsigned char)40);
    f(cv::Rect(0, 0, 80, 60)).setTo(200);
    return f;
}

BoundingBox HandBox() {
    BoundingBox box;
    box.left = 48;
    box.top = 28;
    box.width = 64;
    box.height = 64;
    box.center_x = 80;
    box.center_y = 60;
    return box;
}

cv::Mat_<float> HandShape() { return ReProjectShape(HandMean(), HandBox()); }

Bytes CountingModelBytes(int stages) {
    ByteBuilder b;
    HandHeader(b, stages);
    for (int s = 0; s < stages; ++s) {
        b.I32(1);
        b.I32(1).I32(1).I32(0);
        RawNode root;
        root.leaf = 0, root.left = 0, root.right = 0;
        Node(b, root);
        b.I32(1).I32(0).I32(kN101);
        UniformRow(b, 0.0625f, 0);
    }
    return b.bytes();
}

}  // namespace lbfkit
