// Model bundles through Classifier::init: the file layout's edge cases and
// hostile files in one table (every refusal is -1 with the process alive,
// the earlier network kept, and nothing of the key or the network text on
// the console), network replacement, and the model key setting.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "bundle/AES.h"
#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"
#include "frcnn/Classifier.h"
#include "model_kit.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The format's length fields are eight characters wide: 812 becomes "00000812" and -5 becomes
// "-0000005", the sign taking one place. A value above 99999999 would grow past the field and
// shift all that follows.
std::string Field(long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%08lld", value);
    return text;
}

// Changes the first match only. The text length field stands at the very start of a payload, so a
// search for it finds the field before anything in the text or the weights.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. Marked() inserts a string that contains the one
    // searched for, so starting again at the same place would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every layer and the network itself get names that start with "zq", so
// that a name on the console is easy to see.
std::string Marked(const std::string& text) { return ReplaceAll(text, "name: \"", "name: \"zq"); }

// A lead block, then the payload (zero-filled to whole blocks) enciphered
// block by block: any payload, even one the writer would never make.
Bytes Encipher(std::string payload, const Bytes& key, unsigned char lead = 0x5a) {
    // Rounds up to whole blocks of 16: 17 bytes become 32, and 16 stay 16.
    payload.resize((payload.size() + 15) / 16 * 16, '\0');
    Bytes k = key;
    // One schedule serves the lead block and all payload blocks. It belongs to this function and
    // is released with the same key size it was made for.
    unsigned char* schedule = caffe::AES::expandKey(128, k.data());
    Bytes file(16, lead);
    caffe::AES::encryptBlock(128, file.data(), schedule);
    for (size_t i = 0; i < payload.size(); i += 16) {
        Bytes block(payload.begin() + i, payload.begin() + i + 16);
        // Each block is enciphered on its own, without chaining, so a block's cipher text depends
        // on nothing but its 16 bytes and the key.
        caffe::AES::encryptBlock(128, block.data(), schedule);
        file.insert(file.end(), block.begin(), block.end());
    }
    caffe::AES::releaseSchedule(128, schedule);
    return file;
}

std::string Payload(const std::string& text, const std::string& weights) {
    // The text length counts the closing NUL, the weights length counts only the weights. A text
    // of 100 characters gives the field "00000101", the text at offset 8, its NUL at 108, the
    // second field at 109 and the weights from 117 on.
    return Field(text.size() + 1) + text + '\0' + Field(weights.size()) + weights;
}

class ModelBundle : public ::testing::Test {
protected:
    void SetUp() override {
        text = Marked(modeltest::tiny_net_text());
        // Made from the marked text, because Caffe matches weights to layers by name.
        weights = modeltest::weights_for(text);
        half = modeltest::half_weights(weights);
        ASSERT_FALSE(weights.empty());
        key = modeltest::key_bytes();
        // Caffe's own log goes to the console as well, so that the checks
        // below see all of it.
        FLAGS_logtostderr = true;
        FLAGS_minloglevel = 0;
    }
    // The logging flags belong to the whole process and would otherwise stay on for the tests that
    // follow.
    void TearDown() override { FLAGS_logtostderr = false; }

    std::string Write(const Bytes& file, const std::string& name = "model.bin") {
        const std::string path = dir.file(name);
        EXPECT_TRUE(testutil::write_file(path, file.data(), file.size()));
        return path;
    }

    // init() with the console captured; fails the test when the key, its
    // text or a name of the network shows up there.
    int Init(caffe::frcnn::Classifier& classifier, std::string path, std::string* console = nullptr) {
        // Output is captured for the whole process and not for one thread, so this helper is for
        // single-threaded tests; the test with several threads calls init directly.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = classifier.init(path);
        const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        // The first 32 characters are the part that makes up the key. The second search, for 12
        // characters from the middle, also catches a message that prints only a piece of it.
        EXPECT_EQ(out.find(std::string(modeltest::kKeyText).substr(0, 32)), std::string::npos) << out;
        EXPECT_EQ(out.find(std::string(modeltest::kKeyText).substr(12, 12)), std::string::npos) << out;
        EXPECT_EQ(out.find("zq"), std::string::npos) << out;
        if (console) *console = out;
        return result;
    }

