// The detector end to end on the closed-form bright-square network, packed
// into a bundle: exact rows, an ffmpeg-made clip, refused networks and
// images, and the small functions of its units.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "caffe/net.hpp"
#include "kit/BrightSquares.h"
#include "frcnn/Detector.h"
#include "frcnn/RegisterLayers.h"
#include "frcnn/DetectionParam.h"
#include "model_kit.h"
#include "test_util.h"

namespace {

using caffe::kit::kAnchors;

// The detection parameters are static and shared by the whole process, so they are loaded before
// each test and put back after it, whatever the test did to them. Bundles go to a folder of the
// test's own, removed at the end.
class DetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        caffe::kit::LoadStandardParam();
        // A writable array and not a literal, because mkdtemp replaces the X's in place.
        char name[] = "/tmp/zrvk-detector-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        caffe::kit::LoadStandardParam();
    }
    // A second bundle under the same name overwrites the first. The check is an EXPECT because
    // ASSERT macros return without a value and cannot be used in a function that returns a string.
    std::string bundle(const std::string& text, const std::string& weights, const char* name = "face.bin") {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(modeltest::write_bundle(path, text, weights));
        return path;
    }
    // The engine's order: construction, init, setparatem.
    std::unique_ptr<Detector> open(std::string path, int* init_result = nullptr) {
        auto d = std::make_unique<Detector>(path);
        const int r = d->init(path);
        std::vector<float> table(kAnchors, kAnchors + 36);
        // Called whatever init returned, so the refused networks go through the full start-up
        // order too. The table holds nine anchors of four corners each.
        d->setparatem(table.data(), 36, 2);
        if (init_result) *init_result = r;
        return d;
    }
    std::unique_ptr<Detector> fixture() {
        // Starts at the failure value, so a result that was not written cannot pass for success.
        int r = -1;
        auto d = open(bundle(caffe::kit::fixture_text(), caffe::kit::fixture_weights()), &r);
        EXPECT_EQ(r, 0);
        return d;
    }

    modeltest::ScopedKey key;
    std::string dir;
};

// The white square covers the pixels from at to at + side - 1 in both directions: Square(280, 24,
// 128) is white from 24 to 151.
cv::Mat Square(int size, int at, int side) {
    cv::Mat image(size, size, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(image, cv::Rect(at, at, side, side), cv::Scalar::all(255), cv::FILLED);
    return image;
}

TEST_F(DetectorTest, FixtureRowsAtTwoScales) {
    auto detector = fixture();
    // The larger picture is the smaller one doubled, so the network sees about the same input, and
    // the box is divided by the scale on its way back. Corners 24 and 152 become 48 and 304,
    // decoding adds 1 to the far one, and 305 - 48 = 257. At scale 1 the same steps give 153 - 24
    // = 129, so the width is not simply doubled.
    struct Case {
        cv::Mat image;
        std::vector<float> row;  // x, y, width, height, class (score checked apart)
    } cases[] = {
        {Square(280, 24, 128), {24, 24, 129, 129, 1}},
        {Square(560, 48, 256), {48, 48, 257, 257, 1}},  // scaled by 0.5
    };
    for (const Case& c : cases) {
        const auto rows = fddb_test_caffe_out(detector.get(), c.image, 8, 280, 400);
        ASSERT_EQ(rows.size(), 1u) << c.image.cols;
        EXPECT_EQ(rows[0][0], c.row[0]);
        EXPECT_EQ(rows[0][1], c.row[1]);
        EXPECT_EQ(rows[0][2], c.row[2]);
        EXPECT_EQ(rows[0][3], c.row[3]);
        // In these rows the score is column 4 and the class column 5, while the table above leaves
        // the score out. The value is the sigmoid of 5, compared with a tolerance because the
        // network works in single precision.
        EXPECT_NEAR(rows[0][4], 1 / (1 + std::exp(-5.0)), 1e-4);  // 0.9933
        EXPECT_EQ(rows[0][5], c.row[4]);
    }
    EXPECT_TRUE(fddb_test_caffe_out(detector.get(), cv::Mat(280, 280, CV_8UC3, cv::Scalar::all(0)), 8, 280, 400).empty());
}

// process() adds to the vector and does not clear it. A caller that reuses one vector for several
// frames has to empty it, or old boxes stay in front of the new ones.
TEST_F(DetectorTest, ProcessAppends) {
    auto detector = fixture();
    std::vector<DetectionResult> results;
    EXPECT_EQ(detector->process(Square(280, 24, 128), results), 0);
    EXPECT_EQ(detector->process(Square(280, 24, 128), results), 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].x, 24);
    EXPECT_EQ(results[1].width, 129);
}

