/* The detector's classifier: its network.
 *
 * init() loads a model bundle into the classifier through the one bundle
 * loader (bundle/BundleLoader.h): 0 on success, -1 on any failure, after
 * which the classifier keeps the network it held (none for a new one). A
 * second init() replaces the network; the old one goes when nothing else
 * shares it. No virtual members; one thread at a time. */
#ifndef ZRVK_CAFFE_FRCNN_CLASSIFIER_H
#define ZRVK_CAFFE_FRCNN_CLASSIFIER_H

#include <memory>
#include <string>
#include <vector>

#include "caffe/net.hpp"

namespace caffe {
namespace frcnn {

class Classifier {
public:
    Classifier() = default;

    /* Loads the bundle at path: 0, or -1 (the network held before stays). */
    int init(std::string& path);

    /* The model key text's decoding: a new[] array of len / 2 bytes, or null
     * at a character outside 0-9 and a-f (see bundle/ModelKey.h). */
    static unsigned char* hexStringToByteArray(char* text, int len);

    const std::shared_ptr<caffe::Net<float>>& net() const { return m_net; }

private:
    std::shared_ptr<caffe::Net<float>> m_net;
};

}  // namespace frcnn
}  // namespace caffe

#endif
