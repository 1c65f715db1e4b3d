/* "FrcnnProposalTarget": samples labelled regions for training the
 * classification head.
 *
 * Bottoms (exactly 2): 0 the proposals, rows of (image index, x1, y1, x2,
 * y2); 1 the ground-truth boxes, rows of (x1, y1, x2, y2, label). Rows are
 * axis 0 and the row width is count / rows; extra columns are ignored.
 * Tops (exactly 5), for the n sampled entries: 0 rois n x 5 (0, x1, y1, x2,
 * y2), 1 labels n x 1, 2 box targets, 3 inside weights and 4 outside weights
 * (the same values), each n x 4C with an entry's four values at columns 4w
 * to 4w + 3 of its label w.
 *
 * Candidates are the proposals followed by the ground-truth boxes. Settings
 * come from detection::DetectionParam on every pass; the class count C
 * from it at set-up and from setparatem's extra. A label outside [1, C)
 * places no targets and no weights (logged once); rows narrower than five
 * values or a class count below 1 give n = 0 (logged once). Sampling draws
 * from the layer's own generator (TargetSampling.h). Backward does nothing.
 * One thread at a time per layer. */
#ifndef ZRVK_CAFFE_FRCNN_PROPOSALTARGETLAYER_H
#define ZRVK_CAFFE_FRCNN_PROPOSALTARGETLAYER_H

#include <atomic>
#include <random>
#include <vector>

#include "caffe/layer.hpp"

namespace caffe {
namespace frcnn {

template <typename Dtype>
class FrcnnProposalTargetLayer : public Layer<Dtype> {
public:
    explicit FrcnnProposalTargetLayer(const LayerParameter& param) : Layer<Dtype>(param) {}

    void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    /* Only checks the rows of both bottoms (the forward pass shapes the tops). */
    void Reshape(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    const char* type() const override { return "FrcnnProposalTarget"; }
    int ExactNumBottomBlobs() const override { return 2; }
    int ExactNumTopBlobs() const override { return 5; }

    /* Replaces the anchors with the first count values; the class count becomes extra. */
    void setparatem(float* values, int count, int extra);
    const std::vector<float>& anchors() const { return m_anchors; }
    int num_anchors() const { return m_numAnchors; }
    int num_classes() const { return m_numClasses; }

protected:
    void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Backward_cpu(const std::vector<Blob<Dtype>*>&, const std::vector<bool>&,
                      const std::vector<Blob<Dtype>*>&) override {}

private:
    void shapeTops(const std::vector<Blob<Dtype>*>& top, int n);

    std::vector<float> m_anchors;
    int m_numAnchors = 0;
    int m_numClasses = 0;
    const char* m_badInput = nullptr;  /* set by Reshape: why this pass samples nothing */
    std::mt19937 m_rng;
    std::atomic<bool> m_loggedInput{false};
    std::atomic<bool> m_loggedLabel{false};
};

}  // namespace frcnn
}  // namespace caffe

#endif
