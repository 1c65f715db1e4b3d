/*
 * Turns ground-truth boxes into labels and regression targets in one run of Forward_cpu: anchors
 * are shifted to each cell, those within the image are kept, compared with the boxes, labelled by
 * overlap, thinned by random sampling and written out. Reshape has to run before it, since
 * m_badInput records whether the box rows and image values may be read. The steps after the filter
 * share the index of the inside list, which ties overlaps, labels and outputs together.
 */
#include "frcnn/AnchorTargetLayer.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "frcnn/BoxFunctions.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/TargetSampling.h"
#include "zrvk_log.h"

namespace caffe {
namespace frcnn {

namespace {

template <typename Dtype>
int AxisOr1(const Blob<Dtype>* blob, int axis) {
    return blob->num_axes() > axis ? blob->shape(axis) : 1;
}

/* Rows of a ground-truth blob (axis 0; one row for a blob without axes). */
template <typename Dtype>
int64_t RowsOf(const Blob<Dtype>* blob) {
    // A blob without values has no rows whatever its axis 0 says, so callers may divide count by a
    // non-zero result.
    if (blob->count() == 0) return 0;
    return blob->num_axes() > 0 ? blob->shape(0) : 1;
}

}  // namespace

template <typename Dtype>
void FrcnnAnchorTargetLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                               const std::vector<Blob<Dtype>*>& top) {
    const detection::TargetSettings s = detection::SnapshotTargetSettings();
    m_anchors = s.anchors;
    m_numAnchors = int(m_anchors.size() / 4);
    m_featStride = s.feat_stride;
    m_border = 0;
    // Seeded here and not per pass, so the sampling draws go on from one forward pass to the next.
    m_rng.seed(uint32_t(s.rng_seed));
    const int K = m_numAnchors, H = AxisOr1(bottom[0], 2), W = AxisOr1(bottom[0], 3);
    // The K label maps are stacked along the height: 9 anchors on a 14 x 14 map give 126 x 14.
    top[0]->Reshape(1, 1, K * H, W);
    for (int i = 1; i < 4; ++i) top[i]->Reshape(1, 4 * K, H, W);
    if (top.size() > 4) top[4]->Reshape(1, 1, 1, 1);
}

template <typename Dtype>
void FrcnnAnchorTargetLayer<Dtype>::setparatem(float* values, int count, int) {
    m_anchors.clear();
    if (values && count > 0) m_anchors.assign(values, values + count);
    m_numAnchors = int(m_anchors.size() / 4);
}

template <typename Dtype>
void FrcnnAnchorTargetLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                            const std::vector<Blob<Dtype>*>&) {
    // Cleared first so that one bad input does not condemn later passes. When both checks fail,
    // the image information message is the one kept.
    m_badInput = nullptr;
    const int64_t rows = RowsOf(bottom[1]);
    if (rows > 0 && bottom[1]->count() / rows < 4) m_badInput = "ground-truth rows narrower than 4 values";
    if (bottom[2]->count() < 3) m_badInput = "image information missing";
}

template <typename Dtype>
void FrcnnAnchorTargetLayer<Dtype>::refuseOnce(const char* why) {
    // exchange returns the old flag, so only the first refusal logs; a later one with a different
    // reason stays silent.
    if (!m_logged.exchange(true))
        ZLOGE("anchor target layer %s: %s; no anchor labelled", this->layer_param_.name().c_str(), why);
}

