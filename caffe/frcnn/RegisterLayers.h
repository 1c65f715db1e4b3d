/* Makes the detector's layer types known to Caffe's layer registry (both
 * precisions) and to the model check: "FrcnnProposal", "RPNProposal",
 * "ROIPooling" and "FullROIPooling", and the training-side types
 * "FrcnnAnchorTarget", "FrcnnProposalTarget" and "SmoothL1Loss" (so that
 * training network texts build, and a bundle that carries them is checked
 * like any other).
 *
 * Our layers live in a static library, so they register through this call
 * rather than at load time. It runs once per process (any thread, any number
 * of calls) and leaves a type that is already in the registry alone, since
 * the registry aborts on a duplicate. The classifier calls it before every
 * load; tools and tests that build such networks themselves call it first. */
#ifndef ZRVK_CAFFE_FRCNN_REGISTERLAYERS_H
#define ZRVK_CAFFE_FRCNN_REGISTERLAYERS_H

namespace caffe {
namespace frcnn {

void RegisterLayers();

}  // namespace frcnn
}  // namespace caffe

#endif
