/* zrvk-train-fixture: trains a small detector of bright squares and ellipses
 * with Caffe's SGDSolver on scenes drawn here, and packs its test network and
 * trained weights into a model bundle that Detector loads like a face bundle.
 *
 *   zrvk-train-fixture [--iterations N] [--seed N] [--threads N]
 *                      [--net OUT.prototxt] [--weights OUT.caffemodel]
 *                      [--scenes DIR COUNT] BUNDLE.bin
 *   --scenes writes COUNT held-out scenes (another seed) to DIR as
 *   scene-N.png with their boxes in scene-N.txt (one line per shape: x1 y1
 *   x2 y2 and 1 for an ellipse, 0 for a square).
 *
 *   --threads sets OpenBLAS's thread count (2 unless given); a run repeats
 *   exactly for one seed and thread count. OPENBLAS_NUM_THREADS=1 in the
 *   environment keeps OpenBLAS from starting a pool of idle threads.
 *
 * The model key comes from ZRVK_MODEL_KEY_FILE and is never printed. One
 * progress line every 100 iterations (mean loss of those iterations), then a
 * summary with the mean loss of the first and the last 100. Exit status 0
 * when the bundle was written and reads back, 1 when anything failed (the
 * last line says what), 2 for a usage error. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>

#include "bundle/BundleFile.h"
#include "bundle/BundleLoader.h"
#include "bundle/ModelKey.h"
#include "kit/BundleWriter.h"
#include "kit/ShapeTraining.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zrvk-train-fixture [--iterations N] [--seed N] [--threads N] [--net OUT.prototxt]\n"
                 "                          [--weights OUT.caffemodel] [--scenes DIR COUNT] BUNDLE.bin\n");
    return 2;
}

int failed(const std::string& what) {
    std::fprintf(stderr, "zrvk-train-fixture: FAILED: %s\n", what.c_str());
    return 1;
}

bool number(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

float mean(const std::vector<float>& v, size_t from, size_t to) {
    if (to <= from) return 0;
    return std::accumulate(v.begin() + long(from), v.begin() + long(to), 0.0f) / float(to - from);
}

}  // namespace

int main(int argc, char** argv) {
    FLAGS_minloglevel = 1;  // Caffe's set-up and solver lines stay out of the progress
    caffe::kit::TrainOptions options;
    std::string net_path, weights_path, scenes_dir, bundle_path;
    long scenes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long v = 0;
        if (a == "--iterations" && i + 1 < argc && number(argv[i + 1], 1, 1000000, &v)) {
            options.iterations = int(v);
            ++i;
        } else if (a == "--seed" && i + 1 < argc && number(argv[i + 1], 0, 0x7fffffff, &v)) {
            options.seed = unsigned(v);
            ++i;
        } else if (a == "--threads" && i + 1 < argc && number(argv[i + 1], 1, 64, &v)) {
            options.blas_threads = int(v);
            ++i;
        } else if (a == "--net" && i + 1 < argc) {
            net_path = argv[++i];
        } else if (a == "--weights" && i + 1 < argc) {
            weights_path = argv[++i];
        } else if (a == "--scenes" && i + 2 < argc && number(argv[i + 2], 1, 100000, &v)) {
            scenes_dir = argv[i + 1];
            scenes = v;
            i += 2;
        } else if (!a.empty() && a[0] != '-' && bundle_path.empty()) {
            bundle_path = a;
        } else {
            return usage();
        }
    }
    if (bundle_path.empty()) return usage();

    // The key first: a run that could not pack its result is not started.
    caffe::bundle::SecureBytes key;
    if (caffe::bundle::ModelKey(&key) != caffe::bundle::KeyResult::Ok)
        return failed("no usable model key (set ZRVK_MODEL_KEY_FILE)");

    std::vector<float> window;
    options.progress = [&](int iteration, float loss) {
        window.push_back(loss);
        if (window.size() == 100 || iteration + 1 == options.iterations) {
            std::printf("iteration %d: loss %.4f\n", iteration + 1, double(mean(window, 0, window.size())));
            std::fflush(stdout);
            window.clear();
        }
    };
    caffe::kit::TrainResult result;
    std::string why;
    if (!caffe::kit::TrainShapeDetector(options, &result, &why)) return failed(why);
    const size_t n = result.losses.size(), span = std::min<size_t>(100, n);
    const float first = mean(result.losses, 0, span), last = mean(result.losses, n - span, n);
    std::printf("trained %zu iterations: loss %.4f at the start, %.4f at the end\n", n, double(first),
                double(last));

    // The loader's own check before anything is written.
    std::shared_ptr<caffe::Net<float>> net;
    if (caffe::bundle::LoadNetFromMemory(result.test_text,
                                         reinterpret_cast<const unsigned char*>(result.test_weights.data()),
                                         static_cast<long long>(result.test_weights.size()), &net, &why) != 0)
        return failed("the loader refuses the trained model: " + why);
    if (!net_path.empty() && !writeFile(net_path, result.test_text.data(), result.test_text.size()))
        return failed("cannot write " + net_path);
    if (!weights_path.empty() && !writeFile(weights_path, result.test_weights.data(), result.test_weights.size()))
        return failed("cannot write " + weights_path);
    std::vector<unsigned char> file;
    if (!caffe::kit::PackBundle(result.test_text, result.test_weights, key.data(), &file))
        return failed("network or weights too long for a bundle");
    if (!writeFile(bundle_path, file.data(), file.size())) return failed("cannot write " + bundle_path);
    caffe::bundle::BundleContents contents;
    if (caffe::bundle::ReadBundle(bundle_path, key.data(), UINT64_MAX, &contents) != caffe::bundle::BundleResult::Ok ||
        contents.text != result.test_text)
        return failed(bundle_path + " does not read back");
    std::printf("wrote %s: %zu bytes\n", bundle_path.c_str(), file.size());

    if (scenes > 0) {
        // Held-out scenes come from a generator the training never used.
        std::mt19937 rng(options.seed ^ 0x5eedu);
        for (long s = 0; s < scenes; ++s) {
            const caffe::kit::ShapeScene scene = caffe::kit::DrawShapeScene(rng);
            const std::string base = scenes_dir + "/scene-" + std::to_string(s);
            if (!cv::imwrite(base + ".png", scene.image)) return failed("cannot write " + base + ".png");
            std::string boxes;
            for (const caffe::frcnn::Rect& b : scene.boxes) {
                char line[96];
                std::snprintf(line, sizeof line, "%g %g %g %g %d\n", double(b.x1), double(b.y1), double(b.x2),
                              double(b.y2), scene.ellipse[&b - scene.boxes.data()] ? 1 : 0);
                boxes += line;
            }
            if (!writeFile(base + ".txt", boxes.data(), boxes.size())) return failed("cannot write " + base + ".txt");
        }
        std::printf("wrote %ld held-out scenes to %s\n", scenes, scenes_dir.c_str());
    }
    return 0;
}
