// libFuzzer target for the landmark regressor's model reader: the input is
// either a whole file, or patches and a cut applied to one of the kit's
// models (the hand-built one, a small float one, a small half one), so
// mutations start from files that load. Whatever loads then extends 95
// landmarks to 101 and refines them on a fixed frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "kit/LbfModelKit.h"
#include "lbf/ShapeRegressor.h"

namespace {

const lbfkit::Bytes& Base(int which) {
    static const lbfkit::Bytes hand = lbfkit::HandModelBytes();
    static const lbfkit::Bytes small_float = [] {
        lbfkit::RandomOptions o;
        o.stages = 2;
        o.trees = 4;
        o.max_depth = 3;
        o.seed = 8;
        return lbfkit::ModelBytes(lbfkit::RandomRegressor(o));
    }();
    static const lbfkit::Bytes small_half = [] {
        lbfkit::RandomOptions o;
        o.stages = 2;
        o.trees = 3;
        o.max_depth = 2;
        o.half = true;
        o.seed = 9;
        return lbfkit::ModelBytes(lbfkit::RandomRegressor(o));
    }();
    return which == 0 ? hand : which == 1 ? small_float : small_half;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    std::string file;
    const int mode = data[0] % 4;
    if (mode == 3) {
        file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        const lbfkit::Bytes& base = Base(mode);
        file.assign(base.begin(), base.end());
        // Then 8-byte records: a 4-byte-aligned offset and a 32-bit value to
        // put there; a final short record cuts the file at its offset.
        size_t at = 1;
        for (; at + 8 <= size; at += 8) {
            uint32_t off, value;
            std::memcpy(&off, data + at, 4);
            std::memcpy(&value, data + at + 4, 4);
            const size_t pos = (size_t(off) % (file.size() / 4 + 1)) * 4;
            if (pos + 4 <= file.size()) std::memcpy(&file[pos], &value, 4);
        }
        if (at + 4 <= size) {
            uint32_t cut;
            std::memcpy(&cut, data + at, 4);
            file.resize(size_t(cut) % (file.size() + 1));
        }
    }

    ShapeRegressor model;
    std::istringstream in(file, std::ios::binary);
    if (!model.ReadB(in)) {
        if (model.load_error().empty() || model.stage_count != 0 || !model.cascades.empty()) __builtin_trap();
        return 0;
    }
    static const cv::Mat_<unsigned char> frame = lbfkit::TexturedFrame(96, 72, 3);
    static const cv::Mat_<float> face95 = lbfkit::FaceShape95(48, 30, 12, 0.1f);
    BoundingBox box;
    ShapeRegressor::ExtendBoundingBox(face95, box, 3.05f);
    cv::Mat_<float> shape;
    model.Convert95To101(face95, box, shape);
    if (model.landmark_count == 101 && shape.rows != 101) __builtin_trap();
    if (shape.rows != 101) shape = lbfkit::FaceShape101(48, 30, 12, 0.1f);
    model.PredictionCNN101(frame, shape, box, 6);
    model.PredictionCNN101(frame, shape, box, 1);
    return 0;
}
