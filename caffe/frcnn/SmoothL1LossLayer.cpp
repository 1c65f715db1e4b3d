/*
 * Computes a robust regression loss and its gradients on the CPU. Set-up fixes sigma squared and
 * whether inside weights are given; reshape sizes the buffers and fills one with ones to stand in
 * for absent weights. The forward pass leaves each element's slope in m_errors, and the backward
 * pass reads it from there, so it needs the forward pass of the same inputs first.
 */
#include "frcnn/SmoothL1LossLayer.h"

#include <algorithm>
#include <cmath>

namespace caffe {

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                          const std::vector<Blob<Dtype>*>& top) {
    LossLayer<Dtype>::LayerSetUp(bottom, top);
    const float sigma = this->layer_param_.smooth_l1_loss_param().sigma();
    m_sigma2 = sigma * sigma;
    m_hasWeights = bottom.size() >= 3;
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
    LossLayer<Dtype>::Reshape(bottom, top);
    // The passes walk the bottoms with one flat index, so equal counts are what matters; the
    // shapes may differ.
    for (size_t i = 1; i < bottom.size(); ++i)
        CHECK_EQ(bottom[0]->count(), bottom[i]->count()) << "SmoothL1Loss input " << i << " differs in size";
    m_diff.ReshapeLike(*bottom[0]);
    m_errors.ReshapeLike(*bottom[0]);
    m_ones.ReshapeLike(*bottom[0]);
    // (A blob without values has no memory to ask for.)
    if (m_ones.count() > 0) std::fill(m_ones.mutable_cpu_data(), m_ones.mutable_cpu_data() + m_ones.count(), Dtype(1));
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                           const std::vector<Blob<Dtype>*>& top) {
    const int count = bottom[0]->count();
    // m_errors stays unwritten here; Backward_cpu returns early on the same condition.
    if (count == 0) {
        top[0]->mutable_cpu_data()[0] = 0;
        return;
    }
    const Dtype* p = bottom[0]->cpu_data();
    const Dtype* t = bottom[1]->cpu_data();
    const Dtype* w_in = m_hasWeights ? bottom[2]->cpu_data() : m_ones.cpu_data();
    const Dtype* w_out = bottom.size() >= 4 ? bottom[3]->cpu_data() : m_ones.cpu_data();
    Dtype* d = m_diff.mutable_cpu_data();
    Dtype* slope = m_errors.mutable_cpu_data();
    const Dtype sigma2 = Dtype(m_sigma2);
    // The two branches meet here in value and slope. With sigma 3, sigma2 is 9 and the knee 1/9:
    // both forms give 1/18 and a slope of 1.
    const Dtype knee = Dtype(1) / sigma2;
    Dtype sum = 0;
    for (int i = 0; i < count; ++i) {
        d[i] = w_in[i] * (p[i] - t[i]);
        const Dtype a = std::fabs(d[i]);
        Dtype f;
        if (a < knee) {
            f = Dtype(0.5) * sigma2 * d[i] * d[i];
            slope[i] = sigma2 * d[i];
        } else {
            f = a - Dtype(0.5) / sigma2;
            // A NaN difference fails the knee test and lands here: its slope is 0, while f carries
            // the NaN into the loss.
            slope[i] = d[i] > 0 ? Dtype(1) : d[i] < 0 ? Dtype(-1) : Dtype(0);
        }
        sum += w_out[i] * f;
    }
    // The divisor is the row count, not the element count: 2 x 8 predictions divide by 2.
    const int num = bottom[0]->num_axes() > 0 ? bottom[0]->shape(0) : 1;
    top[0]->mutable_cpu_data()[0] = num > 0 ? sum / Dtype(num) : Dtype(0);
}

template <typename Dtype>
void SmoothL1LossLayer<Dtype>::Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                                            const std::vector<bool>& propagate_down,
                                            const std::vector<Blob<Dtype>*>& bottom) {
    const int num = bottom[0]->num_axes() > 0 ? bottom[0]->shape(0) : 1;
    const int count = bottom[0]->count();
    if (num <= 0 || count == 0) return;
    const Dtype* w_in = m_hasWeights ? bottom[2]->cpu_data() : m_ones.cpu_data();
    const Dtype* w_out = bottom.size() >= 4 ? bottom[3]->cpu_data() : m_ones.cpu_data();
    const Dtype* slope = m_errors.cpu_data();
    const Dtype scale = top[0]->cpu_diff()[0] / Dtype(num);
    for (int b = 0; b < 2; ++b) {
        if (!propagate_down[b]) continue;
        const Dtype sign = b == 0 ? Dtype(1) : Dtype(-1);
        Dtype* g = bottom[b]->mutable_cpu_diff();
        // Chain rule: d contains w_in, so it enters once more here. With unit weights, slope 0.5,
        // num 2 and a top gradient of 1, p gets 0.25 and t gets -0.25.
        for (int i = 0; i < count; ++i) g[i] = sign * scale * w_out[i] * slope[i] * w_in[i];
    }
}

template class SmoothL1LossLayer<float>;
template class SmoothL1LossLayer<double>;

}  // namespace caffe
