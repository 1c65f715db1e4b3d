// Region-proposal layers and the box functions: hand-worked tables, the
// published anchor table, and a double-precision reference written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "caffe/layer_factory.hpp"
#include "caffe/net.hpp"
#include "frcnn/BoxFunctions.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalLayer.h"
#include "frcnn/RegisterLayers.h"

using caffe::Blob;
using caffe::frcnn::Rect;
using detection::DetectionParam;

namespace {

// The detector's anchor table (base 16, ratios 0.5, 1, 2, scales 8, 16, 32).
const float kAnchors[36] = {-84, -40,  99,  55,  -176, -88,  191, 103, -360, -184, 375, 199,
                            -56, -56,  71,  71,  -120, -120, 135, 135, -248, -248, 263, 263,
                            -36, -80,  51,  95,  -80,  -168, 95,  183, -168, -344, 183, 359};

// Writes process-wide static settings, not just the anchors: load_param also resets the row
// limits, the suppression threshold and the minimum size. A test that changes one of those must do
// so after this call, or the change is lost. The count passed is of floats, four per anchor.
void LoadParam(std::vector<float> anchors) { DetectionParam::load_param(anchors.data(), int(anchors.size()), 2); }

// One proposal layer on its own: bottoms scores, deltas, image information.
template <typename Dtype>
struct ProposalRun {
    // Bottoms and tops are members because the layer gets plain pointers to them, and tests read
    // rois and extra after run() has returned.
    Blob<Dtype> scores, deltas, info, rois, extra;
    boost::shared_ptr<caffe::Layer<Dtype>> layer;

