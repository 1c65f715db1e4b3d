#include "frcnn/RegisterLayers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "bundle/ModelCheck.h"
#include "caffe/layer_factory.hpp"
#include "frcnn/AnchorTargetLayer.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalLayer.h"
#include "frcnn/ProposalTargetLayer.h"
#include "frcnn/ROIPoolingLayer.h"
#include "frcnn/SmoothL1LossLayer.h"

namespace caffe {
namespace frcnn {

namespace {

template <typename Dtype, template <typename> class L>
boost::shared_ptr<Layer<Dtype>> Create(const LayerParameter& param) {
    return boost::shared_ptr<Layer<Dtype>>(new L<Dtype>(param));
}

template <template <typename> class L>
void Add(const char* type) {
    if (!LayerRegistry<float>::Registry().count(type)) LayerRegistry<float>::AddCreator(type, Create<float, L>);
    if (!LayerRegistry<double>::Registry().count(type)) LayerRegistry<double>::AddCreator(type, Create<double, L>);
}

bool refuse(bundle::LayerContext& layer, const char* why) {
    layer.why = why;
    return false;
}

/* The proposals are 1 x 5 at set-up; a forward pass gives at most the
 * settings' post-suppression count of rows. */
bool checkProposal(bundle::LayerContext& layer) {
    if (!bundle::NeedBlobCounts(layer, 3, 3, 1, 2)) return false;
    layer.tops.push_back({1, 5, 1, 1});
    if (layer.num_tops > 1) layer.tops.push_back({1, 1, 1, 1});
    return true;
}

bool checkROIPooling(bundle::LayerContext& layer) {
    if (!bundle::NeedBlobCounts(layer, 2, 2, 1, 1)) return false;
    const ROIPoolingParameter& p = layer.param.roi_pooling_param();
    // Keeps R x C x pooled_h x pooled_w far from overflowing the walk's sums.
    if (p.pooled_h() > 4096 || p.pooled_w() > 4096) return refuse(layer, "ROI pooling grid too large");
    if (!std::isfinite(p.spatial_scale())) return refuse(layer, "ROI pooling scale not finite");
    const bundle::Shape& map = layer.bottoms[0];
    const bundle::Shape& rois = layer.bottoms[1];
    if (map.size() > 4) return refuse(layer, "ROI pooling needs a feature map of at most 4 axes");
    const int64_t c = map.size() > 1 ? map[1] : 1;
    const int64_t r = rois.empty() ? 1 : rois[0];
    const bundle::Shape out = {r, c, int64_t(p.pooled_h()), int64_t(p.pooled_w())};
    layer.tops.push_back(out);
    layer.buffers.push_back(out);  // the argmax blob
    return true;
}

int64_t AxisOr1(const bundle::Shape& shape, size_t axis) { return shape.size() > axis ? shape[axis] : 1; }

/* Rows of a box blob as the target layers count them. */
int64_t RowsOf(const bundle::Shape& shape) { return bundle::CountOf(shape) == 0 ? 0 : AxisOr1(shape, 0); }

/* Tops at set-up: labels 1 x 1 x K*H x W and three 1 x 4K x H x W, K from
 * the current anchor table (the forward pass uses the table of its time). */
bool checkAnchorTarget(bundle::LayerContext& layer) {
    if (!bundle::NeedBlobCounts(layer, 3, 3, 4, 5)) return false;
    const int64_t k = int64_t(detection::SnapshotTargetSettings().anchors.size() / 4);
    const int64_t h = AxisOr1(layer.bottoms[0], 2), w = AxisOr1(layer.bottoms[0], 3);
    layer.tops.push_back({1, 1, k * h, w});
    for (int i = 0; i < 3; ++i) layer.tops.push_back({1, 4 * k, h, w});
    if (layer.num_tops > 4) layer.tops.push_back({1, 1, 1, 1});
    // The overlaps of every anchor with every ground-truth row, held at once.
    layer.buffers.push_back({k * h * w, RowsOf(layer.bottoms[1])});
    return true;
}

/* Tops at set-up: 1 x 5 x 1 x 1, 1 x 1 and three 1 x 4C; a pass gives at
 * most batch_size rows of each. */
bool checkProposalTarget(bundle::LayerContext& layer) {
    if (!bundle::NeedBlobCounts(layer, 2, 2, 5, 5)) return false;
    const detection::TargetSettings s = detection::SnapshotTargetSettings();
    const int64_t rows = std::max<int64_t>(1, int64_t(s.batch_size));
    const int64_t columns = 4 * int64_t(std::max(0, s.n_classes));
    layer.tops.push_back({1, 5, 1, 1});
    layer.tops.push_back({1, 1});
    for (int i = 0; i < 3; ++i) layer.tops.push_back({1, columns});
    layer.buffers.push_back({rows, 5 + 1 + 3 * columns});
    // One overlap per candidate (proposals and boxes) and box: the pass's work.
    const int64_t boxes = RowsOf(layer.bottoms[1]);
    layer.buffers.push_back({RowsOf(layer.bottoms[0]) + boxes, boxes});
    return true;
}

/* Caffe's loss-layer rule (equal axis 0 of inputs 0 and 1) and ours (every
 * input as many values as input 0); a scalar loss and three buffers. */
bool checkSmoothL1(bundle::LayerContext& layer) {
    if (!bundle::NeedBlobCounts(layer, 2, 4, 1, 1)) return false;
    const bundle::Shape& p = layer.bottoms[0];
    if (AxisOr1(p, 0) != AxisOr1(layer.bottoms[1], 0)) return refuse(layer, "SmoothL1Loss inputs differ in axis 0");
    for (size_t i = 1; i < layer.bottoms.size(); ++i)
        if (bundle::CountOf(layer.bottoms[i]) != bundle::CountOf(p))
            return refuse(layer, "SmoothL1Loss inputs differ in size");
    layer.tops.push_back({});
    for (int i = 0; i < 3; ++i) layer.buffers.push_back(p);
    return true;
}

void RegisterAll() {
    Add<FrcnnProposalLayer>("FrcnnProposal");
    Add<RPNProposalLayer>("RPNProposal");
    Add<ROIPoolingLayer>("ROIPooling");
    Add<FullROIPoolingLayer>("FullROIPooling");
    bundle::LayerRule proposal;
    proposal.check = checkProposal;
    bundle::RegisterLayerRule("FrcnnProposal", proposal);
    bundle::RegisterLayerRule("RPNProposal", proposal);
    bundle::LayerRule pooling;
    pooling.check = checkROIPooling;
    bundle::RegisterLayerRule("ROIPooling", pooling);
    bundle::RegisterLayerRule("FullROIPooling", pooling);

    Add<FrcnnAnchorTargetLayer>("FrcnnAnchorTarget");
    Add<FrcnnProposalTargetLayer>("FrcnnProposalTarget");
    Add<SmoothL1LossLayer>("SmoothL1Loss");
    bundle::LayerRule anchor_target;
    anchor_target.check = checkAnchorTarget;
    bundle::RegisterLayerRule("FrcnnAnchorTarget", anchor_target);
    bundle::LayerRule proposal_target;
    proposal_target.check = checkProposalTarget;
    bundle::RegisterLayerRule("FrcnnProposalTarget", proposal_target);
    bundle::LayerRule smooth_l1;
    smooth_l1.check = checkSmoothL1;
    smooth_l1.auto_tops = 1;
    bundle::RegisterLayerRule("SmoothL1Loss", smooth_l1);
}

}  // namespace

void RegisterLayers() {
    static std::once_flag once;
    std::call_once(once, RegisterAll);
}

}  // namespace frcnn
}  // namespace caffe
