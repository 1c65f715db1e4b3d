// The face networks' time per call, beside OpenCV dnn on the same networks
// and thread count: the detection handler's pass on a 320x180 frame (which
// the detector scales to 400x225) and the tracking pass on a 60x60 crop.
// Two sets of networks: stand-ins of a trained network's size with seeded
// weights (no trained model exists: the detector's trunk of five convolutions
// to stride 16 with its proposal head, FrcnnProposal, ROIPooling and a small
// head; the tracker's three convolutions and two fully connected outputs),
// and the generated model kit's closed-form networks that the tests use.
// OpenCV dnn runs each detector's standard-layer trunk (it has no layers of
// ours) and each whole tracking network.
//
//   face_nets_bench [--frames N] [--threads N]
//
// Prints median milliseconds per call, for one thread and for N threads
// (default 4; OpenBLAS's spinning threads make a shared machine's every
// core a poor choice).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "bundle/ModelKey.h"
#include "frcnn/RegisterLayers.h"
#include <google/protobuf/text_format.h>

#include "handlers/FaceHandler.h"
#include "kit/FaceKit.h"
#include "kit/BundleWriter.h"
#include "kit/RandomWeights.h"
#include "nets/CaffeFace.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Takes a copy because it sorts. An even count gives the upper middle value: of 30 times, v[15],
// the sixteenth smallest. An empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A convolution and its ReLU as network text, with n outputs, kernel k and stride s. Padding k / 2
// keeps the size at stride 1 for an odd kernel. The ReLU works in place, so the next layer still
// names the convolution as its bottom.
std::string Conv(const char* name, const char* bottom, int n, int k, int s) {
    return std::string("layer { name: \"") + name + "\" type: \"Convolution\" bottom: \"" + bottom + "\" top: \"" +
           name + "\" convolution_param { num_output: " + std::to_string(n) + " kernel_size: " + std::to_string(k) +
           " stride: " + std::to_string(s) + " pad: " + std::to_string(k / 2) +
           " weight_filler { type: \"gaussian\" std: 0.05 } } }\n" + "layer { name: \"" + name +
           "_relu\" type: \"ReLU\" bottom: \"" + name + "\" top: \"" + name + "\" }\n";
}

// Four convolutions of stride 2 take 225 x 400 to 113 x 200, 57 x 100, 29 x 50 and 15 x 25; the
// rest keep that size. The text has no network name, because callers put their own in front.
std::string DetectorTrunk() {
    return "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: 3 dim: 225 dim: 400 } } }\n" +
           Conv("conv1", "data", 32, 3, 2) + Conv("conv2", "conv1", 64, 3, 2) + Conv("conv3", "conv2", 96, 3, 2) +
           Conv("conv4", "conv3", 128, 3, 2) + Conv("conv5", "conv4", 128, 3, 1) + Conv("rpn_conv", "conv5", 128, 3, 1) +
           R"(layer { name: "rpn_cls_score" type: "Convolution" bottom: "rpn_conv" top: "rpn_cls_score"
        convolution_param { num_output: 18 kernel_size: 1 weight_filler { type: "gaussian" std: 0.05 } } }
layer { name: "rpn_bbox_pred" type: "Convolution" bottom: "rpn_conv" top: "rpn_bbox_pred"
        convolution_param { num_output: 36 kernel_size: 1 weight_filler { type: "gaussian" std: 0.01 } } }
)";
}

// Continues DetectorTrunk and uses its blob names, so it must follow that text. The spatial_scale
// of 0.0625 is 1 / 16, which maps boxes in input pixels onto conv5; changing a stride in the trunk
// means changing it too. Pooling gives fc6 128 x 6 x 6 = 4608 values per box.
const char kDetectorHead[] = R"(
layer { name: "im_info" type: "Input" top: "im_info" input_param { shape { dim: 1 dim: 3 } } }
layer { name: "proposal" type: "FrcnnProposal" bottom: "rpn_cls_score" bottom: "rpn_bbox_pred" bottom: "im_info" top: "rois" }
layer { name: "roi_pool" type: "ROIPooling" bottom: "conv5" bottom: "rois" top: "pool"
        roi_pooling_param { pooled_h: 6 pooled_w: 6 spatial_scale: 0.0625 } }
layer { name: "fc6" type: "InnerProduct" bottom: "pool" top: "fc6"
        inner_product_param { num_output: 256 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "relu6" type: "ReLU" bottom: "fc6" top: "fc6" }
layer { name: "cls_score" type: "InnerProduct" bottom: "fc6" top: "cls_score"
        inner_product_param { num_output: 2 weight_filler { type: "gaussian" std: 0.01 } } }
layer { name: "cls_prob" type: "Softmax" bottom: "cls_score" top: "cls_prob" }
layer { name: "bbox_pred" type: "InnerProduct" bottom: "fc6" top: "bbox_pred"
        inner_product_param { num_output: 8 weight_filler { type: "gaussian" std: 0.001 } } }
)";

