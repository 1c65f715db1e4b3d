/* Weights made from a network's own fillers, for tools and tests that need a
 * trained-looking network where no trained one exists. */
#ifndef ZRVK_CAFFE_KIT_RANDOMWEIGHTS_H
#define ZRVK_CAFFE_KIT_RANDOMWEIGHTS_H

#include <string>

namespace caffe {
namespace kit {

/* Builds the network text (after the model check) with Caffe's random seed
 * set to `seed`, so its fillers give the same values for the same seed, and
 * serialises its parameters as a weights record (a .caffemodel). False with
 * the reason in *why when the text is refused. */
bool MakeWeights(const std::string& text, unsigned seed, std::string* weights, std::string* why = nullptr);

}  // namespace kit
}  // namespace caffe

#endif
