// libFuzzer target for the proposal layer: blob shapes, image information,
// scores and deltas (NaN and infinity included) and the anchor table taken
// from the input. Any pass must finish with N x 5 finite rows inside the image.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "caffe/layer_factory.hpp"
#include "frcnn/DetectionParam.h"
#include "frcnn/ProposalLayer.h"
#include "frcnn/RegisterLayers.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    float value() {
        float v = 0;
        if (n >= 4) {
            std::memcpy(&v, p, 4);
            p += 4;
            n -= 4;
        }
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size > (1 << 16)) return 0;
    caffe::frcnn::RegisterLayers();
    Reader in{data, size};
    const int k_param = in.byte() % 12, k_layer = in.byte() % 12;
    const int H = 1 + in.byte() % 12, W = 1 + in.byte() % 12;
    const int score_c = 2 * k_param + (in.byte() % 3) - 1, delta_c = 4 * k_param + (in.byte() % 3) - 1;
    std::vector<float> anchors(size_t(4 * k_layer));
    for (float& a : anchors) a = in.value();
    std::vector<float> table(size_t(4 * k_param), 8.0f);
    detection::DetectionParam::load_param(table.data(), int(table.size()), 2);

    caffe::LayerParameter p;
    p.set_type(in.byte() & 1 ? "RPNProposal" : "FrcnnProposal");
    p.set_phase(in.byte() & 1 ? caffe::TRAIN : caffe::TEST);
    auto layer = caffe::LayerRegistry<float>::CreateLayer(p);
    dynamic_cast<caffe::frcnn::ProposalLayerBase<float>*>(layer.get())->setparatem(anchors.data(),
                                                                                 int(anchors.size()), 0);
    caffe::Blob<float> scores(1, std::max(score_c, 1), H, W), deltas(1, std::max(delta_c, 1), H, W);
    caffe::Blob<float> info(std::vector<int>{1 + in.byte() % 3}), rois;
    for (caffe::Blob<float>* b : {&scores, &deltas, &info})
        for (int i = 0; i < b->count(); ++i) b->mutable_cpu_data()[i] = in.value();
    std::vector<caffe::Blob<float>*> bottom = {&scores, &deltas, &info}, top = {&rois};
    layer->SetUp(bottom, top);
    layer->Forward(bottom, top);
    if (rois.num_axes() != 2 || rois.shape(1) != 5) __builtin_trap();
    for (int r = 0; r < rois.shape(0); ++r) {
        const float* row = rois.cpu_data() + 5 * r;
        for (int q = 1; q < 5; ++q)
            if (!std::isfinite(row[q]) || row[q] < 1) __builtin_trap();
        if (row[3] > info.cpu_data()[1] || row[4] > info.cpu_data()[0]) __builtin_trap();
    }
    return 0;
}