    // Two score channels and four delta channels per anchor. The layer takes the foreground scores
    // from the second half of the score channels, so the first K stay at zero here.
    ProposalRun(int K, int H, int W, const std::string& type = "FrcnnProposal")
        : scores(1, 2 * K, H, W), deltas(1, 4 * K, H, W), info(1, 3, 1, 1) {
        // CreateLayer looks the type up by its string, so registration has to come first. It is
        // repeated for each object made, so RegisterLayers must bear being called many times in
        // one process.
        caffe::frcnn::RegisterLayers();
        caffe::LayerParameter p;
        p.set_type(type);
        p.set_name("proposal");
        p.set_phase(caffe::TEST);
        layer = caffe::LayerRegistry<Dtype>::CreateLayer(p);
        // With all scores equal and all deltas zero, a test that sets nothing else gets the plain
        // decoded anchors, ordered by the tie rule alone.
        std::fill(scores.mutable_cpu_data(), scores.mutable_cpu_data() + scores.count(), Dtype(0));
        std::fill(deltas.mutable_cpu_data(), deltas.mutable_cpu_data() + deltas.count(), Dtype(0));
    }
    // Order matters: height, width, then the scale that multiplies the minimum box size.
    void image(Dtype h, Dtype w, Dtype s) {
        info.mutable_cpu_data()[0] = h;
        info.mutable_cpu_data()[1] = w;
        info.mutable_cpu_data()[2] = s;
    }
    int K() const { return scores.channels() / 2; }
    // Row-major offset into the foreground half. With K = 9, H = 12 and W = 17, fg(0, 0, 0) is
    // element 9 * 12 * 17 = 1836. Going through mutable_cpu_data marks the CPU copy as the current
    // one.
    Dtype& fg(int k, int y, int x) {
        return scores.mutable_cpu_data()[((K() + k) * scores.height() + y) * scores.width() + x];
    }
    // q picks the x shift, y shift, log width or log height (0 to 3). The four channels of an
    // anchor are adjacent, so anchor 1 with q = 2 is channel 6.
    Dtype& delta(int k, int q, int y, int x) {
        return deltas.mutable_cpu_data()[((4 * k + q) * deltas.height() + y) * deltas.width() + x];
    }
    // The layer holds its own anchor table besides the static one, so tests set both. The cast is
    // needed because the registry returns the base class. The table must have 4 * K values: the
    // "anchors" case further down shows a shorter one giving no rows.
    void anchors(std::vector<float> a) {
        dynamic_cast<caffe::frcnn::ProposalLayerBase<Dtype>*>(layer.get())->setparatem(a.data(), int(a.size()), 0);
    }
    // Sets the layer up and runs it once, then copies the result out as doubles so that both
    // precisions compare against the same tables. A row is image index, x1, y1, x2, y2.
    std::vector<std::vector<double>> run(bool two_tops = false) {
        std::vector<Blob<Dtype>*> bottom = {&scores, &deltas, &info};
        std::vector<Blob<Dtype>*> top = {&rois};
        if (two_tops) top.push_back(&extra);
        layer->SetUp(bottom, top);
        layer->Forward(bottom, top);
        std::vector<std::vector<double>> rows;
        // The copy below steps by 5, so another row width would mix up the values.
        EXPECT_EQ(rois.shape(1), 5);
        for (int r = 0; r < rois.shape(0); ++r)
            rows.push_back(std::vector<double>(rois.cpu_data() + 5 * r, rois.cpu_data() + 5 * r + 5));
        return rows;
    }
};

// Puts the default settings back on both sides of a test, since several tests overwrite static
// fields that later tests in the same process would otherwise inherit.
class ProposalTest : public ::testing::Test {
protected:
    void SetUp() override { LoadParam(std::vector<float>(kAnchors, kAnchors + 36)); }
    void TearDown() override { LoadParam(std::vector<float>(kAnchors, kAnchors + 36)); }
};

// ------------------------------------------------------------- box functions

TEST(BoxFunctions, DecodingTable) {
    // Widths are inclusive, so 0..15 is 16 wide with its centre at 8. A shift of 0.5 moves the
    // centre by 0.5 * 16 to 16, giving 8..24; -0.25 moves it to 4, giving -4..12. Doubling the
    // width gives 8 - 16 = -8 and 8 + 16 = 24.
    struct Case {
        Rect box, deltas, want;
    } cases[] = {
        // zero deltas: x2 = centre + w/2 grows the box by one pixel
        {{0, 0, 15, 15}, {0, 0, 0, 0}, {0, 0, 16, 16}},
        {{10, 20, 19, 39}, {0, 0, 0, 0}, {10, 20, 20, 40}},
        // shift by half a width / a quarter height
        {{0, 0, 15, 15}, {0.5f, -0.25f, 0, 0}, {8, -4, 24, 12}},
        // doubling the width around the centre 8
        {{0, 0, 15, 15}, {0, 0, std::log(2.0f), 0}, {-8, 0, 24, 16}},
    };
    for (const Case& c : cases) {
        const Rect got = caffe::frcnn::bbox_transform_inv(c.box, c.deltas);
        EXPECT_NEAR(got.x1, c.want.x1, 1e-4);
        EXPECT_NEAR(got.y1, c.want.y1, 1e-4);
        EXPECT_NEAR(got.x2, c.want.x2, 1e-4);
        EXPECT_NEAR(got.y2, c.want.y2, 1e-4);
    }
    // The forward transform undoes the inverse one (widths of the result are
    // one pixel wider, so compare through the centre and the exp size).
    const Rect ex(3, 5, 40, 22), d(0.1f, -0.2f, 0.3f, -0.4f);
    // The divisors below are the inclusive sizes of ex: 40 - 3 + 1 = 38 and 22 - 5 + 1 = 18. The
    // Rect returned holds deltas, not corners: x1 and y1 are the two shifts.
    const Rect back = caffe::frcnn::bbox_transform(ex, caffe::frcnn::bbox_transform_inv(ex, d));
    EXPECT_NEAR(back.x1, d.x1 + 0.5f / 38, 1e-4);  // the extra pixel shifts the centre by half of it
    EXPECT_NEAR(back.y1, d.y1 + 0.5f / 18, 1e-4);
}

TEST(BoxFunctions, HugeDeltasStayFinite) {
    // Without a cap, exp of either size delta would overflow to infinity and the corners with it.
    const Rect big = caffe::frcnn::bbox_transform_inv(Rect(0, 0, 15, 15), Rect(0, 0, 1e30f, INFINITY));
    EXPECT_TRUE(std::isfinite(big.x1) && std::isfinite(big.x2) && std::isfinite(big.y1) && std::isfinite(big.y2));
    EXPECT_NEAR(big.x2 - big.x1, 1000.0f, 1e-2);  // 16 px times the 1000/16 cap
    // Only the sizes are capped. A NaN shift comes through as NaN, so a caller can still see that
    // the box is unusable instead of getting a plausible one.
    const Rect nan = caffe::frcnn::bbox_transform_inv(Rect(0, 0, 15, 15), Rect(NAN, 0, 0, 0));
    EXPECT_TRUE(std::isnan(nan.x1));
}

TEST(BoxFunctions, IouTable) {
    // Areas count both end pixels. The last pair is 17 x 17 = 289 inside 34 x 17 = 578, exactly
    // one half, and the suppression test below relies on that same pair.
    struct Case {
        Rect a, b;
        float want;
    } cases[] = {
        {{0, 0, 9, 9}, {0, 0, 9, 9}, 1.0f},
        {{0, 0, 9, 9}, {10, 0, 19, 9}, 0.0f},     // touching: no shared pixel
        {{0, 0, 9, 9}, {9, 0, 18, 9}, 10.0f / 190},  // one shared column
        {{16, 16, 32, 32}, {16, 16, 49, 32}, 0.5f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(caffe::frcnn::get_iou(c.a, c.b), c.want);
    // The result has one row per box of the first list and one column per box of the second:
    // [0][1] is the touching pair, [1][2] the half overlap.
    const auto all = caffe::frcnn::get_ious({cases[0].a, cases[3].a}, {cases[0].b, cases[1].b, cases[3].b});
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].size(), 3u);
    EXPECT_FLOAT_EQ(all[0][1], 0.0f);
    EXPECT_FLOAT_EQ(all[1][2], 0.5f);
}

TEST(BoxFunctions, MaximaTakeTheFirstOnTies) {
    const std::vector<float> m = {1, 5, 5, 2,   //
                                  7, 0, 7, 3};  // 2 rows x 4 columns
    float max = 0;
    int at = -1;
    // The last argument is the step between the elements compared. Both outputs are overwritten,
    // whatever they held before.
    caffe::frcnn::get_max_idx(m.data(), 4, max, at, 1);
    EXPECT_EQ(at, 1);
    EXPECT_EQ(max, 5);
    // Starting at column 2 with a step of 4 reads 5 and then 7. The index counts steps, so it is 1
    // and not the offset 4.
    caffe::frcnn::get_max_idx(m.data() + 2, 2, max, at, 4);  // column 2
    EXPECT_EQ(at, 1);
    EXPECT_EQ(max, 7);
    std::vector<float> maxima;
    std::vector<int> index;
    // Axis 0 gives one maximum per row, axis 1 one per column. The second row, 7 0 7 3, yields 0
    // because the earlier 7 wins.
    caffe::frcnn::get_max_idxs(m, 4, maxima, index, 0);
    EXPECT_EQ(index, (std::vector<int>{1, 0}));
    caffe::frcnn::get_max_idxs(m, 4, maxima, index, 1);
    EXPECT_EQ(index, (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(maxima, (std::vector<float>{7, 5, 7, 3}));
    // A column count of 0 treats the whole vector as one row, whose first 7 is element 4.
    caffe::frcnn::get_max_idxs(m, 0, maxima, index, 0);
    EXPECT_EQ(index, (std::vector<int>{4}));
}

TEST(BoxFunctions, ScaleFactorTable) {
    // The short side is scaled to 280 unless that takes the long side past 400. For 320 x 180, 280
    // / 180 would make the long side about 498, so 400 / 320 = 1.25 is used; for 320 x 240 it
    // reaches only about 373 and 280 / 240 stands.
    struct Case {
        int w, h;
        float want;
    } cases[] = {
        {320, 240, 280.0f / 240}, {320, 180, 1.25f}, {280, 280, 1.0f}, {560, 560, 0.5f}, {240, 320, 280.0f / 240},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(caffe::frcnn::get_scale_factor(c.w, c.h, 280, 400), c.want);
}

TEST(BoxFunctions, GeneratedAnchorsAreTheDetectorsTable) {
    // Empty ratio and scale lists select the built-in ones. Order counts as well as values, since
    // channel k of the scores belongs to anchor k: ratios change slowest, scales fastest.
    const auto anchors = caffe::frcnn::generate_anchors(16, {}, {});
    ASSERT_EQ(anchors.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        for (size_t q = 0; q < 4; ++q) EXPECT_EQ(anchors[i][q], kAnchors[4 * i + q]) << i << "," << q;
}

TEST(BoxFunctions, SplitAndConfigValues) {
    // An empty piece between two separators is kept, while a separator at the very end adds none.
    EXPECT_EQ(caffe::frcnn::split("a,b,,c,", ','), (std::vector<std::string>{"a", "b", "", "c"}));
    std::vector<std::string> out = {"x"};
    // The overload with an output vector appends and leaves what is already there.
    caffe::frcnn::split("1 2", ' ', out);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "1", "2"}));
    // A file that cannot be opened yields an empty map instead of an error, so callers fall back
    // on the defaults.
    EXPECT_TRUE(caffe::frcnn::parse_json_config("/nonexistent").empty());
    // "n" is in both maps and the config value wins; "v" is only in the defaults and is taken from
    // there.
    caffe::frcnn::ConfigMap config = {{"n", "7"}}, defaults = {{"v", "0.5,2,-1"}, {"n", "3"}};
    EXPECT_EQ(caffe::frcnn::extract_int("n", config, defaults), 7);
    EXPECT_EQ(caffe::frcnn::extract_vector("v", config, defaults), (std::vector<float>{0.5f, 2, -1}));
    EXPECT_EQ(caffe::frcnn::extract_string("missing", config, defaults), "");
    // Looking up an unknown key inserts it into the defaults, so the lookup changes its argument.
    EXPECT_EQ(defaults.count("missing"), 1u);
    EXPECT_FLOAT_EQ(caffe::frcnn::extract_float("n", config, defaults), 7.0f);
}

// ------------------------------------------------------------ the layer

TEST_F(ProposalTest, EqualScoresComeOutHigherIndexFirst) {
    // The candidate index runs through x slowest, then y: cell (x, y) of this 2 x 2 map has index
    // 2x + y. Cell (1, 1), index 3, comes first, its anchor moved by 16 to 32..47 and decoded to
    // 32..48. Neighbouring boxes share just one line of pixels, far too little for suppression, so
    // all four remain.
    LoadParam({16, 16, 31, 31});
    ProposalRun<float> run(1, 2, 2);
    run.anchors({16, 16, 31, 31});
    run.image(80, 80, 1);
    const auto rows = run.run();
    const std::vector<std::vector<double>> want = {
        {0, 32, 32, 48, 48}, {0, 32, 16, 48, 32}, {0, 16, 32, 32, 48}, {0, 16, 16, 32, 32}};
    EXPECT_EQ(rows, want);
}

TEST_F(ProposalTest, SizeTestAtExactlyT) {
    // The limit is the whole part of min_size times the scale: 16 * 1.5 = 24, so a width of 24
    // stays and 23 goes. The height is 32 in all cases, above each limit, which leaves the width
    // to decide.
    struct Case {
        float width;  // the anchor's inclusive width: the decoded x2 - x1
        float scale;
        float min_size;
        bool kept;
    } cases[] = {
        {16, 1, 16, true},   {15, 1, 16, false},  {24, 1.5f, 16, true},
        {23, 1.5f, 16, false}, {16, 1, 16.9f, true},  // min_size is truncated to 16
    };
    for (const Case& c : cases) {
        LoadParam({32, 32, 31 + c.width, 63});
        {
            // Comes after LoadParam, which would set the size back to 16. The inner block gives
            // the lock up before the layer runs; std::mutex is not recursive, so anything below
            // that takes it again would otherwise block.
            std::lock_guard<std::mutex> hold(DetectionParam::mutex());
            DetectionParam::test_rpn_min_size = c.min_size;
        }
        ProposalRun<float> run(1, 1, 1);
        run.anchors({32, 32, 31 + c.width, 63});
        run.image(200, 200, c.scale);
        EXPECT_EQ(run.run().size(), c.kept ? 1u : 0u) << c.width << " at " << c.scale;
    }
}

TEST_F(ProposalTest, SuppressionOnlyAboveTheThreshold) {
    // Two anchors of one cell whose decoded boxes overlap by exactly 0.5.
    const std::vector<float> anchors = {16, 16, 31, 31, 16, 16, 48, 31};
    // The boxes decode to 16..32 and 16..49 across, 16..32 down. Suppression needs an overlap
    // strictly above the threshold, so at 0.5 both stay and at 0.49 the second goes.
    for (float thresh : {0.5f, 0.49f}) {
        LoadParam(anchors);
        {
            std::lock_guard<std::mutex> hold(DetectionParam::mutex());
            DetectionParam::test_rpn_nms_thresh = thresh;
        }
        ProposalRun<double> run(2, 1, 1);
        run.anchors(anchors);
        // The wider box gets the higher score, so it is visited first and is the first row under
        // both thresholds.
        run.fg(1, 0, 0) = 0.9;
        run.fg(0, 0, 0) = 0.8;
        run.image(100, 100, 1);
        const auto rows = run.run();
        ASSERT_EQ(rows.size(), thresh == 0.5f ? 2u : 1u) << thresh;
        EXPECT_EQ(rows[0], (std::vector<double>{0, 16, 16, 49, 32}));
    }
}

// One anchor, 32 pixels wide, over four cells in a row. The two boxes to be removed have the
// highest scores, so they are met first and must neither appear nor suppress the others.
TEST_F(ProposalTest, ClippingAndDroppedBoxes) {
    LoadParam({16, 16, 47, 47});
    ProposalRun<float> run(1, 1, 4);
    run.anchors({16, 16, 47, 47});
    run.image(64, 100, 1);
    run.fg(0, 0, 0) = 4;
    run.delta(0, 0, 0, 0) = -100;  // wholly left of the image: x1 = x2 = 1, removed
    run.fg(0, 0, 1) = 3;
    run.delta(0, 0, 0, 1) = NAN;  // not finite: dropped
    run.fg(0, 0, 2) = NAN;         // sorts last
    run.fg(0, 0, 3) = 2;
    // The width is capped at 32 * 62.5 = 2000 around the centre 80, then clipped to 1..100.
    // Clipping runs from 1 up to the image size itself, not from 0 to size - 1.
    run.delta(0, 2, 0, 3) = INFINITY;  // capped, then clipped to the image
    const auto rows = run.run();
    // Cell 3 comes before cell 2, because a NaN score ranks below any number but does not remove
    // its box.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<double>{0, 1, 16, 100, 48}));
    EXPECT_EQ(rows[1], (std::vector<double>{0, 48, 16, 80, 48}));  // cell 2 at x 16 + 32
}

TEST_F(ProposalTest, BottomsThatDoNotFitGiveNoProposals) {
    // A fitting set for nine anchors is 18 score channels, 36 delta channels, a 3 x 3 map, 3 image
    // values and 36 anchor values. Each case departs from it in one field.
    struct Case {
        const char* what;
        int score_channels, delta_channels, score_w, info_count;
        int anchor_values;
        float im_h;
    } cases[] = {
        {"score channels", 16, 36, 3, 3, 36, 100},
        {"delta channels", 18, 32, 3, 3, 36, 100},
        {"score width", 18, 36, 2, 3, 36, 100},
        {"image information", 18, 36, 3, 2, 36, 100},
        {"anchors", 18, 36, 3, 3, 32, 100},
        {"image height", 18, 36, 3, 3, 36, NAN},
    };
    for (const Case& c : cases) {
        caffe::frcnn::RegisterLayers();
        caffe::LayerParameter p;
        p.set_type("RPNProposal");
        p.set_phase(caffe::TEST);
        auto layer = caffe::LayerRegistry<float>::CreateLayer(p);
        std::vector<float> a(kAnchors, kAnchors + c.anchor_values);
        dynamic_cast<caffe::frcnn::RPNProposalLayer<float>*>(layer.get())->setparatem(a.data(), int(a.size()), 0);
        // The image information has a single axis here and four in ProposalRun; the layer accepts
        // either.
        Blob<float> scores(1, c.score_channels, 3, c.score_w), deltas(1, c.delta_channels, 3, 3),
            info(std::vector<int>{c.info_count}), rois;
        caffe::caffe_set(scores.count(), 1.0f, scores.mutable_cpu_data());
        caffe::caffe_set(deltas.count(), 0.0f, deltas.mutable_cpu_data());
        caffe::caffe_set(info.count(), 1.0f, info.mutable_cpu_data());
        // Written after the fill with ones, which would otherwise overwrite it.
        info.mutable_cpu_data()[0] = c.im_h;
        std::vector<Blob<float>*> bottom = {&scores, &deltas, &info}, top = {&rois};
        layer->SetUp(bottom, top);
        layer->Forward(bottom, top);
        // Input that does not fit is reported as an output of zero rows, not as a failure.
        EXPECT_EQ(rois.shape(), (std::vector<int>{0, 5})) << c.what;
    }
}

TEST_F(ProposalTest, CountsAndSecondTop) {
    {
        std::lock_guard<std::mutex> hold(DetectionParam::mutex());
        // A limit of 0 means no rows, not an unlimited number.
        DetectionParam::test_rpn_post_nms_top_n = 0;
    }
    ProposalRun<float> run(9, 2, 2);
    run.anchors(std::vector<float>(kAnchors, kAnchors + 36));
    run.image(32, 32, 1);
    EXPECT_TRUE(run.run(true).empty());
    // The second top keeps one element even when the first has no rows.
    EXPECT_EQ(run.extra.shape(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_STREQ(run.layer->type(), "FrcnnProposal");
}

// The proposal pass written again in double precision, as plainly as possible.
std::vector<std::vector<double>> Reference(const std::vector<double>& fg, const std::vector<double>& d, int K, int H,
                                           int W, double im_h, double im_w, double scale) {
    // index is the tie-breaker: it numbers candidates with x slowest, then y, then anchor.
    struct Cand {
        double score;
        long index;
        double x1, y1, x2, y2;
    };
    std::vector<Cand> c;
    for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y)
            for (int k = 0; k < K; ++k) {
                const double ax1 = kAnchors[4 * k] + 16.0 * x, ay1 = kAnchors[4 * k + 1] + 16.0 * y;
                // Inclusive size, hence the + 1; the decoded corners below are centre plus or
                // minus half of it, without taking the pixel off again.
                const double aw = kAnchors[4 * k + 2] - kAnchors[4 * k] + 1.0;
                const double ah = kAnchors[4 * k + 3] - kAnchors[4 * k + 1] + 1.0;
                auto dv = [&](int q) { return d[((4 * k + q) * H + y) * W + x]; };
                const double cx = ax1 + aw / 2 + dv(0) * aw, cy = ay1 + ah / 2 + dv(1) * ah;
                const double w = std::exp(dv(2)) * aw, h = std::exp(dv(3)) * ah;
                auto clip = [](double v, double hi) { return v < 1 ? 1 : (v > hi ? hi : v); };
                // With H = 12 and K = 9, cell x = 1, y = 2 and anchor 3 has index 108 + 18 + 3 =
                // 129.
                c.push_back({fg[(k * H + y) * W + x], long(x) * H * K + y * K + k, clip(cx - w / 2, im_w),
                             clip(cy - h / 2, im_h), clip(cx + w / 2, im_w), clip(cy + h / 2, im_h)});
            }
    // Indices are unique, so no two candidates compare equal and the result does not depend on
    // std::sort being unstable.
    std::sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) {
        return a.score > b.score || (a.score == b.score && a.index > b.index);
    });
    // The cut comes before the size test, so boxes that are too small still use up places among
    // the 500. Swapping the two steps would let in lower-scored candidates.
    if (c.size() > 500) c.resize(500);
    const double t = 16 * scale;
    std::vector<bool> gone(c.size());
    // Strictly less, so a side of exactly t stays. At scale 1.25, t is 20.
    for (size_t i = 0; i < c.size(); ++i) gone[i] = c[i].x2 - c[i].x1 < t || c[i].y2 - c[i].y1 < t;
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < c.size() && rows.size() < 50; ++i) {
        if (gone[i]) continue;
        rows.push_back({0, c[i].x1, c[i].y1, c[i].x2, c[i].y2});
        // Only boxes that were kept suppress others; one already marked is skipped above and has
        // no effect on those after it.
        for (size_t j = i + 1; j < c.size(); ++j) {
            const double iw = std::min(c[i].x2, c[j].x2) - std::max(c[i].x1, c[j].x1) + 1;
            const double ih = std::min(c[i].y2, c[j].y2) - std::max(c[i].y1, c[j].y1) + 1;
            // Both sides are clamped before multiplying, since two negative ones would give a
            // positive area for boxes that are apart.
            const double inter = std::max(0.0, iw) * std::max(0.0, ih);
            const double u = (c[i].x2 - c[i].x1 + 1) * (c[i].y2 - c[i].y1 + 1) +
                             (c[j].x2 - c[j].x1 + 1) * (c[j].y2 - c[j].y1 + 1) - inter;
            if (inter / u > 0.7) gone[j] = true;
        }
    }
    return rows;
}

