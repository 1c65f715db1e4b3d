/*
 * Writes a complete folder of generated models from one key and one seed. Five networks are taken
 * in turn, and for each a packed bundle is written first, then the same text and weights as plain
 * files beside it. The landmark regressor and the blend shape model follow. The report collects
 * the paths in the order written, and the first failure ends the run with files already written
 * left on disk.
 */
#include <cstdio>
#include <fstream>

#include "kit/BundleWriter.h"
#include "kit/FaceKit.h"
#include "kit/KitRandom.h"
#include "kit/LbfModelKit.h"

namespace facekit {

namespace {

// Replaces an existing file. Closing before the stream is tested makes a failed final flush count
// as a failure too; a path that cannot be opened also ends in false.
bool WriteBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    out.close();
    return bool(out);
}

bool Fail(KitReport* report, const std::string& why) {
    if (report) report->error = why;
    return false;
}

}  // namespace

bool WriteModelFolder(const std::string& folder, const unsigned char* key, uint32_t seed, KitReport* report) {
    // Cleared first, so a report used for an earlier run keeps neither its paths nor its error.
    if (report) *report = KitReport();
    if (!key) return Fail(report, "no model key");
    auto written = [&](const std::string& path) {
        if (report) report->files.push_back(path);
    };
    struct Entry {
        const char* file;
        NetFiles net;
    };
    const Entry nets[] = {
        {kDetectorFile, DetectorNet()},
        {kTrackFile, TrackNet()},
        {kPointsFile, PointsNet()},
        {kAttributeFile, AttributeNet(seed)},
        {kVerifyFile, VerifyNet(seed)},
    };
    // The seed fills the upper 32 bits and the constant the lower ones, so different seeds start
    // from different states. One generator serves the whole loop, so reordering the table changes
    // the bundles' bytes.
    Rng lead(0x1EADull ^ (uint64_t(seed) << 32));
    for (const Entry& e : nets) {
        if (e.net.weights.empty()) return Fail(report, std::string("no weights for ") + e.file);
        unsigned char block[16];
        // Keeps the low byte of a 64-bit draw; sixteen draws fill one bundle's block.
        for (unsigned char& b : block) b = static_cast<unsigned char>(lead.next());
        std::vector<unsigned char> bundle;
        if (!caffe::kit::PackBundle(e.net.text, e.net.weights, key, &bundle, block))
            return Fail(report, std::string("cannot pack ") + e.file);
        // Joined without a separator, as the name brings its own leading slash; the blend shape
        // name below is given one explicitly.
        const std::string path = folder + e.file;
        if (!WriteBytes(path, bundle.data(), bundle.size())) return Fail(report, "cannot write " + path);
        written(path);
        // The plain network beside it: "/face.bin" -> "/face.prototxt", "/face.caffemodel".
        const std::string stem = folder + std::string(e.file).substr(0, std::string(e.file).size() - 4);
        if (!WriteBytes(stem + ".prototxt", e.net.text.data(), e.net.text.size()))
            return Fail(report, "cannot write " + stem + ".prototxt");
        written(stem + ".prototxt");
        if (!WriteBytes(stem + ".caffemodel", e.net.weights.data(), e.net.weights.size()))
            return Fail(report, "cannot write " + stem + ".caffemodel");
        written(stem + ".caffemodel");
    }
    // The landmark regressor: the installed size, with gentle increments so
    // that a refinement keeps the networks' shape within a pixel or so.
    lbfkit::RandomOptions o = lbfkit::RandomOptions::Installed();
    o.seed = 403 + seed;
    o.weight_scale = 0.0005f;
    const std::string lbf = folder + kLbfFile;
    if (!lbfkit::WriteModelFile(lbf, lbfkit::RandomRegressor(o))) return Fail(report, "cannot write " + lbf);
    written(lbf);
    const std::string bs = folder + "/" + kBlendShapeFile;
    if (!bskit::write_bs_model_file(bs, BlendShapeModel())) return Fail(report, "cannot write " + bs);
    written(bs);
    return true;
}

}  // namespace facekit
