// libFuzzer target for the detector's images: sizes, aspect ratios, channel
// counts and depths from the input, through the bright-square network loaded
// from a bundle. No image may crash it; rows stay inside the image.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "kit/BrightSquares.h"
#include "frcnn/Detector.h"
#include "model_kit.h"

namespace {

Detector& Shared() {
    static modeltest::ScopedKey key;
    static Detector* detector = [] {
        caffe::kit::LoadStandardParam();
        char name[] = "/tmp/zrvk-detector-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        std::string path = std::string(name) + "/face.bin";
        if (!modeltest::write_bundle(path, caffe::kit::fixture_text(), caffe::kit::fixture_weights()))
            std::abort();
        auto* d = new Detector(path);
        if (d->init(path) != 0) std::abort();
        std::vector<float> table(caffe::kit::kAnchors, caffe::kit::kAnchors + 36);
        d->setparatem(table.data(), 36, 2);
        unlink(path.c_str());
        rmdir(name);
        return d;
    }();
    return *detector;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size < 4 || size > (1 << 16)) return 0;
    Detector& detector = Shared();
    // Sides from 1 to 4096 on a log-like scale, so that extreme ratios come up.
    const int cols = 1 + ((data[0] * data[0]) % 4096), rows = 1 + ((data[1] * data[1] * 7) % 4096);
    const int channels = 1 + data[2] % 4;
    const int depth = (data[3] & 1) ? CV_8U : CV_32F;
    if (size_t(cols) * rows > (1 << 21)) return 0;  // keep one run short
    cv::Mat image(rows, cols, CV_MAKETYPE(depth, channels), cv::Scalar::all(0));
    const size_t bytes = image.total() * image.elemSize();
    for (size_t i = 0; i < bytes && i + 4 < size; ++i) image.data[i] = data[4 + i];
    std::vector<DetectionResult> results;
    if (detector.process(image, results) != 0) __builtin_trap();
    for (const DetectionResult& r : results)
        if (r.x < 0 || r.y < 0 || r.x > cols || r.y > rows || r.width < 0 || r.height < 0) __builtin_trap();
    return 0;
}