TEST_F(DetectorTest, ImagesWithoutRows) {
    auto detector = fixture();
    // An image the detector cannot use is not an error: process() still returns 0 and adds
    // nothing. cv::Mat takes rows before columns, so the 1 x 4000 case is one pixel high, and
    // shrinking its long side leaves less than a pixel of height.
    struct Case {
        const char* what;
        cv::Mat image;
    } cases[] = {
        {"empty", cv::Mat()},
        {"one channel", cv::Mat(280, 280, CV_8UC1, cv::Scalar(255))},
        {"four channels", cv::Mat(280, 280, CV_8UC4, cv::Scalar::all(255))},
        {"a side that scales below one pixel", cv::Mat(1, 4000, CV_8UC3, cv::Scalar::all(255))},
        {"too small for the network", cv::Mat(2, 40, CV_8UC3, cv::Scalar::all(255))},
        {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255))},
    };
    for (const Case& c : cases) {
        std::vector<DetectionResult> results;
        EXPECT_EQ(detector->process(c.image, results), 0) << c.what;
        EXPECT_TRUE(results.empty()) << c.what;
    }
    // The detector still works afterwards.
    std::vector<DetectionResult> results;
    detector->process(Square(280, 24, 128), results);
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(DetectorTest, RefusedNetworks) {
    const std::string standard = caffe::kit::fixture_text();
    // Changes the first match only. The EXPECT names the text that was not found before
    // string::replace throws on npos, so a case cannot run on an unchanged network.
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each case departs from the working network in one respect. "One input" needs two edits: the
    // proposal layer is first pointed away from "im_info", then that input is removed, since a
    // bottom without a producer would be refused for a different reason.
    struct Case {
        const char* what;
        std::string text, weights;
    } cases[] = {
        {"proposal bottoms disagree with the anchors", caffe::kit::fixture_text(16),
         caffe::kit::fixture_weights(16)},
        {"no bbox_pred", replace(standard, "top: \"bbox_pred\"", "top: \"box_deltas\""), caffe::kit::fixture_weights()},
        {"no cls_prob", replace(standard, "top: \"cls_prob\"", "top: \"probabilities\""),
         caffe::kit::fixture_weights()},
        {"bbox_pred not 4k wide", replace(standard, "num_output: 8", "num_output: 6"), ""},
        {"one input", replace(replace(standard, "bottom: \"im_info\" top: \"rois\"", "bottom: \"data\" top: \"rois\""),
                              "layer { name: \"im_info\" type: \"Input\" top: \"im_info\" input_param { shape { dim: 1 dim: 3 } } }",
                              ""),
         caffe::kit::fixture_weights()},
    };
    for (const Case& c : cases) {
        // Starts at 0, the opposite of what is expected, so the -1 has to come from init.
        int r = 0;
        std::string weights = c.weights;
        // With 6 outputs the standard weights no longer fit. Weights made for the changed text
        // load, which leaves the width of "bbox_pred" as the reason for the refusal.
        if (weights.empty()) weights = modeltest::weights_for(c.text);
        auto detector = open(bundle(c.text, weights), &r);
        EXPECT_EQ(r, -1) << c.what;
        std::vector<DetectionResult> results;
        // A detector whose init failed can still be called: it answers 0 with no rows.
        EXPECT_EQ(detector->process(Square(280, 24, 128), results), 0);
        EXPECT_TRUE(results.empty()) << c.what;
    }
    // A missing bundle as well.
    int r = 0;
    open(dir + "/missing.bin", &r);
    EXPECT_EQ(r, -1);
}

// One net's outputs row by row, each row's box with the score the double
// net gave its proposal ("rpn_cls_score" of anchor 3 at the box's cell).
struct NetRows {
    // Index i means the same proposal in all the lists. Values of both precisions are kept as
    // double; widening a float is exact, so boxes can be compared and used as map keys without a
    // tolerance.
    std::vector<std::vector<double>> roi, prob, pred, pool;
    std::vector<double> rpn;
};