    std::vector<float> Run(caffe::frcnn::Classifier& classifier) {
        // The same input pattern each time, so two results differ only if the networks do.
        return modeltest::forward(*classifier.net(), modeltest::pattern(3 * 16 * 16), "prob");
    }

    testutil::TempDir dir{"bundle"};
    std::string text, weights, half;
    Bytes key;
    modeltest::ScopedKey scoped;
};

// A weights record with one change.
std::string Edited(const std::string& weights, const std::function<void(caffe::NetParameter&)>& edit) {
    caffe::NetParameter record;
    EXPECT_TRUE(record.ParseFromString(weights));
    edit(record);
    std::string out;
    record.SerializeToString(&out);
    return out;
}

// Returns a pointer into the record, good while the record lives and its blobs are not rearranged.
// The callers use it without a null check, so the network needs at least one layer with weights.
caffe::BlobProto* FirstBlob(caffe::NetParameter& record) {
    for (auto& layer : *record.mutable_layer()) {
        if (layer.blobs_size() > 0) return layer.mutable_blobs(0);
    }
    return nullptr;
}

TEST_F(ModelBundle, EdgeCasesAndHostileFiles) {
    const std::string text_field = text + '\0';
    const std::string good = Payload(text, weights);
    // The payload size as Encipher pads it, without the lead block. The cases with lengths just
    // past the end are worked out from it.
    const size_t payload_after_padding = (good.size() + 15) / 16 * 16;
    // Padded with blanks inside the text so that the weights end exactly at
    // the end of the payload.
    std::string flush_text = text;
    while ((16 + flush_text.size() + 1 + weights.size()) % 16 != 0) flush_text += ' ';
    // The loop counts 16 for the two length fields and 1 for the NUL. Blanks at the end do not
    // change the parsed network, so only the position of the weights moves.
    const std::string flush = Payload(flush_text, weights);
    const long long t = static_cast<long long>(text_field.size());
    // The longest weights length that still ends inside the payload: with 4096 bytes of payload
    // and a text length of 1000 it is 4096 - 16 - 1000 = 3080. One more has to be refused.
    const long long w_max = static_cast<long long>(payload_after_padding) - 16 - t;
    Bytes other_key = key;
    // A single changed bit is enough: every block deciphers to different bytes, and the length
    // field no longer holds a usable number.
    other_key[5] ^= 0x40;

    // In protobuf a set top bit means that the number goes on, so a run of 0xff bytes never
    // completes the first tag.
    const std::string unparsable_weights(64, '\xff');
    // The older Caffe layout, with a "layers" list and types given as enum values. It is refused
    // both in the network text and, with the next record, in the weights.
    const std::string v1_text =
        "name: \"zqv1\" input: \"data\" input_dim: 1 input_dim: 3 input_dim: 16 input_dim: 16\n"
        "layers { name: \"zqrelu\" type: RELU bottom: \"data\" top: \"r\" }\n";
    const std::string v1_weights = [] {
        caffe::NetParameter record;
        caffe::V1LayerParameter* layer = record.add_layers();
        layer->set_name("zqconv1");
        layer->set_type(caffe::V1LayerParameter::CONVOLUTION);
        layer->add_blobs()->add_data(1.f);
        std::string out;
        record.SerializeToString(&out);
        return out;
    }();
    // The layer names still match, so the difference shows up only when the blob shapes are
    // compared.
    const std::string other_shapes = modeltest::weights_for(Replace(text, "num_output: 4", "num_output: 5"));

    struct Case {
        const char* what;
        // The complete file as it goes to disk. The damage is mostly done before enciphering, so
        // the loader deciphers such a file normally and has to notice the fault in what comes out.
        Bytes file;
        // The result init has to give: 0 for a bundle that replaces the network, -1 for one that
        // is refused.
        int expected;
    };
    // For a length of 812 the odd but valid fields read "812xxxxx" and "    +812". A text length
    // of payload - 15 leaves 7 bytes for the second field, which needs 8. The flush bundle with a
    // length one too large ends past the payload but still within the file's size, because the
    // lead block adds 16 bytes to the file; a limit taken from the file size would let it through.
    const Case cases[] = {
        // What the format allows.
        {"float weights", Encipher(good, key), 0},
        {"half weights", Encipher(Payload(text, half), key), 0},
        {"weights end at the end of the payload", Encipher(flush, key), 0},
        {"lead block of any bytes", Encipher(good, key, 0xff), 0},
        {"length field: digits, then other characters",
         Encipher(Replace(good, Field(t), std::to_string(t) + std::string(8 - std::to_string(t).size(), 'x')), key),
         0},
        {"length field: blanks and a sign",
         Encipher(Replace(good, Field(t), std::string(7 - std::to_string(t).size(), ' ') + "+" + std::to_string(t)),
                  key),
         0},
        {"last text byte is not text", Encipher(Field(t) + text + '@' + Field(weights.size()) + weights, key), 0},
        {"text ends at an embedded NUL",
         Encipher(Field(t + 5) + text + std::string("\0}}}}}", 6) + Field(weights.size()) + weights, key), 0},
        // Damaged files.
        {"empty file", Bytes(), -1},
        {"lead block only", Bytes(16, 1), -1},
        {"31 bytes", Bytes(31, 1), -1},
        {"cut by one byte", [&] { Bytes b = Encipher(good, key); b.pop_back(); return b; }(), -1},
        {"wrong key", Encipher(good, other_key), -1},
        {"text length 0", Encipher(Replace(good, Field(t), Field(0)), key), -1},
        {"text length -5", Encipher(Replace(good, Field(t), "-0000005"), key), -1},
        {"text length not a number", Encipher(Replace(good, Field(t), "abcdefgh"), key), -1},
        {"text length 99999999", Encipher(Replace(good, Field(t), "99999999"), key), -1},
        {"weights length field past the payload",
         Encipher(Replace(good, Field(t), Field(static_cast<long long>(payload_after_padding) - 15)), key), -1},
        {"weights length -1", Encipher(Replace(good, Field(weights.size()), "-0000001"), key), -1},
        {"weights past the payload", Encipher(Replace(good, Field(weights.size()), Field(w_max + 1)), key), -1},
        {"weights end inside the last 16 bytes of the file",
         Encipher(Replace(flush, Field(weights.size()), Field(weights.size() + 1)), key), -1},
        {"weights length 99999999", Encipher(Replace(good, Field(weights.size()), "99999999"), key), -1},
        // Hostile networks.
        {"network text does not parse", Encipher(Payload(text.substr(0, text.size() / 2), weights), key), -1},
        {"unknown field", Encipher(Payload(Replace(text, "top: \"fc\"", "top: \"fc\" zqfield: 1"), weights), key), -1},
        {"unknown layer type", Encipher(Payload(Replace(text, "\"ReLU\"", "\"NoSuchLayer\""), weights), key), -1},
        {"registered type outside the allowed ones",
         Encipher(Payload(text + "layer { name: \"zqd\" type: \"Data\" top: \"d\" data_param { source: \"/none\" "
                                 "batch_size: 1 } }\n",
                          weights),
                  key),
         -1},
        {"missing bottom", Encipher(Payload(Replace(text, "bottom: \"pool1\"", "bottom: \"pool9\""), weights), key),
         -1},
        {"include and exclude on one layer",
         Encipher(Payload(text + "layer { name: \"zqr\" type: \"ReLU\" bottom: \"prob\" top: \"r\" include { "
                                 "phase: TEST } exclude { phase: TRAIN } }\n",
                          weights),
                  key),
         -1},
        {"V1 layer list", Encipher(Payload(v1_text, ""), key), -1},
        {"input dimension 0", Encipher(Payload(Replace(text, "dim: 3", "dim: 0"), weights), key), -1},
        {"negative input dimension", Encipher(Payload(Replace(text, "dim: 3", "dim: -3"), weights), key), -1},
        {"huge input dimensions",
         Encipher(Payload(Replace(text, "dim: 16 dim: 16", "dim: 100000 dim: 100000"), weights), key), -1},
        {"kernel larger than the padded input",
         Encipher(Payload(Replace(text, "kernel_size: 3 pad: 1", "kernel_size: 40 pad: 1"), weights), key), -1},
        // Hostile weights.
        {"weights do not parse", Encipher(Payload(text, unparsable_weights), key), -1},
        {"V1 layer list in the weights", Encipher(Payload(text, v1_weights), key), -1},
        {"weights of other shapes", Encipher(Payload(text, other_shapes), key), -1},
        {"a blob missing",
         Encipher(Payload(text, Edited(weights,
                                       [](caffe::NetParameter& r) {
                                           for (auto& l : *r.mutable_layer()) {
                                               // Takes the second blob from each layer that has
                                               // two, so the layer is still there by name but with
                                               // one blob too few.
                                               if (l.blobs_size() == 2) l.mutable_blobs()->RemoveLast();
                                           }
                                       })),
                  key),
         -1},
        {"too few float values",
         Encipher(Payload(text, Edited(weights, [](caffe::NetParameter& r) { FirstBlob(r)->mutable_data()->RemoveLast(); })),
                  key),
         -1},
        {"too few double values",
         Encipher(Payload(text, Edited(weights,
                                       [](caffe::NetParameter& r) {
                                           caffe::BlobProto* b = FirstBlob(r);
                                           // One double fewer than the blob has floats. The loop's
                                           // bound does not move, because data_size() counts the
                                           // float list, which stays in the record beside the new
                                           // one.
                                           for (int i = 0; i + 1 < b->data_size(); ++i) b->add_double_data(0.5);
                                       })),
                  key),
         -1},
        {"short raw_data",
         Encipher(Payload(text, Edited(half,
                                       [](caffe::NetParameter& r) {
                                           std::string* raw = FirstBlob(r)->mutable_raw_data();
                                           // A half-precision value takes two bytes, so exactly
                                           // one value is missing and the length remains a whole
                                           // number of values.
                                           raw->resize(raw->size() - 2);
                                       })),
                  key),
         -1},
        {"huge blob dimension",
         Encipher(Payload(text, Edited(weights, [](caffe::NetParameter& r) { FirstBlob(r)->mutable_shape()->set_dim(0, int64_t(1) << 40); })),
                  key),
         -1},
        {"negative legacy dimension",
         Encipher(Payload(text, Edited(weights,
                                       [](caffe::NetParameter& r) {
                                           caffe::BlobProto* b = FirstBlob(r);
                                           // The two minus signs cancel, -4 * -27 = 108, so a
                                           // check of the product alone would see an ordinary
                                           // count. Each dimension has to be checked by itself.
                                           b->set_num(-4);
                                           b->set_channels(-27);
                                       })),
                  key),
         -1},
    };

    // One classifier goes through all the cases. That is how the table shows that a refusal keeps
    // the earlier network and that an accepted bundle can still follow one that was refused.
    caffe::frcnn::Classifier classifier;
    std::string path = Write(Encipher(good, key), "first.bin");
    ASSERT_EQ(Init(classifier, path), 0);
    const std::vector<float> expected = Run(classifier);
    ASSERT_EQ(expected.size(), 5u);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Holding a reference keeps the old network alive, so a new one cannot be given the same
        // address and the comparison of pointers below means what it says.
        const std::shared_ptr<caffe::Net<float>> before = classifier.net();
        const std::string file = Write(c.file, "case" + std::to_string(index++) + ".bin");
        std::string console;
        EXPECT_EQ(Init(classifier, file, &console), c.expected);
        ASSERT_TRUE(classifier.net());
        if (c.expected == 0) {
            EXPECT_NE(classifier.net(), before);
            // The half-precision bundle is told from the others by its size, under 80 % of the
            // full one, and may differ by its rounding. The others carry the same float weights
            // and have to give identical outputs.
            const double tolerance = c.file.size() < Encipher(good, key).size() * 8 / 10 ? 1e-2 : 0;
            EXPECT_LE(modeltest::max_difference(Run(classifier), expected), tolerance);
        } else {
            EXPECT_EQ(classifier.net(), before);  // the earlier network stays
            // A refusal also has to say something on the console, without the key or the names
            // that Init looks for.
            EXPECT_NE(console.find("model bundle"), std::string::npos) << console;
        }
    }
}

