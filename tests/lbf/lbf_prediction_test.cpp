// Refinement: the hand-built model on its two-level frame against results
// worked out by hand, the stage count rule, the 95 to 101 extension, the
// refusals that keep a caller's shape intact, and random models of
// realistic size against an independent double-precision reference.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/LbfModelKit.h"
#include "landmarks/ShapeOps.h"
#include "lbf/ShapeRegressor.h"

namespace {

using lbfkit::Bytes;

ShapeRegressor Load(const Bytes& bytes) {
    ShapeRegressor m;
    std::string why;
    EXPECT_TRUE(lbfkit::LoadModelBytes(bytes, m, &why)) << why;
    return m;
}

bool SameBits(const cv::Mat_<float>& a, const cv::Mat_<float>& b) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a[r], b[r], sizeof(float) * size_t(a.cols)) != 0) return false;
    }
    return true;
}

TEST(LbfPrediction, HandModelMovesTheShapeAsWorkedOutByHand) {
    const ShapeRegressor m = Load(lbfkit::HandModelBytes());
    const cv::Mat_<unsigned char> frame = lbfkit::HandFrame();
    const cv::Mat_<float> start = lbfkit::HandShape();
    // Landmark 0 sits at (60, 44) and landmark 12 at (64, 48), both on 200.
    ASSERT_EQ(start(0, 0), 60.0f);
    ASSERT_EQ(start(12, 1), 48.0f);

    // Stage 0 has no trees. Stage 1: tree A compares two pixels of 200; the
    // tie goes right (row 1, +1/8 in x = +4 px; left would be +16 px). Tree B
    // reads column 0 for a point off the left edge (200 against 40: right)
    // and row 0 for a point off the top (200 against 40: right, row 4,
    // -1/16 in y = -2 px); reading the far edges instead would give 40
    // against 40 and +16 or +8 px down.
    cv::Mat_<float> two = start.clone();
    m.PredictionCNN101(frame, two, lbfkit::HandBox(), 2);
    for (int k = 0; k < 101; ++k) {
        EXPECT_EQ(two(k, 0), start(k, 0) + 4) << "landmark " << k;
        EXPECT_EQ(two(k, 1), start(k, 1) - 2) << "landmark " << k;
    }

    // Stage 2: the root of tree C is tested although its leaf_index is 1;
    // it leads to leaf 0, whose half-precision row moves landmark 5 by +1.0
    // (32 px) in x and landmark 7 by -2.0 (-64 px) in y. Skipping the test
    // would take row 1 (landmark 5 down by 32 px).
    cv::Mat_<float> all = start.clone();
    m.PredictionCNN101(frame, all, lbfkit::HandBox(), 6);  // 6 of 3 stages: all three
    for (int k = 0; k < 101; ++k) {
        const float dx = k == 5 ? 36 : 4, dy = k == 7 ? -66 : -2;
        EXPECT_NEAR(all(k, 0), start(k, 0) + dx, 1e-4) << "landmark " << k;
        EXPECT_NEAR(all(k, 1), start(k, 1) + dy, 1e-4) << "landmark " << k;
    }
}

TEST(LbfPrediction, FarOffSamplePointsReadTheBorderToo) {
    // Sample points billions of pixels off the left and the top (and past
    // float range once scaled) read column 0 and row 0 like near ones: the
    // result is the hand model's.
    ShapeRegressor m = Load(lbfkit::HandModelBytes());
    m.cascades[1].trees[1].nodes[0].offset_a.x = -3e38f;
    m.cascades[1].trees[1].nodes[2].offset_a.y = -1e30f;
    cv::Mat_<float> shape = lbfkit::HandShape();
    const cv::Mat_<float> start = shape.clone();
    m.PredictionCNN101(lbfkit::HandFrame(), shape, lbfkit::HandBox(), 2);
    EXPECT_EQ(shape(0, 0), start(0, 0) + 4);
    EXPECT_EQ(shape(0, 1), start(0, 1) - 2);
}

