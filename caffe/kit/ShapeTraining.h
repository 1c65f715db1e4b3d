// A small detector trained here, on pictures drawn here: bright squares and
// ellipses of several sizes on noisy dark backgrounds. It is the trained
// counterpart of the closed-form BrightSquares network: the same front end
// (280 x 280 scenes, the engine's anchor table, two classes) and the same
// bundle path, but its weights come from Caffe's SGDSolver over a training
// network with the anchor-target, proposal-target and SmoothL1Loss layers.
//
// Everything is seeded (the scenes, Caffe's fillers, the target layers'
// sampling through DetectionParam::rng_seed), so a run repeats exactly for
// one seed and BLAS thread count.
#ifndef ZRVK_CAFFE_KIT_SHAPETRAINING_H
#define ZRVK_CAFFE_KIT_SHAPETRAINING_H

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "frcnn/BoxFunctions.h"

namespace caffe {
namespace kit {

constexpr int kSceneSize = 280;

// One picture (BGR, kSceneSize square) and the boxes of its shapes (inclusive
// corners, the pixels the shape covers).
struct ShapeScene {
    cv::Mat image;
    std::vector<frcnn::Rect> boxes;
    std::vector<bool> ellipse;  // per box: an ellipse, else a square
};

// One or two shapes, sides 96 to 176 pixels (ellipses may be elongated),
// apart from each other, on a background of random dark level and noise.
ShapeScene DrawShapeScene(std::mt19937& rng);

// The network texts: training (Input layers data, im_info, gt_boxes; the RPN
// and classification losses; proposals in the TRAIN phase) and test (the
// detector's blobs "rois", "cls_prob" and "bbox_pred").
std::string shape_train_text();
std::string shape_test_text();

struct TrainOptions {
    int iterations = 1500;
    unsigned seed = 1;  // scenes and Caffe's fillers
    int blas_threads = 2;
    // Called after every iteration with its total loss (all four losses).
    std::function<void(int iteration, float loss)> progress;
};

struct TrainResult {
    std::vector<float> losses;  // per iteration
    std::string test_text;      // shape_test_text()
    std::string test_weights;   // the trained weights of the test network (binary NetParameter)
};

// Loads the detector settings (kAnchors, 2 classes), trains, and copies the
// trained layers into the test network. False with the reason in *why.
bool TrainShapeDetector(const TrainOptions& options, TrainResult* result, std::string* why);

}  // namespace kit
}  // namespace caffe

#endif
