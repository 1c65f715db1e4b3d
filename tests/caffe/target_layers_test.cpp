// The training-side target layers on small hand-made scenes, in both
// precisions: anchor labels at the overlap thresholds and the image edge,
// the sampling budgets and the outside weight, proposal sampling, its caps
// and class columns, labels outside the head's classes, narrow rows, the
// seeded repeatability, setparatem through the network and the model check.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bundle/ModelCheck.h"
#include "caffe/layer_factory.hpp"
#include "caffe/net.hpp"
#include "frcnn/AnchorTargetLayer.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalTargetLayer.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BrightSquares.h"

using caffe::Blob;
using detection::DetectionParam;

namespace {

// The detector settings with an anchor table of our own (feat_stride 16).
void Settings(std::vector<float> anchors, int classes = 2) {
    DetectionParam::load_param(anchors.data(), int(anchors.size()), classes);
}

template <typename Dtype>
void Fill(Blob<Dtype>& b, std::vector<int> shape, const std::vector<double>& values) {
    b.Reshape(shape);
    ASSERT_EQ(size_t(b.count()), values.size());
    for (size_t i = 0; i < values.size(); ++i) b.mutable_cpu_data()[i] = Dtype(values[i]);
}

template <typename Dtype>
std::vector<double> Values(const Blob<Dtype>& b) {
    return std::vector<double>(b.cpu_data(), b.cpu_data() + b.count());
}

template <typename Dtype>
struct AnchorTarget {
    boost::shared_ptr<caffe::Layer<Dtype>> layer;
    Blob<Dtype> map, gt, info;
    Blob<Dtype> tops[5];
    std::vector<Blob<Dtype>*> bottom{&map, &gt, &info}, top;

