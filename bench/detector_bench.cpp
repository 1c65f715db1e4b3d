// The face detector's time per frame and per step, on a stand-in network of
// the detector's shape: five convolutions to stride 16, the proposal head,
// FrcnnProposal, ROIPooling 6x6, two fully connected layers of 256, class and
// box outputs; weights seeded random (no trained model exists). A 640x480
// frame is scaled to 373x280 as the detector does. Beside it: Caffe's own
// forward of the standard-layer part (the trunk and proposal head) and
// OpenCV dnn on the same trunk. Each with one thread and with all threads.
//
//   detector_bench [--frames N]
//
// Prints the median milliseconds of each step, and the share of the frame
// that our layers and the front end (scaling, input filling, proposals, ROI
// pooling, decoding and suppression) take; the goal is at most 25 %.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"
#include "frcnn/Detector.h"
#include "frcnn/DetectionParam.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BrightSquares.h"
#include "kit/BundleWriter.h"
#include "kit/RandomWeights.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Takes a copy because it sorts. For an even count the result is the upper of the two middle
// values, not their mean: 30 frames give index 15, the 16th smallest. An empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Four stride-2 convolutions make the total stride of 16. Each halves a side and rounds up, so 280
// x 373 shrinks through 140 x 187, 70 x 94 and 35 x 47 to 18 x 24 cells. The 18 and 36 output
// channels are two scores and four box values for each of nine anchors per cell, which fits the
// 36-value anchor table in main. The input size has to match the resize in the timed loop.
const char kTrunk[] = R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 280 dim: 373 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 32 kernel_size: 3 stride: 2 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "conv2" type: "Convolution" bottom: "conv1" top: "conv2"
        convolution_param { num_output: 64 kernel_size: 3 stride: 2 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "relu2" type: "ReLU" bottom: "conv2" top: "conv2" }
