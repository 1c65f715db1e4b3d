/* zrvk-detect: the face detector of a model bundle on pictures and frames.
 *
 *   zrvk-detect image BUNDLE IN.png OUT.png
 *       prints one row per detection (x y width height score class) and
 *       writes IN with the boxes drawn to OUT;
 *   zrvk-detect raw BUNDLE WIDTHxHEIGHT [OUT.png] < frames.bgr
 *       reads bgr24 frames (ffmpeg -pix_fmt bgr24 -f rawvideo -) from
 *       standard input, prints "frame N" and its rows, and writes the last
 *       frame annotated to OUT;
 *   zrvk-detect fixture NET.prototxt WEIGHTS.caffemodel
 *       writes the bright-square network (a closed-form detector of white
 *       squares) for zrvk-model-pack pack.
 * The model key comes from ZRVK_MODEL_KEY_FILE. Exit status: 0 when every
 * frame was read and processed and the picture written, 1 when something
 * failed or was lost (the last line says what), 2 for a usage error. */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frcnn/Detector.h"
#include "frcnn/DetectionParam.h"
#include "kit/BrightSquares.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zrvk-detect image BUNDLE IN.png OUT.png\n"
                 "       zrvk-detect raw BUNDLE WIDTHxHEIGHT [OUT.png] < frames.bgr\n"
                 "       zrvk-detect fixture NET.prototxt WEIGHTS.caffemodel\n");
    return 2;
}

int failed(const std::string& what) {
    std::fprintf(stderr, "zrvk-detect: FAILED: %s\n", what.c_str());
    return 1;
}

/* The engine's order: settings, construction, init, anchors. */
std::unique_ptr<Detector> open(std::string path) {
    std::vector<float> table(caffe::kit::kAnchors, caffe::kit::kAnchors + 36);
    detection::DetectionParam::load_param(table.data(), 36, 2);
    auto detector = std::make_unique<Detector>(path);
    if (detector->init(path) != 0) return nullptr;
    detector->setparatem(table.data(), 36, 2);
    return detector;
}

std::vector<std::vector<float>> detect(Detector& detector, const cv::Mat& image, cv::Mat* annotated) {
    auto rows = fddb_test_caffe_out(&detector, image, 8, 280, 400);
    for (const auto& r : rows) {
        std::printf("%g %g %g %g %.4f %g\n", r[0], r[1], r[2], r[3], r[4], r[5]);
        if (annotated)
            cv::rectangle(*annotated, cv::Rect(int(r[0]), int(r[1]), int(r[2]) + 1, int(r[3]) + 1),
                          cv::Scalar(0, 0, 255), 2);
    }
    std::fflush(stdout);
    return rows;
}

int runImage(const std::vector<std::string>& a) {
    if (a.size() != 3) return usage();
    auto detector = open(a[0]);
    if (!detector) return failed("bundle " + a[0] + " not loaded");
    cv::Mat image = cv::imread(a[1], cv::IMREAD_COLOR);
    if (image.empty()) return failed("picture " + a[1] + " not read");
    cv::Mat annotated = image.clone();
    const auto rows = detect(*detector, image, &annotated);
    if (!cv::imwrite(a[2], annotated)) return failed("picture " + a[2] + " not written");
    std::fprintf(stderr, "zrvk-detect: %zu detections\n", rows.size());
    return 0;
}

int runRaw(const std::vector<std::string>& a) {
    if (a.size() != 2 && a.size() != 3) return usage();
    int w = 0, h = 0;
    if (std::sscanf(a[1].c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 16384 || h > 16384)
        return usage();
    auto detector = open(a[0]);
    if (!detector) return failed("bundle " + a[0] + " not loaded");
    cv::Mat frame(h, w, CV_8UC3), last;
    const size_t bytes = frame.total() * 3;
    long frames = 0, found = 0;
    for (;;) {
        const size_t got = std::fread(frame.data, 1, bytes, stdin);
        if (got == 0) break;
        if (got != bytes) return failed("frame " + std::to_string(frames) + " truncated");
        std::printf("frame %ld\n", frames);
        last = frame.clone();
        if (!detect(*detector, frame, &last).empty()) ++found;
        ++frames;
    }
    if (std::ferror(stdin)) return failed("reading frames");
    if (a.size() == 3 && !last.empty() && !cv::imwrite(a[2], last)) return failed("picture " + a[2] + " not written");
    std::fprintf(stderr, "zrvk-detect: %ld frames, %ld with detections\n", frames, found);
    return frames > 0 ? 0 : failed("no frames");
}

int runFixture(const std::vector<std::string>& a) {
    if (a.size() != 2) return usage();
    std::ofstream text(a[0], std::ios::binary), weights(a[1], std::ios::binary);
    text << caffe::kit::fixture_text();
    weights << caffe::kit::fixture_weights();
    if (!text.flush() || !weights.flush()) return failed("files not written");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FLAGS_minloglevel = google::GLOG_WARNING;  // Caffe's own set-up notes are not this tool's output
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "image") return runImage(args);
        if (command == "raw") return runRaw(args);
        if (command == "fixture") return runFixture(args);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return usage();
}