template <typename Dtype>
void CompareWithReference(double tolerance) {
    const int K = 9, H = 12, W = 17;  // 1836 candidates, 500 kept
    // The fixed seed gives both precisions the same draws, apart from rounding.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> score(0, 1), delta(-0.3, 0.3);
    std::vector<double> fg(size_t(K) * H * W), d(size_t(4 * K) * H * W);
    for (double& v : fg) v = score(rng);
    for (double& v : d) v = delta(rng);
    ProposalRun<Dtype> run(K, H, W);
    run.anchors(std::vector<float>(kAnchors, kAnchors + 36));
    // 192 x 272, the map size times the stride of 16, so many border boxes get clipped.
    run.image(Dtype(H * 16), Dtype(W * 16), Dtype(1.25));
    for (int k = 0; k < K; ++k)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                run.fg(k, y, x) = Dtype(fg[(k * H + y) * W + x]);
                for (int q = 0; q < 4; ++q) run.delta(k, q, y, x) = Dtype(d[((4 * k + q) * H + y) * W + x]);
            }
    // The reference sees exactly the values the layer sees.
    for (int k = 0; k < K; ++k)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Rounding to float can reorder two close scores or make them equal, and the
                // reference would then pick other boxes.
                fg[(k * H + y) * W + x] = double(run.fg(k, y, x));
                for (int q = 0; q < 4; ++q) d[((4 * k + q) * H + y) * W + x] = double(run.delta(k, q, y, x));
            }
    const auto want = Reference(fg, d, K, H, W, H * 16, W * 16, 1.25);
    const auto got = run.run();
    // Guards against two nearly empty results agreeing.
    ASSERT_GT(want.size(), 10u);
    // Has to stop the test, because the loop indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r)
        for (int q = 0; q < 5; ++q) EXPECT_NEAR(got[r][q], want[r][q], tolerance) << r << "," << q;
}

