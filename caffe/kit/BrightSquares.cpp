#include "kit/BrightSquares.h"

#include <algorithm>
#include <cstdio>

#include "caffe/net.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/RegisterLayers.h"

namespace caffe {
namespace kit {

namespace {
// Weight of the dark cells inside a proposal in the face logit: enough to
// rank neighbouring anchors by how well they fit, small enough that a square
// half a cell off its best anchor keeps a score above 0.8.
constexpr float kDarkWeight = 10;
}  // namespace

const float kAnchors[36] = {-84, -40,  99,  55,  -176, -88,  191, 103, -360, -184, 375, 199,
                            -56, -56,  71,  71,  -120, -120, 135, 135, -248, -248, 263, 263,
                            -36, -80,  51,  95,  -80,  -168, 95,  183, -168, -344, 183, 359};

void LoadStandardParam() {
    std::vector<float> table(kAnchors, kAnchors + 36);
    detection::DetectionParam::load_param(table.data(), 36, 2);
}

std::string fixture_text(int rpn_channels) {
    char text[4096];
    std::snprintf(text, sizeof text, R"(name: "bright_squares"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 280 dim: 280 } } }
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "phi" type: "Convolution" bottom: "data" top: "phi"
        convolution_param { num_output: 2 kernel_size: 16 stride: 16 pad: 8 } }
layer { name: "rpn_cls_score" type: "Convolution" bottom: "phi" top: "rpn_cls_score"
        convolution_param { num_output: %d kernel_size: 10 pad: 4 } }
layer { name: "rpn_bbox_pred" type: "Convolution" bottom: "phi" top: "rpn_bbox_pred"
        convolution_param { num_output: 36 kernel_size: 10 pad: 4 } }
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_score" bottom: "rpn_bbox_pred"
        bottom: "im_info" top: "rois" }
layer { name: "roi_pool" type: "ROIPooling" bottom: "phi" bottom: "rois" top: "pool"
        roi_pooling_param { pooled_h: 8 pooled_w: 8 spatial_scale: 0.0625 } }
layer { name: "cls_score" type: "InnerProduct" bottom: "pool" top: "cls_score"
        inner_product_param { num_output: 2 } }
layer { name: "cls_prob" type: "Softmax" bottom: "cls_score" top: "cls_prob" }
layer { name: "bbox_pred" type: "InnerProduct" bottom: "pool" top: "bbox_pred"
        inner_product_param { num_output: 8 } }
)",
                  rpn_channels);
    return text;
}

NetParameter fixture_weights_param(int rpn_channels) {
    caffe::frcnn::RegisterLayers();
    LoadStandardParam();
    caffe::Net<float> net(fixture_text(rpn_channels), 0, nullptr, nullptr);
    auto set = [&](const char* layer, int blob, auto fill) {
        caffe::Blob<float>& b = *net.layer_by_name(layer)->blobs()[blob];
        float* v = b.mutable_cpu_data();
        std::fill(v, v + b.count(), 0.0f);
        fill(b, v);
    };
    const float* means = detection::DetectionParam::pixel_means;
    // phi: the mean of (value + mean) / 255 over the cell's 3 x 16 x 16 values;
    // channel 1 its complement 1 - phi.
    const float w = 1.0f / (3 * 256 * 255), bias = (means[0] + means[1] + means[2]) / (3 * 255);
    set("phi", 0, [&](caffe::Blob<float>& b, float* v) {
        std::fill(v, v + b.count() / 2, w);
        std::fill(v + b.count() / 2, v + b.count(), -w);
    });
    set("phi", 1, [&](caffe::Blob<float>&, float* v) { v[0] = bias, v[1] = 1 - bias; });
    // Anchor 3's foreground channel (K + 3 = 12), on phi: inner 8x8 +1, ring -1.
    set("rpn_cls_score", 0, [&](caffe::Blob<float>& b, float* v) {
        if (b.num() <= 12) return;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) v[b.offset(12, 0, y, x)] = (y >= 1 && y <= 8 && x >= 1 && x <= 8) ? 1 : -1;
    });
    set("rpn_cls_score", 1, [&](caffe::Blob<float>& b, float* v) {
        std::fill(v, v + b.count(), -1000.0f);
        if (b.count() > 12) v[12] = 0;
    });
    set("rpn_bbox_pred", 0, [](caffe::Blob<float>&, float*) {});
    set("rpn_bbox_pred", 1, [](caffe::Blob<float>&, float*) {});
    // The face logit reads the 7x7 bins that lie inside the anchor: a proposal
    // is 9 cells wide (it grew by a pixel and x2 / 16 = k + 0.5 rounds up),
    // so bin row and column 7 reach a cell past the anchor. Over them the
    // mean of the bins' maxima of phi counts 50 and the mean of their maxima
    // of 1 - phi (the darkest cell of each bin) counts -kDarkWeight: max
    // pooling alone scores a box one cell off a square the same as the
    // aligned one, the dark cells it then includes tell them apart.
    set("cls_score", 0, [](caffe::Blob<float>& b, float* v) {
        float* face = v + b.count() / 2;  // row 1; its inputs are pool(c, ph, pw)
        for (int ph = 0; ph < 7; ++ph)
            for (int pw = 0; pw < 7; ++pw) {
                face[(0 * 8 + ph) * 8 + pw] = 50.0f / 49;
                face[(1 * 8 + ph) * 8 + pw] = -kDarkWeight / 49;
            }
    });
    set("cls_score", 1, [](caffe::Blob<float>&, float* v) { v[1] = -45.0f; });
    set("bbox_pred", 0, [](caffe::Blob<float>&, float*) {});
    set("bbox_pred", 1, [](caffe::Blob<float>&, float*) {});
    caffe::NetParameter param;
    net.ToProto(&param, false);
    return param;
}

std::string fixture_weights(int rpn_channels) {
    std::string out;
    fixture_weights_param(rpn_channels).SerializeToString(&out);
    return out;
}

}  // namespace kit
}  // namespace caffe