TEST_F(ModelBundle, FilesThatCannotBeRead) {
    caffe::frcnn::Classifier classifier;
    EXPECT_EQ(Init(classifier, dir.file("missing.bin")), -1);
    EXPECT_EQ(Init(classifier, dir.path()), -1);  // a folder
    // Nothing was loaded before these failures, so there is no earlier network to keep.
    EXPECT_FALSE(classifier.net());
    // Files over the size setting are refused before they are read.
    const std::string path = Write(Encipher(Payload(text, weights), key));
    // The limit is a setting of the process, so it is put back before the next load. That the same
    // file then loads shows that the size alone was the reason for the refusal.
    caffe::bundle::SetMaxBundleBytes(64);
    EXPECT_EQ(Init(classifier, path), -1);
    caffe::bundle::SetMaxBundleBytes(caffe::bundle::kDefaultMaxBundleBytes);
    EXPECT_EQ(Init(classifier, path), 0);
}

TEST_F(ModelBundle, SecondLoadReplacesAndReleasesTheFirstNetwork) {
    caffe::frcnn::Classifier classifier;
    ASSERT_EQ(Init(classifier, Write(Encipher(Payload(text, weights), key), "a.bin")), 0);
    // A weak pointer does not keep the network alive. It expires only when the classifier has let
    // go of the first network, so a leftover reference would show here.
    std::weak_ptr<caffe::Net<float>> first = classifier.net();
    const std::vector<float> a = Run(classifier);
    ASSERT_EQ(Init(classifier, Write(Encipher(Payload(text, modeltest::weights_for(text, 7)), key), "b.bin")), 0);
    EXPECT_TRUE(first.expired());
    EXPECT_GT(modeltest::max_difference(Run(classifier), a), 1e-4);  // other weights, other outputs
}

