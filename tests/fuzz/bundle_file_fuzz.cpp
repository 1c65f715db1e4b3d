// libFuzzer target for model bundle files: the input is either a whole file,
// or edits of a bundle made by the kit's writer (float or half weights), so
// mutations start from files that load. Whatever is made goes through
// Classifier::init under the test key; a load must give 0 or -1, never abort.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <glog/logging.h>

#include "frcnn/Classifier.h"
#include "model_kit.h"

namespace {

const std::string& Base(int which) {
    static const std::string text = modeltest::tiny_net_text();
    static const std::string weights = modeltest::weights_for(text);
    static const std::string floats = [] {
        const std::vector<unsigned char> b = modeltest::bundle_bytes(text, weights);
        return std::string(b.begin(), b.end());
    }();
    static const std::string halfs = [] {
        const std::vector<unsigned char> b = modeltest::bundle_bytes(text, modeltest::half_weights(weights));
        return std::string(b.begin(), b.end());
    }();
    return which == 0 ? floats : halfs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        FLAGS_minloglevel = google::GLOG_ERROR;
        static modeltest::ScopedKey key;
        return true;
    }();
    (void)ready;
    if (size < 1 || size > (1 << 20)) return 0;
    const int mode = data[0] % 3;
    const std::string file = mode == 2 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                       : modeltest::patched(Base(mode), data + 1, size - 1);
    static const std::string path = "/tmp/zrvk-bundle-fuzz-" + std::to_string(getpid()) + ".bin";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    caffe::frcnn::Classifier classifier;
    std::string p = path;
    const int result = classifier.init(p);
    if (result != 0 && result != -1) __builtin_trap();
    if (result == 0 && !classifier.net()) __builtin_trap();
    return 0;
}
