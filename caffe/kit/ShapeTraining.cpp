/*
 * Trains a small two-stage detector on synthetic scenes and returns a test network's text with its
 * weights. Each iteration draws one scene of bright squares and ellipses, copies it into the
 * training network's input blobs and takes one solver step. The training and test texts share
 * their trunk and head, so the learnt layers can be carried over by name at the end. The scenes
 * and the initial weights both derive from the options' seed.
 */
#include "kit/ShapeTraining.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <google/protobuf/text_format.h>
#include <opencv2/imgproc.hpp>

#include "caffe/net.hpp"
#include "caffe/sgd_solvers.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BrightSquares.h"

// Declared by hand with C linkage, so that the name matches the symbol in the OpenBLAS library.
extern "C" void openblas_set_num_threads(int threads);

namespace caffe {
namespace kit {

namespace {

// Both ends are included: 96 to 176 has 81 outcomes. hi must not be below lo, since hi = lo - 1
// would make the divisor 0. Each call takes exactly one draw from rng.
int Uniform(std::mt19937& rng, int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); }

// True when at least margin pixels lie between the two. With margin 8, a box at x = 10 of width
// 100 grows to cover 2 to 117, so a neighbour starting at 118 is apart and one at 117 is not.
bool Apart(const cv::Rect& a, const cv::Rect& b, int margin) {
    const cv::Rect grown(a.x - margin, a.y - margin, a.width + 2 * margin, a.height + 2 * margin);
    return (grown & b).area() == 0;
}

// The trunk and proposal head both networks share: a fixed 1/128 input
// scale, four convolutions down to stride 16 and the RPN's scores (softmax
// over background and foreground of each anchor) and deltas.
const char kTrunk[] = R"(
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "norm" type: "Scale" bottom: "data" top: "norm" param { lr_mult: 0 decay_mult: 0 }
        scale_param { bias_term: false filler { type: "constant" value: 0.0078125 } } }
layer { name: "conv1" type: "Convolution" bottom: "norm" top: "conv1"
        convolution_param { num_output: 16 kernel_size: 4 stride: 4
                            weight_filler { type: "xavier" } bias_filler { type: "constant" } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "conv2" type: "Convolution" bottom: "conv1" top: "conv2"
        convolution_param { num_output: 32 kernel_size: 3 pad: 1
                            weight_filler { type: "xavier" } bias_filler { type: "constant" } } }
layer { name: "relu2" type: "ReLU" bottom: "conv2" top: "conv2" }
layer { name: "pool2" type: "Pooling" bottom: "conv2" top: "pool2" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "conv3" type: "Convolution" bottom: "pool2" top: "conv3"
        convolution_param { num_output: 32 kernel_size: 3 pad: 1
                            weight_filler { type: "xavier" } bias_filler { type: "constant" } } }
layer { name: "relu3" type: "ReLU" bottom: "conv3" top: "conv3" }
layer { name: "pool3" type: "Pooling" bottom: "conv3" top: "pool3" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "conv4" type: "Convolution" bottom: "pool3" top: "conv4"
        convolution_param { num_output: 64 kernel_size: 5 pad: 2
                            weight_filler { type: "xavier" } bias_filler { type: "constant" } } }
layer { name: "relu4" type: "ReLU" bottom: "conv4" top: "conv4" }
layer { name: "rpn_conv" type: "Convolution" bottom: "conv4" top: "rpn_conv"
        convolution_param { num_output: 64 kernel_size: 5 pad: 2
                            weight_filler { type: "gaussian" std: 0.01 } bias_filler { type: "constant" } } }
layer { name: "rpn_relu" type: "ReLU" bottom: "rpn_conv" top: "rpn_conv" }
layer { name: "rpn_cls_score" type: "Convolution" bottom: "rpn_conv" top: "rpn_cls_score"
        convolution_param { num_output: 18 kernel_size: 1
                            weight_filler { type: "gaussian" std: 0.01 } bias_filler { type: "constant" } } }
layer { name: "rpn_bbox_pred" type: "Convolution" bottom: "rpn_conv" top: "rpn_bbox_pred"
        convolution_param { num_output: 36 kernel_size: 1
                            weight_filler { type: "gaussian" std: 0.01 } bias_filler { type: "constant" } } }
layer { name: "rpn_cls_score_reshape" type: "Reshape" bottom: "rpn_cls_score" top: "rpn_cls_score_reshape"
        reshape_param { shape { dim: 0 dim: 2 dim: -1 dim: 0 } } }
layer { name: "rpn_cls_prob" type: "Softmax" bottom: "rpn_cls_score_reshape" top: "rpn_cls_prob" }
layer { name: "rpn_cls_prob_reshape" type: "Reshape" bottom: "rpn_cls_prob" top: "rpn_cls_prob_reshape"
        reshape_param { shape { dim: 0 dim: 18 dim: -1 dim: 0 } } }
)";

// The classification head over 6 x 6 pooled conv4 cells of each region.
const char kHead[] = R"(
layer { name: "roi_pool" type: "ROIPooling" bottom: "conv4" bottom: "rois" top: "pool5" %s
        roi_pooling_param { pooled_h: 6 pooled_w: 6 spatial_scale: 0.0625 } }
layer { name: "fc6" type: "InnerProduct" bottom: "pool5" top: "fc6"
        inner_product_param { num_output: 128 weight_filler { type: "gaussian" std: 0.01 }
                              bias_filler { type: "constant" } } }
layer { name: "relu6" type: "ReLU" bottom: "fc6" top: "fc6" }
layer { name: "cls_score" type: "InnerProduct" bottom: "fc6" top: "cls_score"
        inner_product_param { num_output: 2 weight_filler { type: "gaussian" std: 0.01 }
                              bias_filler { type: "constant" } } }
layer { name: "bbox_pred" type: "InnerProduct" bottom: "fc6" top: "bbox_pred"
        inner_product_param { num_output: 8 weight_filler { type: "gaussian" std: 0.001 }
                              bias_filler { type: "constant" } } }
)";