    // A 1 x 1 x H x W map, gt rows of `width` values, an image of w x h.
    AnchorTarget(int H, int W, const std::vector<std::vector<double>>& boxes, double im_w, double im_h,
                 int width = 4, int num_tops = 4) {
        caffe::frcnn::RegisterLayers();
        caffe::LayerParameter p;
        p.set_type("FrcnnAnchorTarget");
        layer = caffe::LayerRegistry<Dtype>::CreateLayer(p);
        map.Reshape(1, 1, H, W);
        setBoxes(boxes, width);
        Fill(info, {1, 3}, {im_h, im_w, 1});
        for (int i = 0; i < num_tops; ++i) top.push_back(&tops[i]);
        layer->SetUp(bottom, top);
    }
    void setBoxes(const std::vector<std::vector<double>>& boxes, int width) {
        std::vector<double> flat;
        for (const auto& b : boxes)
            for (int q = 0; q < width; ++q) flat.push_back(q < int(b.size()) ? b[size_t(q)] : 0);
        Fill(gt, {int(boxes.size()), width}, flat);
    }
    void run() { layer->Forward(bottom, top); }
    std::vector<double> labels() const { return Values(tops[0]); }
    int count(double label) const {
        int n = 0;
        for (double v : labels()) n += v == label;
        return n;
    }
};

template <typename T>
class TargetLayers : public ::testing::Test {
protected:
    void TearDown() override { caffe::kit::LoadStandardParam(); }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TargetLayers, Precisions);

// One cell, four anchors against a 10 x 10 box: the box itself (overlap 1),
// overlap exactly 0.7 (70 of 100 pixels), exactly 0.3 and 0.2.
TYPED_TEST(TargetLayers, AnchorLabelsAtTheThresholds) {
    Settings({0, 0, 9, 9, 0, 0, 9, 6, 0, 0, 9, 2, 0, 0, 9, 1});
    AnchorTarget<TypeParam> t(1, 1, {{0, 0, 9, 9}}, 100, 100);
    t.run();
    ASSERT_EQ(t.tops[0].shape(), (std::vector<int>{1, 1, 4, 1}));
    ASSERT_EQ(t.tops[1].shape(), (std::vector<int>{1, 16, 1, 1}));
    // 0.7 is foreground by the threshold (the box's best match is anchor 0);
    // exactly 0.3 is neither rule's, 0.2 is background.
    EXPECT_EQ(t.labels(), (std::vector<double>{1, 1, -1, 0}));
    // Targets of anchor k at channels 4k ... 4k + 3.
    const std::vector<double> targets = Values(t.tops[1]);
    const double expect1[4] = {0, (5.0 - 3.5) / 7, 0, std::log(10.0 / 7)};
    for (int q = 0; q < 4; ++q) {
        EXPECT_NEAR(targets[size_t(q)], 0, 1e-6);
        EXPECT_NEAR(targets[size_t(4 + q)], expect1[q], 1e-6) << q;
    }
    EXPECT_EQ(Values(t.tops[2]), (std::vector<double>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // 1 / (2 foreground + 1 background) on every value of every inside anchor.
    for (double w : Values(t.tops[3])) EXPECT_NEAR(w, 1.0 / 3, 1e-7);
}

// 20 x 20 cells of one 16 x 16 anchor, no ground truth, an image 319 wide:
// the last column touches x2 = 319 = the width and is not inside; of the
// 380 inside anchors (all background before sampling) 256 stay 0.
TYPED_TEST(TargetLayers, AnchorsWithoutGroundTruth) {
    Settings({0, 0, 15, 15});
    AnchorTarget<TypeParam> t(20, 20, {}, 319, 320);
    t.run();
    EXPECT_EQ(t.count(0), 256);
    EXPECT_EQ(t.count(1), 0);
    EXPECT_EQ(t.count(-1), 400 - 256);
    const std::vector<double> labels = t.labels(), outside = Values(t.tops[3]);
    for (int y = 0; y < 20; ++y) {
        EXPECT_EQ(labels[size_t(y * 20 + 19)], -1) << y;
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(outside[size_t(q * 400 + y * 20 + 19)], 0);
            EXPECT_NEAR(outside[size_t(q * 400 + y * 20)], 1.0 / 380, 1e-9);
        }
    }
    for (double v : Values(t.tops[1])) EXPECT_EQ(v, 0);
    for (double v : Values(t.tops[2])) EXPECT_EQ(v, 0);
}

// 200 boxes, each one pixel right of a cell's anchor (overlap 240/272):
// 200 foreground and 200 background before sampling; 128 of each stay.
TYPED_TEST(TargetLayers, AnchorBudgetsAndRepeatability) {
    Settings({0, 0, 15, 15});
    std::vector<std::vector<double>> boxes;
    for (int i = 0; i < 200; ++i) {
        const double x = 16 * (i % 20) + 1, y = 16 * (i / 20);
        boxes.push_back({x, y, x + 15, y + 15});
    }
    AnchorTarget<TypeParam> a(20, 20, boxes, 400, 400), b(20, 20, boxes, 400, 400);
    a.run();
    b.run();
    EXPECT_EQ(a.count(1), 128);
    EXPECT_EQ(a.count(0), 128);
    const std::vector<double> labels = a.labels(), targets = Values(a.tops[1]), inside = Values(a.tops[2]);
    const std::vector<double> outside = Values(a.tops[3]);
    for (size_t i = 0; i < 400; ++i) {
        EXPECT_EQ(inside[i], labels[i] == 1 ? 1 : 0) << i;
        if (i < 200) {
            EXPECT_NEAR(targets[i], 1.0 / 16, 1e-6) << i;  // dx of every anchor with its box
        }
        for (size_t q = 0; q < 4; ++q) EXPECT_NEAR(outside[q * 400 + i], 1.0 / 400, 1e-9);
    }
    // The same seed gives the same choice; the next pass draws anew.
    EXPECT_EQ(a.labels(), b.labels());
    a.run();
    EXPECT_NE(a.labels(), b.labels());
    EXPECT_EQ(a.count(1), 128);
}

TYPED_TEST(TargetLayers, AnchorInputsThatLabelNothing) {
    Settings({0, 0, 15, 15});
    struct Case {
        const char* what;
        int width;  // of a ground-truth row
        int info;   // image values
    } cases[] = {
        {"rows of 3 values", 3, 3},
        {"two image values", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnchorTarget<TypeParam> t(2, 2, {{0, 0, 15, 15}}, 64, 64, c.width, 5);
        Fill(t.info, {1, c.info}, std::vector<double>(size_t(c.info), 64));
        t.run();
        EXPECT_EQ(t.count(-1), 4);
        for (int i = 1; i < 4; ++i)
            for (double v : Values(t.tops[i])) EXPECT_EQ(v, 0);
        EXPECT_EQ(t.tops[4].shape(), (std::vector<int>{1, 1, 1, 1}));
    }
    // A box no inside anchor touches claims no anchor as its best match.
    AnchorTarget<TypeParam> far(2, 2, {{500, 500, 520, 520}}, 64, 64);
    far.run();
    EXPECT_EQ(far.count(0), 4);
}

template <typename Dtype>
struct ProposalTarget {
    boost::shared_ptr<caffe::Layer<Dtype>> layer;
    Blob<Dtype> rois, gt;
    Blob<Dtype> tops[5];
    std::vector<Blob<Dtype>*> bottom{&rois, &gt}, top;

    ProposalTarget() {
        caffe::frcnn::RegisterLayers();
        caffe::LayerParameter p;
        p.set_type("FrcnnProposalTarget");
        layer = caffe::LayerRegistry<Dtype>::CreateLayer(p);
        for (Blob<Dtype>& b : tops) top.push_back(&b);
    }
    void run(const std::vector<std::vector<double>>& proposals, const std::vector<std::vector<double>>& boxes,
             int gt_width = 5) {
        std::vector<double> p, g;
        for (const auto& r : proposals) p.insert(p.end(), {0, r[0], r[1], r[2], r[3]});
        for (const auto& r : boxes)
            for (int q = 0; q < gt_width; ++q) g.push_back(q < int(r.size()) ? r[size_t(q)] : 0);
        Fill(rois, {int(proposals.size()), 5}, p);
        Fill(gt, {int(boxes.size()), gt_width}, g);
        layer->SetUp(bottom, top);
        layer->Forward(bottom, top);
    }
    int rows() const { return tops[0].shape(0); }
    double at(int blob, int row, int column) const {
        return double(tops[blob].cpu_data()[row * tops[blob].shape(1) + column]);
    }
};

// A 100 x 100 box against proposals that share its left, top and right
// edges and end at row `bottom`: overlap (bottom + 1) / 100.
std::vector<double> Strip(int bottom) { return {0, 0, 99, double(bottom)}; }

TYPED_TEST(TargetLayers, ProposalSplitAndColumns) {
    Settings({0, 0, 15, 15}, 3);
    ProposalTarget<TypeParam> t;
    // 0.8 and 0.51 foreground; 0.5 exactly is neither; 0.1 exactly and 0.3
    // background; 0.09 neither. The box itself joins as a candidate.
    t.run({Strip(79), Strip(50), Strip(49), Strip(9), Strip(29), Strip(8)}, {{0, 0, 99, 99, 2}});
    ASSERT_EQ(t.rows(), 5);
    ASSERT_EQ(t.tops[2].shape(), (std::vector<int>{5, 12}));
    ASSERT_EQ(t.tops[1].shape(), (std::vector<int>{5, 1}));
    const double bottoms[5] = {79, 50, 99, 9, 29};  // foreground in candidate order, then background
    const double labels[5] = {2, 2, 2, 0, 0};
    for (int r = 0; r < 5; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(t.at(0, r, 0), 0);
        EXPECT_EQ(t.at(0, r, 4), bottoms[r]);
        EXPECT_EQ(t.at(1, r, 0), labels[r]);
        // Class 2 owns columns 8 to 11; everything else stays 0.
        const double h = bottoms[r] + 1;
        const double want[4] = {0, (50.0 - 0.5 * h) / h, 0, std::log(100.0 / h)};
        for (int col = 0; col < 12; ++col) {
            const bool mine = labels[r] == 2 && col >= 8;
            EXPECT_NEAR(t.at(2, r, col), mine ? want[col - 8] : 0, 1e-5) << col;
            EXPECT_EQ(t.at(3, r, col), mine ? 1 : 0) << col;
            EXPECT_EQ(t.at(4, r, col), mine ? 1 : 0) << col;
        }
    }
}

// Targets against the box transform worked in double precision.
TYPED_TEST(TargetLayers, ProposalTargetsMatchADoubleReference) {
    Settings({0, 0, 15, 15}, 2);
    ProposalTarget<TypeParam> t;
    const std::vector<std::vector<double>> proposals = {
        {10.5, 12.25, 110.75, 98}, {3, 7, 90, 121.5}, {20, 4, 119, 95.5}, {0.5, 0.5, 99.5, 120}};
    const std::vector<double> gt = {5, 9, 104.5, 111, 1};
    t.run(proposals, {gt});
    ASSERT_EQ(t.rows(), 5);
    auto reference = [](const std::vector<double>& e, const std::vector<double>& g, int q) {
        const double ew = e[2] - e[0] + 1, eh = e[3] - e[1] + 1, gw = g[2] - g[0] + 1, gh = g[3] - g[1] + 1;
        const double d[4] = {(g[0] + 0.5 * gw - e[0] - 0.5 * ew) / ew, (g[1] + 0.5 * gh - e[1] - 0.5 * eh) / eh,
                             std::log(gw / ew), std::log(gh / eh)};
        return d[q];
    };
    for (int r = 0; r < 5; ++r) {
        const std::vector<double> e = r < 4 ? proposals[size_t(r)] : gt;
        for (int q = 0; q < 4; ++q) EXPECT_NEAR(t.at(2, r, 4 + q), reference(e, gt, q), 2e-6) << r << " " << q;
    }
}

// 60 foreground proposals and 200 background ones: 32 and 96 are kept.
TYPED_TEST(TargetLayers, ProposalCapsAndRepeatability) {
    Settings({0, 0, 15, 15}, 2);
    std::vector<std::vector<double>> proposals;
    for (int i = 0; i < 60; ++i) proposals.push_back(Strip(60 + i % 40));
    for (int i = 0; i < 200; ++i) proposals.push_back(Strip(10 + i % 39));
    ProposalTarget<TypeParam> a, b;
    a.run(proposals, {{0, 0, 99, 99, 1}});
    b.run(proposals, {{0, 0, 99, 99, 1}});
    ASSERT_EQ(a.rows(), 128);
    int fg = 0;
    for (int r = 0; r < 128; ++r) fg += a.at(1, r, 0) == 1;
    EXPECT_EQ(fg, 32);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(a.at(1, r, 0), 1);
    EXPECT_EQ(Values(a.tops[0]), Values(b.tops[0]));
}

// Labels outside 1 ... C - 1 write no targets anywhere (ASan watches the
// rows); narrow rows and a missing class count sample nothing.
TYPED_TEST(TargetLayers, ProposalLabelsOutsideTheClassesAndNarrowRows) {
    Settings({0, 0, 15, 15}, 2);
    for (double label : {2.0, 7.0, 1e9, -1.0, 0.5, double(NAN)}) {
        SCOPED_TRACE(label);
        ProposalTarget<TypeParam> t;
        t.run({Strip(89)}, {{0, 0, 99, 99, label}});
        ASSERT_EQ(t.rows(), 2);
        ASSERT_EQ(t.tops[2].shape(), (std::vector<int>{2, 8}));
        for (int i = 2; i < 5; ++i)
            for (double v : Values(t.tops[i])) EXPECT_EQ(v, 0);
    }
    struct Case {
        const char* what;
        int gt_width;
        int classes;
    } cases[] = {{"ground-truth rows of 4", 4, 2}, {"no classes", 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings({0, 0, 15, 15}, c.classes);
        ProposalTarget<TypeParam> t;
        t.run({Strip(89)}, {{0, 0, 99, 99, 1}}, c.gt_width);
        EXPECT_EQ(t.rows(), 0);
        EXPECT_EQ(t.tops[1].shape(0), 0);
        EXPECT_EQ(t.tops[2].shape(0), 0);
    }
}

const char kTargetNet[] = R"(
layer { name: "map" type: "Input" top: "map" input_param { shape { dim: 1 dim: 18 dim: 4 dim: 5 } } }
layer { name: "gt" type: "Input" top: "gt" input_param { shape { dim: 1 dim: 5 } } }
layer { name: "info" type: "Input" top: "info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "rois" type: "Input" top: "rois" input_param { shape { dim: 1 dim: 5 } } }
layer { name: "anchor_target" type: "FrcnnAnchorTarget" bottom: "map" bottom: "gt" bottom: "info"
        top: "a0" top: "a1" top: "a2" top: "a3" }
layer { name: "proposal_target" type: "FrcnnProposalTarget" bottom: "rois" bottom: "gt"
        top: "p0" top: "p1" top: "p2" top: "p3" top: "p4" }
)";

TEST(TargetLayersInANet, SetparatemReachesBothLayers) {
    caffe::frcnn::RegisterLayers();
    caffe::kit::LoadStandardParam();
    caffe::Net<float> net(kTargetNet, 0, nullptr, nullptr);
    auto* anchor = dynamic_cast<caffe::frcnn::FrcnnAnchorTargetLayer<float>*>(net.layer_by_name("anchor_target").get());
    auto* proposal =
        dynamic_cast<caffe::frcnn::FrcnnProposalTargetLayer<float>*>(net.layer_by_name("proposal_target").get());
    ASSERT_TRUE(anchor && proposal);
    EXPECT_EQ(anchor->num_anchors(), 9);
    EXPECT_EQ(net.blob_by_name("a0")->shape(), (std::vector<int>{1, 1, 36, 5}));
    EXPECT_EQ(net.blob_by_name("p2")->shape(), (std::vector<int>{1, 8}));
    std::vector<float> table = {0, 0, 15, 15, 0, 0, 31, 31};
    net.setparatem(table.data(), 8, 3);
    EXPECT_EQ(anchor->anchors(), table);
    EXPECT_EQ(anchor->num_anchors(), 2);
    EXPECT_EQ(proposal->anchors(), table);
    EXPECT_EQ(proposal->num_classes(), 3);
}

TEST(TargetLayersInANet, ModelCheck) {
    caffe::frcnn::RegisterLayers();
    caffe::kit::LoadStandardParam();
    const std::string loss = R"(
layer { name: "p" type: "Input" top: "p" input_param { shape { dim: 2 dim: 8 } } }
layer { name: "t" type: "Input" top: "t" input_param { shape { dim: %s } } }
layer { name: "l" type: "SmoothL1Loss" bottom: "p" bottom: "t" bottom: "p" top: "l" }
)";
    // Target layers whose pairwise overlaps would not fit the check's bounds.
    std::string huge = kTargetNet;
    huge.replace(huge.find("dim: 1 dim: 18 dim: 4 dim: 5"), 28, "dim: 1 dim: 18 dim: 400 dim: 500");
    huge.replace(huge.find("shape { dim: 1 dim: 5 } } }"), 27, "shape { dim: 4000 dim: 5 } } }");
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {huge, false},
        {kTargetNet, true},
        {[&] { char b[1024]; std::snprintf(b, sizeof b, loss.c_str(), "2 dim: 8"); return std::string(b); }(), true},
        {[&] { char b[1024]; std::snprintf(b, sizeof b, loss.c_str(), "2 dim: 7"); return std::string(b); }(), false},
        {[&] { char b[1024]; std::snprintf(b, sizeof b, loss.c_str(), "4 dim: 4"); return std::string(b); }(), false},
    };
    for (const Case& c : cases) {
        caffe::bundle::NetCheck check;
        EXPECT_EQ(check.CheckText(c.text), c.ok) << c.text << "\n" << check.error();
        if (c.ok) caffe::Net<float> net(c.text, 0, nullptr, nullptr);  // and Caffe builds it
    }
}

}  // namespace