TEST(LbfPrediction, StagesArgumentPicksHowManyStagesRun) {
    // Every stage of the counting model that runs moves the shape 2 px right.
    struct Case {
        int model_stages, stages, ran;
    };
    const Case cases[] = {{8, 1, 8}, {8, 0, 8}, {8, -3, 8}, {8, 6, 6}, {4, 6, 4}, {8, 2, 2}, {0, 6, 0}, {0, 1, 0}};
    for (const Case& c : cases) {
        const ShapeRegressor m = Load(lbfkit::CountingModelBytes(c.model_stages));
        cv::Mat_<float> shape = lbfkit::HandShape();
        const cv::Mat_<float> start = shape.clone();
        m.PredictionCNN101(lbfkit::HandFrame(), shape, lbfkit::HandBox(), c.stages);
        EXPECT_NEAR(shape(0, 0) - start(0, 0), 2.0f * float(c.ran), 1e-4)
            << c.model_stages << " stages, asked for " << c.stages;
        EXPECT_NEAR(shape(50, 1), start(50, 1), 1e-4);
    }
}

TEST(LbfPrediction, ExtensionAppendsSixPointsAndKeepsThe95) {
    // Hand model: 95 = p0, 96 = (p1 + p2) / 2, 97 = 2 p3 - p4, 98 = p10,
    // 99 = p20, 100 = p30, in a box unlike the hand box.
    const ShapeRegressor hand = Load(lbfkit::HandModelBytes());
    cv::Mat_<float> in(95, 2);
    for (int k = 0; k < 95; ++k) in(k, 0) = 10.25f + float(k) * 1.5f, in(k, 1) = 200.5f - float(k % 13) * 3;
    BoundingBox box;
    box.width = 128, box.height = 64, box.center_x = 64, box.center_y = 150;
    box.left = 0, box.top = 118;
    cv::Mat_<float> out;
    hand.Convert95To101(in, box, out);
    ASSERT_EQ(out.rows, 101);
    EXPECT_TRUE(SameBits(out.rowRange(0, 95), in));
    const cv::Point2f p[6] = {{in(0, 0), in(0, 1)},
                              {(in(1, 0) + in(2, 0)) / 2, (in(1, 1) + in(2, 1)) / 2},
                              {2 * in(3, 0) - in(4, 0), 2 * in(3, 1) - in(4, 1)},
                              {in(10, 0), in(10, 1)},
                              {in(20, 0), in(20, 1)},
                              {in(30, 0), in(30, 1)}};
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(out(95 + j, 0), p[j].x, 1e-4) << "point " << 95 + j;
        EXPECT_NEAR(out(95 + j, 1), p[j].y, 1e-4) << "point " << 95 + j;
    }

    // The kit's extension on a turned schematic face gives its six points;
    // a 101-row input counts by its first 95 rows.
    const ShapeRegressor kit = lbfkit::RandomRegressor(lbfkit::RandomOptions());
    const cv::Mat_<float> face = lbfkit::FaceShape101(140, 90, 35, 0.4f);
    BoundingBox face_box;
    ShapeRegressor::ExtendBoundingBox(face, face_box, 3.05f);
    cv::Mat_<float> ext;
    kit.Convert95To101(face, face_box, ext);
    ASSERT_EQ(ext.rows, 101);
    for (int k = 0; k < 101; ++k) {
        EXPECT_NEAR(ext(k, 0), face(k, 0), 1e-3) << k;
        EXPECT_NEAR(ext(k, 1), face(k, 1), 1e-3) << k;
    }
}

