// libFuzzer target for weights records given to the loader from memory: the
// input is a whole record, or edits of the kit's float or half weights of a
// small network, loaded with that network's text. The check must refuse what
// Caffe's weight copy would abort on (blob counts, shapes, value counts);
// weights that load run forward once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "bundle/BundleLoader.h"
#include "model_kit.h"

namespace {

const std::string& Text() {
    static const std::string text = modeltest::wide_net_text();
    return text;
}

const std::string& Weights(int which) {
    static const std::string floats = modeltest::weights_for(Text());
    static const std::string halfs = modeltest::half_weights(floats);
    return which == 0 ? floats : halfs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size < 1 || size > (1 << 20)) return 0;
    const int mode = data[0] % 3;
    const std::string weights = mode == 2 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                          : modeltest::patched(Weights(mode), data + 1, size - 1);
    std::shared_ptr<caffe::Net<float>> net;
    const int result = caffe::bundle::LoadNetFromMemory(
        Text(), reinterpret_cast<const unsigned char*>(weights.data()), static_cast<long long>(weights.size()), &net);
    if (result != 0 && result != -1) __builtin_trap();
    if (result == 0) modeltest::forward(*net, modeltest::pattern(4 * 12 * 12), "prob");
    return 0;
}
