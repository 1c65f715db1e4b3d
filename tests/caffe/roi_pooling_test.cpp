// ROI pooling against Caffe's own MAX pooling (whole maps and evenly
// dividing crops) and hand-made edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "caffe/layer_factory.hpp"
#include "caffe/layers/pooling_layer.hpp"
#include "frcnn/ROIPoolingLayer.h"
#include "frcnn/RegisterLayers.h"

using caffe::Blob;

namespace {

// Holds one pooling layer and its output, so that values and positions can be read after run()
// returns.
template <typename Dtype>
struct Pool {
    boost::shared_ptr<caffe::Layer<Dtype>> layer;
    Blob<Dtype> out;

    // The grid and scale go into the parameter before the layer is created, so a different grid or
    // scale takes a new Pool.
    Pool(int ph, int pw, float scale, const std::string& type = "ROIPooling") {
        caffe::frcnn::RegisterLayers();
        caffe::LayerParameter p;
        p.set_type(type);
        p.mutable_roi_pooling_param()->set_pooled_h(ph);
        p.mutable_roi_pooling_param()->set_pooled_w(pw);
        p.mutable_roi_pooling_param()->set_spatial_scale(scale);
        layer = caffe::LayerRegistry<Dtype>::CreateLayer(p);
    }
    // A region is image index, x1, y1, x2, y2 in image pixels, both ends inclusive; the layer
    // multiplies the corners by the spatial scale. The region blob lives only for this call, while
    // out stays.
    void run(Blob<Dtype>& map, const std::vector<std::vector<double>>& rois) {
        Blob<Dtype> r(std::vector<int>{int(rois.size()), 5});
        for (size_t i = 0; i < rois.size(); ++i)
            for (int q = 0; q < 5; ++q) r.mutable_cpu_data()[5 * i + q] = Dtype(rois[i][q]);
        std::vector<Blob<Dtype>*> bottom = {&map, &r}, top = {&out};
        layer->SetUp(bottom, top);
        layer->Forward(bottom, top);
    }
    // Positions are row * width + column within one channel's plane, without channel or image
    // offset, and -1 where a bin covers no cell. The reference belongs to the layer, so it must
    // not outlive this object.
    const Blob<int>& argmax() const {
        return dynamic_cast<caffe::ROIPoolingLayerBase<Dtype>*>(layer.get())->argmax();
    }
};

template <typename Dtype>
void Random(Blob<Dtype>& b, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(-50, 50);  // repeated values exercise the ties
    for (int i = 0; i < b.count(); ++i) b.mutable_cpu_data()[i] = Dtype(v(rng)) / 4;
}

// Caffe's MAX pooling with kernel = stride = (kh, kw): values and mask.
template <typename Dtype>
void CaffeMaxPool(Blob<Dtype>& in, int kh, int kw, Blob<Dtype>& out, Blob<Dtype>& mask) {
    caffe::LayerParameter p;
    p.set_type("Pooling");
    auto* pp = p.mutable_pooling_param();
    pp->set_pool(caffe::PoolingParameter_PoolMethod_MAX);
    pp->set_kernel_h(kh);
    pp->set_kernel_w(kw);
    pp->set_stride_h(kh);
    pp->set_stride_w(kw);
    caffe::PoolingLayer<Dtype> layer(p);
    std::vector<Blob<Dtype>*> bottom = {&in}, top = {&out, &mask};
    layer.SetUp(bottom, top);
    layer.Forward(bottom, top);
}

template <typename Dtype>
void WholeMapEqualsMaxPooling() {
    // Map sides are multiples of the grid sides, so both layers see the same bins: 8 x 12 onto 4 x
    // 3 gives kernels of 2 x 4.
    struct Case {
        int n, c, h, w, ph, pw;
        float scale;
    } cases[] = {
        {1, 3, 12, 12, 6, 6, 1}, {1, 2, 8, 12, 4, 3, 1}, {2, 4, 14, 7, 7, 7, 1},
        {1, 2, 10, 20, 5, 4, 0.0625f},  // the map at 1/16 of the image
        {1, 1, 5, 5, 1, 1, 0.5f},
    };
    for (const Case& c : cases) {
        Blob<Dtype> map(c.n, c.c, c.h, c.w), want, mask;
        Random(map, unsigned(c.c * 100 + c.h));
        CaffeMaxPool(map, c.h / c.ph, c.w / c.pw, want, mask);
        Pool<Dtype> pool(c.ph, c.pw, c.scale);
        // The last image of the batch, its whole area in image pixels.
        const double img = c.n - 1;
        // Dividing by the scale puts the last column back at w - 1 after the layer multiplies: 19
        // / 0.0625 = 304, and 304 * 0.0625 = 19.
        pool.run(map, {{img, 0, 0, (c.w - 1) / c.scale, (c.h - 1) / c.scale}});
        ASSERT_EQ(pool.out.shape(), (std::vector<int>{1, c.c, c.ph, c.pw}));
        // The pooled output holds one region, while Caffe's holds the whole batch, so the
        // comparison skips (n - 1) * per elements to reach the last image.
        const int per = c.c * c.ph * c.pw;
        for (int i = 0; i < per; ++i) {
            EXPECT_EQ(pool.out.cpu_data()[i], want.cpu_data()[(c.n - 1) * per + i]) << i;
            EXPECT_EQ(pool.argmax().cpu_data()[i], int(mask.cpu_data()[(c.n - 1) * per + i])) << i;
        }
    }
}

TEST(ROIPooling, WholeMapEqualsCaffeMaxPooling) {
    WholeMapEqualsMaxPooling<float>();
    WholeMapEqualsMaxPooling<double>();
}

TEST(ROIPooling, EvenCropEqualsMaxPoolingOfTheCrop) {
    const int C = 2, H = 16, W = 20;
    Blob<float> map(1, C, H, W);
    Random(map, 5);
    // Region columns 4..15, rows 2..10 (12 x 9) onto a 3 x 4 grid.
    const int x0 = 4, y0 = 2, cw = 12, ch = 9;
    // The crop is copied out so that Caffe can pool it as a whole map with 3 x 3 kernels: 9 rows
    // into 3 bins, 12 columns into 4.
    Blob<float> crop(1, C, ch, cw), want, mask;
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x)
                crop.mutable_cpu_data()[(c * ch + y) * cw + x] = map.cpu_data()[(c * H + y + y0) * W + x + x0];
    CaffeMaxPool(crop, 3, 3, want, mask);
    Pool<float> pool(3, 4, 1, "FullROIPooling");
    // The far corner is inclusive, hence the - 1: columns 4 to 15, rows 2 to 10.
    pool.run(map, {{0, x0, y0, x0 + cw - 1, y0 + ch - 1}});
    for (int i = 0; i < pool.out.count(); ++i) {
        EXPECT_EQ(pool.out.cpu_data()[i], want.cpu_data()[i]);
        const int m = int(mask.cpu_data()[i]);
        // Turns a position in the crop into one in the map. For m = 14, the crop row is 1 and the
        // column 2, so the map position is (1 + 2) * 20 + 2 + 4 = 66.
        EXPECT_EQ(pool.argmax().cpu_data()[i], (m / cw + y0) * W + m % cw + x0);
    }
}

