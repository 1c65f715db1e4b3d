// Training end to end (slow): zrvk-train-fixture trains the shape detector
// with Caffe's SGDSolver through the anchor-target, proposal-target and
// SmoothL1Loss layers and packs it; the bundle, loaded through Detector as a
// face bundle is, finds the held-out squares and ellipses it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bundle/BundleFile.h"
#include "frcnn/BoxFunctions.h"
#include "frcnn/Detector.h"
#include "kit/BrightSquares.h"
#include "kit/ShapeTraining.h"
#include "model_kit.h"
#include "test_util.h"

namespace {

const std::string kTrain = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-train-fixture/zrvk-train-fixture";

std::string Q(const std::string& s) { return testutil::shell_quote(s); }

struct Shape {
    caffe::frcnn::Rect box;
    bool ellipse;
};

std::vector<Shape> ReadBoxes(const std::string& path) {
    std::vector<Shape> out;
    std::ifstream in(path);
    Shape s;
    int kind = 0;
    while (in >> s.box.x1 >> s.box.y1 >> s.box.x2 >> s.box.y2 >> kind) {
        s.ellipse = kind == 1;
        out.push_back(s);
    }
    return out;
}

TEST(TrainFixture, TrainsADetectorThatFindsHeldOutShapes) {
    testutil::TempDir dir("train");
    ASSERT_TRUE(testutil::write_text(dir.file("key"), std::string(modeltest::kKeyText) + "\n"));
    const int kScenes = 60;
    // One BLAS thread: the same sums in the same order on every run.
    const auto r = testutil::run_command("OPENBLAS_NUM_THREADS=1 ZRVK_MODEL_KEY_FILE=" + Q(dir.file("key")) + " " + Q(kTrain) +
                                             " --iterations 1500 --seed 1 --threads 1 --net " + Q(dir.file("net.prototxt")) +
                                             " --weights " + Q(dir.file("w.caffemodel")) + " --scenes " + Q(dir.path()) +
                                             " " + std::to_string(kScenes) + " " + Q(dir.file("shapes.bin")),
                                         540000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    float first = 0, last = 0;
    ASSERT_NE(r.out.find("trained 1500 iterations"), std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("trained"), "trained %*d iterations: loss %f at the start, %f",
                          &first, &last),
              2)
        << r.out;
    EXPECT_LE(last, first / 2) << r.out;
    std::printf("%s", r.out.substr(r.out.find("trained")).c_str());

    // The plain files hold what the bundle holds.
    const testutil::Bytes net_file = testutil::read_file(dir.file("net.prototxt"));
    const testutil::Bytes weights_file = testutil::read_file(dir.file("w.caffemodel"));
    const std::string text(net_file.begin(), net_file.end()), weights(weights_file.begin(), weights_file.end());
    ASSERT_FALSE(weights.empty());
    EXPECT_EQ(text, caffe::kit::shape_test_text());
    caffe::bundle::BundleContents contents;
    ASSERT_EQ(caffe::bundle::ReadBundle(dir.file("shapes.bin"), modeltest::key_bytes().data(), UINT64_MAX, &contents),
              caffe::bundle::BundleResult::Ok);
    EXPECT_EQ(contents.text, text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(contents.weights), contents.weights_size), weights);

    // Through the engine's path: the detector settings, the bundle, the anchors.
    modeltest::ScopedKey key;
    caffe::kit::LoadStandardParam();
    std::string path = dir.file("shapes.bin");
    Detector detector(path);
    ASSERT_EQ(detector.init(path), 0);
    std::vector<float> table(caffe::kit::kAnchors, caffe::kit::kAnchors + 36);
    detector.setparatem(table.data(), 36, 2);