// Loads on several threads at once, while the settings change: each thread
// gets its own complete network.
TEST_F(ModelBundle, LoadsOnSeveralThreads) {
    const std::string path = Write(Encipher(Payload(text, weights), key));
    caffe::frcnn::Classifier reference;
    ASSERT_EQ(Init(reference, path), 0);
    const std::vector<float> expected = Run(reference);
    // Logging to the console is turned off because nothing captures it here.
    FLAGS_logtostderr = false;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                caffe::frcnn::Classifier classifier;
                std::string p = path;
                // The outputs are only computed after a successful init, since a new classifier
                // that failed has no network to run. They are compared exactly: same weights and
                // same input have to give the same floats. Failures are counted and reported once,
                // after the threads have ended.
                if (classifier.init(p) != 0 || Run(classifier) != expected) ++failures;
            }
        });
    }
    // Each value written here still admits the bundle: the same key, a limit at most 49 bytes
    // under the default, and default model limits. A load can therefore fail only if it meets a
    // setting in the middle of a change.
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            caffe::bundle::SetModelKeyText(modeltest::kKeyText, std::strlen(modeltest::kKeyText));
            caffe::bundle::SetMaxBundleBytes(caffe::bundle::kDefaultMaxBundleBytes - i);
            caffe::bundle::SetModelLimits(caffe::bundle::ModelLimits());
        }
    });
    // The threads use locals of this test by reference, so all of them have to end before the
    // count is read and the test returns.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ModelBundle, ModelKeySetting) {
    const std::string path = Write(Encipher(Payload(text, weights), key));
    const std::string key_text = modeltest::kKeyText;
    // 32 characters make the 16 bytes of the key; what follows them is ignored, even when it is no
    // hex digit. The last row is a valid key that differs in its final digit, so it passes the
    // checks of the text and fails on the deciphered contents.
    struct Case {
        const char* what;
        const char* text;  // null: not set
        // An empty string is found in any output, so those rows make no demand on the log.
        const char* log;
        int expected;
    } const cases[] = {
        {"the key text", modeltest::kKeyText, "", 0},
        {"only the first 32 characters count", "27182818284590452353602874713526zzzz", "", 0},
        {"not set", nullptr, "model key not configured", -1},
        {"31 characters", "2718281828459045235360287471352", "shorter than 32", -1},
        {"upper-case letter", "2718281828459045235360287471352A6249", "outside 0-9 and a-f", -1},
        {"the letter g", "27182818284590452353602874g135266249", "outside 0-9 and a-f", -1},
        {"another key", "27182818284590452353602874713527", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text) {
            caffe::bundle::SetModelKeyText(c.text, std::strlen(c.text));
        } else {
            caffe::bundle::ClearModelKeyText();
        }
        // New for each row, so a key that is refused leaves no network from the row before.
        caffe::frcnn::Classifier classifier;
        std::string console;
        EXPECT_EQ(Init(classifier, path, &console), c.expected);
        EXPECT_NE(console.find(c.log), std::string::npos) << console;
        if (c.text) {
            // Init searches only for the right key. This covers the rejected texts, which must not
            // be repeated in the message either.
            EXPECT_EQ(console.find(c.text), std::string::npos);
        }
    }

    // A key file named by the environment, read while no text is set.
    caffe::bundle::ClearModelKeyText();
    // The line end after the key does not matter, as only the first 32 characters are used.
    ASSERT_TRUE(testutil::write_text(dir.file("key"), key_text + "\n"));
    setenv(caffe::bundle::kModelKeyFileVariable, dir.file("key").c_str(), 1);
    caffe::frcnn::Classifier classifier;
    EXPECT_EQ(Init(classifier, path), 0);
    // The classifier has just loaded with the good file. The failure now shows that the file is
    // read at each init and that no key is kept from the last one.
    setenv(caffe::bundle::kModelKeyFileVariable, dir.file("no-key").c_str(), 1);
    std::string console;
    EXPECT_EQ(Init(classifier, path, &console), -1);
    EXPECT_NE(console.find("cannot be read"), std::string::npos) << console;
    // The variable belongs to the process, and later tests would otherwise look for a file that
    // does not exist.
    unsetenv(caffe::bundle::kModelKeyFileVariable);
}

