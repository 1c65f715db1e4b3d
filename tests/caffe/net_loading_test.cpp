// Networks from text and weights from memory: the text constructor against
// Caffe's file constructor, half weights against float weights and against
// OpenCV's Caffe reader, the readers' failures, and what loading prints.
#include <climits>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "caffe/net.hpp"
#include "caffe/util/io.hpp"
#include "caffe/util/upgrade_proto.hpp"
#include "model_kit.h"
#include "test_util.h"

namespace {

using modeltest::forward;
using modeltest::max_difference;
using modeltest::pattern;

// The array readers take a non-const pointer, hence the cast. The pointer goes into the string's
// own buffer and holds only while that string lives unchanged.
unsigned char* Bytes(const std::string& s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())); }

// The first argument is the network text itself, not a path. A failed copy is recorded by EXPECT
// and the network is still returned, so callers go on to their own comparisons.
std::unique_ptr<caffe::Net<float>> FromText(const std::string& text, const std::string& weights) {
    auto net = std::make_unique<caffe::Net<float>>(text, 0, nullptr, nullptr);
    EXPECT_TRUE(net->CopyTrainedLayersFromArray(Bytes(weights), static_cast<long long>(weights.size())));
    return net;
}

// Number of values in the first input blob, which is the length a test's input vector must have.
// at() throws if the network has no input.
int InputCount(caffe::Net<float>& net) { return net.input_blobs().at(0)->count(); }

struct NetCase {
    const char* name;
    std::string (*text)();
    const char* unshared;  // a blob that no in-place layer rewrites
};
// The table keeps functions rather than strings, so a network's text is built when a test calls
// c.text().
const NetCase kNets[] = {{"tiny", modeltest::tiny_net_text, "fc"}, {"wide", modeltest::wide_net_text, "flat"}};

// Both networks get the same text and weights, one from memory and one from files, then names,
// shapes and outputs are compared.
TEST(NetLoading, TextAndFileConstructorsBuildTheSameNetwork) {
    testutil::TempDir dir("net");
    for (const NetCase& c : kNets) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        const std::string weights = modeltest::weights_for(text);
        ASSERT_FALSE(weights.empty());
        ASSERT_TRUE(testutil::write_text(dir.file("net.prototxt"), text));
        ASSERT_TRUE(testutil::write_file(dir.file("net.caffemodel"), weights.data(), weights.size()));

        auto mine = FromText(text, weights);
        caffe::Net<float> theirs(dir.file("net.prototxt"), caffe::TEST);
        theirs.CopyTrainedLayersFrom(dir.file("net.caffemodel"));

        EXPECT_EQ(mine->phase(), caffe::TEST);
        EXPECT_EQ(mine->layer_names(), theirs.layer_names());
        EXPECT_EQ(mine->blob_names(), theirs.blob_names());
        // Blobs are compared by position, which is meaningful because the name lists were just
        // required to match in order.
        for (size_t i = 0; i < theirs.blobs().size(); ++i) {
            EXPECT_EQ(mine->blobs()[i]->shape(), theirs.blobs()[i]->shape()) << theirs.blob_names()[i];
        }
        const std::vector<float> input = pattern(InputCount(theirs));
        const std::vector<float> a = forward(*mine, input, "prob");
        const std::vector<float> b = forward(theirs, input, "prob");
        ASSERT_FALSE(a.empty());
        // Exact equality, with no tolerance: the same layers, weights and input must give the same
        // floats.
        EXPECT_EQ(a, b);

        // An anchor table for a network without anchor layers changes nothing.
        std::vector<float> anchors = {-8, -8, 8, 8, -16, -16, 16, 16};
        // The eight floats are passed as 2 rows of 4. The vector outlives the forward call below,
        // so the check holds whether the network copies the table or keeps the pointer.
        mine->setparatem(anchors.data(), 2, 4);
        EXPECT_EQ(forward(*mine, input, "prob"), a);
    }
}

