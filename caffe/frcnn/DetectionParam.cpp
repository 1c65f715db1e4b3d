#include "frcnn/DetectionParam.h"

#include <algorithm>

namespace detection {

std::mutex& DetectionParam::mutex() {
    static std::mutex lock;
    return lock;
}

std::vector<float> DetectionParam::scales;
float DetectionParam::max_size = 0;
float DetectionParam::batch_size = 0;
float DetectionParam::fg_fraction = 0;
float DetectionParam::fg_thresh = 0;
float DetectionParam::bg_thresh_hi = 0;
float DetectionParam::bg_thresh_lo = 0;
bool DetectionParam::use_flipped = false;
bool DetectionParam::bbox_reg = false;
float DetectionParam::bbox_thresh = 0;
std::string DetectionParam::snapshot_infix;
bool DetectionParam::bbox_normalize_targets = false;
float DetectionParam::bbox_inside_weights[4] = {0, 0, 0, 0};
float DetectionParam::bbox_normalize_means[4] = {0, 0, 0, 0};
float DetectionParam::bbox_normalize_stds[4] = {0, 0, 0, 0};
float DetectionParam::rpn_positive_overlap = 0;
float DetectionParam::rpn_negative_overlap = 0;
bool DetectionParam::rpn_clobber_positives = false;
float DetectionParam::rpn_fg_fraction = 0;
float DetectionParam::rpn_batchsize = 0;
float DetectionParam::rpn_nms_thresh = 0;
int32_t DetectionParam::rpn_pre_nms_top_n = 0;
int32_t DetectionParam::rpn_post_nms_top_n = 0;
float DetectionParam::rpn_min_size = 0;
float DetectionParam::rpn_bbox_inside_weights[4] = {0, 0, 0, 0};
float DetectionParam::rpn_positive_weight = 0;
std::vector<float> DetectionParam::test_scales;
float DetectionParam::test_max_size = 0;
float DetectionParam::test_nms = 0;
bool DetectionParam::test_bbox_reg = false;
float DetectionParam::test_rpn_nms_thresh = 0;
int32_t DetectionParam::test_rpn_pre_nms_top_n = 0;
int32_t DetectionParam::test_rpn_post_nms_top_n = 0;
float DetectionParam::test_rpn_min_size = 0;
float DetectionParam::dedup_boxes = 0;
float DetectionParam::pixel_means[3] = {0, 0, 0};
int32_t DetectionParam::rng_seed = 0;
float DetectionParam::eps = 0;
int32_t DetectionParam::feat_stride = 0;
std::vector<float> DetectionParam::anchors;
float DetectionParam::test_score_thresh = 0;
int32_t DetectionParam::n_classes = 0;

namespace {
void set4(float* to, float a, float b, float c, float d) {
    to[0] = a;
    to[1] = b;
    to[2] = c;
    to[3] = d;
}
}  // namespace

void DetectionParam::load_param(float* values, int count, int classes) {
    std::vector<float> table;
    if (values && count > 0) table.assign(values, values + count);
    std::lock_guard<std::mutex> hold(mutex());
    scales.clear();
    max_size = 1000;
    batch_size = 128;
    fg_fraction = 0.25f;
    fg_thresh = 0.5f;
    bg_thresh_hi = 0.5f;
    bg_thresh_lo = 0.1f;
    use_flipped = true;
    bbox_reg = true;
    bbox_thresh = 0.5f;
    snapshot_infix = "";
    bbox_normalize_targets = true;
    set4(bbox_inside_weights, 1, 1, 1, 1);
    set4(bbox_normalize_means, 0, 0, 0, 0);
    set4(bbox_normalize_stds, 0.1f, 0.1f, 0.2f, 0.2f);
    rpn_positive_overlap = 0.7f;
    rpn_negative_overlap = 0.3f;
    rpn_clobber_positives = false;
    rpn_fg_fraction = 0.5f;
    rpn_batchsize = 256;
    rpn_nms_thresh = 0.7f;
    rpn_pre_nms_top_n = 12000;
    rpn_post_nms_top_n = 2000;
    rpn_min_size = 16;
    set4(rpn_bbox_inside_weights, 1, 1, 1, 1);
    rpn_positive_weight = -1;
    test_scales.assign(1, 280.0f);
    test_max_size = 400;
    test_nms = 0.3f;
    test_bbox_reg = true;
    test_rpn_nms_thresh = 0.7f;
    test_rpn_pre_nms_top_n = 500;
    test_rpn_post_nms_top_n = 50;
    test_rpn_min_size = 16;
    dedup_boxes = 0.0625f;
    pixel_means[0] = 102.9801f;
    pixel_means[1] = 115.9465f;
    pixel_means[2] = 122.7717f;
    rng_seed = 3;
    eps = 1e-14f;
    feat_stride = 16;
    anchors.swap(table);
    test_score_thresh = 0.8f;
    n_classes = classes;
}

ProposalSettings SnapshotProposalSettings(bool training) {
    std::lock_guard<std::mutex> hold(DetectionParam::mutex());
    ProposalSettings s;
    s.pre_nms_top_n = training ? DetectionParam::rpn_pre_nms_top_n : DetectionParam::test_rpn_pre_nms_top_n;
    s.post_nms_top_n = training ? DetectionParam::rpn_post_nms_top_n : DetectionParam::test_rpn_post_nms_top_n;
    s.nms_thresh = training ? DetectionParam::rpn_nms_thresh : DetectionParam::test_rpn_nms_thresh;
    s.min_size = training ? DetectionParam::rpn_min_size : DetectionParam::test_rpn_min_size;
    s.feat_stride = DetectionParam::feat_stride;
    s.num_anchors = int(DetectionParam::anchors.size() / 4);
    return s;
}

TestSettings SnapshotTestSettings() {
    std::lock_guard<std::mutex> hold(DetectionParam::mutex());
    TestSettings s;
    s.short_side = DetectionParam::test_scales.empty() ? 0.0f : DetectionParam::test_scales[0];
    s.max_size = DetectionParam::test_max_size;
    s.nms = DetectionParam::test_nms;
    s.score_thresh = DetectionParam::test_score_thresh;
    std::copy(DetectionParam::pixel_means, DetectionParam::pixel_means + 3, s.pixel_means);
    s.anchors = DetectionParam::anchors;
    return s;
}

TargetSettings SnapshotTargetSettings() {
    std::lock_guard<std::mutex> hold(DetectionParam::mutex());
    TargetSettings s;
    s.rpn_positive_overlap = DetectionParam::rpn_positive_overlap;
    s.rpn_negative_overlap = DetectionParam::rpn_negative_overlap;
    s.rpn_fg_fraction = DetectionParam::rpn_fg_fraction;
    s.rpn_batchsize = DetectionParam::rpn_batchsize;
    std::copy(DetectionParam::rpn_bbox_inside_weights, DetectionParam::rpn_bbox_inside_weights + 4,
              s.rpn_bbox_inside_weights);
    s.feat_stride = DetectionParam::feat_stride;
    s.anchors = DetectionParam::anchors;
    s.batch_size = DetectionParam::batch_size;
    s.fg_fraction = DetectionParam::fg_fraction;
    s.fg_thresh = DetectionParam::fg_thresh;
    s.bg_thresh_hi = DetectionParam::bg_thresh_hi;
    s.bg_thresh_lo = DetectionParam::bg_thresh_lo;
    s.n_classes = DetectionParam::n_classes;
    s.rng_seed = DetectionParam::rng_seed;
    return s;
}

}  // namespace detection