TEST(ROIPooling, EdgeCases) {
    // Values fall along each row so that a bin's maximum is its first column.
    Blob<float> map(1, 1, 6, 8);
    // Values rise by 10 per row, so a bin's maximum lies in its last row, at y * 8 + x. In the
    // "scaled" case, five cells in bins of 2.5 give columns 2..4 and 4..6 and rows 1..3 and 3..5,
    // the middle one shared. The first bin peaks at row 3, column 2: value 28, position 26.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) map.mutable_cpu_data()[y * 8 + x] = float(y * 10 - x);
    struct Case {
        const char* what;
        std::vector<double> roi;
        float scale;
        std::vector<float> values;  // 2 x 2 grid
        // An empty bin has value 0 and position -1. Position tells it apart from a bin whose
        // maximum really is 0, as in the negative half case.
        std::vector<int> argmax;
    } cases[] = {
        {"one pixel", {0, 3, 2, 3, 2}, 1, {17, 17, 17, 17}, {19, 19, 19, 19}},
        // columns 3..5 in bins of 1.5 (3..4, 4..5); half to even would start at 2
        {"corners round half away from zero", {0, 2.5, 0, 5, 1}, 1, {-3, -4, 7, 6}, {3, 4, 11, 12}},
        // -0.5 starts at -1: columns -1..1 in bins of 1.5, clipped to 0..0 and 0..1
        {"negative half rounds away from zero", {0, -0.5, 0, 1, 1}, 1, {0, 0, 10, 10}, {0, 0, 8, 8}},
        {"outside the map", {0, 100, 100, 120, 130}, 1, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        {"image index outside the batch", {1, 0, 0, 3, 3}, 1, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        {"negative image index", {-1, 0, 0, 3, 3}, 1, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        {"image index past any integer", {-2e21, 0, 0, 3, 3}, 1, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        {"coordinate not finite", {0, NAN, 0, 3, 3}, 1, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        // clamped far outside: only the last bin reaches the map, and covers it
        {"huge coordinates", {0, -1e30, -1e30, 1e30, 1e30}, 1, {0, 0, 0, 50}, {-1, -1, -1, 40}},
        // cells 2..6 x 1..5 (5.9375 and 4.9375 round up) in bins of 2.5
        {"scaled", {0, 32, 16, 95, 79}, 0.0625f, {28, 26, 48, 46}, {26, 28, 42, 44}},
    };
    for (const Case& c : cases) {
        Pool<float> pool(2, 2, c.scale);
        pool.run(map, {c.roi});
        EXPECT_EQ(std::vector<float>(pool.out.cpu_data(), pool.out.cpu_data() + 4), c.values) << c.what;
        EXPECT_EQ(std::vector<int>(pool.argmax().cpu_data(), pool.argmax().cpu_data() + 4), c.argmax) << c.what;
    }
}

TEST(ROIPooling, TiesTakeTheFirstPositionAndAnEmptyGridHasNoElements) {
    Blob<double> flat(1, 1, 4, 4);
    caffe::caffe_set(flat.count(), 2.0, flat.mutable_cpu_data());
    Pool<double> pool(2, 2, 1);
    pool.run(flat, {{0, 0, 0, 3, 3}});
    // With all values equal, the answer is the top left cell of each 2 x 2 bin.
    EXPECT_EQ(std::vector<int>(pool.argmax().cpu_data(), pool.argmax().cpu_data() + 4), (std::vector<int>{0, 2, 8, 10}));
    // A grid of 0 x 0 is accepted and gives an output without elements.
    Pool<double> none(0, 0, 1);
    none.run(flat, {{0, 0, 0, 3, 3}});
    EXPECT_EQ(none.out.count(), 0);
}

TEST(ROIPooling, ShortRegionBlobGivesEmptyBins) {
    // Regions are read five values apart, so the first uses elements 0 to 4 of the six and the
    // second would need 5 to 9. It counts as empty instead of being read past the end.
    Blob<float> map(1, 1, 4, 4), rois(std::vector<int>{2, 3}), out;  // two rows of three values
    caffe::caffe_set(map.count(), 1.0f, map.mutable_cpu_data());
    caffe::caffe_set(rois.count(), 0.0f, rois.mutable_cpu_data());
    Pool<float> pool(1, 1, 1);
    // Calls the layer directly, because Pool::run builds rows of five values.
    std::vector<Blob<float>*> bottom = {&map, &rois}, top = {&out};
    pool.layer->SetUp(bottom, top);
    pool.layer->Forward(bottom, top);
    // The number of regions comes from the first axis, so the short row still gets its output.
    ASSERT_EQ(out.count(), 2);
    EXPECT_EQ(out.cpu_data()[0], 1.0f);  // the first row's values are all there
    EXPECT_EQ(out.cpu_data()[1], 0.0f);
}

}  // namespace