TEST(LbfPrediction, RefusalsLeaveTheOutputsUntouched) {
    const ShapeRegressor hand = Load(lbfkit::HandModelBytes());
    const ShapeRegressor empty;
    lbfkit::RandomOptions o68;
    o68.landmarks = 68;
    o68.stages = 2;
    const ShapeRegressor m68 = lbfkit::RandomRegressor(o68);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto box_with = [](float BoundingBox::*field, float v) {
        BoundingBox b = lbfkit::HandBox();
        b.*field = v;
        return b;
    };
    const cv::Mat_<float> shape101 = lbfkit::HandShape();
    cv::Mat_<float> shape_nan = shape101.clone();
    shape_nan(40, 1) = nan;
    struct Case {
        const char* name;
        const ShapeRegressor* model;
        cv::Mat_<unsigned char> frame;
        BoundingBox box;
        cv::Mat_<float> shape;
    };
    const cv::Mat_<unsigned char> frame = lbfkit::HandFrame();
    const Case cases[] = {
        {"no model", &empty, frame, lbfkit::HandBox(), shape101},
        {"68-landmark model", &m68, frame, lbfkit::HandBox(), shape101},
        {"empty frame", &hand, cv::Mat_<unsigned char>(), lbfkit::HandBox(), shape101},
        {"zero width", &hand, frame, box_with(&BoundingBox::width, 0), shape101},
        {"negative height", &hand, frame, box_with(&BoundingBox::height, -64), shape101},
        {"NaN width", &hand, frame, box_with(&BoundingBox::width, nan), shape101},
        {"infinite centre", &hand, frame, box_with(&BoundingBox::center_x, inf), shape101},
        {"95-row shape", &hand, frame, lbfkit::HandBox(), shape101.rowRange(0, 95).clone()},
        {"100-row shape", &hand, frame, lbfkit::HandBox(), shape101.rowRange(0, 100).clone()},
        {"NaN in the shape", &hand, frame, lbfkit::HandBox(), shape_nan},
    };
    for (const Case& c : cases) {
        cv::Mat_<float> shape = c.shape.clone();
        c.model->PredictionCNN101(c.frame, shape, c.box, 6);
        EXPECT_TRUE(SameBits(shape, c.shape)) << c.name;
    }
    // Convert95To101: the same model and box refusals, and too few rows.
    const cv::Mat_<float> sentinel = (cv::Mat_<float>(1, 2) << 1, 2);
    struct Conv {
        const char* name;
        const ShapeRegressor* model;
        BoundingBox box;
        cv::Mat_<float> shape;
    };
    const Conv convs[] = {
        {"no model", &empty, lbfkit::HandBox(), shape101},
        {"68-landmark model", &m68, lbfkit::HandBox(), shape101},
        {"zero height", &hand, box_with(&BoundingBox::height, 0), shape101},
        {"NaN centre", &hand, box_with(&BoundingBox::center_y, nan), shape101},
        {"94 rows", &hand, lbfkit::HandBox(), shape101.rowRange(0, 94).clone()},
        {"no rows", &hand, lbfkit::HandBox(), cv::Mat_<float>()},
    };
    for (const Conv& c : convs) {
        cv::Mat_<float> out = sentinel.clone();
        c.model->Convert95To101(c.shape, c.box, out);
        EXPECT_TRUE(SameBits(out, sentinel)) << c.name;
    }
    // The box stays untouched without 95 rows as well.
    BoundingBox b = lbfkit::HandBox();
    ShapeRegressor::ExtendBoundingBox(cv::Mat_<float>(), b, 3.05f);
    EXPECT_EQ(b.width, 64.0f);
}

TEST(LbfPrediction, UnsoundTreeBuiltInMemoryEndsWithoutAHang) {
    // Loaded models are checked; one changed in memory must still not loop or
    // read outside its arrays.
    ShapeRegressor m = Load(lbfkit::HandModelBytes());
    m.cascades[1].trees[0].nodes[0].right_child = 0;    // the root leads to itself: a loop
    m.cascades[1].trees[1].nodes[2].landmark_a = 200;   // beyond the shape
    m.cascades[1].trees[1].nodes[0].left_child = 99;    // beyond the tree
    cv::Mat_<float> shape = lbfkit::HandShape();
    m.PredictionCNN101(lbfkit::HandFrame(), shape, lbfkit::HandBox(), 6);
    for (int k = 0; k < 101; ++k) ASSERT_TRUE(std::isfinite(shape(k, 0)) && std::isfinite(shape(k, 1)));
}

// ---- Independent reference: double precision throughout, except that the
// sample points are formed in float exactly as the regressor forms them, so
// the same pixels are read.

struct RefSimilarity {
    double r00 = 1, r01 = 0, r10 = 0, r11 = 1, scale = 0;
};

