// The face network runner on small networks made here with Caffe's fillers:
// input shapes and means, the three passes beside OpenCV's dnn running the
// same plain files, and networks and images that do not fit a pass (which
// must fail without Caffe aborting or a read past a blob).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "model_kit.h"
#include "nets/CaffeFace.h"
#include "test_util.h"

namespace {

using caffe::CaffeFace;

// The tracking network: a 1x60x60 crop, landmarks first, then "fc6_face".
std::string TrackNet(int channels = 1, int points = 202, bool face_scores = true) {
    std::string t = R"(name: "track"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: )" +
                    std::to_string(channels) + R"( dim: 60 dim: 60 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 6 kernel_size: 5 stride: 2
    weight_filler { type: "gaussian" std: 0.002 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "fc5_points" type: "InnerProduct" bottom: "pool1" top: "fc5_points"
  inner_product_param { num_output: )" + std::to_string(points) + R"( weight_filler { type: "xavier" } } }
)";
    if (face_scores)
        t += R"(layer { name: "fc6_face" type: "InnerProduct" bottom: "pool1" top: "fc6_face"
  inner_product_param { num_output: 2 weight_filler { type: "xavier" } } }
)";
    return t;
}

// The attribute network: a colour crop, three heads of 2, 10 and 80.
std::string AttributeNet(int channels = 3, int age = 80, bool beauty = true) {
    std::string t = R"(name: "attributes"
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: )" +
                    std::to_string(channels) + R"( dim: 32 dim: 32 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: 8 kernel_size: 3 stride: 2
    weight_filler { type: "gaussian" std: 0.01 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: AVE kernel_size: 3 stride: 2 } }
layer { name: "gender_class" type: "InnerProduct" bottom: "pool1" top: "gender_class"
  inner_product_param { num_output: 2 weight_filler { type: "xavier" } } }
)";
    if (beauty)
        t += R"(layer { name: "beauty_class" type: "InnerProduct" bottom: "pool1" top: "beauty_class"
  inner_product_param { num_output: 10 weight_filler { type: "xavier" } } }
)";
    t += R"(layer { name: "age_class" type: "InnerProduct" bottom: "pool1" top: "age_class"
  inner_product_param { num_output: )" + std::to_string(age) + R"( weight_filler { type: "xavier" } } }
)";
    return t;
}

// The verification network: "data" of 3x40x36, the feature is "pool1".
std::string FeatureNet(const std::string& input = "data") {
    return R"(name: "verify"
layer { name: ")" + input + R"(" type: "Input" top: ")" + input + R"(" input_param { shape { dim: 1 dim: 3 dim: 40 dim: 36 } } }
layer { name: "conv1" type: "Convolution" bottom: ")" + input + R"(" top: "conv1"
  convolution_param { num_output: 4 kernel_size: 3 pad: 1
    weight_filler { type: "gaussian" std: 0.01 } bias_filler { type: "gaussian" std: 0.1 } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1" pooling_param { pool: MAX kernel_size: 4 stride: 4 } }
layer { name: "fc" type: "InnerProduct" bottom: "pool1" top: "fc" inner_product_param { num_output: 3 weight_filler { type: "xavier" } } }
)";
}

// Any input shape, one fully connected output.
std::string ShapeNet(const std::string& dims) {
    return R"(name: "shape"
layer { name: "data" type: "Input" top: "data" input_param { shape { )" + dims + R"( } } }
layer { name: "fc" type: "InnerProduct" bottom: "data" top: "fc" inner_product_param { num_output: 2 weight_filler { type: "xavier" } } }
)";
}