// The convolutions keep the size and each pooling halves it, rounding up as Caffe does: 60, 30,
// 15, 8. So fc4 sees 64 x 8 x 8 = 4096 values. The two output names are repeated in the first
// set's track_outputs in main.
std::string TrackNet() {
    return "name: \"track\"\nlayer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: 1 dim: 60 dim: 60 } } }\n" +
           Conv("conv1", "data", 16, 3, 1) +
           "layer { name: \"pool1\" type: \"Pooling\" bottom: \"conv1\" top: \"pool1\" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }\n" +
           Conv("conv2", "pool1", 32, 3, 1) +
           "layer { name: \"pool2\" type: \"Pooling\" bottom: \"conv2\" top: \"pool2\" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }\n" +
           Conv("conv3", "pool2", 64, 3, 1) +
           "layer { name: \"pool3\" type: \"Pooling\" bottom: \"conv3\" top: \"pool3\" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }\n" +
           R"(layer { name: "fc4" type: "InnerProduct" bottom: "pool3" top: "fc4" inner_product_param { num_output: 256 weight_filler { type: "xavier" } } }
layer { name: "fc4_relu" type: "ReLU" bottom: "fc4" top: "fc4" }
layer { name: "fc5_points" type: "InnerProduct" bottom: "fc4" top: "fc5_points" inner_product_param { num_output: 202 weight_filler { type: "xavier" } } }
layer { name: "fc6_face" type: "InnerProduct" bottom: "fc4" top: "fc6_face" inner_product_param { num_output: 2 weight_filler { type: "xavier" } } }
)";
}

// The standard-layer part of a network text: every layer of a type OpenCV
// reads whose bottoms come from kept layers, without inputs nothing reads.
std::string StandardTrunk(const std::string& text) {
    // One pass in text order keeps a layer once all its bottoms have been produced. In a network
    // ending like kDetectorHead, dropping the proposal leaves "rois" unproduced, so roi_pool, fc6
    // and all that follows drop out too, while im_info is kept for the moment. Text that does not
    // parse gives an empty string, which main treats as a failure.
    caffe::NetParameter net, trunk;
    if (!google::protobuf::TextFormat::ParseFromString(text, &net)) return {};
    std::set<std::string> produced, consumed;
    std::vector<const caffe::LayerParameter*> kept;
    for (const caffe::LayerParameter& layer : net.layer()) {
        if (layer.type() == "FrcnnProposal" || layer.type() == "ROIPooling") continue;
        bool ready = true;
        // A layer without bottoms, such as an Input, is ready at once.
        for (const std::string& b : layer.bottom()) ready = ready && produced.count(b);
        if (!ready) continue;
        // Points into net, which therefore must not change until the trunk has been built.
        kept.push_back(&layer);
        for (const std::string& t : layer.top()) produced.insert(t);
        for (const std::string& b : layer.bottom()) consumed.insert(b);
    }
    trunk.set_name(net.name() + "_trunk");
    // A second pass, since only after the first is it known which inputs are read. This is where
    // im_info goes.
    for (const caffe::LayerParameter* layer : kept)
        if (layer->type() != "Input" || consumed.count(layer->top(0))) *trunk.add_layer() = *layer;
    std::string out;
    google::protobuf::TextFormat::PrintToString(trunk, &out);
    return out;
}

void SetThreads(int n) {
    using Fn = void (*)(int);
    // Looked up at run time, so the program also links and runs with a BLAS that lacks this
    // function; the call is then skipped.
    if (auto f = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) f(n);
    cv::setNumThreads(n);
}

bool Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Flushing before the test brings write errors into the result, which a buffered write alone
    // could hide. A file that did not open gives false as well.
    return bool(out.flush());
}

int Fail(const char* what) {
    std::fprintf(stderr, "face_nets_bench: FAILED: %s\n", what);
    return 1;
}

