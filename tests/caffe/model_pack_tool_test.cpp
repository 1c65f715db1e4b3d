// zrvk-model-pack: the bundles it writes decipher with openssl into the
// documented payload and load through Classifier::init; its check reads
// them back; the key never comes from or goes to the command line; failures
// exit non-zero.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "caffe/proto/caffe.pb.h"
#include "frcnn/Classifier.h"
#include "kit/BundleWriter.h"
#include "model_kit.h"
#include "test_util.h"

namespace {

const std::string kTool = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-model-pack/zrvk-model-pack";

// The command is a shell line with pipes and redirections in it, so each path is quoted on its own
// and the operators stay outside the quotes.
std::string Q(const std::string& s) { return testutil::shell_quote(s); }

// The caller quotes whatever is inside args. A stdin_file is attached by shell redirection, so its
// path shows in the shell line but not among the tool's arguments; without one, standard input is
// left alone.
testutil::CommandResult Tool(const std::string& args, const std::string& stdin_file = "") {
    std::string command = Q(kTool) + " " + args;
    if (!stdin_file.empty()) command += " < " + Q(stdin_file);
    return testutil::run_command(command, 120000);
}

// Cut to 32 hex digits, which are the 16 bytes of an AES-128 key in the form openssl takes after
// -K.
std::string KeyHex() { return std::string(modeltest::kKeyText).substr(0, 32); }

// Looks for 12 characters from the middle of the key, not the whole, so a partial print is caught
// too: output holding just the first 16 digits contains characters 4 to 15 and fails.
void ExpectNoKey(const testutil::CommandResult& r) {
    EXPECT_EQ((r.out + r.err).find(KeyHex().substr(4, 12)), std::string::npos) << r.out << r.err;
}

class ModelPackTool : public ::testing::Test {
protected:
    // The assertions are fatal, and gtest skips the test body when SetUp fails fatally, so no test
    // runs without openssl or its input files. The key file ends in a newline, which the tool has
    // to accept after the key.
    void SetUp() override {
        ASSERT_TRUE(testutil::have_tool("openssl")) << "openssl is the peer of this test";
        text = modeltest::wide_net_text();
        ASSERT_TRUE(testutil::write_text(dir.file("net.prototxt"), text));
        ASSERT_TRUE(testutil::write_text(dir.file("key"), std::string(modeltest::kKeyText) + "\n"));
    }

    testutil::TempDir dir{"pack"};
    // Holds the same bytes as net.prototxt, so that a test can rebuild the expected payload from
    // it.
    std::string text;
};

TEST_F(ModelPackTool, PacksWhatOpensslDeciphersAndTheLoaderRuns) {
    testutil::CommandResult r = Tool("weights --seed 4 " + Q(dir.file("net.prototxt")) + " " + Q(dir.file("w.caffemodel")));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const testutil::Bytes weights = testutil::read_file(dir.file("w.caffemodel"));
    ASSERT_FALSE(weights.empty());
    caffe::NetParameter record;
    ASSERT_TRUE(record.ParseFromArray(weights.data(), static_cast<int>(weights.size())));
    EXPECT_EQ(record.layer_size(), 16);

    struct Case {
        const char* what;
        std::string options;
        bool half;
    } const cases[] = {
        {"float, key from a file", "--key-file " + Q(dir.file("key")), false},
        {"half, key on standard input", "--half --key-stdin", true},
    };
    // One output per case. The same index names the bundles b0.bin and b1.bin, and b0.bin, the
    // float one, is read again after the loop.
    std::vector<float> outputs[2];
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = dir.file(std::string("b") + std::to_string(index) + ".bin");
        r = Tool("pack " + c.options + " " + Q(dir.file("net.prototxt")) + " " + Q(dir.file("w.caffemodel")) + " " +
                     Q(bundle),
                 c.half ? dir.file("key") : "");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ExpectNoKey(r);

        // openssl deciphers everything after the lead block into the payload:
        // zero-padded 8-digit lengths, the text with one NUL, the weights,
        // then the padding 1, 2, 3, ...
        const testutil::CommandResult o = testutil::run_command(
            "tail -c +17 " + Q(bundle) + " | openssl enc -d -aes-128-ecb -nopad -K " + KeyHex() + " -out " +
            Q(dir.file("payload")));
        ASSERT_EQ(o.exitCode, 0) << o.err;
        const testutil::Bytes payload = testutil::read_file(dir.file("payload"));
        // The tool is given the float weights in both cases. With --half it converts them itself,
        // and its result must match half_weights byte for byte, because the payloads are compared
        // as whole strings.
        std::string expected_weights(weights.begin(), weights.end());
        if (c.half) expected_weights = modeltest::half_weights(expected_weights);
        std::string expected;
        ASSERT_TRUE(caffe::kit::MakePayload(text, expected_weights, &expected));
        char lengths[32];
        // The length counts the closing NUL: a text of 1234 bytes gives "00001235".
        std::snprintf(lengths, sizeof lengths, "%08zu", text.size() + 1);
        EXPECT_EQ(expected.substr(0, 8), lengths);
        // Fatal, because the next comparison reads expected.size() bytes from the payload. It also
        // demands at least 16 bytes of padding, so the loop below cannot pass by having nothing to
        // look at.
        ASSERT_GE(payload.size(), expected.size() + 16);
        EXPECT_EQ(std::string(payload.begin(), payload.begin() + expected.size()), expected);
        // The padding restarts from 1 at the first byte after the weights, whatever the payload's
        // length.
        for (size_t i = expected.size(); i < payload.size(); ++i) {
            EXPECT_EQ(payload[i], i - expected.size() + 1) << i;
        }

        r = Tool("check --key-file " + Q(dir.file("key")) + " " + Q(bundle));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Convolution"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1x6x12x12"), std::string::npos) << r.out;
        // Each bundle must report none of the other kind of value: the half one "0 float", the
        // float one "0 half".
        EXPECT_NE(r.out.find(c.half ? "0 float" : "0 half"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" loads"), std::string::npos) << r.out;
        ExpectNoKey(r);

        // init is handed only a path, so the key is set up before it. Being declared first, this
        // object is also destroyed after the classifier.
        modeltest::ScopedKey key;
        caffe::frcnn::Classifier classifier;
        std::string path = bundle;
        ASSERT_EQ(classifier.init(path), 0);
        outputs[index] = modeltest::forward(*classifier.net(), modeltest::pattern(4 * 12 * 12), "prob");
        ASSERT_EQ(outputs[index].size(), 7u);
        ++index;
    }
    // The two bundles differ only in the precision of their weights, so the outputs may differ by
    // rounding but not by more than this bound.
    EXPECT_LT(modeltest::max_difference(outputs[0], outputs[1]), 1e-2);
    // Every bundle has a lead block of its own.
    r = Tool("pack --key-file " + Q(dir.file("key")) + " " + Q(dir.file("net.prototxt")) + " " +
             Q(dir.file("w.caffemodel")) + " " + Q(dir.file("again.bin")));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const testutil::Bytes a = testutil::read_file(dir.file("b0.bin"));
    const testutil::Bytes b = testutil::read_file(dir.file("again.bin"));
    // Fatal, since std::equal below takes only a start for b and would read past its end if b were
    // shorter.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
    // The same text, weights and key give the same bytes after the lead block, as ECB mode takes
    // nothing else into account.
    EXPECT_TRUE(std::equal(a.begin() + 16, a.end(), b.begin() + 16));
}

