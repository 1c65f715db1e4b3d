/* The region-proposal layers "FrcnnProposal" and "RPNProposal" (one
 * behaviour under two names).
 *
 * Bottoms: 0 anchor scores 1 x 2K x H x W (foreground of anchor k at channel
 * K + k), 1 box deltas 1 x 4K x H x W, 2 image information (height, width,
 * scale). Tops: 0 the proposals N x 5 (0, x1, y1, x2, y2), at most
 * post_nms_top_n of them; 1, when present, 1 x 1 x 1 x 1 and left unfilled.
 *
 * Settings come from detection::DetectionParam, copied once per forward
 * pass; the anchors (x1, y1, x2, y2 around the top-left feature cell) from
 * setparatem(), called through Net::setparatem by the network's owner. A pass
 * whose bottoms do not fit the settings and anchors (channels other than 2K
 * and 4K, different H x W, fewer than 4K anchor values, fewer than three
 * image values or unusable ones) outputs 0 x 5 and logs once per layer.
 * Boxes that turn non-finite are dropped. One thread at a time per layer. */
#ifndef ZRVK_CAFFE_FRCNN_PROPOSALLAYER_H
#define ZRVK_CAFFE_FRCNN_PROPOSALLAYER_H

#include <atomic>
#include <vector>

#include "caffe/layer.hpp"

namespace caffe {
namespace frcnn {

template <typename Dtype>
class ProposalLayerBase : public Layer<Dtype> {
public:
    explicit ProposalLayerBase(const LayerParameter& param) : Layer<Dtype>(param) {}

    void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Reshape(const std::vector<Blob<Dtype>*>&, const std::vector<Blob<Dtype>*>&) override {}
    int MinBottomBlobs() const override { return 3; }
    int MaxBottomBlobs() const override { return 3; }
    int MinTopBlobs() const override { return 1; }
    int MaxTopBlobs() const override { return 2; }

    /* Replaces the anchors with the first count values; extra is not used. */
    void setparatem(float* values, int count, int extra);
    const std::vector<float>& anchors() const { return m_anchors; }

protected:
    void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Backward_cpu(const std::vector<Blob<Dtype>*>&, const std::vector<bool>&,
                      const std::vector<Blob<Dtype>*>&) override {}

private:
    void refuse(Blob<Dtype>* out, const char* why);

    std::vector<float> m_anchors;
    std::atomic<bool> m_logged{false};
};

template <typename Dtype>
class FrcnnProposalLayer : public ProposalLayerBase<Dtype> {
public:
    explicit FrcnnProposalLayer(const LayerParameter& param) : ProposalLayerBase<Dtype>(param) {}
    const char* type() const override { return "FrcnnProposal"; }
};

template <typename Dtype>
class RPNProposalLayer : public ProposalLayerBase<Dtype> {
public:
    explicit RPNProposalLayer(const LayerParameter& param) : ProposalLayerBase<Dtype>(param) {}
    const char* type() const override { return "RPNProposal"; }
};

}  // namespace frcnn
}  // namespace caffe

#endif