// Owns everything put on disk for the run and deletes it on destruction. rmdir only removes empty
// folders, so each file must be listed in made and each subfolder in dirs, and the order is files,
// subfolders, dir.
struct Files {
    std::string dir;
    std::vector<std::string> made;
    bool write(const std::string& name, const std::string& bytes) {
        // Listed before it is written, so a half-written file is removed too.
        made.push_back(dir + "/" + name);
        return Write(made.back(), bytes);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> dirs;  // removed after the files, before dir
    ~Files() {
        for (const std::string& f : made) unlink(f.c_str());
        for (const std::string& d : dirs) rmdir(d.c_str());
        rmdir(dir.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Keeps the libraries' messages below error level out of the printed table.
    FLAGS_minloglevel = google::GLOG_ERROR;
    int frames = 30, many = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--frames") && std::atoi(argv[i + 1]) > 0) {
            frames = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--threads") && std::atoi(argv[i + 1]) > 0) {
            many = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: face_nets_bench [--frames N] [--threads N]\n");
            return 2;
        }
    }
    caffe::frcnn::RegisterLayers();  // the detector's own layer types, for its weights
    char dir[] = "/tmp/zrvk-face-nets-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Declared ahead of the networks, so it is destroyed after them, and each later return from
    // main cleans up the folder.
    Files files{dir, {}, {}};

    // A key made for this run; the bundles are written under it.
    const char key_text[] = "00112233445566778899aabbccddeeff1234";
    // The loading side gets all 36 characters, while the packing key is made from the first 32.
    // Both must come from the same text for the bundles to be readable.
    caffe::bundle::SetModelKeyText(key_text, 36);
    unsigned char* key = caffe::bundle::HexStringToByteArray(key_text, 32);
    // Makes weights for a network text, hands them back to the caller and writes text and weights
    // as one bundle. It uses key, so it may not be called once that is deleted. The reason for a
    // failure stays in why; main reports only that writing failed.
    auto pack = [&](const std::string& name, const std::string& text, std::string* weights) {
        std::string why;
        std::vector<unsigned char> file;
        return caffe::kit::MakeWeights(text, 7, weights, &why) && caffe::kit::PackBundle(text, *weights, key, &file) &&
               files.write(name, std::string(file.begin(), file.end()));
    };
    const std::string trunk = "name: \"trunk\"\n" + DetectorTrunk();
    const std::string track = TrackNet();
    std::string detector_weights, trunk_weights, track_weights;
    // The bundles are for our loaders. OpenCV gets the same tracking text and weights as plain
    // files, but for detection a trunk network of its own, as it cannot build the proposal and
    // pooling layers. The first failure skips the rest.
    const bool packed = pack("face.bin", "name: \"detector\"\n" + DetectorTrunk() + kDetectorHead, &detector_weights) &&
                        pack("track.bin", track, &track_weights) &&
                        caffe::kit::MakeWeights(trunk, 7, &trunk_weights) && files.write("trunk.prototxt", trunk) &&
                        files.write("trunk.caffemodel", trunk_weights) && files.write("track.prototxt", track) &&
                        files.write("track.caffemodel", track_weights);
    // The kit's folder, under the same key.
    const std::string kit_dir = std::string(dir) + "/kit";
    if (mkdir(kit_dir.c_str(), 0700) != 0) return Fail("no folder for the kit");
    files.dirs.push_back(kit_dir);
    facekit::KitReport report;
    const bool kit_written = facekit::WriteModelFolder(kit_dir, key, 1, &report);
    // Listed before success is checked, so the files of a partly written kit are removed as well.
    // They may go in front, since all files are deleted before any folder.
    for (const std::string& f : report.files) files.made.insert(files.made.begin(), f);
    // Written further down with Write(), which does not record the file, so it is listed by hand.
    files.made.insert(files.made.begin(), kit_dir + "/trunk.prototxt");
    // The last bundle has been written, so the key is no longer needed.
    delete[] key;
    if (!packed || !kit_written) return Fail("the networks could not be written");
    std::ifstream kit_text(kit_dir + "/face.prototxt");
    // Only the text is cut down. The kit's whole face.caffemodel is used with it, because OpenCV
    // matches weights to layers by name.
    const std::string kit_trunk = StandardTrunk(std::string(std::istreambuf_iterator<char>(kit_text), {}));
    if (kit_trunk.empty() || !Write(kit_dir + "/trunk.prototxt", kit_trunk)) return Fail("no trunk of the kit's detector");

    // One pair of networks, loaded both in our classes and in OpenCV. The empty braces in the
    // table below start those four members blank; the loop after it loads them.
    struct Set {
        const char* label;
        std::string folder;
        std::string track_bundle;
        std::string trunk_text, trunk_weights, track_text, track_weights;
        // Where OpenCV's pass stops. In DetectorTrunk this is the last layer, so the whole trunk
        // is computed.
        std::string trunk_output;
        std::vector<cv::String> track_outputs;
        FaceHandler handler;
        caffe::CaffeFace tracker;
        cv::dnn::Net cv_trunk, cv_track;
    } sets[2] = {
        {"stand-in", dir, files.path("track.bin"), files.path("trunk.prototxt"), files.path("trunk.caffemodel"),
         files.path("track.prototxt"), files.path("track.caffemodel"), "rpn_bbox_pred", {"fc5_points", "fc6_face"},
         {}, {}, {}, {}},
        {"kit", kit_dir, kit_dir + "/facetrack.bin", kit_dir + "/trunk.prototxt", kit_dir + "/face.caffemodel",
         kit_dir + "/facetrack.prototxt", kit_dir + "/facetrack.caffemodel", "rpn_bbox_pred",
         {"fc5_landmarks", "fc6_face"}, {}, {}, {}, {}},
    };
    for (Set& set : sets) {
        if (set.handler.create(set.folder.c_str()) != 0) return Fail("a detector did not load");
        // The order matters: the check runs only on a tracker whose init succeeded.
        if (set.tracker.init(set.track_bundle) != 0 || set.tracker.CheckForwardTrack() != 0)
            return Fail("a tracking network did not load");
        set.cv_trunk = cv::dnn::readNetFromCaffe(set.trunk_text, set.trunk_weights);
        set.cv_track = cv::dnn::readNetFromCaffe(set.track_text, set.track_weights);
        if (set.cv_trunk.empty() || set.cv_track.empty()) return Fail("OpenCV dnn did not read the networks");
    }

    // A frame with some structure, and a face-like crop.
    cv::Mat frame(180, 320, CV_8UC3);
    // The largest values are 159, 179 and 166, so nothing wraps in a byte.
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y), uchar((x + y) / 3));
    cv::ellipse(frame, cv::Point(110, 90), cv::Size(40, 50), 0, 0, 360, cv::Scalar(200, 210, 230), cv::FILLED);
    cv::Mat crop(60, 60, CV_8UC1, cv::Scalar(90));
    cv::ellipse(crop, cv::Point(30, 30), cv::Size(20, 26), 0, 0, 360, cv::Scalar(180), cv::FILLED);
    cv::Mat scaled;
    // Scaling and mean subtraction happen once, outside the timing. The "dnn trunk" column is
    // therefore the network pass alone, while "detect" times the handler's full call from the
    // 320x180 frame. Both sides grow by 1.25, giving the 225 x 400 input DetectorTrunk declares.
    cv::resize(frame, scaled, cv::Size(400, 225));
    const cv::Mat trunk_blob = cv::dnn::blobFromImage(scaled, 1.0, cv::Size(), cv::Scalar(102.98, 115.95, 122.77));
    // Grey values go in as they are, without scale or mean, in a blob of 1 x 1 x 60 x 60.
    const cv::Mat crop_blob = cv::dnn::blobFromImage(crop);

    std::printf("face networks, %d calls each, median ms\n", frames);
    std::printf("%-9s %8s %12s %12s %12s %12s\n", "networks", "threads", "detect", "dnn trunk", "forwardtrack",
                "dnn track");
    for (Set& set : sets) {
        for (int threads : {1, many}) {
            // Set before the calls of this row, so both libraries run them with the same thread
            // count.
            SetThreads(threads);
            std::vector<double> detect_ms, trunk_ms, track_ms, cv_track_ms;
            for (int f = 0; f < frames; ++f) {
                zr_image_in slot;
                slot.image = frame;
                slot.frame_id = uint64_t(f);
                zr_mobile_action action;
                // Each reading ends one measurement and starts the next. Running the four passes
                // in turn within each round spreads a disturbance of the machine over all columns
                // instead of loading it on one. The setInput calls count towards OpenCV's time.
                auto t0 = Clock::now();
                set.handler.processimg(&slot, &action);
                auto t1 = Clock::now();
                set.cv_trunk.setInput(trunk_blob);
                cv::Mat out = set.cv_trunk.forward(set.trunk_output);
                auto t2 = Clock::now();
                const auto ours = set.tracker.forwardtrack(crop, 0, 0, 0);
                auto t3 = Clock::now();
                set.cv_track.setInput(crop_blob);
                std::vector<cv::Mat> outs;
                set.cv_track.forward(outs, set.track_outputs);
                auto t4 = Clock::now();
                // Checked after the last reading, so it costs no measured time. The two entries
                // expected match the tracker's two outputs.
                if (ours.size() != 2) return Fail("the tracking pass gave no result");
                detect_ms.push_back(Ms(t0, t1));
                trunk_ms.push_back(Ms(t1, t2));
                track_ms.push_back(Ms(t2, t3));
                cv_track_ms.push_back(Ms(t3, t4));
            }
            // With the median, a few slow calls, such as the first after a change of thread count,
            // hardly move the figure.
            std::printf("%-9s %8d %12.3f %12.3f %12.3f %12.3f\n", set.label, threads, Median(detect_ms),
                        Median(trunk_ms), Median(track_ms), Median(cv_track_ms));
        }
    }
    return 0;
}
