/* zrvk-face-kit: the generated face models and synthetic faces.
 *
 *   zrvk-face-kit models [--seed N] (--key-file FILE | --key-stdin) FOLDER
 *       writes every model file the face engine opens into FOLDER (created
 *       when missing): the five enciphered bundles with their plain
 *       .prototxt/.caffemodel beside them, the landmark regressor and the
 *       blend-shape model. Same seed and key, same bytes.
 *   zrvk-face-kit clip [--seed N] [--size WxH] [--frames N] [--faces N] OUT.bgr TRUTH.csv
 *       renders the scripted clip (one face, or N faces each in its own
 *       cell) as raw bgr24 frames, one after the other, and writes one truth
 *       line per face and frame (one line with visible 0 for a frame
 *       without faces).
 *   zrvk-face-kit still [--seed N] [--size WxH] [--faces N] OUT.bgr TRUTH.csv
 *       renders one still with N faces laid out for the detector.
 *   KEY: the model key text (36 digits, the first 32 used) from a file or
 *   standard input, never on the command line; it is never printed.
 *
 * Truth lines: frame, visible, box x, y, width, height, roll (radians),
 * mouth open, then the five key points x, y. Exit status 0 when everything
 * asked for was written, 1 when anything failed (the last line says what),
 * 2 for a usage error. */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bundle/ModelKey.h"
#include "bundle/Wipe.h"
#include "kit/FaceKit.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zrvk-face-kit models [--seed N] (--key-file FILE | --key-stdin) FOLDER\n"
                 "       zrvk-face-kit clip [--seed N] [--size WxH] [--frames N] [--faces N] OUT.bgr TRUTH.csv\n"
                 "       zrvk-face-kit still [--seed N] [--size WxH] [--faces N] OUT.bgr TRUTH.csv\n");
    return 2;
}

int failed(const std::string& what) {
    std::fprintf(stderr, "zrvk-face-kit: FAILED: %s\n", what.c_str());
    return 1;
}

struct Options {
    unsigned seed = 1;
    int width = 640, height = 480, frames = 300, faces = -1;  // faces: 1 in a clip, 3 in a still
    std::string key_file;
    bool key_stdin = false;
    std::vector<std::string> rest;
};

