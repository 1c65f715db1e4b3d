/* The layers that take the detector's anchor table from Net::setparatem().
 *
 * Net<Dtype>::setparatem(values, count, extra) walks the network's layers in
 * order and, for each, tests at run time whether it is one of the anchor
 * layer types, in the order of AnchorLayerTypes, and hands the values to that
 * layer's own setparatem(); other layers are passed over. The types are the
 * region-proposal and target layers: RPNProposalLayer,
 * FrcnnProposalTargetLayer, FrcnnProposalLayer and FrcnnAnchorTargetLayer, in
 * that order; each joins AnchorLayerTypes where its layer is defined (a class
 * template over the element type with a member
 * setparatem(float* values, int count, int extra)). */
#ifndef ZRVK_CAFFE_NET_ANCHORLAYERS_H
#define ZRVK_CAFFE_NET_ANCHORLAYERS_H

#include <vector>

#include "caffe/layer.hpp"
#include "frcnn/AnchorTargetLayer.h"
#include "frcnn/ProposalLayer.h"
#include "frcnn/ProposalTargetLayer.h"

namespace caffe {
namespace net {

/* A list of layer class templates, tested in order. */
template <template <typename> class... Layers>
struct LayerTypes {};

template <typename Dtype>
bool PassAnchors(Layer<Dtype>*, float*, int, int, LayerTypes<>) {
    return false;
}

/* Hands the table to `layer` when it is one of the listed types (the first
 * that matches); true when it took it. */
template <typename Dtype, template <typename> class First, template <typename> class... Rest>
bool PassAnchors(Layer<Dtype>* layer, float* values, int count, int extra, LayerTypes<First, Rest...>) {
    if (First<Dtype>* typed = dynamic_cast<First<Dtype>*>(layer)) {
        typed->setparatem(values, count, extra);
        return true;
    }
    return PassAnchors<Dtype>(layer, values, count, extra, LayerTypes<Rest...>());
}

/* Every layer in order, each held by a reference of its own across its call. */
template <typename Dtype, typename Types>
void PassAnchorsToLayers(const std::vector<boost::shared_ptr<Layer<Dtype>>>& layers, float* values, int count,
                         int extra, Types types) {
    for (const boost::shared_ptr<Layer<Dtype>>& layer : layers) {
        const boost::shared_ptr<Layer<Dtype>> keep = layer;
        PassAnchors<Dtype>(keep.get(), values, count, extra, types);
    }
}

/* The anchor layer types (see above). */
using AnchorLayerTypes = LayerTypes<frcnn::RPNProposalLayer, frcnn::FrcnnProposalTargetLayer,
                                    frcnn::FrcnnProposalLayer, frcnn::FrcnnAnchorTargetLayer>;

}  // namespace net
}  // namespace caffe

#endif
