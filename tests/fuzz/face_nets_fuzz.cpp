// libFuzzer target for the face network runner: edits of the kit's tracking,
// attribute and verification networks (loaded with the unedited weights,
// through the runner's checked file loader) run every pass on images of the
// network's size and of other sizes. Nothing may crash or read past a blob,
// and a network that passes a pass's check must give that pass's result.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "kit/FaceKit.h"
#include "model_kit.h"
#include "nets/CaffeFace.h"

namespace {

const facekit::NetFiles& BaseNet(int which) {
    static const facekit::NetFiles nets[3] = {facekit::TrackNet(), facekit::AttributeNet(1), facekit::VerifyNet(1)};
    return nets[which];
}

const std::string& Folder() {
    static const std::string dir = [] {
        char name[] = "/tmp/zrvk-face-nets-fuzz-XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    return dir;
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_FATAL;
    if (size < 2 || size > (1 << 14)) return 0;
    const int which = data[0] % 3;
    const int side = 1 + data[1] % 160;  // an image side for the passes
    const facekit::NetFiles& base = BaseNet(which);
    const std::string text = modeltest::patched(base.text, data + 2, size - 2);
    const std::string text_path = Folder() + "/net.prototxt", weights_path = Folder() + "/net.caffemodel";
    Write(text_path, text);
    Write(weights_path, base.weights);

    caffe::CaffeFace net(text_path, weights_path);
    if (!net.net()) return 0;
    net.SetMean({104, 117, 123});
    const int w = net.input_width(), h = net.input_height();
    const bool sane = w >= 1 && h >= 1 && w <= 512 && h <= 512;

    // Tracking: a grey crop of the input size, and one of another size.
    const bool track_fits = net.CheckForwardTrack() == 0;
    if (sane) {
        const auto out = net.forwardtrack(cv::Mat(h, w, CV_8UC1, cv::Scalar(100)), 0, 0, 0);
        if (track_fits && (out.size() != 2 || out[0].size() != 202 || out[1].size() != 2)) __builtin_trap();
    }
    net.forwardtrack(cv::Mat(side, side, CV_8UC1, cv::Scalar(100)), 0, 0, 0);

    // Attributes and the feature: colour and grey images of any size.
    const bool attr_fits = net.CheckForwardFaceAtr() == 0;
    const auto attrs = net.forwardfaceatr(cv::Mat(side, side + 3, CV_8UC3, cv::Scalar(90, 120, 200)), 0, 0, 0);
    if (attr_fits && (attrs.size() != 3 || attrs[0].size() != 2 || attrs[1].size() != 10 || attrs[2].size() != 80))
        __builtin_trap();
    net.forwardfaceatr(cv::Mat(side, side, CV_8UC1, cv::Scalar(90)), 0, 0, 0);

    const bool feature_fits = net.CheckExtractFeatures("pool1") == 0;
    std::vector<float> feature;
    cv::Mat image(side + 1, side, CV_8UC3, cv::Scalar(30, 60, 90));
    net.ExtractFeatures(image, "pool1", &feature);
    if (feature_fits && feature.empty()) __builtin_trap();
    return 0;
}
