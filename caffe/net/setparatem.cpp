/* Net::setparatem, declared in Caffe's net.hpp: defined here, beside the
 * layer types it reaches (net/AnchorLayers.h). */
#include "caffe/net.hpp"
#include "net/AnchorLayers.h"

namespace caffe {

template <typename Dtype>
void Net<Dtype>::setparatem(float* values, int count, int extra) {
    net::PassAnchorsToLayers<Dtype>(layers_, values, count, extra, net::AnchorLayerTypes());
}

template void Net<float>::setparatem(float*, int, int);
template void Net<double>::setparatem(float*, int, int);

}  // namespace caffe