// Copies each blob as one flat row per proposal and looks up the proposal's score by its box. The
// float net's rows get the double net's scores as well, which puts both orders on one scale.
template <typename Dtype>
NetRows Rows(caffe::Net<Dtype>& net, const std::map<std::vector<double>, double>& rpn_of_box) {
    NetRows out;
    auto rows = [&](const char* name, std::vector<std::vector<double>>& to) {
        // count(1) is the product of all dimensions after the first, so a four-dimensional blob
        // such as "pool" also gives one row of channels * height * width values per proposal.
        const caffe::Blob<Dtype>& b = *net.blob_by_name(name);
        const int n = b.shape(0), w = b.count(1);
        for (int i = 0; i < n; ++i) to.emplace_back(b.cpu_data() + size_t(i) * w, b.cpu_data() + size_t(i + 1) * w);
    };
    rows("rois", out.roi);
    rows("cls_prob", out.prob);
    rows("bbox_pred", out.pred);
    rows("pool", out.pool);
    for (const std::vector<double>& r : out.roi) {
        // The first of the five columns is the image index and not part of the box, so it is left
        // out of the key.
        const auto at = rpn_of_box.find(std::vector<double>(r.begin() + 1, r.end()));
        EXPECT_NE(at, rpn_of_box.end()) << "not an anchor-3 box: " << r[1] << "," << r[2] << "," << r[3] << "," << r[4];
        // NAN keeps the list as long as roi, and any later comparison with it fails too.
        out.rpn.push_back(at == rpn_of_box.end() ? NAN : at->second);
    }
    return out;
}

