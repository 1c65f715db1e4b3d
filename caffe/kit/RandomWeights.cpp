/*
 * Checks a network text, builds the network and returns its freshly filled parameters in
 * serialised form.
 */
#include "kit/RandomWeights.h"

#include "bundle/BundleLoader.h"
#include "bundle/ModelCheck.h"
#include "caffe/common.hpp"
#include "caffe/net.hpp"

namespace caffe {
namespace kit {

bool MakeWeights(const std::string& text, unsigned seed, std::string* weights, std::string* why) {
    bundle::NetCheck check(bundle::CurrentModelLimits());
    if (!check.CheckText(text)) {
        if (why) *why = check.error();
        return false;
    }
    Caffe::set_mode(Caffe::CPU);
    // The seed must be set before the network is built, because the constructor runs the fillers.
    Caffe::set_random_seed(seed);
    Net<float> net(text, 0, nullptr, nullptr);
    NetParameter record;
    net.ToProto(&record, false);
    return record.SerializeToString(weights);
}

}  // namespace kit
}  // namespace caffe
