#include "frcnn/ProposalLayer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "frcnn/DetectionParam.h"
#include "zrvk_log.h"

namespace caffe {
namespace frcnn {

namespace {

template <typename Dtype>
struct Box {
    Dtype x1, y1, x2, y2;
};

/* The inverse box transform in the layer's precision (see bbox_transform_inv). */
template <typename Dtype>
Box<Dtype> Decode(const Box<Dtype>& a, Dtype dx, Dtype dy, Dtype dw, Dtype dh) {
    const Dtype cap = Dtype(std::log(1000.0 / 16.0));
    const Dtype w = a.x2 - a.x1 + 1, h = a.y2 - a.y1 + 1;
    const Dtype cx = a.x1 + Dtype(0.5) * w, cy = a.y1 + Dtype(0.5) * h;
    const Dtype ncx = dx * w + cx, ncy = dy * h + cy;
    const Dtype nw = std::exp(std::min(dw, cap)) * w, nh = std::exp(std::min(dh, cap)) * h;
    return {ncx - Dtype(0.5) * nw, ncy - Dtype(0.5) * nh, ncx + Dtype(0.5) * nw, ncy + Dtype(0.5) * nh};
}

template <typename Dtype>
Dtype Iou(const Box<Dtype>& a, const Box<Dtype>& b) {
    const Dtype iw = std::max(Dtype(0), std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
    const Dtype ih = std::max(Dtype(0), std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
    const Dtype inter = iw * ih;
    const Dtype ua = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1) + (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1) - inter;
    return inter / ua;
}

template <typename Dtype>
Dtype Clamp(Dtype v, Dtype hi) {
    return std::min(std::max(v, Dtype(1)), hi);
}

/* H or W of the deltas: axis i, or 1 when the blob has fewer axes. */
template <typename Dtype>
int64_t AxisOr1(const Blob<Dtype>* blob, int axis) {
    return blob->num_axes() > axis ? blob->shape(axis) : 1;
}

}  // namespace

template <typename Dtype>
void ProposalLayerBase<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>&, const std::vector<Blob<Dtype>*>& top) {
    top[0]->Reshape(1, 5, 1, 1);
    if (top.size() > 1) top[1]->Reshape(1, 1, 1, 1);
}

template <typename Dtype>
void ProposalLayerBase<Dtype>::setparatem(float* values, int count, int) {
    m_anchors.clear();
    if (values && count > 0) m_anchors.assign(values, values + count);
}

template <typename Dtype>
void ProposalLayerBase<Dtype>::refuse(Blob<Dtype>* out, const char* why) {
    out->Reshape(std::vector<int>{0, 5});
    if (!m_logged.exchange(true))
        ZLOGE("proposal layer %s: %s; no proposals", this->layer_param_.name().c_str(), why);
}

template <typename Dtype>
void ProposalLayerBase<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                           const std::vector<Blob<Dtype>*>& top) {
    const detection::ProposalSettings s = detection::SnapshotProposalSettings(this->phase_ == TRAIN);
    const Blob<Dtype>* scores = bottom[0];
    const Blob<Dtype>* deltas = bottom[1];
    const Blob<Dtype>* info = bottom[2];
    const int64_t K = s.num_anchors;
    const int64_t H = AxisOr1(deltas, 2), W = AxisOr1(deltas, 3);

    if (K <= 0 || int64_t(m_anchors.size()) < 4 * K) return refuse(top[0], "anchors missing");
    if (AxisOr1(scores, 2) != H || AxisOr1(scores, 3) != W || scores->count() != 2 * K * H * W ||
        deltas->count() != 4 * K * H * W)
        return refuse(top[0], "score or delta blob does not fit the anchors");
    if (info->count() < 3) return refuse(top[0], "image information missing");
    const Dtype im_h = info->cpu_data()[0], im_w = info->cpu_data()[1], im_scale = info->cpu_data()[2];
    if (!(im_h >= 1 && im_w >= 1 && im_scale > 0) || !std::isfinite(im_h) || !std::isfinite(im_w) ||
        !std::isfinite(im_scale))
        return refuse(top[0], "image information out of range");

    // Foreground scores, index x*H*K + y*K + k. NaN sorts as the lowest score.
    const Dtype* fg = scores->cpu_data() + K * H * W;
    std::vector<std::pair<Dtype, int64_t>> order;
    order.reserve(size_t(K * H * W));
    for (int64_t x = 0; x < W; ++x)
        for (int64_t y = 0; y < H; ++y)
            for (int64_t k = 0; k < K; ++k) {
                Dtype v = fg[k * H * W + y * W + x];
                if (std::isnan(v)) v = -std::numeric_limits<Dtype>::infinity();
                order.emplace_back(v, x * H * K + y * K + k);
            }
    const size_t keep = std::min(order.size(), size_t(std::max(0, s.pre_nms_top_n)));
    // Higher score first, then the higher index.
    std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                      [](const std::pair<Dtype, int64_t>& a, const std::pair<Dtype, int64_t>& b) {
                          return a.first != b.first ? a.first > b.first : a.second > b.second;
                      });