template <typename Dtype>
void FrcnnAnchorTargetLayer<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                                const std::vector<Blob<Dtype>*>& top) {
    // One snapshot serves the whole pass, so thresholds, budgets and anchors belong together.
    const detection::TargetSettings s = detection::SnapshotTargetSettings();
    m_anchors = s.anchors;
    m_numAnchors = int(m_anchors.size() / 4);
    m_featStride = s.feat_stride;
    const int64_t K = m_numAnchors, H = AxisOr1(bottom[0], 2), W = AxisOr1(bottom[0], 3);
    const int64_t plane = H * W;

    top[0]->Reshape(1, 1, int(K * H), int(W));
    for (int i = 1; i < 4; ++i) top[i]->Reshape(1, int(4 * K), int(H), int(W));
    // With K at 0 the tops were just shaped to hold no values, so there is nothing to fill before
    // returning.
    if (K <= 0) return refuseOnce("anchors missing");
    if (plane == 0) return;  // (a blob without values has no memory to ask for)
    Dtype* labels = top[0]->mutable_cpu_data();
    Dtype* targets = top[1]->mutable_cpu_data();
    Dtype* inside_w = top[2]->mutable_cpu_data();
    Dtype* outside_w = top[3]->mutable_cpu_data();
    std::fill(labels, labels + top[0]->count(), Dtype(-1));
    for (int i = 1; i < 4; ++i)
        std::fill(top[i]->mutable_cpu_data(), top[i]->mutable_cpu_data() + top[i]->count(), Dtype(0));
    // Comes after the fills, so a refused pass still leaves defined outputs, and before the reads
    // below, which rely on four values per row and on the image size being present.
    if (m_badInput) return refuseOnce(m_badInput);

    const Dtype* info = bottom[2]->cpu_data();
    const float im_h = float(info[0]), im_w = float(info[1]);

    const int64_t rows = RowsOf(bottom[1]);
    // Values past the fourth are stepped over: 10 values in 2 rows give a width of 5, and row 1
    // starts at g[5].
    const int64_t width = rows > 0 ? bottom[1]->count() / rows : 0;
    std::vector<Rect> gt;
    gt.reserve(size_t(rows));
    const Dtype* g = rows > 0 ? bottom[1]->cpu_data() : nullptr;
    for (int64_t r = 0; r < rows; ++r)
        gt.emplace_back(float(g[r * width]), float(g[r * width + 1]), float(g[r * width + 2]),
                        float(g[r * width + 3]));

    // Inside anchors, k outermost; each remembers its flat index k*H*W + y*W + x.
    struct Inside {
        int64_t k, at;  // anchor and cell y*W + x
        Rect box;
    };
    std::vector<Inside> inside;
    const float border = m_border;
    for (int64_t k = 0; k < K; ++k)
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                // With a stride of 16, cell x = 3 shifts the anchor by 48 pixels.
                const float sx = float(m_featStride * x), sy = float(m_featStride * y);
                const Rect a(m_anchors[4 * k] + sx, m_anchors[4 * k + 1] + sy, m_anchors[4 * k + 2] + sx,
                             m_anchors[4 * k + 3] + sy);
                // Corners are inclusive, hence the strict upper test: with a border of 0 and an
                // image 100 wide, x2 = 99 is kept and x2 = 100 is not.
                if (a.x1 >= -border && a.y1 >= -border && a.x2 < im_w + border && a.y2 < im_h + border)
                    inside.push_back({k, y * W + x, a});
            }

    // Largest overlap per anchor (and its box), per box (and every anchor reaching it).
    const size_t n = inside.size(), m = gt.size();
    // Without ground truth, best stays 0, so any positive negative-overlap threshold makes every
    // inside anchor background. Without inside anchors, box_best stays at minus infinity and the
    // claiming loop skips the box.
    std::vector<float> best(n, 0.0f), box_best(m, -std::numeric_limits<float>::infinity());
    std::vector<size_t> best_box(n, 0);
    std::vector<float> overlaps(n * m);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) {
            const float o = get_iou(inside[i].box, gt[j]);
            overlaps[i * m + j] = o;
            // The strict comparison keeps the first box when two overlap the anchor equally.
            if (j == 0 || o > best[i]) {
                best[i] = o;
                best_box[i] = j;
            }
            if (o > box_best[j]) box_best[j] = o;
        }

    std::vector<int> label(n, -1);
    for (size_t i = 0; i < n; ++i) {
        if (best[i] < s.rpn_negative_overlap) label[i] = 0;
        // Tested second, so foreground wins if both conditions hold. With thresholds of 0.3 and
        // 0.7, an overlap of 0.5 meets neither and stays -1.
        if (best[i] >= s.rpn_positive_overlap) label[i] = 1;
    }
    // A box that no inside anchor touches has no best match: claiming every
    // anchor at overlap 0 would label the whole background foreground.
    for (size_t j = 0; j < m; ++j) {
        if (!(box_best[j] > 0)) continue;
        // Exact float equality works because box_best was copied from these same stored values.
        // Tied anchors are all claimed, and a background label is overridden: a box whose best
        // overlap is 0.2 still gets its anchor.
        for (size_t i = 0; i < n; ++i)
            if (overlaps[i * m + j] == box_best[j]) label[i] = 1;
    }

    // Sampling within the budgets; the outside weight counts what was labelled before it.
    auto disable = [&](int value, size_t keep) {
        std::vector<size_t> of;
        for (size_t i = 0; i < n; ++i)
            if (label[i] == value) of.push_back(i);
        // Both returns give the count before dropping, which the weight needs. With 300 candidates
        // and 128 to keep, 172 go back to -1 and 300 is returned.
        if (of.size() <= keep) return of.size();
        const std::vector<char> drop = ChooseDistinct(m_rng, of.size(), of.size() - keep);
        for (size_t c = 0; c < of.size(); ++c)
            if (drop[c]) label[of[c]] = -1;
        return of.size();
    };
    // The product is truncated, and the clamp keeps a negative value from becoming a huge size_t.
    // A fraction of 0.5 and a batch of 256 allow 128.
    const size_t fg_budget = size_t(std::max(0, int(s.rpn_fg_fraction * s.rpn_batchsize)));
    const size_t positives = disable(1, fg_budget);
    const size_t kept_positives = std::min(positives, fg_budget);
    // Background fills what foreground left of the batch, so foreground has to be sampled first:
    // 20 positives in a batch of 256 leave room for 236.
    const size_t bg_budget = size_t(std::max(0, int(s.rpn_batchsize - float(kept_positives))));
    const size_t negatives = disable(0, bg_budget);
    // 20 positives and 5000 negatives give 1/5020, even though at most 256 labels remain. The test
    // avoids a division by zero when nothing was labelled.
    const float weight = positives + negatives > 0 ? 1.0f / float(positives + negatives) : 0.0f;

    for (size_t i = 0; i < n; ++i) {
        const Inside& a = inside[i];
        labels[a.k * plane + a.at] = Dtype(label[i]);
        // Targets are computed for ignored and background anchors too; the inside weight below is
        // what limits them to foreground.
        const Rect t = m > 0 ? bbox_transform(a.box, gt[best_box[i]]) : Rect(0, 0, 0, 0);
        const float values[4] = {t.x1, t.y1, t.x2, t.y2};
        for (int q = 0; q < 4; ++q) {
            // With a 2 x 3 map, value q = 2 of anchor 1 at cell (1, 0) lands at (4 + 2) * 6 + 3 =
            // 39.
            const int64_t at = (4 * a.k + q) * plane + a.at;
            targets[at] = Dtype(values[q]);
            inside_w[at] = label[i] == 1 ? Dtype(s.rpn_bbox_inside_weights[q]) : Dtype(0);
            // Set for each inside anchor whatever its label; anchors outside the image keep the 0
            // from the fill.
            outside_w[at] = Dtype(weight);
        }
    }
}

// The member templates are defined in this source file, so other units can link only against the
// types instantiated here.
template class FrcnnAnchorTargetLayer<float>;
template class FrcnnAnchorTargetLayer<double>;

}  // namespace frcnn
}  // namespace caffe