// kHead serves as the format string, so its one %s must stay its only percent sign. The buffer has
// room for an insertion of up to 130 characters; snprintf would cut a longer one and leave the
// text incomplete.
std::string Head(const char* roi_pool_extra) {
    std::vector<char> text(sizeof kHead + 128);
    std::snprintf(text.data(), text.size(), kHead, roi_pool_extra);
    return text.data();
}

const char kDataInput[] =
    R"(layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 280 dim: 280 } } })";

}  // namespace

// Paints a noisy dark background, then one or two brighter shapes, and records a box and a kind
// for each at the same index. The first shape has no neighbour to clash with, so a scene has at
// least one box. The scene size must be at least 180, or the position range of a 176-pixel shape
// would be empty.
ShapeScene DrawShapeScene(std::mt19937& rng) {
    ShapeScene scene;
    const int n = kSceneSize;
    const double level = Uniform(rng, 0, 50), noise = Uniform(rng, 3, 12);
    scene.image = cv::Mat(n, n, CV_8UC3);
    // Pixel noise has its own generator, seeded by a single draw, so the image size does not
    // affect how far rng advances.
    cv::RNG pixels(rng());
    pixels.fill(scene.image, cv::RNG::NORMAL, cv::Scalar::all(level), cv::Scalar::all(noise));

    std::vector<cv::Rect> placed;
    const int wanted = Uniform(rng, 1, 2);
    // The attempts are bounded because a large first shape can leave no room for a second; the
    // scene then keeps fewer shapes than wanted.
    for (int attempt = 0; attempt < 30 && int(placed.size()) < wanted; ++attempt) {
        const bool ellipse = rng() % 2 == 1;
        int w = Uniform(rng, 96, 176), h = w;
        // The factor runs from 0.6 to just under 1.4 and the result is clamped to 96 to 176: a
        // width of 120 at factor 0.6 gives 72, raised to 96. Shapes that are not ellipses stay
        // square.
        if (ellipse) h = std::max(96, std::min(176, int(w * (0.6 + 0.8 * (rng() % 1000) / 1000.0))));
        const int x = Uniform(rng, 2, n - w - 2), y = Uniform(rng, 2, n - h - 2);
        const cv::Rect r(x, y, w, h);
        bool free = true;
        for (const cv::Rect& p : placed) free = free && Apart(p, r, 8);
        if (!free) continue;
        cv::Mat mask(n, n, CV_8U, cv::Scalar(0));
        if (ellipse) {
            cv::ellipse(mask, cv::Point(x + w / 2, y + h / 2), cv::Size((w - 1) / 2, (h - 1) / 2), 0, 0, 360,
                        cv::Scalar(255), cv::FILLED);
        } else {
            cv::rectangle(mask, r, cv::Scalar(255), cv::FILLED);
        }
        // The box is measured from the painted mask because an ellipse can be smaller than r:
        // width 100 gives a half axis of 49, so about 99 columns are covered.
        const cv::Rect covered = cv::boundingRect(mask);
        // At most 240 + 15 = 255, so the mean colour fits a byte; the background's mean is at most
        // 50.
        const int base = Uniform(rng, 170, 240);
        const cv::Scalar colour(base + Uniform(rng, 0, 15), base + Uniform(rng, 0, 15), base + Uniform(rng, 0, 15));
        cv::Mat shape(n, n, CV_8UC3);
        pixels.fill(shape, cv::RNG::NORMAL, colour, cv::Scalar::all(noise));
        shape.copyTo(scene.image, mask);
        placed.push_back(r);
        // Corners are inclusive, hence the - 1: a shape at 24 of width 128 ends at 151.
        scene.boxes.emplace_back(float(covered.x), float(covered.y), float(covered.x + covered.width - 1),
                                 float(covered.y + covered.height - 1));
        scene.ellipse.push_back(ellipse);
    }
    return scene;
}

