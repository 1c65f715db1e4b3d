// libFuzzer target for the training-side layers: anchor table, map size,
// ground-truth rows (any width, any values and labels, NaN and infinity
// included), image information and proposals taken from the input; the
// anchor and proposal targets run, then SmoothL1Loss over the proposal
// targets. Labels stay in {-1, 0, 1} within the budgets, samples within the
// caps, and no target lands outside its label's columns.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "caffe/layer_factory.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/RegisterLayers.h"

namespace {

// Running out of input is not an error: both readers then yield zero, so a short input still
// builds every blob and runs all three layers.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // With one to three bytes left this gives 0 and leaves them in place, where a later byte() can
    // still take them.
    float value() {
        float v = 0;
        if (n >= 4) {
            std::memcpy(&v, p, 4);
            p += 4;
            n -= 4;
        }
        return v;
    }
};

using Blobs = std::vector<caffe::Blob<float>*>;

boost::shared_ptr<caffe::Layer<float>> Make(const char* type) {
    caffe::LayerParameter p;
    p.set_type(type);
    // Caffe's SetUp copies the loss weight into the diff of the loss blob, which is the gradient
    // Backward starts from.
    if (std::strcmp(type, "SmoothL1Loss") == 0) p.add_loss_weight(1);
    return caffe::LayerRegistry<float>::CreateLayer(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size > (1 << 16)) return 0;
    // Make looks layers up by type name, so registration has to come first.
    caffe::frcnn::RegisterLayers();
    Reader in{data, size};
    // K may be 0, an empty anchor table, and classes runs from -1 to 3, so degenerate settings are
    // covered too.
    const int K = in.byte() % 6, classes = int(in.byte() % 5) - 1;
    const int H = 1 + in.byte() % 10, W = 1 + in.byte() % 10;
    const int gt_rows = in.byte() % 6, gt_width = 1 + in.byte() % 7, proposals = in.byte() % 40;
    const int proposal_width = 1 + in.byte() % 7, info_count = 1 + in.byte() % 3;
    std::vector<float> table(size_t(4 * K));
    for (float& a : table) a = in.value();
    // Make passes the layers nothing but their type; the anchors and class count are set through
    // this static call, before any layer is created.
    detection::DetectionParam::load_param(table.data(), int(table.size()), classes);

    caffe::Blob<float> map(1, 1, H, W), gt(std::vector<int>{gt_rows, gt_width}), info(std::vector<int>{1, info_count});
    caffe::Blob<float> rois(std::vector<int>{proposals, proposal_width});
    for (caffe::Blob<float>* b : {&gt, &info, &rois})
        for (int i = 0; i < b->count(); ++i) b->mutable_cpu_data()[i] = in.value();

    // Anchor targets.
    caffe::Blob<float> a[4];
    Blobs anchor_top = {&a[0], &a[1], &a[2], &a[3]}, anchor_bottom = {&map, &gt, &info};
    auto anchor = Make("FrcnnAnchorTarget");
    anchor->SetUp(anchor_bottom, anchor_top);
    anchor->Forward(anchor_bottom, anchor_top);
    // One label per anchor and map cell, four targets each: K = 2 on a 3 by 4 map gives 24 labels
    // and 96 targets.
    if (a[0].count() != K * H * W || a[1].count() != 4 * K * H * W) __builtin_trap();
    int fg = 0, labelled = 0;
    for (int i = 0; i < a[0].count(); ++i) {
        const float v = a[0].cpu_data()[i];
        // NaN differs from all three values, so it traps here as well.
        if (v != -1 && v != 0 && v != 1) __builtin_trap();
        fg += v == 1;
        labelled += v >= 0;
    }
    if (fg > 128 || labelled > 256) __builtin_trap();

    // Proposal targets, then the loss over them.
    caffe::Blob<float> t[5];
    Blobs proposal_top = {&t[0], &t[1], &t[2], &t[3], &t[4]}, proposal_bottom = {&rois, &gt};
    auto target = Make("FrcnnProposalTarget");
    target->SetUp(proposal_bottom, proposal_top);
    target->Forward(proposal_bottom, proposal_top);
    // A class count of -1 or 0 gives no columns, and the target blob must then be empty.
    const int n = t[0].shape(0), columns = 4 * std::max(0, classes);
    if (n > 128 || t[1].shape(0) != n || t[2].count() != n * columns) __builtin_trap();
    for (int r = 0; r < n; ++r) {
        const float label = t[1].cpu_data()[r];
        // The range test also keeps a NaN or huge label from reaching the int conversion below.
        // With 3 classes, label 2 owns columns 8 to 11 of 12; label 0 owns none.
        const bool placed = label >= 1 && label < float(classes);
        for (int c = 0; c < columns; ++c) {
            const bool mine = placed && c / 4 == int(label);
            if (!mine && (t[2].cpu_data()[r * columns + c] != 0 || t[3].cpu_data()[r * columns + c] != 0))
                __builtin_trap();
        }
    }
    caffe::Blob<float> prediction, loss;
    prediction.ReshapeLike(t[2]);
    for (int i = 0; i < prediction.count(); ++i) prediction.mutable_cpu_data()[i] = in.value();
    Blobs loss_bottom = {&prediction, &t[2], &t[3], &t[4]}, loss_top = {&loss};
    // Leaves two to four bottoms: prediction and target stay, the blobs after them are dropped
    // from the end.
    loss_bottom.resize(2 + in.byte() % 3);
    auto smooth = Make("SmoothL1Loss");
    smooth->SetUp(loss_bottom, loss_top);
    smooth->Forward(loss_bottom, loss_top);
    // One flag per remaining bottom; only the prediction and the target ask for a gradient.
    std::vector<bool> down(loss_bottom.size(), false);
    down[0] = down[1] = true;
    smooth->Backward(loss_top, down, loss_bottom);
    return 0;
}
