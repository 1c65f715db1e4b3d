// SmoothL1Loss: Caffe's own gradient checker (2 and 4 inputs, sigma 1 and
// 3) and a hand-computed table of losses and gradients, the knee at
// |d| = 1 / sigma^2 included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "caffe/layer_factory.hpp"
#include "caffe/test/test_gradient_check_util.hpp"
#include "frcnn/RegisterLayers.h"
#include "frcnn/SmoothL1LossLayer.h"

using caffe::Blob;

namespace {

template <typename Dtype>
boost::shared_ptr<caffe::Layer<Dtype>> MakeLoss(float sigma, float loss_weight = 1) {
    caffe::frcnn::RegisterLayers();
    caffe::LayerParameter p;
    p.set_type("SmoothL1Loss");
    p.mutable_smooth_l1_loss_param()->set_sigma(sigma);
    p.add_loss_weight(loss_weight);
    return caffe::LayerRegistry<Dtype>::CreateLayer(p);
}

TEST(SmoothL1Loss, RegisteredInBothPrecisions) {
    auto f = MakeLoss<float>(3);
    auto d = MakeLoss<double>(3);
    EXPECT_STREQ(f->type(), "SmoothL1Loss");
    EXPECT_STREQ(d->type(), "SmoothL1Loss");
    EXPECT_EQ(f->MinBottomBlobs(), 2);
    EXPECT_EQ(f->MaxBottomBlobs(), 4);
    EXPECT_TRUE(f->AllowForceBackward(1));
}

// Inputs of shape 2 x 3 x 2 x 2 whose differences keep clear of the knees
// at +-1/sigma^2, where the second derivative jumps and a finite
// difference would not match.
struct GradientCase {
    int bottoms;
    float sigma;
};

class SmoothL1Gradient : public ::testing::TestWithParam<GradientCase> {};

TEST_P(SmoothL1Gradient, MatchesFiniteDifferences) {
    const GradientCase c = GetParam();
    std::vector<Blob<double>> blobs(c.bottoms);
    for (Blob<double>& b : blobs) b.Reshape(2, 3, 2, 2);
    std::mt19937 rng(7 + c.bottoms);
    std::uniform_real_distribution<double> value(-1.5, 1.5), weight(0.2, 2.0);
    const double knee = 1.0 / (double(c.sigma) * c.sigma);
    for (int i = 0; i < blobs[0].count(); ++i) {
        for (;;) {
            for (int b = 0; b < c.bottoms; ++b) blobs[b].mutable_cpu_data()[i] = b < 2 ? value(rng) : weight(rng);
            const double w_in = c.bottoms > 2 ? blobs[2].cpu_data()[i] : 1.0;
            const double d = std::fabs(w_in * (blobs[0].cpu_data()[i] - blobs[1].cpu_data()[i]));
            if (std::fabs(d - knee) > 0.02 && d > 0.02) break;
        }
    }
    std::vector<Blob<double>*> bottom;
    for (Blob<double>& b : blobs) bottom.push_back(&b);
    Blob<double> loss;
    std::vector<Blob<double>*> top = {&loss};
    auto layer = MakeLoss<double>(c.sigma, 1);
    caffe::GradientChecker<double> checker(1e-4, 1e-3, 1701);
    // Predictions and targets; the weights get no gradient.
    checker.CheckGradientExhaustive(layer.get(), bottom, top, 0);
    checker.CheckGradientExhaustive(layer.get(), bottom, top, 1);
}

INSTANTIATE_TEST_SUITE_P(BottomsAndSigma, SmoothL1Gradient,
                         ::testing::Values(GradientCase{2, 1}, GradientCase{2, 3}, GradientCase{4, 1},
                                           GradientCase{4, 3}));

// Values worked by hand: d = w_in (p - t); f = 0.5 s^2 d^2 below the knee
// 1/s^2, |d| - 0.5/s^2 from it on; loss = sum(w_out f) / num, times the
// loss weight; dL/dp = loss weight * w_out * f'(d) * w_in / num = -dL/dt.
struct TableCase {
    const char* what;
    float sigma;
    float loss_weight;
    int num;  // rows (axis 0); the values are spread over them
    std::vector<double> p, t, w_in, w_out;  // w_in / w_out empty: that input is absent
    double loss;
    std::vector<double> grad_p;
};

template <typename Dtype>
void RunTable(const TableCase& c) {
    SCOPED_TRACE(c.what);
    const int count = int(c.p.size());
    const int per_row = c.num > 0 ? count / c.num : 0;
    auto fill = [&](Blob<Dtype>& b, const std::vector<double>& v) {
        b.Reshape(std::vector<int>{c.num, per_row});
        for (int i = 0; i < count; ++i) b.mutable_cpu_data()[i] = Dtype(v[size_t(i)]);
    };
    Blob<Dtype> p, t, w_in, w_out, loss;
    fill(p, c.p);
    fill(t, c.t);
    std::vector<Blob<Dtype>*> bottom = {&p, &t};
    if (!c.w_in.empty()) {
        fill(w_in, c.w_in);
        bottom.push_back(&w_in);
    }
    if (!c.w_out.empty()) {
        fill(w_out, c.w_out);
        bottom.push_back(&w_out);
    }
    std::vector<Blob<Dtype>*> top = {&loss};
    auto layer = MakeLoss<Dtype>(c.sigma, c.loss_weight);
    layer->SetUp(bottom, top);
    const double tolerance = sizeof(Dtype) == 4 ? 1e-6 : 1e-12;
    EXPECT_NEAR(double(layer->Forward(bottom, top)), c.loss * c.loss_weight, tolerance);
    EXPECT_NEAR(double(loss.cpu_data()[0]), c.loss, tolerance);
    std::vector<bool> down(bottom.size(), false);
    down[0] = down[1] = true;
    layer->Backward(top, down, bottom);
    for (int i = 0; i < count; ++i) {
        EXPECT_NEAR(double(p.cpu_diff()[i]), c.grad_p[size_t(i)], tolerance) << "element " << i;
        EXPECT_NEAR(double(t.cpu_diff()[i]), -c.grad_p[size_t(i)], tolerance) << "element " << i;
    }
}

const double kNinth = double(1.0f / 9.0f);  // the knee of sigma 3 as the layer holds it

const std::vector<TableCase> kTable = {
    {"quadratic below the knee", 1, 1, 1, {0.5}, {0}, {}, {}, 0.125, {0.5}},
    {"linear above it", 1, 1, 1, {-1}, {1}, {}, {}, 1.5, {-1}},
    {"exactly at the knee, sigma 1", 1, 1, 1, {1}, {0}, {}, {}, 0.5, {1}},
    {"exactly at the knee, negative", 1, 1, 1, {0}, {1}, {}, {}, 0.5, {-1}},
    {"sigma 3 below the knee", 3, 1, 1, {double(0.1f)}, {0}, {}, {}, 0.5 * 9 * double(0.1f) * double(0.1f),
     {9 * double(0.1f)}},
    {"exactly at the knee, sigma 3", 3, 1, 1, {kNinth}, {0}, {}, {}, kNinth - 0.5 / 9, {1}},
    {"sigma 3 far out", 3, 1, 1, {1}, {0}, {}, {}, 1 - 0.5 / 9, {1}},
    // Three inputs: inside weights, and outside weights of 1.
    {"inside weights only", 1, 1, 1, {0.25, 2}, {0, 0}, {2, 0}, {}, 0.125, {1, 0}},
    {"inside and outside weights", 1, 1, 1, {0.25, 3}, {0, 1}, {2, 1}, {0.5, 4}, 0.5 * 0.125 + 4 * 1.5, {0.5, 4}},
    {"averaged over axis 0", 1, 1, 2, {0.5, -1, 2, 0}, {0, 1, 0, 0}, {}, {}, (0.125 + 1.5 + 1.5) / 2,
     {0.25, -0.5, 0.5, 0}},
    {"times the loss weight", 1, 2, 1, {0.5, -3}, {0, 0}, {}, {}, 0.125 + 2.5, {1, -2}},
    {"no rows", 1, 1, 0, {}, {}, {}, {}, 0, {}},
};

TEST(SmoothL1Loss, HandTableFloat) {
    for (const TableCase& c : kTable) RunTable<float>(c);
}

TEST(SmoothL1Loss, HandTableDouble) {
    for (const TableCase& c : kTable) RunTable<double>(c);
}

}  // namespace