// The anchor targets feed the two proposal losses. The proposals pass through the sampling layer,
// whose "rois" top is what the shared head pools, so the head sees labelled regions. Proposals and
// pooling pass no gradient down, which leaves the trunk to learn from the two proposal losses
// alone, while the head's losses train the layers above the pooling.
std::string shape_train_text() {
    return std::string("name: \"shapes_train\"\n") + kDataInput + "\n" +
           R"(layer { name: "gt_boxes" type: "Input" top: "gt_boxes" input_param { shape { dim: 1 dim: 5 } } })" +
           kTrunk + R"(
layer { name: "rpn_data" type: "FrcnnAnchorTarget" bottom: "rpn_cls_score" bottom: "gt_boxes" bottom: "im_info"
        top: "rpn_labels" top: "rpn_bbox_targets" top: "rpn_bbox_inside_weights" top: "rpn_bbox_outside_weights" }
layer { name: "rpn_loss_cls" type: "SoftmaxWithLoss" bottom: "rpn_cls_score_reshape" bottom: "rpn_labels"
        top: "rpn_loss_cls" propagate_down: true propagate_down: false
        loss_param { ignore_label: -1 normalize: true } }
layer { name: "rpn_loss_bbox" type: "SmoothL1Loss" bottom: "rpn_bbox_pred" bottom: "rpn_bbox_targets"
        bottom: "rpn_bbox_inside_weights" bottom: "rpn_bbox_outside_weights" top: "rpn_loss_bbox"
        propagate_down: true propagate_down: false propagate_down: false propagate_down: false
        smooth_l1_loss_param { sigma: 3 } }
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_prob_reshape" bottom: "rpn_bbox_pred"
        bottom: "im_info" top: "rpn_rois" propagate_down: false propagate_down: false propagate_down: false }
layer { name: "roi_data" type: "FrcnnProposalTarget" bottom: "rpn_rois" bottom: "gt_boxes"
        top: "rois" top: "labels" top: "bbox_targets" top: "bbox_inside_weights" top: "bbox_outside_weights" }
)" + Head("propagate_down: false propagate_down: false") +
           R"(
layer { name: "loss_cls" type: "SoftmaxWithLoss" bottom: "cls_score" bottom: "labels" top: "loss_cls"
        propagate_down: true propagate_down: false loss_param { ignore_label: -1 normalize: true } }
layer { name: "loss_bbox" type: "SmoothL1Loss" bottom: "bbox_pred" bottom: "bbox_targets"
        bottom: "bbox_inside_weights" bottom: "bbox_outside_weights" top: "loss_bbox"
        propagate_down: true propagate_down: false propagate_down: false propagate_down: false }
)";
}

// Here the proposal layer itself produces "rois", and a softmax replaces the losses. Layers with
// weights must keep the names they have in the training text, or they would not receive the
// trained values.
std::string shape_test_text() {
    return std::string("name: \"shapes\"\n") + kDataInput + kTrunk + R"(
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_prob_reshape" bottom: "rpn_bbox_pred"
        bottom: "im_info" top: "rois" }
)" + Head("") +
           R"(layer { name: "cls_prob" type: "Softmax" bottom: "cls_score" top: "cls_prob" }
)";
}

