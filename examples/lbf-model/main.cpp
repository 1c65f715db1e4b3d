// zrvk-lbf-model: writes a landmark regressor file for the face tracker.
//
//   zrvk-lbf-model [--float] [--stages N] [--trees N] [--depth N] [--seed N]
//                  [--weight-scale X] MODEL_DIR
//
// Writes MODEL_DIR/model95_lbf_403.bin (the folder is created when missing;
// the file is replaced only once the new one is complete): a synthetic
// 101-landmark regressor from the model kit (random valid trees with gentle
// weights over a schematic face, half-precision weights unless --float),
// then loads it back and refines a schematic face on a textured frame as a
// check. Prints what it wrote; exits 0 when the file was written, loads and
// refines, 1 when anything failed, 2 on bad arguments.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kit/LbfModelKit.h"
#include "landmarks/ShapeOps.h"
#include "lbf/ShapeRegressor.h"

namespace {

constexpr const char* kFileName = "model95_lbf_403.bin";

void usage() {
    std::fprintf(stderr,
                 "usage: zrvk-lbf-model [--float] [--stages N] [--trees N] [--depth N] [--seed N]\n"
                 "                      [--weight-scale X] MODEL_DIR\n"
                 "  writes MODEL_DIR/%s, a synthetic 101-landmark regressor\n"
                 "  --float           float weights (default: half precision)\n"
                 "  --stages N        stages (default 6)\n"
                 "  --trees N         trees per stage (default 303)\n"
                 "  --depth N         split levels per tree, 1-7 (default 4)\n"
                 "  --seed N          random seed (default 403)\n"
                 "  --weight-scale X  spread of one stage's move, box half-sides (default 0.004)\n",
                 kFileName);
}

bool parse_int(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!end || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    lbfkit::RandomOptions o = lbfkit::RandomOptions::Installed();
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        int v = 0;
        if (a == "--float") {
            o.half = false;
        } else if (a == "--stages" && has_value && parse_int(argv[++i], 0, 1000, v)) {
            o.stages = v;
        } else if (a == "--trees" && has_value && parse_int(argv[++i], 0, 100000, v)) {
            o.trees = v;
        } else if (a == "--depth" && has_value && parse_int(argv[++i], 1, 7, v)) {
            o.min_depth = o.max_depth = v;
        } else if (a == "--seed" && has_value && parse_int(argv[++i], 0, 2147483647, v)) {
            o.seed = uint32_t(v);
        } else if (a == "--weight-scale" && has_value) {
            char* end = nullptr;
            const float x = std::strtof(argv[++i], &end);
            if (!end || *end || !(x >= 0) || !std::isfinite(x)) {
                usage();
                return 2;
            }
            o.weight_scale = x;
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            usage();
            return 2;
        }
    }
    if (dir.empty()) {
        usage();
        return 2;
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "zrvk-lbf-model: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const std::string path = dir + "/" + kFileName;
    const std::string partial = path + ".partial";
    const ShapeRegressor model = lbfkit::RandomRegressor(o);
    if (!lbfkit::WriteModelFile(partial, model)) {
        std::fprintf(stderr, "zrvk-lbf-model: cannot write %s\n", partial.c_str());
        std::filesystem::remove(partial, ec);
        return 1;
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::fprintf(stderr, "zrvk-lbf-model: cannot install %s: %s\n", path.c_str(), ec.message().c_str());
        std::filesystem::remove(partial, ec);
        return 1;
    }
    const auto bytes = std::filesystem::file_size(path, ec);

    // Check: the installed file loads and refines a schematic face.
    ShapeRegressor loaded;
    if (!loaded.LoadB(path)) {
        std::fprintf(stderr, "zrvk-lbf-model: %s does not load: %s\n", path.c_str(), loaded.load_error().c_str());
        return 1;
    }
    const cv::Mat_<unsigned char> frame = lbfkit::TexturedFrame(320, 240, 7);
    const cv::Mat_<float> face95 = lbfkit::FaceShape95(160, 100, 40);
    BoundingBox box;
    ShapeRegressor::ExtendBoundingBox(face95, box, 3.05f);
    cv::Mat_<float> shape;
    loaded.Convert95To101(face95, box, shape);
    if (shape.rows != 101) {
        std::fprintf(stderr, "zrvk-lbf-model: %s does not extend 95 landmarks to 101\n", path.c_str());
        return 1;
    }
    const cv::Mat_<float> before = shape.clone();
    loaded.PredictionCNN101(frame, shape, box, 6);
    double moved = 0, largest = 0;
    for (int i = 0; i < shape.rows; ++i) {
        const double d = Distance(before(i, 0), before(i, 1), shape(i, 0), shape(i, 1));
        if (!std::isfinite(d)) {
            std::fprintf(stderr, "zrvk-lbf-model: refinement gave a non-finite landmark\n");
            return 1;
        }
        moved += d / shape.rows;
        largest = std::max(largest, d);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wrote %s: %d stages x %d trees of %d levels, 101 landmarks, %s weights, %llu bytes\n", path.c_str(),
                o.stages, o.trees, o.max_depth, o.half ? "half" : "float", (unsigned long long)bytes);
    std::printf("check: loads; a schematic face in a %.1f px box moves %.3f px on average (at most %.3f px) over 6 "
                "stages; %.2f s\n",
                double(box.width), moved, largest, seconds);
    return 0;
}