TEST_F(ProposalTest, FloatAndDoubleMatchTheReference) {
    CompareWithReference<double>(1e-9);
    CompareWithReference<float>(2e-3);
}

TEST_F(ProposalTest, NetSetparatemReachesBothTypes) {
    // Needed before the Net is built, as its constructor creates the layers by type name.
    caffe::frcnn::RegisterLayers();
    const std::string text = R"(
layer { name: "s" type: "Input" top: "s" top: "d" top: "i"
        input_param { shape { dim: 1 dim: 18 dim: 2 dim: 2 } shape { dim: 1 dim: 36 dim: 2 dim: 2 }
                      shape { dim: 1 dim: 3 } } }
layer { name: "a" type: "FrcnnProposal" bottom: "s" bottom: "d" bottom: "i" top: "ra" }
layer { name: "b" type: "RPNProposal" bottom: "s" bottom: "d" bottom: "i" top: "rb" top: "x" }
)";
    caffe::Net<float> net(text, 0, nullptr, nullptr);
    std::vector<float> table(kAnchors, kAnchors + 36);
    // One call on the net has to reach each proposal layer in it, whichever of the two types it
    // has.
    net.setparatem(table.data(), 36, 2);
    for (const char* name : {"a", "b"}) {
        auto* layer = dynamic_cast<caffe::frcnn::ProposalLayerBase<float>*>(net.layer_by_name(name).get());
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->anchors(), table) << name;
    }
    // No forward pass has run, so this is the set-up shape: one row and four axes. After Forward
    // the number of rows follows the proposals.
    EXPECT_EQ(net.blob_by_name("ra")->shape(), (std::vector<int>{1, 5, 1, 1}));
}

