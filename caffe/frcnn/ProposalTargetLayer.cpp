#include "frcnn/ProposalTargetLayer.h"

#include <algorithm>
#include <cstdint>

#include "frcnn/BoxFunctions.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/TargetSampling.h"
#include "zrvk_log.h"

namespace caffe {
namespace frcnn {

namespace {

template <typename Dtype>
int64_t RowsOf(const Blob<Dtype>* blob) {
    if (blob->count() == 0) return 0;
    return blob->num_axes() > 0 ? blob->shape(0) : 1;
}

template <typename Dtype>
int64_t WidthOf(const Blob<Dtype>* blob) {
    const int64_t rows = RowsOf(blob);
    return rows > 0 ? blob->count() / rows : 0;
}

}  // namespace

template <typename Dtype>
void FrcnnProposalTargetLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>&,
                                                 const std::vector<Blob<Dtype>*>& top) {
    const detection::TargetSettings s = detection::SnapshotTargetSettings();
    m_anchors = s.anchors;
    m_numAnchors = int(m_anchors.size() / 4);
    m_numClasses = s.n_classes;
    m_rng.seed(uint32_t(s.rng_seed));
    top[0]->Reshape(1, 5, 1, 1);
    top[1]->Reshape(std::vector<int>{1, 1});
    const int columns = 4 * std::max(0, m_numClasses);
    for (int i = 2; i < 5; ++i) top[i]->Reshape(std::vector<int>{1, columns});
}

template <typename Dtype>
void FrcnnProposalTargetLayer<Dtype>::setparatem(float* values, int count, int extra) {
    m_anchors.clear();
    if (values && count > 0) m_anchors.assign(values, values + count);
    m_numAnchors = int(m_anchors.size() / 4);
    m_numClasses = extra;
}

template <typename Dtype>
void FrcnnProposalTargetLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                              const std::vector<Blob<Dtype>*>&) {
    m_badInput = nullptr;
    if (RowsOf(bottom[0]) > 0 && WidthOf(bottom[0]) < 5) m_badInput = "proposal rows narrower than 5 values";
    if (RowsOf(bottom[1]) > 0 && WidthOf(bottom[1]) < 5) m_badInput = "ground-truth rows narrower than 5 values";
}

template <typename Dtype>
void FrcnnProposalTargetLayer<Dtype>::shapeTops(const std::vector<Blob<Dtype>*>& top, int n) {
    const int columns = 4 * std::max(0, m_numClasses);
    top[0]->Reshape(std::vector<int>{n, 5});
    top[1]->Reshape(std::vector<int>{n, 1});
    for (int i = 2; i < 5; ++i) {
        top[i]->Reshape(std::vector<int>{n, columns});
        if (top[i]->count() > 0)
            std::fill(top[i]->mutable_cpu_data(), top[i]->mutable_cpu_data() + top[i]->count(), Dtype(0));
    }
}