    const Dtype t = Dtype(std::trunc(s.min_size)) * im_scale;
    const Dtype* d = deltas->cpu_data();
    const int64_t plane = H * W;
    std::vector<Box<Dtype>> boxes(keep);
    std::vector<char> removed(keep, 0);
    for (size_t i = 0; i < keep; ++i) {
        const int64_t index = order[i].second;
        const int64_t k = index % K, y = (index % (H * K)) / K, x = index / (H * K);
        const Dtype sx = Dtype(s.feat_stride) * Dtype(x), sy = Dtype(s.feat_stride) * Dtype(y);
        const Box<Dtype> anchor = {Dtype(m_anchors[4 * k]) + sx, Dtype(m_anchors[4 * k + 1]) + sy,
                                   Dtype(m_anchors[4 * k + 2]) + sx, Dtype(m_anchors[4 * k + 3]) + sy};
        const int64_t at = y * W + x;
        Box<Dtype> b = Decode(anchor, d[(4 * k + 0) * plane + at], d[(4 * k + 1) * plane + at],
                              d[(4 * k + 2) * plane + at], d[(4 * k + 3) * plane + at]);
        if (!std::isfinite(b.x1) || !std::isfinite(b.y1) || !std::isfinite(b.x2) || !std::isfinite(b.y2)) {
            removed[i] = 1;
            continue;
        }
        b = {Clamp(b.x1, im_w), Clamp(b.y1, im_h), Clamp(b.x2, im_w), Clamp(b.y2, im_h)};
        boxes[i] = b;
        if (b.x2 - b.x1 < t || b.y2 - b.y1 < t) removed[i] = 1;
    }

    // Greedy suppression in score order; only an overlap above the threshold suppresses.
    const size_t limit = size_t(std::max(0, s.post_nms_top_n));
    std::vector<size_t> out;
    for (size_t i = 0; i < keep && out.size() < limit; ++i) {
        if (removed[i]) continue;
        out.push_back(i);
        for (size_t j = i + 1; j < keep; ++j)
            if (!removed[j] && Iou(boxes[i], boxes[j]) > Dtype(s.nms_thresh)) removed[j] = 1;
    }

    top[0]->Reshape(std::vector<int>{int(out.size()), 5});
    if (out.empty()) return;
    Dtype* rows = top[0]->mutable_cpu_data();
    for (size_t r = 0; r < out.size(); ++r) {
        const Box<Dtype>& b = boxes[out[r]];
        rows[5 * r] = 0;
        rows[5 * r + 1] = b.x1;
        rows[5 * r + 2] = b.y1;
        rows[5 * r + 3] = b.x2;
        rows[5 * r + 4] = b.y2;
    }
}

template class ProposalLayerBase<float>;
template class ProposalLayerBase<double>;
template class FrcnnProposalLayer<float>;
template class FrcnnProposalLayer<double>;
template class RPNProposalLayer<float>;
template class RPNProposalLayer<double>;

}  // namespace frcnn
}  // namespace caffe
