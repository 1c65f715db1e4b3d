#include "frcnn/RegisterLayers.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "bundle/ModelCheck.h"
#include "caffe/layer_factory.hpp"
#include "frcnn/ProposalLayer.h"
#include "frcnn/ROIPoolingLayer.h"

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
}

}  // namespace

void RegisterLayers() {
    static std::once_flag once;
    std::call_once(once, RegisterAll);
}

}  // namespace frcnn
}  // namespace caffe
