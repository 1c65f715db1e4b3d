// The regressor's model file: what the reader makes of a hand-made file
// (weight markers, half weights, low 8 bits, the 101-landmark block), that
// our writer writes exactly the reader's layout, and that no damaged file
// loads, even partly.
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/LbfModelKit.h"
#include "lbf/ShapeRegressor.h"
#include "test_util.h"
#include "zrvk_log.h"

namespace {

using lbfkit::ByteBuilder;
using lbfkit::Bytes;

ShapeRegressor Load(const Bytes& bytes) {
    ShapeRegressor m;
    std::string why;
    EXPECT_TRUE(lbfkit::LoadModelBytes(bytes, m, &why)) << why;
    return m;
}

TEST(LbfModelFile, HandMadeFileReadsFieldByField) {
    const ShapeRegressor m = Load(lbfkit::HandModelBytes());
    ASSERT_EQ(m.stage_count, 3);
    ASSERT_EQ(m.landmark_count, 101);
    ASSERT_EQ(m.cascades.size(), 3u);
    EXPECT_EQ(m.mean_shape(12, 0), -0.5f);
    EXPECT_EQ(m.mean_shape(12, 1), -0.375f);
    ASSERT_EQ(m.extension_matrix.rows, 190);
    ASSERT_EQ(m.extension_matrix.cols, 12);
    EXPECT_EQ(m.extension_matrix(3, 2), 2.0f);
    EXPECT_EQ(m.extension_matrix(95 + 4, 8), -1.0f);

    // Marker 0 is a row count of 0 and float weights, not a switch.
    const FernCascade& s0 = m.cascades[0];
    EXPECT_EQ(s0.tree_count, 0);
    EXPECT_EQ(s0.weight_rows, 0);
    EXPECT_FALSE(s0.weights_half);
    EXPECT_TRUE(s0.weights.empty());
    EXPECT_EQ(s0.header_value, 7);
    EXPECT_EQ(s0.landmark_count, 101);

    // Stored 256, 268, 257 and -254: only the low 8 bits count.
    const FernCascade& s1 = m.cascades[1];
    ASSERT_EQ(s1.trees.size(), 2u);
    const NodeStruct& root = s1.trees[0].nodes[0];
    EXPECT_EQ(root.landmark_a, 0);
    EXPECT_EQ(root.landmark_b, 12);
    EXPECT_EQ(root.left_child, 1);
    EXPECT_EQ(root.right_child, 2);
    EXPECT_EQ(s1.trees[0].tree_byte, 0x1A);
    EXPECT_EQ(s1.trees[0].leaf_count, 2);
    EXPECT_EQ(s1.trees[1].nodes[0].offset_a.x, -3.0f);
    EXPECT_EQ(s1.trees[1].nodes[0].threshold, 100.0f);  // the seventh field
    EXPECT_EQ(s1.weight_rows, 5);
    EXPECT_FALSE(s1.weights_half);
    EXPECT_EQ(s1.weights[1 * 202 + 0], 0.125f);

    // Marker -2: the row count follows and the weights are 2 bytes each.
    const FernCascade& s2 = m.cascades[2];
    EXPECT_TRUE(s2.weights_half);
    EXPECT_EQ(s2.weight_rows, 2);
    EXPECT_EQ(s2.header_value, 13);
    EXPECT_EQ(s2.weights[5 * 2], 1.0f);       // 0x3C00
    EXPECT_EQ(s2.weights[7 * 2 + 1], -2.0f);  // 0xC000
    EXPECT_EQ(s2.weights[202 + 5 * 2 + 1], 1.0f);
    EXPECT_EQ(s2.trees[0].nodes[0].leaf_index, 1);
}

// A three-landmark model: no 101-landmark block in the file.
Bytes SmallModel(bool with_block) {
    ByteBuilder b;
    b.I32(1).I32(3);
    b.F32(-0.5f).F32(0).F32(0.5f).F32(0).F32(0).F32(0.5f);
    if (with_block) {
        for (int i = 0; i < 190 * 12; ++i) b.F32(0);
    }
    b.I32(1);                                                                         // one tree
    b.I32(1).I32(1).I32(0);                                                           // one node, one leaf
    b.F32(0).F32(0).I32(0).F32(0).F32(0).I32(2).F32(0).I32(0).I32(0).I32(0).I32(0);  // root, leads to itself
    b.I32(1).I32(0).I32(3);                                                           // R = 1, header, C = 3
    for (int i = 0; i < 6; ++i) b.F32(0.25f);
    return b.bytes();
}

TEST(LbfModelFile, OnlyA101LandmarkModelCarriesTheExtensionBlock) {
    const ShapeRegressor m = Load(SmallModel(false));
    EXPECT_EQ(m.landmark_count, 3);
    EXPECT_TRUE(m.extension_matrix.empty());
    EXPECT_EQ(m.cascades[0].weights.size(), 6u);

    ShapeRegressor with_block;
    EXPECT_FALSE(lbfkit::LoadModelBytes(SmallModel(true), with_block));
}

TEST(LbfModelFile, WriteReadWriteGivesTheSameBytes) {
    struct Case {
        const char* name;
        int landmarks;
        bool half;
    };
    const Case cases[] = {{"101, float", 101, false}, {"101, half", 101, true}, {"7, float", 7, false},
                          {"68, half", 68, true}};
    for (const Case& c : cases) {
        lbfkit::RandomOptions o;
        o.landmarks = c.landmarks;
        o.half = c.half;
        o.stages = 3;
        o.trees = 20;
        o.max_depth = 5;
        o.seed = 77;
        const Bytes first = lbfkit::ModelBytes(lbfkit::RandomRegressor(o));
        ASSERT_FALSE(first.empty()) << c.name;
        const ShapeRegressor read = Load(first);
        EXPECT_EQ(read.landmark_count, c.landmarks) << c.name;
        EXPECT_EQ(read.extension_matrix.empty(), c.landmarks != 101) << c.name;
        const Bytes second = lbfkit::ModelBytes(read);
        EXPECT_TRUE(first == second) << c.name;
    }
    // The hand-made file normalises its 8-bit fields on reading; from then on
    // a rewrite is stable.
    const Bytes once = lbfkit::ModelBytes(Load(lbfkit::HandModelBytes()));
    EXPECT_TRUE(lbfkit::ModelBytes(Load(once)) == once);
    EXPECT_EQ(once.size(), lbfkit::HandModelBytes().size());
}

TEST(LbfModelFile, WriterRefusesAModelTheReaderWouldRefuse) {
    ShapeRegressor m = Load(lbfkit::HandModelBytes());
    m.cascades[1].trees[0].nodes[0].right_child = 0;  // root leads to itself as a split: a loop
    std::ostringstream out;
    EXPECT_FALSE(m.Write(out));
    EXPECT_TRUE(out.str().empty());
}

TEST(LbfModelFile, MissingFileLoadsNothingAndSaysSo) {
    testutil::TempDir dir("lbf");
    zrvk::LogCapture log(ZLOG_LEVEL_ERROR);
    ShapeRegressor m;
    EXPECT_FALSE(m.LoadB(dir.file("model95_lbf_403.bin")));
    EXPECT_EQ(m.stage_count, 0);
    EXPECT_EQ(m.landmark_count, 0);
    EXPECT_TRUE(m.cascades.empty());
    EXPECT_TRUE(m.extension_matrix.empty());
    EXPECT_TRUE(log.Contains("model95_lbf_403.bin: cannot open")) << m.load_error();

    // A folder where the file should be opens but reads nothing.
    EXPECT_FALSE(m.LoadB(dir.path()));
    EXPECT_FALSE(m.load_error().empty());
    EXPECT_EQ(m.stage_count, 0);

    // A written file loads through the same path.
    ASSERT_TRUE(testutil::write_file(dir.file("model95_lbf_403.bin"), lbfkit::HandModelBytes()));
    EXPECT_TRUE(m.LoadB(dir.file("model95_lbf_403.bin"))) << m.load_error();
    EXPECT_EQ(m.stage_count, 3);
}

// Byte offsets of the fields of a model as the writer lays it out.
struct Layout {
    explicit Layout(const ShapeRegressor& m) {
        size_t at = 8 + size_t(m.landmark_count) * 8 + (m.landmark_count == 101 ? 190 * 12 * 4 : 0);
        mean = 8;
        for (const FernCascade& st : m.cascades) {
            Stage s;
            s.start = at;
            at += 4;
            for (const Tree& t : st.trees) {
                s.trees.push_back(at);
                at += 12 + t.nodes.size() * 44;
            }
            s.marker = at;
            at += st.weights_half ? 8 : 4;
            s.c = at + 4;
            at += 8;
            s.weights = at;
            at += st.weights.size() * (st.weights_half ? 2 : 4);
            stages.push_back(s);
        }
        end = at;
    }
    struct Stage {
        size_t start, marker, c, weights;
        std::vector<size_t> trees;
    };
    size_t node(int stage, int tree, int n) const {
        return stages[size_t(stage)].trees[size_t(tree)] + 12 + size_t(n) * 44;
    }
    size_t mean = 0, end = 0;
    std::vector<Stage> stages;
};

enum NodeField { kAx = 0, kAy = 4, kLandmarkA = 8, kThreshold = 24, kLeft = 32, kRight = 36, kLeaf = 40 };

void PutI32(Bytes& b, size_t at, int32_t v) {
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(uint32_t(v) >> (8 * k));
}
void PutF32(Bytes& b, size_t at, float f) {
    int32_t v;
    std::memcpy(&v, &f, 4);
    PutI32(b, at, v);
}

TEST(LbfModelFile, DamagedFilesAreRefusedAndLeaveTheModelAsItWas) {
    // Base: 101 landmarks, a float stage and a half stage, trees of 2 levels
    // (7 nodes, 4 leaves).
    lbfkit::RandomOptions o;
    o.stages = 2;
    o.trees = 3;
    o.min_depth = o.max_depth = 2;
    o.seed = 11;
    ShapeRegressor base_model = lbfkit::RandomRegressor(o);
    base_model.cascades[1].weights_half = true;
    Bytes valid = lbfkit::ModelBytes(base_model);
    ASSERT_FALSE(valid.empty());
    const Layout at(base_model);
    ASSERT_EQ(at.end, valid.size());

    // Nodes of tree 0 in stage 0, by their place in the walk.
    const Tree& tree0 = base_model.cascades[0].trees[0];
    const int child = tree0.nodes[0].left_child;             // a split below the root
    const int grandchild = tree0.nodes[size_t(child)].left_child;  // a leaf below it
    ASSERT_LT(tree0.nodes[size_t(child)].leaf_index, 0);
    ASSERT_GE(tree0.nodes[size_t(grandchild)].leaf_index, 0);
    const int rows0 = base_model.cascades[0].weight_rows;  // 12: three trees of 4 leaves
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Layout::Stage& s0 = at.stages[0];
    const Layout::Stage& s1 = at.stages[1];

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* reason;  // a fragment of load_error()
    };
    const Case cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }, "truncated"},
        {"three bytes", [](Bytes& b) { b.resize(3); }, "truncated"},
        {"header only", [](Bytes& b) { b.resize(8); }, "truncated"},
        {"cut in the mean shape", [](Bytes& b) { b.resize(100); }, "truncated"},
        {"cut in a node", [&](Bytes& b) { b.resize(at.node(0, 1, 3) + 10); }, "truncated"},
        {"cut in the weights", [](Bytes& b) { b.resize(b.size() - 2); }, "truncated"},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, "truncated"},
        {"one trailing byte", [](Bytes& b) { b.push_back(0); }, "after the last stage"},
        {"a trailing empty stage", [](Bytes& b) { b.insert(b.end(), 16, 0); }, "after the last stage"},
        {"stage count one more", [](Bytes& b) { PutI32(b, 0, 3); }, "truncated"},
        {"stage count negative", [](Bytes& b) { PutI32(b, 0, -1); }, "stage count"},
        {"stage count 2^31-1", [](Bytes& b) { PutI32(b, 0, INT_MAX); }, "truncated"},
        {"landmark count 100", [](Bytes& b) { PutI32(b, 4, 100); }, ""},
        {"landmark count 0", [](Bytes& b) { PutI32(b, 4, 0); }, "landmark count"},
        {"landmark count negative", [](Bytes& b) { PutI32(b, 4, -101); }, "landmark count"},
        {"landmark count 2^31-1", [](Bytes& b) { PutI32(b, 4, INT_MAX); }, "truncated"},
        {"tree count one more", [&](Bytes& b) { PutI32(b, s0.start, 4); }, ""},
        {"tree count negative", [&](Bytes& b) { PutI32(b, s0.start, -1); }, "tree count"},
        {"tree count 2^31-1", [&](Bytes& b) { PutI32(b, s0.start, INT_MAX); }, "truncated"},
        {"node count 0", [&](Bytes& b) { PutI32(b, s0.trees[0], 0); }, "node count"},
        {"node count 256", [&](Bytes& b) { PutI32(b, s0.trees[0], 256); }, "node count"},
        {"node count 257 (1 in 8 bits)", [&](Bytes& b) { PutI32(b, s0.trees[0], 257); }, "node count"},
        {"node count one more", [&](Bytes& b) { PutI32(b, s0.trees[0], 8); }, ""},
        {"node count negative", [&](Bytes& b) { PutI32(b, s0.trees[0], -7); }, "node count"},
        {"leaf count 256", [&](Bytes& b) { PutI32(b, s0.trees[0] + 4, 256); }, "leaf count"},
        {"leaf count negative", [&](Bytes& b) { PutI32(b, s0.trees[0] + 4, -1); }, "leaf count"},
        {"child back to the root", [&](Bytes& b) { PutI32(b, at.node(0, 0, child) + kLeft, 0); }, "loop"},
        {"child to itself", [&](Bytes& b) { PutI32(b, at.node(0, 0, child) + kLeft, child); }, "loop"},
        {"child beyond the nodes", [&](Bytes& b) { PutI32(b, at.node(0, 0, 0) + kRight, 7); }, "child"},
        {"child -1 (255 in 8 bits)", [&](Bytes& b) { PutI32(b, at.node(0, 0, 0) + kRight, -1); }, "child"},
        {"landmark 101", [&](Bytes& b) { PutI32(b, at.node(0, 0, 0) + kLandmarkA, 101); }, "landmark"},
        {"landmark 511 (255 in 8 bits)", [&](Bytes& b) { PutI32(b, at.node(0, 0, child) + kLandmarkA, 511); },
         "landmark"},
        {"leaf index beyond the rows",
         [&](Bytes& b) { PutI32(b, at.node(0, 0, grandchild) + kLeaf, rows0); }, "weight row"},
        {"leaf turned split", [&](Bytes& b) { PutI32(b, at.node(0, 0, grandchild) + kLeaf, -1); }, ""},
        {"rows below the leaf total", [&](Bytes& b) { PutI32(b, s0.marker, rows0 - 1); }, "weight row"},
        {"rows negative", [&](Bytes& b) { PutI32(b, s0.marker, -1); }, "row count"},
        {"rows 2^31-1", [&](Bytes& b) { PutI32(b, s0.marker, INT_MAX); }, "truncated"},
        {"half rows negative", [&](Bytes& b) { PutI32(b, s1.marker + 4, -5); }, "row count"},
        {"half marker dropped", [&](Bytes& b) { PutI32(b, s1.marker, 0); }, ""},
        {"stage landmark count off by one", [&](Bytes& b) { PutI32(b, s0.c, 100); }, "landmarks"},
        {"stage landmark count 2^31-1", [&](Bytes& b) { PutI32(b, s1.c, INT_MAX); }, "landmarks"},
        {"NaN in the mean shape", [&](Bytes& b) { PutF32(b, at.mean + 12, nan); }, "not finite"},
        {"infinity in the extension matrix",
         [&](Bytes& b) { PutF32(b, 8 + 101 * 8 + 40, std::numeric_limits<float>::infinity()); }, "not finite"},
        {"NaN offset", [&](Bytes& b) { PutF32(b, at.node(0, 0, 0) + kAy, nan); }, "not finite"},
        {"NaN threshold", [&](Bytes& b) { PutF32(b, at.node(0, 1, 0) + kThreshold, nan); }, "not finite"},
        {"NaN weight", [&](Bytes& b) { PutF32(b, s0.weights + 400, nan); }, "not finite"},
        {"mean shape without spread",
         [&](Bytes& b) {
             for (size_t i = 0; i < 202; ++i) PutF32(b, at.mean + i * 4, 0.5f);
         },
         "spread"},
    };
    // The target already holds a sound model: a refused file must leave it whole.
    const Bytes hand = lbfkit::HandModelBytes();
    for (const Case& c : cases) {
        Bytes bad = valid;
        c.damage(bad);
        ShapeRegressor m = Load(hand);
        const Bytes before = lbfkit::ModelBytes(m);
        std::string why;
        EXPECT_FALSE(lbfkit::LoadModelBytes(bad, m, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_TRUE(lbfkit::ModelBytes(m) == before) << c.name;
    }
}

TEST(LbfModelFile, NonFiniteHalfWeightsAreRefused) {
    lbfkit::RandomOptions o;
    o.stages = 1;
    o.trees = 2;
    o.half = true;
    o.seed = 5;
    const ShapeRegressor m = lbfkit::RandomRegressor(o);
    const Layout at(m);
    for (uint16_t code : {uint16_t(0x7C00), uint16_t(0xFC00), uint16_t(0x7E00), uint16_t(0x7C01)}) {
        Bytes bad = lbfkit::ModelBytes(m);
        bad[at.stages[0].weights + 6] = uint8_t(code & 0xFF);
        bad[at.stages[0].weights + 7] = uint8_t(code >> 8);
        ShapeRegressor r;
        std::string why;
        EXPECT_FALSE(lbfkit::LoadModelBytes(bad, r, &why)) << std::hex << code;
        EXPECT_NE(why.find("not finite"), std::string::npos) << why;
    }
}

}  // namespace