// A drawn face: skin ellipse on a background, dark eyes and mouth; `shift`
// moves and `open` widens the mouth, so crops differ.
cv::Mat FaceCrop(cv::Size size, int shift, int open, bool colour) {
    cv::Mat img(size, CV_8UC3, cv::Scalar(40 + 3 * shift, 90, 150));
    const cv::Point c(size.width / 2 + shift, size.height / 2 + shift / 2);
    const int rx = size.width * 3 / 8, ry = size.height * 9 / 20;
    cv::ellipse(img, c, cv::Size(rx, ry), 5.0 * shift, 0, 360, cv::Scalar(120, 160, 210), cv::FILLED);
    for (int side : {-1, 1})
        cv::circle(img, c + cv::Point(side * rx / 2, -ry / 3), std::max(1, rx / 6), cv::Scalar(30, 30, 60), cv::FILLED);
    cv::ellipse(img, c + cv::Point(0, ry / 2), cv::Size(rx / 2, 1 + open), 0, 0, 360, cv::Scalar(40, 30, 90), cv::FILLED);
    if (colour) return img;
    cv::Mat grey;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

std::vector<float> Values(const cv::Mat& blob) {
    const cv::Mat flat = blob.reshape(1, 1);
    return std::vector<float>(flat.begin<float>(), flat.end<float>());
}

// Within 1e-4 of the peer, relative to values above 1.
void ExpectClose(const std::vector<float>& ours, const std::vector<float>& peer, const std::string& what) {
    ASSERT_EQ(ours.size(), peer.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(ours[i], peer[i], 1e-4 * std::max(1.0f, std::fabs(peer[i]))) << what << " value " << i;
}

class CaffeFaceTest : public ::testing::Test {
protected:
    // A network made with seed 1: bundle and plain files; its bundle path.
    std::string Make(const std::string& name, const std::string& text) {
        const std::string weights = modeltest::weights_for(text, 1);
        EXPECT_FALSE(weights.empty()) << name;
        EXPECT_TRUE(testutil::write_file(dir.file(name + ".prototxt"), testutil::Bytes(text.begin(), text.end())));
        EXPECT_TRUE(
            testutil::write_file(dir.file(name + ".caffemodel"), testutil::Bytes(weights.begin(), weights.end())));
        const std::string path = dir.file(name + ".bin");
        EXPECT_TRUE(modeltest::write_bundle(path, text, weights));
        return path;
    }
    std::unique_ptr<CaffeFace> Load(const std::string& name, const std::string& text) {
        auto net = std::make_unique<CaffeFace>();
        EXPECT_EQ(net->init(Make(name, text)), 0) << name;
        return net;
    }
    cv::dnn::Net Peer(const std::string& name) {
        cv::dnn::Net peer = cv::dnn::readNetFromCaffe(dir.file(name + ".prototxt"), dir.file(name + ".caffemodel"));
        EXPECT_FALSE(peer.empty()) << name;
        return peer;
    }

    modeltest::ScopedKey key;
    testutil::TempDir dir{"zrvk-caffe-face"};
};

TEST_F(CaffeFaceTest, InputShapeWrappedChannelsAndMeans) {
    struct Case {
        const char* dims;
        int channels, height, width;
        std::vector<float> means;
        int mean_channels;
        std::vector<float> mean_pixel;  // of the mean image
    } cases[] = {
        {"dim: 1 dim: 10", 10, 1, 1, {7}, 1, {7}},
        {"dim: 1 dim: 3 dim: 5", 3, 5, 1, {1, 2, 3}, 3, {1, 2, 3}},
        {"dim: 1 dim: 3 dim: 8 dim: 6", 3, 8, 6, {104, 117, 123}, 3, {104, 117, 123}},
        // fewer means than channels: the missing ones are 0, nothing read past the vector
        {"dim: 1 dim: 3 dim: 4 dim: 4", 3, 4, 4, {50}, 3, {50, 0, 0}},
        {"dim: 1 dim: 1 dim: 60 dim: 60", 1, 60, 60, {9, 8, 7, 6, 5}, 1, {9}},
        {"dim: 1 dim: 4 dim: 3 dim: 2", 4, 3, 2, {1, 2, 3, 4}, 1, {1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dims);
        auto net = Load("shape" + std::to_string(n++), ShapeNet(c.dims));
        EXPECT_EQ(net->input_channels(), c.channels);
        EXPECT_EQ(net->input_height(), c.height);
        EXPECT_EQ(net->input_width(), c.width);

        std::vector<cv::Mat> planes;
        net->WrapInputLayer(&planes);
        ASSERT_EQ(int(planes.size()), c.channels);
        const float* input = net->net()->input_blobs()[0]->cpu_data();
        for (int i = 0; i < c.channels; ++i) {
            EXPECT_EQ(planes[i].size(), cv::Size(c.width, c.height));
            EXPECT_EQ(reinterpret_cast<const float*>(planes[i].data), input + i * c.width * c.height);
        }

        net->SetMean(c.means);
        const cv::Mat& mean = net->mean_image();
        ASSERT_EQ(mean.channels(), c.mean_channels);
        EXPECT_EQ(mean.size(), cv::Size(c.width, c.height));
        std::vector<cv::Mat> mean_planes;
        cv::split(mean, mean_planes);
        for (int i = 0; i < c.mean_channels; ++i) {
            double lo, hi;
            cv::minMaxLoc(mean_planes[i], &lo, &hi);
            EXPECT_EQ(lo, c.mean_pixel[i]);
            EXPECT_EQ(hi, c.mean_pixel[i]);
        }
    }
}

TEST_F(CaffeFaceTest, ThreePassesAgreeWithOpenCvDnn) {
    auto track = Load("track", TrackNet());
    auto attr = Load("attr", AttributeNet());
    auto verify = Load("verify", FeatureNet());
    ASSERT_EQ(track->CheckForwardTrack(), 0);
    ASSERT_EQ(attr->CheckForwardFaceAtr(), 0);
    ASSERT_EQ(verify->CheckExtractFeatures("pool1"), 0);
    cv::dnn::Net track_peer = Peer("track"), attr_peer = Peer("attr"), verify_peer = Peer("verify");
    const std::vector<float> means = {104.008f, 116.669f, 122.675f};
    attr->SetMean(means);
    verify->SetMean(means);
    const cv::Scalar mean_scalar(means[0], means[1], means[2]);

    std::vector<float> previous;
    for (int shift : {-4, 0, 3}) {
        SCOPED_TRACE(shift);
        // Tracking: raw pixels of the grey crop, no mean, no scaling.
        const cv::Mat crop = FaceCrop({60, 60}, shift, shift + 4, false);
        const auto ours = track->forwardtrack(crop, 0, 0, 0);
        ASSERT_EQ(ours.size(), 2u);
        track_peer.setInput(cv::dnn::blobFromImage(crop));
        std::vector<cv::Mat> outs;
        track_peer.forward(outs, std::vector<cv::String>{"fc5_points", "fc6_face"});
        ExpectClose(ours[0], Values(outs[0]), "landmarks");
        ExpectClose(ours[1], Values(outs[1]), "face scores");
        EXPECT_NE(ours[0], previous);  // the crops differ, so must the landmarks
        previous = ours[0];

        // Attributes: a colour crop of another size, resized, means subtracted.
        const cv::Mat face = FaceCrop({45, 50}, shift, 2, true);
        const auto attrs = attr->forwardfaceatr(face, 0, 0, 0);
        ASSERT_EQ(attrs.size(), 3u);
        attr_peer.setInput(cv::dnn::blobFromImage(face, 1.0, cv::Size(32, 32), mean_scalar, false, false));
        attr_peer.forward(outs, std::vector<cv::String>{"gender_class", "beauty_class", "age_class"});
        ExpectClose(attrs[0], Values(outs[0]), "gender");
        ExpectClose(attrs[1], Values(outs[1]), "beauty");
        ExpectClose(attrs[2], Values(outs[2]), "age");

        // Verification feature: "pool1" of one item (4 x 10 x 9 values).
        cv::Mat still = FaceCrop({72, 80}, shift, 1, true);
        const cv::Mat original = still.clone();
        std::vector<float> feature(3, -1.0f);
        verify->ExtractFeatures(still, "pool1", &feature);
        EXPECT_EQ(still.size(), cv::Size(36, 40));  // resized in place to the size of "data"
        verify_peer.setInput(cv::dnn::blobFromImage(original, 1.0, cv::Size(36, 40), mean_scalar, false, false));
        ExpectClose(feature, Values(verify_peer.forward("pool1")), "feature");
    }
}

TEST_F(CaffeFaceTest, SecondFeatureCallKeepsOnlyItsValues) {
    auto verify = Load("verify", FeatureNet());
    verify->SetMean({104, 117, 123});
    std::vector<float> first, feature;
    cv::Mat a = FaceCrop({36, 40}, -3, 1, true), b = FaceCrop({36, 40}, 4, 6, true);
    verify->ExtractFeatures(a, "pool1", &first);
    verify->ExtractFeatures(a, "pool1", &feature);
    ASSERT_EQ(feature, first);
    verify->ExtractFeatures(b, "pool1", &feature);
    std::vector<float> alone;
    verify->ExtractFeatures(b, "pool1", &alone);
    EXPECT_EQ(feature.size(), 4u * 10 * 9);
    EXPECT_EQ(feature, alone);
    EXPECT_NE(feature, first);
}

// Networks that do not fit a pass: the check says -1 and the pass gives an
// empty result, with Caffe never asked for what it would abort on.
TEST_F(CaffeFaceTest, NetworksThatDoNotFitTheirPass) {
    enum Pass { Track, Attributes, Feature };
    struct Case {
        const char* what;
        Pass pass;
        std::string text;
        std::string feature_blob;
    } cases[] = {
        {"landmark output of 201 values", Track, TrackNet(1, 201), ""},
        {"no \"fc6_face\"", Track, TrackNet(1, 202, false), ""},
        {"colour input", Track, TrackNet(3), ""},
        {"age output of 79 values", Attributes, AttributeNet(3, 79), ""},
        {"no \"beauty_class\"", Attributes, AttributeNet(3, 80, false), ""},
        {"two-channel input", Attributes, AttributeNet(2), ""},
        {"feature blob missing", Feature, FeatureNet(), "pool9"},
        {"no blob \"data\"", Feature, FeatureNet("image"), "pool1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto net = Load("misfit" + std::to_string(n++), c.text);
        net->SetMean({100, 110, 120});
        const cv::Mat grey = FaceCrop({60, 60}, 0, 3, false), colour = FaceCrop({60, 60}, 0, 3, true);
        switch (c.pass) {
        case Track:
            EXPECT_EQ(net->CheckForwardTrack(), -1);
            EXPECT_TRUE(net->forwardtrack(grey, 0, 0, 0).empty());
            break;
        case Attributes:
            EXPECT_EQ(net->CheckForwardFaceAtr(), -1);
            EXPECT_TRUE(net->forwardfaceatr(colour, 0, 0, 0).empty());
            break;
        case Feature: {
            EXPECT_EQ(net->CheckExtractFeatures(c.feature_blob), -1);
            std::vector<float> feature(5, 1.0f);
            cv::Mat image = colour.clone();
            net->ExtractFeatures(image, c.feature_blob, &feature);
            EXPECT_TRUE(feature.empty());
            break;
        }
        }
    }
}

TEST_F(CaffeFaceTest, ImagesThatDoNotFitAPass) {
    auto track = Load("track", TrackNet());
    auto attr = Load("attr", AttributeNet());
    const cv::Mat good = FaceCrop({60, 60}, 0, 3, false);
    ASSERT_EQ(track->forwardtrack(good, 0, 0, 0).size(), 2u);
    cv::Mat as_float;
    good.convertTo(as_float, CV_32F);
    const struct {
        const char* what;
        cv::Mat crop;
    } crops[] = {
        {"colour crop", FaceCrop({60, 60}, 0, 3, true)},
        {"59 columns", FaceCrop({59, 60}, 0, 3, false)},
        {"61 rows", FaceCrop({60, 61}, 0, 3, false)},
        {"float crop", as_float},
        {"empty", cv::Mat()},
    };
    for (const auto& c : crops) EXPECT_TRUE(track->forwardtrack(c.crop, 0, 0, 0).empty()) << c.what;
    EXPECT_TRUE(attr->forwardfaceatr(cv::Mat(), 0, 0, 0).empty());
    // A grey or four-channel image is converted for a colour network.
    cv::Mat bgra;
    cv::cvtColor(FaceCrop({40, 40}, 0, 3, true), bgra, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(attr->forwardfaceatr(bgra, 0, 0, 0).size(), 3u);
    EXPECT_EQ(attr->forwardfaceatr(good, 0, 0, 0).size(), 3u);
    // What OpenCV cannot convert is refused, not thrown at the caller.
    std::vector<cv::Mat> planes;
    attr->WrapInputLayer(&planes);
    EXPECT_FALSE(attr->Preprocess(cv::Mat(10, 10, CV_64FC4, cv::Scalar::all(1)), &planes));
    EXPECT_TRUE(attr->forwardfaceatr(cv::Mat(10, 10, CV_64FC4, cv::Scalar::all(1)), 0, 0, 0).empty());

    // No network at all.
    CaffeFace none;
    std::vector<float> feature(2, 1.0f);
    cv::Mat image = good.clone();
    none.ExtractFeatures(image, "pool1", &feature);
    EXPECT_TRUE(feature.empty());
    EXPECT_TRUE(none.forwardtrack(good, 0, 0, 0).empty());
    EXPECT_TRUE(none.forwardfaceatr(good, 0, 0, 0).empty());
    EXPECT_EQ(none.CheckForwardTrack(), -1);
    EXPECT_EQ(none.CheckForwardFaceAtr(), -1);
    EXPECT_EQ(none.CheckExtractFeatures("pool1"), -1);
}

TEST_F(CaffeFaceTest, FailedLoadKeepsTheNetwork) {
    auto net = Load("track", TrackNet());
    const auto before = net->net();
    const cv::Mat crop = FaceCrop({60, 60}, 1, 3, false);
    const auto expected = net->forwardtrack(crop, 0, 0, 0);

    std::vector<unsigned char> corrupt = modeltest::bundle_bytes(TrackNet(), modeltest::weights_for(TrackNet(), 1));
    for (size_t i = 16; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5a;
    ASSERT_TRUE(testutil::write_file(dir.file("corrupt.bin"), testutil::Bytes(corrupt.begin(), corrupt.end())));
    ASSERT_TRUE(testutil::write_file(dir.file("empty.bin"), testutil::Bytes()));
    for (const char* name : {"missing.bin", "corrupt.bin", "empty.bin"}) {
        EXPECT_EQ(net->init(dir.file(name)), -1) << name;
        EXPECT_EQ(net->net(), before) << name;
    }
    EXPECT_EQ(net->forwardtrack(crop, 0, 0, 0), expected);

    CaffeFace fresh;
    EXPECT_EQ(fresh.init(dir.file("corrupt.bin")), -1);
    EXPECT_FALSE(fresh.net());

    // A second network of another input size keeps working with the means.
    auto attr = Load("attr", AttributeNet());
    attr->SetMean({104, 117, 123});
    ASSERT_EQ(attr->init(Make("verify", FeatureNet())), 0);
    EXPECT_EQ(attr->mean_image().size(), cv::Size(36, 40));
    std::vector<float> feature;
    cv::Mat face = FaceCrop({50, 50}, 0, 2, true);
    attr->ExtractFeatures(face, "pool1", &feature);
    EXPECT_EQ(feature.size(), 4u * 10 * 9);
}

TEST_F(CaffeFaceTest, PlainFilesBuildTheSameNetwork) {
    auto bundled = Load("track", TrackNet());
    CaffeFace plain(dir.file("track.prototxt"), dir.file("track.caffemodel"));
    ASSERT_TRUE(plain.net());
    EXPECT_EQ(plain.input_width(), 60);
    const cv::Mat crop = FaceCrop({60, 60}, 2, 5, false);
    EXPECT_EQ(plain.forwardtrack(crop, 0, 0, 0), bundled->forwardtrack(crop, 0, 0, 0));

    // Files Caffe's own readers would abort on.
    ASSERT_TRUE(testutil::write_file(dir.file("junk.caffemodel"), testutil::Bytes(100, 0xff)));
    const struct {
        const char *text, *weights;
    } bad[] = {{"missing.prototxt", "track.caffemodel"},
               {"track.prototxt", "missing.caffemodel"},
               {"track.prototxt", "junk.caffemodel"},
               {"track.caffemodel", "track.prototxt"}};
    for (const auto& b : bad) {
        CaffeFace net(dir.file(b.text), dir.file(b.weights));
        EXPECT_FALSE(net.net()) << b.text << " " << b.weights;
        EXPECT_TRUE(net.forwardtrack(crop, 0, 0, 0).empty());
    }
}

TEST(CaffeFaceKeyText, DecodesLikeTheSharedDecoder) {
    const struct {
        const char* text;
        int len;
        std::vector<unsigned char> bytes;  // empty: no array
        bool decoded;
    } cases[] = {
        {"00ff7a", 6, {0x00, 0xff, 0x7a}, true},
        {"1234567", 7, {0x12, 0x34, 0x56}, true},
        {"0A", 2, {}, false},
        {"g0", 2, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
        std::unique_ptr<unsigned char[]> got(CaffeFace::hexStringToByteArray(text.data(), c.len));
        ASSERT_EQ(bool(got), c.decoded) << c.text;
        if (got) {
            EXPECT_EQ(std::vector<unsigned char>(got.get(), got.get() + c.bytes.size()), c.bytes) << c.text;
        }
    }
}

}  // namespace