TEST_F(DetectorTest, FloatEqualsDouble) {
    // The fixture's network in both precisions on the same inputs, compared on
    // every element of "rois", "pool", "cls_prob" and "bbox_pred". Proposals
    // whose scores are equal (mirror images about the square) come out in an
    // order rounding decides, so rows are matched by their box, exact in both
    // (integer anchors, zero deltas), and the float order is checked against
    // the double scores up to such ties.
    // Single precision: pooled values and probabilities are of order 1 after
    // sums of at most 768 terms; proposal scores are sums of 100 values up to
    // 1 and reach 64.
    const double kValueTolerance = 1e-5, kScoreTolerance = 1e-4;
    // The nets are built here directly and not by a Detector, so the detector's own layer types
    // have to be registered first; Caffe looks each layer up by its type name.
    caffe::frcnn::RegisterLayers();
    caffe::Net<float> f(caffe::kit::fixture_text(), 0, nullptr, nullptr);
    caffe::Net<double> d(caffe::kit::fixture_text(), 0, nullptr, nullptr);
    const caffe::NetParameter weights = caffe::kit::fixture_weights_param();
    f.CopyTrainedLayersFrom(weights);
    d.CopyTrainedLayersFrom(weights);
    std::vector<float> table(kAnchors, kAnchors + 36);
    f.setparatem(table.data(), 36, 2);
    d.setparatem(table.data(), 36, 2);
    // Neither the position nor the size is a multiple of 16, so the edges fall inside the cells of
    // the grid.
    cv::Mat offGrid(280, 280, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(offGrid, cv::Rect(37, 53, 131, 127), cv::Scalar::all(255), cv::FILLED);
    struct Case {
        const char* what;
        cv::Mat image;
        double best;  // the highest face probability, < 0: not known in closed form
    } cases[] = {
        {"aligned square", Square(280, 24, 128), 1 / (1 + std::exp(-5.0))},
        {"off-grid square", offGrid, -1},
    };
    for (const Case& c : cases) {
        const float* means = detection::DetectionParam::pixel_means;
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < 280; ++y)
                for (int x = 0; x < 280; ++x) {
                    // The mean is subtracted once, in float, and both nets get that same value, so
                    // differences in the outputs come from the nets alone. Channels lie one after
                    // the other: channel 1, row 2, column 3 is element (280 + 2) * 280 + 3 =
                    // 78963.
                    const float v = float(c.image.at<cv::Vec3b>(y, x)[ch]) - means[ch];
                    f.input_blobs()[0]->mutable_cpu_data()[(ch * 280 + y) * 280 + x] = v;
                    d.input_blobs()[0]->mutable_cpu_data()[(ch * 280 + y) * 280 + x] = v;
                }
        const double info[3] = {280, 280, 1};
        for (int i = 0; i < 3; ++i) {
            f.input_blobs()[1]->mutable_cpu_data()[i] = float(info[i]);
            d.input_blobs()[1]->mutable_cpu_data()[i] = info[i];
        }
        f.Forward();
        d.Forward();
        // Equal shapes are needed before rows can be paired, and more than one proposal before the
        // check of the order says anything.
        for (const char* name : {"rois", "pool", "cls_prob", "bbox_pred"})
            ASSERT_EQ(f.blob_by_name(name)->shape(), d.blob_by_name(name)->shape()) << c.what << ": " << name;
        ASSERT_GT(d.blob_by_name("rois")->shape(0), 1) << c.what;

        // Anchor 3 (-56, -56, 71, 71) at cell (x, y), grown by a pixel and
        // clipped to 1 ... 280: its box, with the double net's score.
        const caffe::Blob<double>& score = *d.blob_by_name("rpn_cls_score");
        // Cell (5, 5) gives 24, 24, 152, 152; cell (0, 0) gives 1, 1, 72, 72 after clipping.
        // Clipping does not make two cells share a key: where the left side is held at 1 the right
        // side still moves by 16, and the other way round. Channel 9 + 3 is anchor 3 in the second
        // group of nine scores.
        std::map<std::vector<double>, double> rpn_of_box;
        auto clip = [](double v) { return std::min(std::max(v, 1.0), 280.0); };
        for (int y = 0; y < score.height(); ++y)
            for (int x = 0; x < score.width(); ++x)
                rpn_of_box[{clip(16 * x - 56), clip(16 * y - 56), clip(16 * x + 72), clip(16 * y + 72)}] =
                    score.data_at(0, 9 + 3, y, x);
        const NetRows fr = Rows(f, rpn_of_box), dr = Rows(d, rpn_of_box);

        std::map<std::vector<double>, size_t> double_row;
        for (size_t j = 0; j < dr.roi.size(); ++j) {
            // A box that came twice would overwrite its first index and leave the map smaller than
            // the list, which the size check after the loop catches.
            double_row[dr.roi[j]] = j;
            if (j > 0) {
                EXPECT_LE(dr.rpn[j], dr.rpn[j - 1]) << c.what << ": double row " << j;
            }
        }
        ASSERT_EQ(double_row.size(), dr.roi.size()) << c.what << ": a box twice";
        // ASSERT_EQ in here leaves only the lambda, so the test itself goes on with the next blob.
        auto near = [&](const std::vector<double>& a, const std::vector<double>& b, const char* what, size_t i) {
            ASSERT_EQ(a.size(), b.size());
            for (size_t q = 0; q < a.size(); ++q)
                EXPECT_NEAR(a[q], b[q], kValueTolerance) << c.what << ": " << what << " of float row " << i << " [" << q << "]";
        };
        double best = 0;
        for (size_t i = 0; i < fr.roi.size(); ++i) {
            const auto at = double_row.find(fr.roi[i]);
            ASSERT_NE(at, double_row.end()) << c.what << ": float row " << i << " has no double twin";
            const size_t j = at->second;
            near(fr.prob[i], dr.prob[j], "cls_prob", i);
            near(fr.pred[i], dr.pred[j], "bbox_pred", i);
            near(fr.pool[i], dr.pool[j], "pool", i);
            if (i > 0) {
                // The allowance covers neighbours whose double scores are equal or nearly so:
                // float rounding may swap them, but a row cannot overtake one that scores clearly
                // higher.
                EXPECT_LE(fr.rpn[i], fr.rpn[i - 1] + kScoreTolerance) << c.what << ": float row " << i << " out of order";
            }
            best = std::max(best, dr.prob[j][1]);
        }
        if (c.best >= 0) {
            EXPECT_NEAR(best, c.best, 1e-6) << c.what;
        }
    }
}