template <typename Dtype>
void FrcnnProposalTargetLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                                  const std::vector<Blob<Dtype>*>& top) {
    const detection::TargetSettings s = detection::SnapshotTargetSettings();
    const char* bad = m_badInput ? m_badInput : m_numClasses < 1 ? "class count below 1" : nullptr;
    if (bad) {
        shapeTops(top, 0);
        if (!m_loggedInput.exchange(true))
            ZLOGE("proposal target layer %s: %s; nothing sampled", this->layer_param_.name().c_str(), bad);
        return;
    }

    // Candidates: the proposals, then the ground-truth boxes themselves.
    const int64_t proposals = RowsOf(bottom[0]), pw = WidthOf(bottom[0]);
    const int64_t boxes = RowsOf(bottom[1]), gw = WidthOf(bottom[1]);
    const Dtype* p = proposals > 0 ? bottom[0]->cpu_data() : nullptr;
    const Dtype* g = boxes > 0 ? bottom[1]->cpu_data() : nullptr;
    std::vector<Rect> gt;
    std::vector<Dtype> gt_label;
    for (int64_t r = 0; r < boxes; ++r) {
        const Dtype* row = g + r * gw;
        gt.emplace_back(float(row[0]), float(row[1]), float(row[2]), float(row[3]));
        gt_label.push_back(row[4]);
    }
    std::vector<Rect> candidates;
    candidates.reserve(size_t(proposals + boxes));
    for (int64_t r = 0; r < proposals; ++r) {
        const Dtype* row = p + r * pw;
        candidates.emplace_back(float(row[1]), float(row[2]), float(row[3]), float(row[4]));
    }
    candidates.insert(candidates.end(), gt.begin(), gt.end());

    // Largest overlap of each candidate and its box.
    const size_t n = candidates.size();
    std::vector<float> best(n, 0.0f);
    std::vector<size_t> best_box(n, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < gt.size(); ++j) {
            const float o = get_iou(candidates[i], gt[j]);
            if (j == 0 || o > best[i]) {
                best[i] = o;
                best_box[i] = j;
            }
        }

    std::vector<size_t> fg, bg;
    for (size_t i = 0; i < n && !gt.empty(); ++i) {
        if (best[i] > s.fg_thresh) fg.push_back(i);
        else if (best[i] >= s.bg_thresh_lo && best[i] < s.bg_thresh_hi) bg.push_back(i);
    }
    auto sample = [&](const std::vector<size_t>& of, size_t keep) {
        std::vector<size_t> out;
        const std::vector<char> chosen = ChooseDistinct(m_rng, of.size(), keep);
        for (size_t c = 0; c < of.size(); ++c)
            if (chosen[c]) out.push_back(of[c]);
        return out;
    };
    const size_t fg_cap = size_t(std::max(0, int(s.batch_size * s.fg_fraction)));
    std::vector<size_t> kept = sample(fg, fg_cap);
    const size_t fg_kept = kept.size();
    const size_t bg_cap = size_t(std::max(0, int(s.batch_size) - int(fg_kept)));
    const std::vector<size_t> kept_bg = sample(bg, bg_cap);
    kept.insert(kept.end(), kept_bg.begin(), kept_bg.end());

    shapeTops(top, int(kept.size()));
    if (kept.empty()) return;  // (a blob without values has no memory to ask for)
    Dtype* rois = top[0]->mutable_cpu_data();
    Dtype* labels = top[1]->mutable_cpu_data();
    Dtype* targets = top[2]->mutable_cpu_data();
    Dtype* inside_w = top[3]->mutable_cpu_data();
    Dtype* outside_w = top[4]->mutable_cpu_data();
    const int64_t columns = 4 * int64_t(m_numClasses);
    for (size_t e = 0; e < kept.size(); ++e) {
        const size_t i = kept[e];
        const Rect& c = candidates[i];
        rois[5 * e] = 0;
        rois[5 * e + 1] = Dtype(c.x1);
        rois[5 * e + 2] = Dtype(c.y1);
        rois[5 * e + 3] = Dtype(c.x2);
        rois[5 * e + 4] = Dtype(c.y2);
        const bool foreground = e < fg_kept;
        const Dtype label = foreground ? gt_label[best_box[i]] : Dtype(0);
        labels[e] = label;
        if (!foreground) continue;
        // Only a class of this head has columns; anything else (including NaN) places nothing.
        if (!(label >= Dtype(1) && label < Dtype(m_numClasses))) {
            if (!m_loggedLabel.exchange(true))
                ZLOGW("proposal target layer %s: a ground-truth label is no class of the head (1 to %d); "
                      "no box targets for it",
                      this->layer_param_.name().c_str(), m_numClasses - 1);
            continue;
        }
        const int64_t w = int64_t(label);
        const Rect t = bbox_transform(c, gt[best_box[i]]);
        const float values[4] = {t.x1, t.y1, t.x2, t.y2};
        for (int q = 0; q < 4; ++q) {
            const int64_t at = int64_t(e) * columns + 4 * w + q;
            targets[at] = Dtype(values[q]);
            inside_w[at] = Dtype(s.rpn_bbox_inside_weights[q]);
            outside_w[at] = Dtype(s.rpn_bbox_inside_weights[q]);
        }
    }
}

template class FrcnnProposalTargetLayer<float>;
template class FrcnnProposalTargetLayer<double>;

}  // namespace frcnn
}  // namespace caffe