layer { name: "conv3" type: "Convolution" bottom: "conv2" top: "conv3"
        convolution_param { num_output: 96 kernel_size: 3 stride: 2 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "relu3" type: "ReLU" bottom: "conv3" top: "conv3" }
layer { name: "conv4" type: "Convolution" bottom: "conv3" top: "conv4"
        convolution_param { num_output: 128 kernel_size: 3 stride: 2 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "relu4" type: "ReLU" bottom: "conv4" top: "conv4" }
layer { name: "conv5" type: "Convolution" bottom: "conv4" top: "conv5"
        convolution_param { num_output: 128 kernel_size: 3 stride: 1 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "relu5" type: "ReLU" bottom: "conv5" top: "conv5" }
layer { name: "rpn_conv" type: "Convolution" bottom: "conv5" top: "rpn_conv"
        convolution_param { num_output: 128 kernel_size: 3 pad: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "rpn_relu" type: "ReLU" bottom: "rpn_conv" top: "rpn_conv" }
layer { name: "rpn_cls_score" type: "Convolution" bottom: "rpn_conv" top: "rpn_cls_score"
        convolution_param { num_output: 18 kernel_size: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "rpn_bbox_pred" type: "Convolution" bottom: "rpn_conv" top: "rpn_bbox_pred"
        convolution_param { num_output: 36 kernel_size: 1 weight_filler { type: "gaussian" std: 0.01 } } }
)";

// Joined after kTrunk, whose conv5 and rpn outputs it reads. spatial_scale 0.0625 is 1/16, the
// trunk's stride, and has to change with it: x = 160 in the image falls on feature column 10.
// Pooling gives fc6 128 x 6 x 6 = 4608 values per region, and the eight box outputs are four for
// each of the two classes.
const char kHead[] = R"(
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_score" bottom: "rpn_bbox_pred" bottom: "im_info" top: "rois" }
layer { name: "roi_pool" type: "ROIPooling" bottom: "conv5" bottom: "rois" top: "pool"
        roi_pooling_param { pooled_h: 6 pooled_w: 6 spatial_scale: 0.0625 } }
layer { name: "fc6" type: "InnerProduct" bottom: "pool" top: "fc6"
        inner_product_param { num_output: 256 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "relu6" type: "ReLU" bottom: "fc6" top: "fc6" }
layer { name: "fc7" type: "InnerProduct" bottom: "fc6" top: "fc7"
        inner_product_param { num_output: 256 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "relu7" type: "ReLU" bottom: "fc7" top: "fc7" }
layer { name: "cls_score" type: "InnerProduct" bottom: "fc7" top: "cls_score"
        inner_product_param { num_output: 2 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "cls_prob" type: "Softmax" bottom: "cls_score" top: "cls_prob" }
layer { name: "bbox_pred" type: "InnerProduct" bottom: "fc7" top: "bbox_pred"
        inner_product_param { num_output: 8 weight_filler { type: "gaussian" std: 0.001 } } }
)";

void SetThreads(int n) {
    using Fn = void (*)(int);
    // Looked up at run time, so the program needs no link to OpenBLAS. With another BLAS the
    // symbol is absent and only OpenCV's thread count changes.
    if (auto f = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) f(n);
    cv::setNumThreads(n);
}

bool Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Flushing before the test brings out errors that buffering would hide, such as a full disk. A
    // file that did not open also gives false.
    return bool(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any net is built, so that Caffe's INFO and WARNING lines do not mix with the
    // printed table.
    FLAGS_minloglevel = google::GLOG_ERROR;
    int frames = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        // A count of 0 or below, or text that atoi cannot read, goes to the usage branch, so the
        // medians below have at least one sample.
        if (!std::strcmp(argv[i], "--frames") && std::atoi(argv[i + 1]) > 0) frames = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: detector_bench [--frames N]\n");
            return 2;
        }
    }
    // Caffe creates layers by looking up their type name in a registry, so this has to come before
    // the nets are built.
    caffe::frcnn::RegisterLayers();
    std::vector<float> table(caffe::kit::kAnchors, caffe::kit::kAnchors + 36);
    detection::DetectionParam::load_param(table.data(), 36, 2);

    // The stand-in network in a bundle under a key made for this run.
    const std::string text = std::string("name: \"stand_in\"") + kTrunk + kHead;
    std::string weights, why;
    // The trunk-only net below draws its weights from the same seed 7 and relies on kTrunk
    // standing first in this text. A weighted layer placed ahead of it would shift the random
    // sequence, and the two trunks would no longer match.
    if (!caffe::kit::MakeWeights(text, 7, &weights, &why)) {
        std::fprintf(stderr, "detector_bench: FAILED: weights: %s\n", why.c_str());
        return 1;
    }
    const char key_text[] = "112233445566778899aabbccddeeff00123456";
    caffe::bundle::SetModelKeyText(key_text, 36);
    unsigned char key[16];
    // Two hex digits make one byte, so the 16 passes use the first 32 characters; pass 3 reads
    // characters 6 and 7.
    for (int i = 0; i < 16; ++i) key[i] = (unsigned char)std::strtoul(std::string(key_text + 2 * i, 2).c_str(), nullptr, 16);
    std::vector<unsigned char> file;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zrvk-detector-bench-XXXXXX";
    if (!mkdtemp(dir) || !caffe::kit::PackBundle(text, weights, key, &file)) return 1;
    std::string bundle = std::string(dir) + "/face.bin";
    // Building the string from an iterator pair keeps zero bytes in the bundle, where a C string
    // would end at the first one.
    if (!Write(bundle, std::string(file.begin(), file.end()))) return 1;

    caffe::frcnn::Detector detector(bundle);
    if (detector.init(bundle) != 0) {
        std::fprintf(stderr, "detector_bench: FAILED: the stand-in bundle did not load\n");
        return 1;
    }
    detector.setparatem(table.data(), 36, 2);

    // The trunk alone, for Caffe and OpenCV dnn.
    const std::string trunk = std::string("name: \"trunk\"") + kTrunk;
    std::string trunk_weights;
    caffe::kit::MakeWeights(trunk, 7, &trunk_weights, &why);  // same seed and order: the same trunk values
    const std::string trunk_text_path = std::string(dir) + "/trunk.prototxt", trunk_w_path = std::string(dir) + "/trunk.caffemodel";
    Write(trunk_text_path, trunk);
    Write(trunk_w_path, trunk_weights);
    std::shared_ptr<caffe::Net<float>> caffe_trunk;
    caffe::bundle::LoadNetFromMemory(trunk, reinterpret_cast<const unsigned char*>(trunk_weights.data()),
                                     (long long)trunk_weights.size(), &caffe_trunk);
    cv::dnn::Net cv_trunk = cv::dnn::readNetFromCaffe(trunk_text_path, trunk_w_path);

    // A frame with some structure: gradients and bright squares.
    cv::Mat frame(480, 640, CV_8UC3);
    // The divisors keep each channel within a byte: the largest values are 639 / 3 = 213, 479 / 2
    // = 239 and 1118 / 5 = 223, so no gradient wraps around.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 3), uchar(y / 2), uchar((x + y) / 5));
    cv::rectangle(frame, cv::Rect(100, 80, 200, 200), cv::Scalar::all(255), cv::FILLED);
    cv::rectangle(frame, cv::Rect(400, 200, 150, 150), cv::Scalar::all(230), cv::FILLED);

    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1. On
    // a one-core machine the loop below prints two single-thread rows.
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("stand-in detector on a 640x480 frame (scaled to 373x280), %d frames, median ms\n", frames);
    std::printf("%8s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "threads", "frame", "scale", "fill", "trunk", "proposal",
                "roipool", "head", "decode", "ours%");
    for (int threads : {1, all}) {
        SetThreads(threads);
        // References into the detector's own network, so the step-by-step pass runs on the same
        // weights and blobs as predict.
        caffe::frcnn::Classifier& cls = *detector.classifier();
        caffe::Net<float>& net = *cls.net();
        std::vector<double> total, scale, fill, trunk_ms, prop, roi, head, decode;
        int p = -1, r = -1;
        const int last = int(net.layers().size()) - 1;
        // The layers are found by type because their positions differ from the text: Caffe inserts
        // Split layers where one blob, such as conv5, feeds two layers.
        for (int i = 0; i <= last; ++i) {
            if (!std::strcmp(net.layers()[i]->type(), "FrcnnProposal")) p = i;
            if (!std::strcmp(net.layers()[i]->type(), "ROIPooling")) r = i;
        }
        for (int f = 0; f < frames; ++f) {
            const auto t0 = Clock::now();
            const size_t found = detector.predict(frame).size();
            (void)found;
            const auto t1 = Clock::now();
            total.push_back(Ms(t0, t1));
            // The same pass again, step by step.
            cv::Mat resized;
            // Each time stamp ends one step and starts the next, so nothing between a and h goes
            // uncounted. resized is still empty at this point, so its allocation counts as
            // scaling.
            const auto a = Clock::now();
            cv::resize(frame, resized, cv::Size(373, 280), 0, 0, cv::INTER_LINEAR);
            const auto b = Clock::now();
            cls.preprocess(resized, 0);
            // The three im_info values are height, width and scale. The scale is 280 / 480 =
            // 0.583, and 640 times that is 373.3, which gives the width of 373.
            cls.preprocess(std::vector<float>{280, 373, 280.0f / 480}, 1);
            const auto c = Clock::now();
            // Ends just before the proposal layer. The range also covers the im_info input, but a
            // Caffe Input layer computes nothing, so the values filled in above stay in place.
            net.ForwardFromTo(0, p - 1);
            const auto d = Clock::now();
            net.ForwardFromTo(p, p);
            const auto e = Clock::now();
            // roi_pool directly follows the proposal layer in kHead. A layer put between the two
            // would be neither run nor timed here, because the ranges go from p straight to r.
            net.ForwardFromTo(r, r);
            const auto g = Clock::now();
            net.ForwardFromTo(r + 1, last);
            const auto h = Clock::now();
            scale.push_back(Ms(a, b));
            fill.push_back(Ms(b, c));
            trunk_ms.push_back(Ms(c, d));
            prop.push_back(Ms(d, e));
            roi.push_back(Ms(e, g));
            head.push_back(Ms(g, h));
            // Decoding and suppression happen inside predict and have no step of their own here,
            // so their time is what remains of the whole call: 50 ms for predict and 46 ms for the
            // steps leave 4 ms. The two figures come from separate passes, and timing noise can
            // push the difference below zero, hence the clamp.
            decode.push_back(std::max(0.0, Ms(t0, t1) - Ms(a, h)));
        }
        // Trunk and head are left out because they consist of standard Caffe layers. Medians of 1,
        // 1, 2, 1 and 3 ms against a 40 ms frame print as 20 %. Each median is taken on its own,
        // so the columns need not add up exactly to the frame time.
        const double ours = Median(scale) + Median(fill) + Median(prop) + Median(roi) + Median(decode);
        std::printf("%8d %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %8.1f%%\n", threads, Median(total),
                    Median(scale), Median(fill), Median(trunk_ms), Median(prop), Median(roi), Median(head),
                    Median(decode), 100.0 * ours / Median(total));

        // Peers on the standard-layer part.
        std::vector<double> caffe_ms, cv_ms;
        // A flat image is enough, since a dense convolution does the same number of operations
        // whatever the pixels are. The blob is built once, outside the timed part.
        cv::Mat blob = cv::dnn::blobFromImage(cv::Mat(280, 373, CV_8UC3, cv::Scalar::all(90)));
        for (int f = 0; f < frames; ++f) {
            auto t0 = Clock::now();
            caffe_trunk->Forward();
            // Taken before setInput, so OpenCV's figure includes handing over the input, while
            // Caffe's covers Forward alone. OpenCV also sets up its layers during the first
            // forward; the median keeps that one slow sample from dominating.
            auto t1 = Clock::now();
            cv_trunk.setInput(blob);
            cv::Mat out = cv_trunk.forward("rpn_bbox_pred");
            auto t2 = Clock::now();
            caffe_ms.push_back(Ms(t0, t1));
            cv_ms.push_back(Ms(t1, t2));
        }
        std::printf("%8s caffe trunk %.2f ms, opencv dnn trunk %.2f ms\n", "", Median(caffe_ms), Median(cv_ms));
    }
    // rmdir removes only an empty folder, so each file written to dir has to be unlinked before
    // it.
    unlink(bundle.c_str());
    unlink(trunk_text_path.c_str());
    unlink(trunk_w_path.c_str());
    rmdir(dir);
    return 0;
}