// The pass after the network, on outputs set by hand: a network whose
// "rois", "cls_prob" and "bbox_pred" are inputs that keep what the test wrote.
TEST_F(DetectorTest, DecodingOrderAndSuppressionOnFixedOutputs) {
    // There are no layers with weights here, and a forward pass leaves input blobs as they are.
    // The eight rows are proposals of 5 values, probabilities for 2 classes and 4 deltas for each
    // of the 2 classes.
    const std::string text = R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 280 dim: 280 } } }
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "outs" type: "Input" top: "rois" top: "cls_prob" top: "bbox_pred"
        input_param { shape { dim: 8 dim: 5 } shape { dim: 8 dim: 2 } shape { dim: 8 dim: 8 } } }
)";
    std::string path = bundle(text, modeltest::weights_for(text));
    caffe::frcnn::Detector detector(path);
    ASSERT_EQ(detector.init(path), 0);
    // With zero deltas only the far corner moves, by 1. Counted inclusively B is then 10 to 109 by
    // 10 to 19, or 100 x 10, and A is 30 x 10, so their overlap is 300 / 1000. C is 90 x 10,
    // overlap 0.9. The rows are not in order of score, and the last one would come first if its
    // NAN were let through.
    struct Row {
        float x1, y1, x2, y2, score, dx;
    } rows[] = {
        {10, 10, 108, 18, 0.95f, 0},     // B
        {10, 10, 38, 18, 0.9f, 0},       // A: overlap with B exactly 0.3, stays
        {10, 10, 98, 18, 0.92f, 0},      // C: 0.9 with B, suppressed
        {150, 150, 180, 180, 0.85f, 0},  // D and E: equal scores keep their order
        {200, 200, 230, 230, 0.85f, 0},
        {-50, 100, -20, 140, 0.8f, 0},   // F: left of the image, at the score threshold
        {100, 200, 140, 240, 0.79f, 0},  // below the threshold: the class ends
        {50, 50, 90, 90, 0.99f, NAN},    // not finite: dropped
    };
    // The reference stays good while the detector keeps this network; another init would replace
    // it.
    caffe::Net<float>& net = *detector.classifier()->net();
    float* rois = net.blob_by_name("rois")->mutable_cpu_data();
    float* prob = net.blob_by_name("cls_prob")->mutable_cpu_data();
    float* pred = net.blob_by_name("bbox_pred")->mutable_cpu_data();
    for (int i = 0; i < 8; ++i) {
        const float roi[5] = {0, rows[i].x1, rows[i].y1, rows[i].x2, rows[i].y2};
        std::copy(roi, roi + 5, rois + 5 * i);
        prob[2 * i] = 1 - rows[i].score;
        prob[2 * i + 1] = rows[i].score;
        std::fill(pred + 8 * i, pred + 8 * i + 8, 0.0f);
        // Columns 0 to 3 belong to class 0, so column 4 is the x shift of class 1, the class that
        // is reported.
        pred[8 * i + 4] = rows[i].dx;
    }
    struct Want {
        float x1, y1, x2, y2, score;
    } want[] = {
        {10, 10, 109, 19, 0.95f}, {10, 10, 39, 19, 0.9f}, {150, 150, 181, 181, 0.85f},
        {200, 200, 231, 231, 0.85f},
        {1, 100, 1, 141, 0.8f},  // each corner clamped to both bounds: width 0, kept
    };
    // No layer reads "data", so the pixels do not matter, but the size does: 280 x 280 gives scale
    // 1 and the bounds 1 to 280.
    const std::vector<caffe::frcnn::BBox> got = detector.predict(cv::Mat(280, 280, CV_8UC3, cv::Scalar::all(0)));
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(got[i].x1, want[i].x1) << i;
        EXPECT_FLOAT_EQ(got[i].y1, want[i].y1) << i;
        EXPECT_FLOAT_EQ(got[i].x2, want[i].x2) << i;
        EXPECT_FLOAT_EQ(got[i].y2, want[i].y2) << i;
        // Scores are passed through without arithmetic and have to match exactly, while the
        // corners are computed.
        EXPECT_EQ(got[i].score, want[i].score) << i;
        EXPECT_EQ(got[i].id, 1) << i;
    }
}