RefSimilarity RefSimilarityOf(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = a.size() / 2;
    double ax = 0, ay = 0, bx = 0, by = 0;
    for (size_t i = 0; i < n; ++i) ax += a[2 * i], ay += a[2 * i + 1], bx += b[2 * i], by += b[2 * i + 1];
    ax /= double(n), ay /= double(n), bx /= double(n), by /= double(n);
    auto spread = [n](const std::vector<double>& s, double mx, double my) {
        double xx = 0, xy = 0, yy = 0;
        for (size_t i = 0; i < n; ++i) {
            const double dx = s[2 * i] - mx, dy = s[2 * i + 1] - my;
            xx += dx * dx, xy += dx * dy, yy += dy * dy;
        }
        return std::sqrt(std::sqrt(xx * xx + 2 * xy * xy + yy * yy));
    };
    const double s1 = spread(a, ax, ay), s2 = spread(b, bx, by);
    double cross = 0, dot = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x1 = a[2 * i] - ax, y1 = a[2 * i + 1] - ay, x2 = b[2 * i] - bx, y2 = b[2 * i + 1] - by;
        cross += y1 * x2 - x1 * y2;
        dot += x1 * x2 + y1 * y2;
    }
    const double angle = std::atan2(cross, dot);
    RefSimilarity r;
    r.r00 = std::cos(angle), r.r01 = -std::sin(angle), r.r10 = std::sin(angle), r.r11 = std::cos(angle);
    r.scale = s1 / s2;
    return r;
}

int RefPixel(float v, double max) {
    int i = int(v);  // towards zero, then clamped
    if (i < 0) i = 0;
    if (i > int(max)) i = int(max);
    return i;
}

// One tree's leaf (within the tree) for a float shape and float rotation/scale.
int RefLeaf(const Tree& t, const cv::Mat_<unsigned char>& grey, const cv::Mat_<float>& shape, const float r[4],
            float sx, float sy) {
    const double mx = grey.cols - 1, my = grey.rows - 1;
    int id = 0;
    for (;;) {
        const NodeStruct& nd = t.nodes[size_t(id)];
        const float xa = sx * (r[0] * nd.offset_a.x + r[1] * nd.offset_a.y) + shape(nd.landmark_a, 0);
        const float ya = shape(nd.landmark_a, 1) + sy * (r[2] * nd.offset_a.x + r[3] * nd.offset_a.y);
        const float xb = sx * (r[0] * nd.offset_b.x + r[1] * nd.offset_b.y) + shape(nd.landmark_b, 0);
        const float yb = shape(nd.landmark_b, 1) + sy * (r[2] * nd.offset_b.x + r[3] * nd.offset_b.y);
        const int diff = grey(RefPixel(ya, my), RefPixel(xa, mx)) - grey(RefPixel(yb, my), RefPixel(xb, mx));
        id = diff < nd.threshold ? nd.left_child : nd.right_child;
        if (t.nodes[size_t(id)].leaf_index >= 0) return t.nodes[size_t(id)].leaf_index;
    }
}

struct RefStage {
    cv::Mat_<float> next;        // image shape after the stage, rounded to float
    std::vector<int> leaves;     // weight row of each tree
    float r[4] = {1, 0, 0, 1};   // the float rotation and scales the sample points used
    float sx = 0, sy = 0;
};

// One stage from a float image shape, in double.
RefStage RefRunStage(const FernCascade& st, const cv::Mat_<float>& mean, const cv::Mat_<unsigned char>& grey,
                     const cv::Mat_<float>& shape, const BoundingBox& box) {
    const size_t n = size_t(shape.rows);
    const double hw = double(box.width) / 2, hh = double(box.height) / 2;
    std::vector<double> p(2 * n), q(2 * n);
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = (shape(int(i), 0) - double(box.center_x)) / hw;
        p[2 * i + 1] = (shape(int(i), 1) - double(box.center_y)) / hh;
        q[2 * i] = mean(int(i), 0), q[2 * i + 1] = mean(int(i), 1);
    }
    const RefSimilarity sim = RefSimilarityOf(p, q);
    RefStage out;
    out.r[0] = float(sim.r00), out.r[1] = float(sim.r01), out.r[2] = float(sim.r10), out.r[3] = float(sim.r11);
    const float s = float(sim.scale);
    out.sx = float(double(box.width) * 0.5 * double(s));
    out.sy = float(double(box.height) * 0.5 * double(s));
    std::vector<double> acc(2 * n, 0.0);
    int offset = 0;
    for (const Tree& t : st.trees) {
        const int row = offset + RefLeaf(t, grey, shape, out.r, out.sx, out.sy);
        out.leaves.push_back(row);
        for (size_t k = 0; k < 2 * n; ++k) acc[k] += st.weights[size_t(row) * 2 * n + k];
        offset += t.leaf_count;
    }
    out.next = cv::Mat_<float>(shape.rows, 2);
    for (size_t i = 0; i < n; ++i) {
        const double x = acc[2 * i] * sim.scale, y = acc[2 * i + 1] * sim.scale;
        const double u = p[2 * i] + x * sim.r00 + y * sim.r01;
        const double v = p[2 * i + 1] + x * sim.r10 + y * sim.r11;
        out.next(int(i), 0) = float(u * hw + box.center_x);
        out.next(int(i), 1) = float(v * hh + box.center_y);
    }
    return out;
}