TEST(NetLoading, HalfWeightsAgreeWithFloatAndWithOpenCv) {
    for (const NetCase& c : kNets) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        const std::string weights = modeltest::weights_for(text, 5);
        const std::string half = modeltest::half_weights(weights);
        // The values shrink to half, but names and shapes keep their size, so the limit is 60
        // percent instead of 50: 1000 bytes must come down below 600.
        ASSERT_LT(half.size(), weights.size() * 6 / 10);  // two bytes a value instead of four

        auto full = FromText(text, weights);
        auto small = FromText(text, half);
        const std::vector<float> input = pattern(InputCount(*full), 9);
        // The layer before the softmax, where differences are not squeezed.
        const std::vector<float> a = forward(*full, input, "fc");
        const std::vector<float> b = forward(*small, input, "fc");
        ASSERT_FALSE(a.empty());
        // The tolerance grows with the largest output magnitude. If that is 10, the bound is 4e-3
        // * 11 = 0.044; with outputs near zero it stays close to 4e-3.
        double scale = 0;
        for (float v : a) scale = std::max(scale, double(std::fabs(v)));
        EXPECT_GT(max_difference(a, b), 0.0);  // the weights did change
        EXPECT_LT(max_difference(a, b), 4e-3 * (1 + scale));

        // OpenCV's own Caffe reader takes raw_data as FLOAT16 too. It runs on
        // this thread (its worker pool is not visible to ThreadSanitizer).
        cv::setNumThreads(0);
        // Reads the same text and half weights from memory, so both libraries start from identical
        // bytes.
        cv::dnn::Net peer = cv::dnn::readNetFromCaffe(text.data(), text.size(), half.data(), half.size());
        ASSERT_FALSE(peer.empty());
        peer.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        peer.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        const std::vector<int> shape = small->input_blobs()[0]->shape();
        // This Mat is only a header over the input vector and copies nothing, so input must
        // outlive it. The cast is needed because the constructor takes a non-const pointer.
        cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F, const_cast<float*>(input.data()));
        peer.setInput(blob);
        // (Blobs computed in place, such as "conv1" after its ReLU, are the
        // layer's input in OpenCV: compare blobs that no later layer rewrites.)
        for (const char* output : {c.unshared, "prob"}) {
            cv::Mat out = peer.forward(output);
            const std::vector<float> theirs(out.ptr<float>(), out.ptr<float>() + out.total());
            // OpenCV is compared with the half network, not the full one. Rounding of the weights
            // is then common to both sides, which allows a much tighter bound than the one above.
            EXPECT_LT(max_difference(forward(*small, input, output), theirs), 1e-4) << output;
        }
    }
}

// Bad input has to come back as false from each reader, without ending the process. The same param
// is reused throughout, and the last successful read leaves the tiny network in it for the binary
// part.
TEST(NetLoading, ReadersReportFailure) {
    testutil::TempDir dir("net");
    caffe::NetParameter param;
    EXPECT_FALSE(caffe::ReadProtoFromTextFile(dir.file("missing.prototxt").c_str(), &param));
    EXPECT_FALSE(caffe::ReadProtoFromTextFile(dir.path().c_str(), &param));  // a folder
    // The brace is never closed, so the file opens but its text does not parse.
    ASSERT_TRUE(testutil::write_text(dir.file("bad.prototxt"), "layer { name: \"x\" \n"));
    EXPECT_FALSE(caffe::ReadProtoFromTextFile(dir.file("bad.prototxt").c_str(), &param));
    ASSERT_TRUE(testutil::write_text(dir.file("good.prototxt"), modeltest::tiny_net_text()));
    ASSERT_TRUE(caffe::ReadProtoFromTextFile(dir.file("good.prototxt").c_str(), &param));
    EXPECT_EQ(param.layer_size(), 6);

    EXPECT_FALSE(caffe::ReadNetParamsFromTextString("layer { name: ", &param));
    // Well-formed text still fails when it names a field the message does not have.
    EXPECT_FALSE(caffe::ReadNetParamsFromTextString("no_such_field: 1", &param));
    EXPECT_TRUE(caffe::ReadNetParamsFromTextString(modeltest::tiny_net_text(), &param));

    std::string wire;
    // Gives a valid binary message, read back first to show that the failures below come from the
    // changed size or pointer.
    ASSERT_TRUE(param.SerializeToString(&wire));
    caffe::NetParameter back;
    EXPECT_TRUE(caffe::ReadNetParamsFromBinaryArray(Bytes(wire), static_cast<long long>(wire.size()), &back));
    EXPECT_EQ(back.layer_size(), 6);
    // The first row drops the last three bytes, so the final field is incomplete. The row over
    // INT_MAX claims 2147483648 bytes, far more than the buffer holds, so it must be refused by
    // its size before anything is read.
    const struct {
        const char* what;
        unsigned char* data;
        long long size;
    } bad[] = {
        {"cut in a field", Bytes(wire), static_cast<long long>(wire.size()) - 3},
        {"negative size", Bytes(wire), -1},
        {"over INT_MAX", Bytes(wire), static_cast<long long>(INT_MAX) + 1},
        {"null data", nullptr, 10},
    };
    for (const auto& b : bad) {
        caffe::NetParameter out;
        EXPECT_FALSE(caffe::ReadProtoFromBinaryArray(b.data, b.size, &out)) << b.what;
    }

    auto net = std::make_unique<caffe::Net<float>>(modeltest::tiny_net_text(), 0, nullptr, nullptr);
    std::string garbage = "\xff\xff\xff\xff";
    // The copy method of a network must pass on the parse failure too, not only the free
    // functions.
    EXPECT_FALSE(net->CopyTrainedLayersFromArray(Bytes(garbage), 4));
}