TEST_F(DetectorTest, MovingSquareInAnFfmpegClip) {
    // A white drawbox square stepping 16 px a frame (9.3 px at the network's
    // scale, so it sweeps every offset against the 16-px anchor grid), drawn
    // in BGR so its edges stay where the commands put them.
    const int W = 640, H = 480, frames = 25, side = 220;
    // The last frame has n = 24 and the square at 394 to 613, so it stays inside the 640 columns
    // throughout.
    auto left = [](int n) { return 10 + 16 * n; };
    std::string moves;
    // Frame n is shown at 0.04 * n seconds. Each command is timed half a frame earlier, so the
    // move to frame 1 is due at 0.02, after frame 0 and before frame 1. Frame 0 needs none, as
    // drawbox starts at left(0).
    for (int n = 1; n < frames; ++n)
        moves += std::to_string(0.04 * n - 0.02) + " drawbox x " + std::to_string(left(n)) + ";";
    const std::string raw = dir + "/clip.bgr";
    const std::string cmd = "ffmpeg -v error -f lavfi -i \"color=black:s=640x480:r=25,format=bgr24,sendcmd=c='" + moves +
                            "',drawbox=x=" + std::to_string(left(0)) + ":y=41:w=220:h=220:color=white:t=fill\" -frames:v " +
                            std::to_string(frames) + " -pix_fmt bgr24 -f rawvideo '" + raw + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is a required peer";
    FILE* in = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    auto detector = fixture();
    for (int n = 0; n < frames; ++n) {
        cv::Mat frame(H, W, CV_8UC3);
        // A newly created Mat has no gaps between its rows, so a whole frame can be read in one
        // call.
        ASSERT_EQ(std::fread(frame.data, 1, frame.total() * 3, in), frame.total() * 3);
        // The corner pixel and its left neighbour show that the square is where the test believes
        // it to be, so a later failure is the detector's and not the clip's.
        ASSERT_EQ(frame.at<cv::Vec3b>(41, left(n)), cv::Vec3b(255, 255, 255)) << "frame " << n;
        ASSERT_EQ(frame.at<cv::Vec3b>(41, left(n) - 1), cv::Vec3b(0, 0, 0)) << "frame " << n;
        std::vector<DetectionResult> results;
        detector->process(frame, results);
        ASSERT_FALSE(results.empty()) << "frame " << n;
        // DetectionResult's width is x2 - x1 of an inclusive box.
        std::vector<float> got = {float(results[0].x), float(results[0].y), float(results[0].width) + 1,
                                  float(results[0].height) + 1};
        std::vector<float> want = {float(left(n)), 41, side, side};
        // The top edge scales to 41 * 280 / 480 = 23.9, almost on the grid's 24, so the miss is
        // mainly sideways. Half a grid step is 8 of about 128 px, and 120 / 136 = 0.88 still
        // clears the limit.
        EXPECT_GE(cmp_iou(got, want), 0.8f) << "frame " << n << ": " << got[0] << "," << got[1];
        EXPECT_EQ(results.size(), 1u) << "frame " << n;
    }
    std::fclose(in);
}

TEST_F(DetectorTest, SettingsRewrittenWhileDetecting) {
    auto detector = fixture();
    std::atomic<bool> stop{false};
    // The writer stores the standard values over and over, so a result can change only if a
    // detection reads settings that are partly written.
    std::thread writer([&] {
        std::vector<float> table(kAnchors, kAnchors + 36);
        while (!stop) detection::DetectionParam::load_param(table.data(), 36, 2);
    });
    for (int i = 0; i < 10; ++i) {
        std::vector<DetectionResult> results;
        detector->process(Square(280, 24, 128), results);
        EXPECT_EQ(results.size(), 1u);
    }
    // The loop above has no ASSERT that could return early. The thread must be joined before it is
    // destroyed, and it uses locals of this test.
    stop = true;
    writer.join();
}