// Status 2 is for a command line the tool does not accept, status 1 for a proper command that
// fails on its files or key.
TEST_F(ModelPackTool, FailuresExitNonZero) {
    // The weights must exist first, so that the pack rows below fail for the argument they vary
    // and not for a missing file.
    ASSERT_EQ(Tool("weights " + Q(dir.file("net.prototxt")) + " " + Q(dir.file("w.caffemodel"))).exitCode, 0);
    ASSERT_TRUE(testutil::write_text(dir.file("bad.prototxt"),
                                     "layer { name: \"a\" type: \"NoSuchLayer\" top: \"a\" }\n"));
    ASSERT_TRUE(testutil::write_text(dir.file("short-key"), "0123456789abcdef\n"));
    // Serves twice: as weights that do not parse in a pack row and as a bundle that does not
    // decipher in a check row.
    ASSERT_TRUE(testutil::write_text(dir.file("garbage.bin"), std::string(64, 'g')));
    const std::string net = Q(dir.file("net.prototxt"));
    const std::string w = Q(dir.file("w.caffemodel"));
    const std::string key = "--key-file " + Q(dir.file("key"));
    const std::string out = Q(dir.file("out.bin"));
    struct Case {
        std::string args;
        int status;
    } const cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"pack " + net + " " + w + " " + out, 2},                                   // no key
        {"pack --key " + KeyHex() + " " + net + " " + w + " " + out, 2},            // never on argv
        {"pack --key=" + KeyHex() + " " + net + " " + w + " " + out, 2},
        {"pack " + key + " " + Q(dir.file("none.prototxt")) + " " + w + " " + out, 1},
        {"pack " + key + " " + Q(dir.file("bad.prototxt")) + " " + w + " " + out, 1},
        {"pack " + key + " " + net + " " + Q(dir.file("garbage.bin")) + " " + out, 1},
        {"pack --key-file " + Q(dir.file("short-key")) + " " + net + " " + w + " " + out, 1},
        {"pack " + key + " " + net + " " + w + " " + Q(dir.file("no/such/folder/out.bin")), 1},
        {"check " + key + " " + Q(dir.file("garbage.bin")), 1},
        {"check " + key + " " + Q(dir.file("none.bin")), 1},
        {"weights " + Q(dir.file("bad.prototxt")) + " " + Q(dir.file("x.caffemodel")), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const testutil::CommandResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        // The two rows that put the key in the arguments are left out; in the others the key must
        // stay out of the output even when the tool fails.
        if (c.args.find("--key ") == std::string::npos && c.args.find("--key=") == std::string::npos) {
            ExpectNoKey(r);
        }
    }
    // Nothing is left behind by a refused pack.
    EXPECT_TRUE(testutil::read_file(dir.file("out.bin")).empty());

    // A bundle under another key does not check.
    ASSERT_EQ(Tool("pack " + key + " " + net + " " + w + " " + out).exitCode, 0);
    // Has the full 32 digits, unlike short-key, so the check gets past the key's form and fails on
    // what the bundle deciphers to.
    ASSERT_TRUE(testutil::write_text(dir.file("other-key"), "11111111111111111111111111111111\n"));
    const testutil::CommandResult r = Tool("check --key-file " + Q(dir.file("other-key")) + " " + out);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The first test finds " loads" in the output of a successful check, so here it must be
    // missing.
    EXPECT_EQ(r.out.find(" loads"), std::string::npos);
}

}  // namespace