bool number(const std::string& text, long lo, long hi, long* out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        long v = 0;
        if (a == "--seed" && more && number(argv[i + 1], 0, 0xFFFFFFFFL, &v)) {
            o->seed = unsigned(v), ++i;
        } else if (a == "--frames" && more && number(argv[i + 1], 1, 100000, &v)) {
            o->frames = int(v), ++i;
        } else if (a == "--faces" && more && number(argv[i + 1], 0, 64, &v)) {
            o->faces = int(v), ++i;
        } else if (a == "--size" && more) {
            int w = 0, h = 0;
            char tail = 0;
            if (std::sscanf(argv[i + 1], "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 4096 || h > 4096)
                return false;
            o->width = w, o->height = h, ++i;
        } else if (a == "--key-file" && more) {
            o->key_file = argv[++i];
        } else if (a == "--key-stdin") {
            o->key_stdin = true;
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            o->rest.push_back(a);
        }
    }
    return true;
}

/* The 16-byte key from the key text of a file or of standard input. */
bool readKey(const Options& o, caffe::bundle::SecureBytes* key, std::string* why) {
    std::string text;
    if (o.key_stdin) {
        std::getline(std::cin, text);
    } else {
        std::ifstream in(o.key_file);
        if (!in || !std::getline(in, text)) {
            *why = "cannot read the key file";
            return false;
        }
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const bool ok = caffe::bundle::KeyFromText(text, key) == caffe::bundle::KeyResult::Ok;
    caffe::bundle::Wipe(text);
    if (!ok) *why = "the key text is not 32 or more characters of 0-9 and a-f";
    return ok;
}

int runModels(const Options& o) {
    if (o.rest.size() != 1 || (o.key_stdin == !o.key_file.empty())) return usage();
    caffe::bundle::SecureBytes key;
    std::string why;
    if (!readKey(o, &key, &why)) return failed(why);
    const std::string& folder = o.rest[0];
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return failed("cannot create " + folder);
    facekit::KitReport report;
    const bool ok = facekit::WriteModelFolder(folder, key.data(), o.seed, &report);
    for (const std::string& f : report.files) std::printf("wrote %s\n", f.c_str());
    if (!ok) return failed(report.error);
    std::printf("model folder %s: %zu files, seed %u\n", folder.c_str(), report.files.size(), o.seed);
    return 0;
}

void truthLine(std::FILE* out, int frame, const facekit::FaceTruth* t) {
    if (!t) {
        std::fprintf(out, "%d,0\n", frame);
        return;
    }
    std::fprintf(out, "%d,1,%d,%d,%d,%d,%.5f,%.3f", frame, t->box.x, t->box.y, t->box.width, t->box.height, t->roll,
                 t->mouth_open);
    for (int i = 0; i < 5; ++i) std::fprintf(out, ",%.3f,%.3f", t->key_points(i, 0), t->key_points(i, 1));
    std::fprintf(out, "\n");
}

int runRender(const Options& o, bool clip) {
    if (o.rest.size() != 2 || !o.key_file.empty() || o.key_stdin) return usage();
    std::FILE* frames = std::fopen(o.rest[0].c_str(), "wb");
    if (!frames) return failed("cannot write " + o.rest[0]);
    std::FILE* truth = std::fopen(o.rest[1].c_str(), "w");
    if (!truth) {
        std::fclose(frames);
        return failed("cannot write " + o.rest[1]);
    }
    const facekit::FaceRenderer renderer(o.seed);
    const cv::Size size(o.width, o.height);
    bool ok = true;
    int written = 0;
    if (clip) {
        facekit::ClipScript script;
        script.size = size;
        script.frames = o.frames;
        script.base_eye_mouth = 60.0f * float(std::min(o.width, o.height)) / 480.0f;
        script.absent_from = o.frames / 2;
        script.absent_to = o.frames / 2 + o.frames / 10;
        script.texture = o.seed;
        const int count = o.faces < 0 ? 1 : o.faces;
        for (int f = 0; f < o.frames && ok; ++f) {
            std::vector<facekit::FaceTruth> t;
            const cv::Mat bgr = renderer.Render(size, facekit::ClipFaces(script, count, f), &t);
            ok = std::fwrite(bgr.data, 1, bgr.total() * 3, frames) == bgr.total() * 3;
            if (t.empty()) truthLine(truth, f, nullptr);
            for (const auto& face : t) truthLine(truth, f, &face);
            written += ok;
        }
    } else {
        const int count = o.faces < 0 ? 3 : o.faces;
        const std::vector<facekit::FaceState> faces = facekit::StillLayout(size, count, o.seed);
        if (int(faces.size()) != count) ok = false;
        std::vector<facekit::FaceTruth> t;
        const cv::Mat bgr = renderer.Render(size, faces, &t);
        ok = ok && std::fwrite(bgr.data, 1, bgr.total() * 3, frames) == bgr.total() * 3;
        for (const auto& face : t) truthLine(truth, 0, &face);
        written += ok;
    }
    ok = (std::fclose(frames) == 0) && ok;
    ok = (std::fclose(truth) == 0) && ok;
    if (!ok) return failed(clip ? "clip not written completely" : "still not written (no room for the faces?)");
    std::printf("%d frame(s) of %dx%d bgr24 in %s, truth in %s\n", written, o.width, o.height, o.rest[0].c_str(),
                o.rest[1].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    const std::string mode = argv[1];
    if (mode == "models") return runModels(o);
    if (mode == "clip") return runRender(o, true);
    if (mode == "still") return runRender(o, false);
    return usage();
}