TEST(DetectorUnits, SmallFunctions) {
    caffe::frcnn::BBox box;
    box.x1 = 10.7f, box.y1 = 20.2f, box.x2 = 40.9f, box.y2 = 60.5f, box.score = 0.9f, box.id = 1;
    const DetectionResult r = BBox2DetectionRect(box);
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.y, 20);
    EXPECT_EQ(r.width, 30);   // 30.2 truncated
    EXPECT_EQ(r.height, 40);  // 40.3 truncated
    box.x1 = NAN;
    box.x2 = 1e20f;
    EXPECT_EQ(BBox2DetectionRect(box).x, 0);  // no undefined conversion

    caffe::frcnn::BBox a, b, c;
    a.score = 0.9f, a.id = 2;
    b.score = 0.9f, b.id = 1;
    c.score = 0.95f, c.id = 3;
    // "Less" means "comes first": the higher score, and between equal scores the lower id. An
    // ascending sort therefore puts the best box in front.
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(c < b);

    // The bounds are width, then height. Horizontally -5 to 25 is cut to 0 to 20, and vertically
    // 10 to 510 is cut to 10 to 100, leaving a height of 90.
    cv::Rect_<int> rect(-5, 10, 30, 500);
    clip_bbox(rect, 20, 100);
    EXPECT_EQ(rect, cv::Rect_<int>(0, 10, 20, 90));

    // Here the four numbers are x, y, width and height. The squares share 5 x 10 = 50, and the
    // union is 100 + 100 - 50 = 150.
    std::vector<float> p = {0, 0, 10, 10}, q = {5, 0, 10, 10};
    EXPECT_FLOAT_EQ(cmp_iou(p, q), 50.0f / 150);

    std::vector<unsigned char> pixels(256);
    for (int i = 0; i < 256; ++i) pixels[i] = (unsigned char)i;
    // The last argument is the exponent itself: 64 becomes sqrt(64 / 255) * 255 = 127.75 and is
    // rounded to 128. One pixel of each value covers the whole range.
    GammaCorrection2(pixels.data(), 256, 0.5f);
    cv::Mat ref(1, 256, CV_32F);
    for (int i = 0; i < 256; ++i) ref.at<float>(i) = float(i) / 255;
    cv::pow(ref, 0.5, ref);  // OpenCV's own power as the peer
    for (int i = 0; i < 256; ++i) EXPECT_EQ(pixels[i], cv::saturate_cast<unsigned char>(ref.at<float>(i) * 255)) << i;

    EXPECT_TRUE(org_idx.empty());
}

TEST(DetectorUnits, GestureNamesAreGbk) {
    struct Case {
        int type, kind;
        const char* utf8;  // converted by iconv, the peer
    } cases[] = {{1, 0, "双手爱心"}, {2, 5, "单手爱心"}, {3, 0, "点赞"}, {4, 0, "鼓掌合"}, {6, 8, "手指"}};
    for (const Case& c : cases) {
        // printf '%s' adds no line end, which would otherwise be part of the expected name.
        const std::string cmd = std::string("printf '%s' '") + c.utf8 + "' | iconv -f UTF-8 -t GBK";
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string gbk;
        char buf[64];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) gbk.append(buf, n);
        ASSERT_EQ(pclose(pipe), 0) << "iconv is a required peer";
        EXPECT_EQ(num2gesture_lower(c.type, c.kind), gbk) << c.utf8;
    }
    // The third name again as plain bytes, two for each character, which does not depend on iconv.
    EXPECT_EQ(num2gesture_lower(3, 0), "\xb5\xe3\xd4\xde");
    EXPECT_EQ(num2gesture_lower(5, 7), "finger_start");
    EXPECT_EQ(num2gesture_lower(5, 8), "fist");
    EXPECT_EQ(num2gesture_lower(5, 1), "others");
    EXPECT_EQ(num2gesture_lower(6, 1), "others");
    EXPECT_EQ(num2gesture_lower(7, 8), "others");
    // An unknown type gives an empty name, while an unknown kind of types 5 and 6 gives "others".
    EXPECT_EQ(num2gesture_lower(9, 0), "");
}

TEST(DetectorUnits, DestroyTwiceAndNoNetwork) {
    std::string path = "/nonexistent/face.bin";
    Detector d(path);
    std::vector<DetectionResult> results;
    d.process(Square(280, 24, 128), results);  // no init: nothing
    EXPECT_TRUE(results.empty());
    // destroy() has to work on a detector that holds no network, and again right after itself;
    // init and process can still be called afterwards.
    d.destroy();
    d.destroy();
    EXPECT_EQ(d.init(path), -1);
    EXPECT_EQ(d.process(Square(280, 24, 128), results), 0);
}

}  // namespace