// Both result and why must be non-null, as they are written without a test. The detection
// settings, the BLAS thread count and Caffe's mode are changed and not restored on return.
bool TrainShapeDetector(const TrainOptions& options, TrainResult* result, std::string* why) {
    // Registration must come before the solver, which looks up the layer types by name while
    // building the network.
    frcnn::RegisterLayers();
    LoadStandardParam();
    openblas_set_num_threads(std::max(1, options.blas_threads));

    NetParameter train;
    if (!google::protobuf::TextFormat::ParseFromString(shape_train_text(), &train)) {
        *why = "training network text does not parse";
        return false;
    }
    SolverParameter sp;
    *sp.mutable_net_param() = train;
    sp.set_type("SGD");
    sp.set_base_lr(0.005f);
    sp.set_lr_policy("step");
    sp.set_gamma(0.1f);
    // The rate falls tenfold for the last quarter: 1000 iterations step at 750, from 0.005 to
    // 0.0005. One iteration would give a step size of 0, by which the policy divides, hence the
    // minimum of 1.
    sp.set_stepsize(std::max(1, options.iterations * 3 / 4));
    sp.set_momentum(0.9f);
    sp.set_weight_decay(0.0005f);
    sp.set_max_iter(options.iterations);
    sp.set_display(0);
    sp.set_snapshot(0);
    sp.set_snapshot_after_train(false);
    // This seed governs Caffe's fillers; the scenes come from the separate generator below.
    sp.set_random_seed(int64_t(options.seed));
    sp.set_solver_mode(SolverParameter_SolverMode_CPU);
    Caffe::set_mode(Caffe::CPU);

    SGDSolver<float> solver(sp);
    const boost::shared_ptr<Net<float>> net = solver.net();
    std::vector<float> anchors(kAnchors, kAnchors + 36);
    // The same nine anchors and two classes that LoadStandardParam loads.
    net->setparatem(anchors.data(), 36, 2);
    // The network owns these blobs, and the pointers stay valid when the blobs are reshaped.
    Blob<float>* data = net->blob_by_name("data").get();
    Blob<float>* info = net->blob_by_name("im_info").get();
    Blob<float>* gt = net->blob_by_name("gt_boxes").get();
    const detection::TestSettings settings = detection::SnapshotTestSettings();

    std::mt19937 rng(options.seed);
    result->losses.clear();
    for (int it = 0; it < options.iterations; ++it) {
        const ShapeScene scene = DrawShapeScene(rng);
        const int n = kSceneSize;
        data->Reshape(1, 3, n, n);
        float* d = data->mutable_cpu_data();
        // Turns interleaved pixels into one plane per channel and subtracts that channel's mean.
        // For n = 280, channel 1 at y = 2, x = 3 goes to (280 + 2) * 280 + 3 = 78963.
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    d[(c * n + y) * n + x] = float(scene.image.at<cv::Vec3b>(y, x)[c]) - settings.pixel_means[c];
        info->Reshape(std::vector<int>{1, 3});
        info->mutable_cpu_data()[0] = float(n);
        info->mutable_cpu_data()[1] = float(n);
        info->mutable_cpu_data()[2] = 1.0f;
        // The row count follows the scene; the forward pass reshapes the later layers to match.
        // Each row holds the four corners and class 1.
        gt->Reshape(std::vector<int>{int(scene.boxes.size()), 5});
        float* g = gt->mutable_cpu_data();
        for (size_t b = 0; b < scene.boxes.size(); ++b) {
            const frcnn::Rect& r = scene.boxes[b];
            const float row[5] = {r.x1, r.y1, r.x2, r.y2, 1.0f};
            std::copy(row, row + 5, g + 5 * b);
        }
        // One forward pass, backward pass and update. The losses read below were therefore
        // computed with the weights from before this update.
        solver.Step(1);
        float loss = 0;
        for (const char* name : {"rpn_loss_cls", "rpn_loss_bbox", "loss_cls", "loss_bbox"})
            loss += net->blob_by_name(name)->cpu_data()[0];
        // One NaN or infinite term makes the sum non-finite, so a single test covers the four
        // losses. The losses of earlier iterations stay in the result.
        if (!std::isfinite(loss)) {
            *why = "the loss diverged at iteration " + std::to_string(it);
            return false;
        }
        result->losses.push_back(loss);
        if (options.progress) options.progress(it, loss);
    }

    // The test network takes the trained layers by name.
    result->test_text = shape_test_text();
    Net<float> test(result->test_text, 0, nullptr, nullptr);
    NetParameter trained;
    // false leaves the gradients out of the record.
    net->ToProto(&trained, false);
    test.CopyTrainedLayersFrom(trained);
    NetParameter weights;
    // Written from the test network rather than the training one, so the record describes the
    // layers of test_text and carries no loss or target layers.
    test.ToProto(&weights, false);
    if (!weights.SerializeToString(&result->test_weights)) {
        *why = "cannot write the trained weights";
        return false;
    }
    return true;
}

}  // namespace kit
}  // namespace caffe