    int shapes[2] = {0, 0}, found[2] = {0, 0}, detections = 0, matched = 0;
    std::string misses;
    for (int s = 0; s < kScenes; ++s) {
        const std::string base = dir.file("scene-" + std::to_string(s));
        const cv::Mat image = cv::imread(base + ".png");
        ASSERT_FALSE(image.empty()) << base;
        const std::vector<Shape> truth = ReadBoxes(base + ".txt");
        ASSERT_FALSE(truth.empty()) << base;
        std::vector<DetectionResult> results;
        ASSERT_EQ(detector.process(image, results), 0);
        auto iou = [](const DetectionResult& d, const caffe::frcnn::Rect& b) {
            return caffe::frcnn::get_iou(
                caffe::frcnn::Rect(float(d.x), float(d.y), float(d.x + d.width), float(d.y + d.height)), b);
        };
        for (const Shape& t : truth) {
            float best = 0;
            for (const DetectionResult& d : results) best = std::max(best, iou(d, t.box));
            if (best < 0.7f) {
                char line[128];
                std::snprintf(line, sizeof line, "\n  missed in scene %d: %s %g %g %g %g (best overlap %.3f)", s,
                              t.ellipse ? "ellipse" : "square", double(t.box.x1), double(t.box.y1),
                              double(t.box.x2), double(t.box.y2), double(best));
                misses += line;
            }
            ++shapes[t.ellipse];
            found[t.ellipse] += best >= 0.7f;
        }
        for (const DetectionResult& d : results) {
            ++detections;
            float best = 0;
            for (const Shape& t : truth) best = std::max(best, iou(d, t.box));
            matched += best >= 0.5f;
        }
    }
    const std::string summary = "squares " + std::to_string(found[0]) + "/" + std::to_string(shapes[0]) +
                                ", ellipses " + std::to_string(found[1]) + "/" + std::to_string(shapes[1]) +
                                ", detections on a shape " + std::to_string(matched) + "/" +
                                std::to_string(detections) + misses;
    std::printf("%s\n", summary.c_str());
    ASSERT_GT(shapes[0], 0);
    ASSERT_GT(shapes[1], 0);
    EXPECT_GE(found[0] * 10, shapes[0] * 9) << summary;
    EXPECT_GE(found[1] * 10, shapes[1] * 9) << summary;
    // A detector that marked boxes everywhere would also hit every shape.
    EXPECT_GE(matched * 10, detections * 9) << summary;
}

}  // namespace

namespace {

TEST(TrainFixture, ExitStatusTellsWhatFailed) {
    testutil::TempDir dir("train");
    ASSERT_TRUE(testutil::write_text(dir.file("key"), std::string(modeltest::kKeyText) + "\n"));
    ASSERT_TRUE(testutil::write_text(dir.file("short-key"), "0123\n"));
    const std::string key = "ZRVK_MODEL_KEY_FILE=" + Q(dir.file("key")) + " ";
    struct Case {
        std::string command;
        int exit_code;
        const char* says;
    } cases[] = {
        {key + Q(kTrain), 2, "usage"},
        {key + Q(kTrain) + " --iterations 0 " + Q(dir.file("b.bin")), 2, "usage"},
        {key + Q(kTrain) + " --bogus " + Q(dir.file("b.bin")), 2, "usage"},
        {"ZRVK_MODEL_KEY_FILE= " + Q(kTrain) + " " + Q(dir.file("b.bin")), 1, "no usable model key"},
        {"ZRVK_MODEL_KEY_FILE=" + Q(dir.file("short-key")) + " " + Q(kTrain) + " " + Q(dir.file("b.bin")), 1,
         "no usable model key"},
        {key + Q(kTrain) + " --iterations 2 " + Q(dir.file("no-such-dir/b.bin")), 1, "cannot write"},
    };
    for (const Case& c : cases) {
        const auto r = testutil::run_command("OPENBLAS_NUM_THREADS=1 " + c.command, 60000);
        EXPECT_EQ(r.exitCode, c.exit_code) << c.command << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.command << "\n" << r.err;
        EXPECT_EQ(r.err.find(modeltest::kKeyText), std::string::npos);
    }
}

}  // namespace
