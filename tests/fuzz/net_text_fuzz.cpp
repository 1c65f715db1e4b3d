// libFuzzer target for network text given to the loader from memory: the
// input is a whole text, or edits of the kit's two networks, loaded with the
// weights of the unedited network (which then may or may not fit) or with
// none. The model check must refuse whatever Caffe would abort on; a network
// that loads runs forward once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "bundle/BundleLoader.h"
#include "model_kit.h"

namespace {

struct Base {
    std::string text, weights;
};

const Base& BaseNet(int which) {
    static const Base tiny = [] {
        Base b{modeltest::tiny_net_text(), ""};
        b.weights = modeltest::weights_for(b.text);
        return b;
    }();
    static const Base wide = [] {
        Base b{modeltest::wide_net_text(), ""};
        b.weights = modeltest::half_weights(modeltest::weights_for(b.text));
        return b;
    }();
    return which == 0 ? tiny : wide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size < 1 || size > (1 << 16)) return 0;
    const int mode = data[0] % 3;
    const Base& base = BaseNet(mode == 2 ? 0 : mode);
    const std::string text = mode == 2 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                       : modeltest::patched(base.text, data + 1, size - 1);
    const bool with_weights = (data[0] & 0x80) == 0;
    std::shared_ptr<caffe::Net<float>> net;
    const int result = caffe::bundle::LoadNetFromMemory(
        text, reinterpret_cast<const unsigned char*>(base.weights.data()),
        with_weights ? static_cast<long long>(base.weights.size()) : 0, &net);
    if (result != 0 && result != -1) __builtin_trap();
    if (result == 0 && !net->input_blobs().empty()) {
        const int count = net->input_blobs()[0]->count();
        modeltest::forward(*net, modeltest::pattern(static_cast<size_t>(count)), net->blob_names().back());
    }
    return 0;
}
