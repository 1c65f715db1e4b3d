// libFuzzer target for deciphered bundle payloads: the input (whole, or edits
// of the kit's payload of a small network with float or half weights) is
// enciphered with the test key, written as a bundle and loaded, so that the
// length fields, the network text and the weights are what gets mutated. A
// load that succeeds runs the network forward once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "frcnn/Classifier.h"
#include "kit/BundleWriter.h"
#include "model_kit.h"

namespace {

const std::string& Base(int which) {
    static const std::string text = modeltest::tiny_net_text();
    static const std::string weights = modeltest::weights_for(text);
    static const std::string floats = [] {
        std::string p;
        caffe::kit::MakePayload(text, weights, &p);
        return p;
    }();
    static const std::string halfs = [] {
        std::string p;
        caffe::kit::MakePayload(text, modeltest::half_weights(weights), &p);
        return p;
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
    const std::string payload = mode == 2 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                          : modeltest::patched(Base(mode), data + 1, size - 1);
    std::vector<unsigned char> file;
    static const unsigned char lead[16] = {0};
    if (!caffe::kit::EncipherPayload(payload, modeltest::key_bytes().data(), &file, lead)) return 0;
    // Cut the writer's padding at times, so that the weights can end exactly
    // at the end of the payload.
    if (data[0] & 0x80 && file.size() >= 48) file.resize(file.size() - 16);
    static const std::string path = "/tmp/zrvk-payload-fuzz-" + std::to_string(getpid()) + ".bin";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    caffe::frcnn::Classifier classifier;
    std::string p = path;
    const int result = classifier.init(p);
    if (result != 0 && result != -1) __builtin_trap();
    if (result == 0) {
        caffe::Net<float>& net = *classifier.net();
        if (!net.input_blobs().empty()) {
            const int count = net.input_blobs()[0]->count();
            modeltest::forward(net, modeltest::pattern(static_cast<size_t>(count)), net.blob_names().back());
        }
    }
    return 0;
}