// Nothing of a network's text reaches the log or the console while it is
// built from text and its weights are copied; the trace switch prints the
// loading trace on standard output.
TEST(NetLoading, LoadingPrintsNothingOfTheNetworkUnlessTraced) {
    std::string text = modeltest::tiny_net_text();
    // Made before the text is altered. The edits below change the network's name and a filler
    // setting, so the weights still fit.
    const std::string weights = modeltest::weights_for(text);
    // The lengths 12 and 8 are those of the searched strings. If one were missing, find would
    // return npos and replace would throw.
    text.replace(text.find("name: \"tiny\""), 12, "name: \"zqhiddennet\"");
    text.replace(text.find("std: 0.3"), 8, "std: 0.3125");
    // Sends glog to standard error from its lowest severity up, so that a logged line lands in the
    // capture below.
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = 0;
    FLAGS_v = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The network and the folder live in this block, so whatever their destruction prints is
        // captured as well.
        auto net = FromText(text, weights);
        caffe::NetParameter param;
        testutil::TempDir dir("net");
        testutil::write_text(dir.file("n.prototxt"), text);
        caffe::ReadProtoFromTextFile(dir.file("n.prototxt").c_str(), &param);
        // A parse error says where, not what it read there.
        EXPECT_FALSE(caffe::ReadNetParamsFromTextString("layer { zqhiddennet: 1 }", &param));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    FLAGS_logtostderr = false;
    // Standard output must be empty, while standard error may hold log lines as long as neither
    // marker appears in them.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("zqhiddennet"), std::string::npos) << err;
    EXPECT_EQ(err.find("0.3125"), std::string::npos) << err;
    EXPECT_NE(err.find("network text does not parse (line 1, column "), std::string::npos) << err;

    // The switch stays on until it is turned off again, which happens below before the trace is
    // examined. The checks in between are non-fatal, so a failure there cannot skip that step.
    caffe::SetLoadingTrace(true);
    testing::internal::CaptureStdout();
    {
        testutil::TempDir dir("net");
        testutil::write_text(dir.file("n.prototxt"), text);
        caffe::NetParameter param;
        EXPECT_TRUE(caffe::ReadProtoFromTextFile(dir.file("n.prototxt").c_str(), &param));
        // The missing file is read on purpose: the trace of a failed open is among the expected
        // strings.
        EXPECT_FALSE(caffe::ReadProtoFromTextFile(dir.file("none").c_str(), &param));
        auto net = FromText(text, weights);
    }
    const std::string traced = testing::internal::GetCapturedStdout();
    caffe::SetLoadingTrace(false);
    // Each string is searched for anywhere in the trace and must match byte for byte, spelling
    // included; their order is not checked.
    for (const char* line : {"param_file.c_str():a:", "param_file_open\n", "已经存在", "param_file.c_str():c1",
                             "param_file.c_str():d:wd", "param_file_open_failue", "没有被创建", "FromProto1-3:108,108,0",
                             "FromProto=----=--------------"}) {
        EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced;
    }
}

}  // namespace