TEST(ModelKeyText, HexDecoding) {
    // len counts characters, and an odd one at the end is dropped: 5 characters give 5 / 2 = 2
    // bytes. Positions in the messages count from 0, so "0A" fails at 1. The literal with the NUL
    // is written in two pieces because "\034" would be read as one octal escape, and its size is
    // given because a plain C string would end at the NUL.
    struct Case {
        std::string text;
        int len;
        std::vector<unsigned char> bytes;
        bool ok;
        const char* message;
    } const cases[] = {
        {"00ff7a", 6, {0x00, 0xff, 0x7a}, true, ""},
        {"0a1b2c", 5, {0x0a, 0x1b}, true, ""},  // len / 2 bytes
        {"", 0, {}, true, ""},
        {"0A", 2, {}, false, "Invalid character at position 1"},
        {"g0", 2, {}, false, "Invalid character at position 0"},
        {std::string("12\0" "34", 5), 4, {}, false, "Invalid character at position 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The function takes a writable char pointer, so the text is copied. The added NUL also
        // gives the empty case a valid address.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        testing::internal::CaptureStderr();
        // The caller owns the returned array. Null means a bad character, while empty input gives
        // a non-null array of no bytes.
        unsigned char* bytes = caffe::frcnn::Classifier::hexStringToByteArray(text.data(), c.len);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytes != nullptr, c.ok);
        if (bytes) {
            EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + c.len / 2), c.bytes);
        }
        delete[] bytes;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
