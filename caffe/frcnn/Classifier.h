/* The detector's classifier: its network, the pixel means and the input
 * filling.
 *
 * init() loads a model bundle into the classifier through the bundle file
 * reader and the one network loader (bundle/BundleLoader.h): 0 on success,
 * -1 on any failure, after which the classifier keeps the network it held
 * (none for a new one). It also keeps the model check of the network's text,
 * so that fits() can tell, before Caffe reshapes every layer (and aborts on
 * a shape it cannot take), whether the network takes given input shapes. A
 * second init() replaces the network; the old one goes when nothing else
 * shares it. No virtual members; one thread at a time. */
#ifndef ZRVK_CAFFE_FRCNN_CLASSIFIER_H
#define ZRVK_CAFFE_FRCNN_CLASSIFIER_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bundle/ModelCheck.h"
#include "caffe/net.hpp"

namespace caffe {
namespace frcnn {

class Classifier {
public:
    /* Copies the current pixel means (detection::DetectionParam) and puts
     * Caffe in CPU mode; no network yet. */
    Classifier();
    /* A network from a plain text file and a plain weights file (phase TEST).
     * Files Caffe cannot read leave the classifier without a network. */
    Classifier(const std::string& proto_path, const std::string& weights_path);

    /* Loads the bundle at path: 0, or -1 (the network held before stays). */
    int init(std::string& path);

    /* The model key text's decoding: a new[] array of len / 2 bytes, or null
     * at a character outside 0-9 and a-f (see bundle/ModelKey.h). */
    static unsigned char* hexStringToByteArray(char* text, int len);

    /* Input blob input_index as 1 x channels x rows x cols, element (c, y, x)
     * = channel c of pixel (y, x) minus mean c (c < 3). False, filling
     * nothing, without a network or such an input. */
    bool preprocess(const cv::Mat& image, int input_index);
    /* Input blob input_index as 1 x n x 1 x 1 holding the values. */
    bool preprocess(const std::vector<float>& values, int input_index);
    /* One forward pass; the named blobs in order (null for a name the
     * network lacks); empty without a network or when a proposal layer kept
     * no box (the pass stops there). */
    std::vector<boost::shared_ptr<Blob<float>>> predict(std::vector<std::string> names);
    /* Hands the anchor table to the proposal layers; nothing without a network. */
    void setparatem(float* values, int count, int extra);

    /* True when the network takes these shapes of its inputs (in order)
     * without Caffe aborting; always true for a network from plain files,
     * which has no kept check. */
    bool fits(const std::vector<bundle::Shape>& inputs);

    const std::shared_ptr<caffe::Net<float>>& net() const { return m_net; }
    const std::vector<float>& pixel_means() const { return m_means; }

private:
    std::shared_ptr<caffe::Net<float>> m_net;
    std::vector<float> m_means;
    std::shared_ptr<bundle::NetCheck> m_check;
    std::vector<bundle::Shape> m_fitShapes;  /* the last shapes that fit */
};

}  // namespace frcnn
}  // namespace caffe

#endif
