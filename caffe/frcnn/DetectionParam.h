/* The detector's process-wide configuration.
 *
 * Plain static members, all written by load_param() with the detector's
 * fixed values (only the anchors and the class count come from the caller),
 * read by the proposal layers on every forward pass and by the test pass.
 * Several engine handles may create detectors and detect at once, so every
 * write and every read goes under mutex(): load_param() writes under it, and
 * readers copy what they need under it (TestSettings(), the layers' own
 * snapshot) instead of holding references into the vectors, which a
 * concurrent load_param() would free. */
#ifndef ZRVK_CAFFE_FRCNN_DETECTIONPARAM_H
#define ZRVK_CAFFE_FRCNN_DETECTIONPARAM_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace detection {

class DetectionParam {
public:
    /* Writes every member; anchors become a copy of the first count values. */
    static void load_param(float* anchors, int count, int n_classes);

    /* Guards every member below. */
    static std::mutex& mutex();

    static std::vector<float> scales;
    static float max_size;
    static float batch_size;
    static float fg_fraction;
    static float fg_thresh;
    static float bg_thresh_hi;
    static float bg_thresh_lo;
    static bool use_flipped;
    static bool bbox_reg;
    static float bbox_thresh;
    static std::string snapshot_infix;
    static bool bbox_normalize_targets;
    static float bbox_inside_weights[4];
    static float bbox_normalize_means[4];
    static float bbox_normalize_stds[4];
    static float rpn_positive_overlap;
    static float rpn_negative_overlap;
    static bool rpn_clobber_positives;
    static float rpn_fg_fraction;
    static float rpn_batchsize;
    static float rpn_nms_thresh;
    static int32_t rpn_pre_nms_top_n;
    static int32_t rpn_post_nms_top_n;
    static float rpn_min_size;
    static float rpn_bbox_inside_weights[4];
    static float rpn_positive_weight;
    static std::vector<float> test_scales;
    static float test_max_size;
    static float test_nms;
    static bool test_bbox_reg;
    static float test_rpn_nms_thresh;
    static int32_t test_rpn_pre_nms_top_n;
    static int32_t test_rpn_post_nms_top_n;
    static float test_rpn_min_size;
    static float dedup_boxes;
    static float pixel_means[3];
    static int32_t rng_seed;
    static float eps;
    static int32_t feat_stride;
    static std::vector<float> anchors;
    static float test_score_thresh;
    static int32_t n_classes;
};

/* What the proposal layers read in one forward pass. */
struct ProposalSettings {
    int pre_nms_top_n = 0;
    int post_nms_top_n = 0;
    float nms_thresh = 0;
    float min_size = 0;
    int feat_stride = 0;
    int num_anchors = 0;  /* anchors.size() / 4 */
};
/* A copy taken under the lock; `training` picks the rpn_ or test_rpn_ values. */
ProposalSettings SnapshotProposalSettings(bool training);

/* What the test pass reads. */
struct TestSettings {
    float short_side = 0;  /* first test scale; 0 when none */
    float max_size = 0;
    float nms = 0;
    float score_thresh = 0;
    float pixel_means[3] = {0, 0, 0};
    std::vector<float> anchors;
};
TestSettings SnapshotTestSettings();

/* What the training-side target layers read in one forward pass. */
struct TargetSettings {
    /* anchor target */
    float rpn_positive_overlap = 0;
    float rpn_negative_overlap = 0;
    float rpn_fg_fraction = 0;
    float rpn_batchsize = 0;
    float rpn_bbox_inside_weights[4] = {0, 0, 0, 0};
    int feat_stride = 0;
    std::vector<float> anchors;
    /* proposal target */
    float batch_size = 0;
    float fg_fraction = 0;
    float fg_thresh = 0;
    float bg_thresh_hi = 0;
    float bg_thresh_lo = 0;
    int n_classes = 0;
    int rng_seed = 0;
};
TargetSettings SnapshotTargetSettings();

}  // namespace detection

#endif
