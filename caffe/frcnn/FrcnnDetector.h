/* The detector's test pass over one image, and its result record.
 *
 * init() loads the bundle and then checks that the network is one this pass
 * can drive: two inputs, the blobs "rois" (n x 5), "cls_prob" (n x k, k >= 2)
 * and "bbox_pred" (n x 4k), and proposal layers whose score and delta
 * bottoms have 2K and 4K channels of one H x W for the K anchors of the
 * current settings. A network that fails this is refused (-1) and the
 * detector stays without one.
 *
 * predict() scales the image so that its shorter side becomes the first test
 * scale (its longer side at most the test maximum), runs the network, and
 * returns per class (1 ... k-1) the boxes that survive suppression, each
 * class in descending score. It returns nothing for an empty image, one
 * without three channels, one whose scaled size rounds below one pixel or
 * that the network cannot take, and for output blobs of the wrong shapes.
 * One thread at a time per detector; settings are copied once per pass. */
#ifndef ZRVK_CAFFE_FRCNN_FRCNNDETECTOR_H
#define ZRVK_CAFFE_FRCNN_FRCNNDETECTOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "frcnn/Classifier.h"

namespace caffe {
namespace frcnn {

/* One detection in image coordinates. */
struct BBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
    int32_t id = 0;
    /* Higher score first; at equal scores the lower class id. */
    bool operator<(const BBox& other) const {
        return score != other.score ? score > other.score : id < other.id;
    }
};

class Detector {
public:
    explicit Detector(std::string& bundle_path);
    Detector(std::string& proto_path, std::string& weights_path);

    int init(std::string& bundle_path);
    void setparatem(float* values, int count, int extra);
    std::vector<BBox> predict(const cv::Mat& image);

    const std::shared_ptr<Classifier>& classifier() const { return m_classifier; }

private:
    bool usable(std::string* why);

    std::shared_ptr<Classifier> m_classifier;
    bool m_ready = false;
};

}  // namespace frcnn
}  // namespace caffe

#endif
