// A closed-form detector network for the tools and tests: it finds bright
// squares. A 16x16/16 convolution (pad 8) makes the bright fraction phi of
// each cell of the mean-subtracted input and its complement 1 - phi; a 10x10
// convolution (pad 4) on phi scores anchor 3 (128 x 128) by +1 on its inner
// 8x8 cells and -1 on the ring around them (all other scores -1000, all
// deltas 0); FrcnnProposal; ROIPooling 8x8 at 1/16 over both channels;
// InnerProduct logit 50 (mean phi - 0.9) - 10 mean (1 - phi), the means over
// the bins inside the anchor, of each bin's maximum, so the best-aligned
// anchor wins; Softmax "cls_prob"; zero "bbox_pred". A white 128-px square
// at 24 in a 280x280 image is found as (24, 24, 153, 153), score 0.9933.
#ifndef ZRVK_CAFFE_KIT_BRIGHTSQUARES_H
#define ZRVK_CAFFE_KIT_BRIGHTSQUARES_H

#include <string>
#include <vector>

#include "caffe/proto/caffe.pb.h"

namespace caffe {
namespace kit {

// The detector's anchor table and the class count the engine hands in.
extern const float kAnchors[36];
// load_param with kAnchors and 2 classes.
void LoadStandardParam();

// The network text; `rpn_channels` replaces the 18 score channels (for
// networks whose proposal bottoms disagree with the anchors).
std::string fixture_text(int rpn_channels = 18);
// Its weights record (a binary NetParameter) with the closed-form values.
std::string fixture_weights(int rpn_channels = 18);
// The weights as a NetParameter (for building other precisions).
NetParameter fixture_weights_param(int rpn_channels = 18);

}  // namespace kit
}  // namespace caffe

#endif
