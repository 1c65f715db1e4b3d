/* "SmoothL1Loss": the box-regression loss of Fast R-CNN.
 *
 * Bottoms (2 to 4, all of one element count): 0 predictions p, 1 targets
 * t, 2 inside weights w_in, 3 outside weights w_out. With two bottoms both
 * weights are 1; with three the outside weights are 1. Per element
 *   d = w_in (p - t),
 *   f(d) = 0.5 sigma^2 d^2 when |d| < 1 / sigma^2, else |d| - 0.5 / sigma^2,
 * and the loss is sum(w_out f(d)) / num, num being axis 0 of the
 * predictions (a loss of 0 when it is 0). sigma comes from
 * smooth_l1_loss_param (default 1). Backward gives the predictions and the
 * targets their gradients (opposite signs) times the top's loss weight; the
 * weights get none. */
#ifndef ZRVK_CAFFE_FRCNN_SMOOTHL1LOSSLAYER_H
#define ZRVK_CAFFE_FRCNN_SMOOTHL1LOSSLAYER_H

#include <vector>

#include "caffe/layers/loss_layer.hpp"

namespace caffe {

template <typename Dtype>
class SmoothL1LossLayer : public LossLayer<Dtype> {
public:
    explicit SmoothL1LossLayer(const LayerParameter& param) : LossLayer<Dtype>(param) {}

    void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    /* The loss layer's reshape; the three buffers take input 0's shape. Every
     * bottom must hold as many values as input 0. */
    void Reshape(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    const char* type() const override { return "SmoothL1Loss"; }
    int ExactNumBottomBlobs() const override { return -1; }
    int MinBottomBlobs() const override { return 2; }
    int MaxBottomBlobs() const override { return 4; }
    bool AllowForceBackward(const int) const override { return true; }

    float sigma2() const { return m_sigma2; }
    bool has_weights() const { return m_hasWeights; }

protected:
    void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Backward_cpu(const std::vector<Blob<Dtype>*>& top, const std::vector<bool>& propagate_down,
                      const std::vector<Blob<Dtype>*>& bottom) override;

private:
    float m_sigma2 = 1;
    bool m_hasWeights = false;
    Blob<Dtype> m_diff;    /* w_in (p - t) */
    Blob<Dtype> m_errors;  /* f'(d) after the forward pass */
    Blob<Dtype> m_ones;
};

}  // namespace caffe

#endif