// The first `stages` stages of `o`'s model (a fresh copy with the rest cut off).
ShapeRegressor FirstStages(const lbfkit::RandomOptions& o, int stages) {
    ShapeRegressor m = lbfkit::RandomRegressor(o);
    m.cascades.resize(size_t(stages));
    m.stage_count = stages;
    return m;
}

TEST(LbfPrediction, RandomModelsMatchADoublePrecisionReference) {
    struct Model {
        const char* name;
        bool half;
        uint32_t seed;
    };
    const Model models[] = {{"float weights", false, 21}, {"half weights", true, 22}};
    struct Face {
        float cx, cy, size, roll;
    };
    // Upright, turned, small, and one half outside the frame (clamped samples).
    const Face faces[] = {{160, 100, 40, 0}, {150, 120, 30, 0.5f}, {90, 60, 12, -0.3f}, {300, 30, 45, 0.2f}};
    const cv::Mat_<unsigned char> frame = lbfkit::TexturedFrame(320, 240, 99);
    for (const Model& md : models) {
        lbfkit::RandomOptions o;
        o.half = md.half;
        o.seed = md.seed;
        o.trees = 120;
        o.min_depth = 2;
        o.max_depth = 5;
        o.weight_scale = 0.05f;
        // Through the file, as the tracker gets it.
        ShapeRegressor full;
        ASSERT_TRUE(lbfkit::LoadModelBytes(lbfkit::ModelBytes(lbfkit::RandomRegressor(o)), full));
        for (const Face& f : faces) {
            const cv::Mat_<float> face95 = lbfkit::FaceShape95(f.cx, f.cy, f.size, f.roll);
            BoundingBox box;
            ShapeRegressor::ExtendBoundingBox(face95, box, 3.05f);
            cv::Mat_<float> start;
            full.Convert95To101(face95, box, start);
            ASSERT_EQ(start.rows, 101);

            // Stage by stage from the regressor's own intermediate shapes, so
            // rounding cannot carry over from one stage into the next.
            cv::Mat_<float> current = start.clone();
            double largest_move = 0;
            for (int k = 0; k < o.stages; ++k) {
                const RefStage ref = RefRunStage(full.cascades[size_t(k)], full.mean_shape, frame, current, box);
                // Tree by tree: the same leaves from the same float inputs.
                int offset = 0;
                const cv::Mat_<float> rot = (cv::Mat_<float>(2, 2) << ref.r[0], ref.r[1], ref.r[2], ref.r[3]);
                for (size_t t = 0; t < full.cascades[size_t(k)].trees.size(); ++t) {
                    const int leaf = full.cascades[size_t(k)].trees[t].GetOutputFast(
                        frame, current, rot, ref.sx, ref.sy, frame.cols - 1.0, frame.rows - 1.0, offset);
                    ASSERT_EQ(leaf, ref.leaves[t]) << md.name << " stage " << k << " tree " << t;
                }
                cv::Mat_<float> ours = start.clone();
                if (k == 0) {
                    const ShapeRegressor one = FirstStages(o, 1);
                    one.PredictionCNN101(frame, ours, box, 1);
                } else {
                    full.PredictionCNN101(frame, ours, box, k + 1);
                }
                for (int i = 0; i < 101; ++i) {
                    ASSERT_NEAR(ours(i, 0), ref.next(i, 0), 1e-3) << md.name << " stage " << k << " landmark " << i;
                    ASSERT_NEAR(ours(i, 1), ref.next(i, 1), 1e-3) << md.name << " stage " << k << " landmark " << i;
                    largest_move = std::max(largest_move, double(std::fabs(ours(i, 0) - start(i, 0))));
                }
                current = ours;
            }
            // The weights are large enough that a wrong leaf would show.
            EXPECT_GT(largest_move, 0.5) << md.name;
        }
    }
}

}  // namespace
