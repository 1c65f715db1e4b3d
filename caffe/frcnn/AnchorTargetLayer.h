/* "FrcnnAnchorTarget": labels the anchors of every feature cell against the
 * ground-truth boxes, for training the proposal head.
 *
 * Bottoms (exactly 3): 0 a map whose axes 2 and 3 give H and W (1 when
 * missing); 1 the ground-truth boxes, one row each, the first four values
 * x1, y1, x2, y2 (rows = axis 0, row width = count / rows); 2 the image
 * information (height, width, scale). Tops (4 or 5): 0 labels 1 x 1 x K*H x
 * W (1 foreground, 0 background, -1 ignored; anchor k of cell (y, x) at
 * k*H*W + y*W + x); 1 box targets, 2 inside weights, 3 outside weights, each
 * 1 x 4K x H x W with value q of anchor k in channel 4k + q; a fifth top is
 * shaped 1 x 1 x 1 x 1 and never written.
 *
 * Settings and anchors come from detection::DetectionParam on every pass.
 * Ground-truth rows narrower than four values, fewer than three image
 * values or a missing anchor table give a pass that labels nothing (every
 * label -1, targets and weights 0), logged once per layer. Sampling draws
 * from the layer's own generator (TargetSampling.h). Backward does nothing.
 * One thread at a time per layer. */
#ifndef ZRVK_CAFFE_FRCNN_ANCHORTARGETLAYER_H
#define ZRVK_CAFFE_FRCNN_ANCHORTARGETLAYER_H

#include <atomic>
#include <random>
#include <vector>

#include "caffe/layer.hpp"

namespace caffe {
namespace frcnn {

template <typename Dtype>
class FrcnnAnchorTargetLayer : public Layer<Dtype> {
public:
    explicit FrcnnAnchorTargetLayer(const LayerParameter& param) : Layer<Dtype>(param) {}

    void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    /* Only checks the ground-truth rows and image information (the forward
     * pass shapes the tops). */
    void Reshape(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    const char* type() const override { return "FrcnnAnchorTarget"; }
    int ExactNumBottomBlobs() const override { return 3; }
    int MinTopBlobs() const override { return 4; }
    int MaxTopBlobs() const override { return 5; }

    /* Replaces the anchors with the first count values; K = count / 4. */
    void setparatem(float* values, int count, int extra);
    const std::vector<float>& anchors() const { return m_anchors; }
    int num_anchors() const { return m_numAnchors; }

protected:
    void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Backward_cpu(const std::vector<Blob<Dtype>*>&, const std::vector<bool>&,
                      const std::vector<Blob<Dtype>*>&) override {}

private:
    void refuseOnce(const char* why);

    std::vector<float> m_anchors;
    int m_numAnchors = 0;
    int m_featStride = 0;
    float m_border = 0;
    const char* m_badInput = nullptr;  /* set by Reshape: why this pass labels nothing */
    std::mt19937 m_rng;
    std::atomic<bool> m_logged{false};
};

}  // namespace frcnn
}  // namespace caffe

#endif