TEST(DetectionParamValues, LoadParamWritesTheDetectorsValues) {
    std::vector<float> table(kAnchors, kAnchors + 36);
    DetectionParam::load_param(table.data(), 36, 2);
    // Locked only once load_param has returned, as in the tests above.
    std::lock_guard<std::mutex> hold(DetectionParam::mutex());
    // Reference writes these values out as literals (500, 50, 0.7, 16 and the stride 16), so a
    // change here must be made there too.
    EXPECT_EQ(DetectionParam::test_rpn_pre_nms_top_n, 500);
    EXPECT_EQ(DetectionParam::test_rpn_post_nms_top_n, 50);
    EXPECT_FLOAT_EQ(DetectionParam::test_rpn_nms_thresh, 0.7f);
    EXPECT_FLOAT_EQ(DetectionParam::test_rpn_min_size, 16);
    EXPECT_EQ(DetectionParam::test_scales, std::vector<float>{280});
    EXPECT_FLOAT_EQ(DetectionParam::test_max_size, 400);
    EXPECT_FLOAT_EQ(DetectionParam::test_nms, 0.3f);
    EXPECT_FLOAT_EQ(DetectionParam::test_score_thresh, 0.8f);
    EXPECT_EQ(DetectionParam::feat_stride, 16);
    EXPECT_FLOAT_EQ(DetectionParam::pixel_means[0], 102.9801f);
    EXPECT_FLOAT_EQ(DetectionParam::pixel_means[1], 115.9465f);
    EXPECT_FLOAT_EQ(DetectionParam::pixel_means[2], 122.7717f);
    EXPECT_EQ(DetectionParam::anchors, table);
    EXPECT_EQ(DetectionParam::n_classes, 2);
    // A separate field from test_rpn_pre_nms_top_n, which is 500.
    EXPECT_EQ(DetectionParam::rpn_pre_nms_top_n, 12000);
    EXPECT_FLOAT_EQ(DetectionParam::bbox_normalize_stds[2], 0.2f);
}

}  // namespace
