// libFuzzer target for ROI pooling: the grid and scale as a model file gives
// them, then map and region shapes and values from the input. Networks whose
// layer parameters the model check refuses are not built; the rest pool any
// region (out of the batch, non-finite, huge) without reading outside the map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "bundle/ModelCheck.h"
#include "caffe/net.hpp"
#include "frcnn/RegisterLayers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FLAGS_minloglevel = google::GLOG_ERROR;
    if (size < 16 || size > (1 << 16)) return 0;
    caffe::frcnn::RegisterLayers();
    uint32_t ph, pw;
    float scale;
    std::memcpy(&ph, data, 4);
    std::memcpy(&pw, data + 4, 4);
    std::memcpy(&scale, data + 8, 4);
    const int n = 1 + data[12] % 3, c = 1 + data[13] % 4, h = 1 + data[14] % 16, w = 1 + data[15] % 16;
    data += 16;
    size -= 16;
    const int rois = int(size / 20) % 32;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "layer { name: \"in\" type: \"Input\" top: \"map\" top: \"rois\" input_param {"
                  " shape { dim: %d dim: %d dim: %d dim: %d } shape { dim: %d dim: 5 } } }\n"
                  "layer { name: \"pool\" type: \"ROIPooling\" bottom: \"map\" bottom: \"rois\" top: \"out\""
                  " roi_pooling_param { pooled_h: %u pooled_w: %u spatial_scale: %.9g } }\n",
                  n, c, h, w, rois > 0 ? rois : 1, ph, pw, double(scale));
    caffe::bundle::NetCheck check;
    if (!check.CheckText(text)) return 0;
    caffe::Net<float> net(text, 0, nullptr, nullptr);
    caffe::Blob<float>* map = net.input_blobs()[0];
    caffe::Blob<float>* r = net.input_blobs()[1];
    for (int i = 0; i < map->count(); ++i) map->mutable_cpu_data()[i] = float(i % 7);
    const size_t values = std::min(size / 4, size_t(r->count()));
    std::memcpy(r->mutable_cpu_data(), data, values * 4);
    net.Forward();
    const caffe::Blob<float>* out = net.blob_by_name("out").get();
    for (int i = 0; i < out->count(); ++i)
        if (out->cpu_data()[i] < 0 || out->cpu_data()[i] > 6) __builtin_trap();  // only map values or 0
    return 0;
}
