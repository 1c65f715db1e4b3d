// The face engine per 640x480 NV12 frame (detection on the worker, tracking
// in the caller's thread) on the kit's generated models and rendered faces,
// with 1 and 5 faces: detect wall time p50/p95, process CPU time per frame,
// and the detection latency in frames. Beside it the floors of its parts:
// the five-point Lucas-Kanade flow of one face, the frame preprocessing, and
// the landmark network on one crop beside OpenCV's dnn on the same files.
//
//   face_track_bench [FRAMES]
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libyuv.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bundle/ModelKey.h"
#include "kit/FaceKit.h"
#include "nets/CaffeFace.h"
#include "preprocess/PreprocessCPU.h"
#include "zr_human_action.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock covers every thread of the process, so the detection worker's time counts as well as
// the caller's. Only the difference between two calls means anything.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is rounded to the
// nearest rank: with 300 samples, p 0.95 gives 0.95 * 299 + 0.5 = 284.55, so element 284. No
// samples gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Goes through planar I420, then interleaves U and V behind the luma plane. Width and height must
// be even, since the chroma planes are taken as exactly w/2 by h/2: 640x480 gives 307200 luma
// bytes and 2 * 76800 chroma bytes. libyuv's RGB24 is B, G, R in memory, which is OpenCV's channel
// order.
std::vector<uint8_t> nv12(const cv::Mat& bgr) {
    const int w = bgr.cols, h = bgr.rows;
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2), out(i420.size());
    uint8_t *y = i420.data(), *u = y + w * h, *v = u + w * h / 4;
    libyuv::RGB24ToI420(bgr.data, int(bgr.step[0]), y, w, u, w / 2, v, w / 2, w, h);
    libyuv::I420ToNV12(y, w, u, w / 2, v, w / 2, out.data(), w, out.data() + w * h, w, w, h);
    return out;
}

// `faces` faces moving gently over 640x480, frame `i`.
std::vector<facekit::FaceState> scene(int faces, int i) {
    if (faces == 1) {
        facekit::ClipScript s;
        s.absent_from = s.absent_to = 0;
        // The index wraps, so a run longer than the script starts the clip again.
        return {facekit::ClipFace(s, i % s.frames)};
    }
    // Built once, from the face count of the first call that gets here. main asks only for 1 and 5
    // faces, and 1 returns above, so that count is 5.
    static const std::vector<facekit::FaceState> layout = facekit::StillLayout(cv::Size(320, 240), faces, 3);
    std::vector<facekit::FaceState> out;
    for (size_t k = 0; k < layout.size(); ++k) {
        facekit::FaceState f = layout[k];
        // The layout is made for 320x240, so positions and face size are both doubled for the
        // 640x480 picture.
        f.eye_centre *= 2.0f;
        f.eye_mouth *= 2.0f;
        // Offsets stay within 4 pixels across and 3 down, and change by at most about 0.2 pixels
        // per frame. The phase k keeps the faces from swaying in step.
        f.eye_centre += cv::Point2f(4.0f * std::sin(0.05f * float(i) + float(k)), 3.0f * std::cos(0.04f * float(i)));
        // Flips every 20 frames: 0 for frames 0 to 19, 1 for 20 to 39, and so on.
        f.mouth_open = ((i / 20) % 2) ? 1.0f : 0.0f;
        out.push_back(f);
    }
    return out;
}

// The whole clip is rendered and converted before any clock starts, so drawing costs neither wall
// nor CPU time here. It is all held in memory, about 138 MB for 300 frames.
void engine(const std::string& models, int faces, int frames) {
    facekit::FaceRenderer renderer(7);
    std::vector<std::vector<uint8_t>> clip;
    for (int i = 0; i < frames; ++i) clip.push_back(nv12(renderer.Render(cv::Size(640, 480), scene(faces, i))));
    // Counted from the scene rather than taken from `faces`, so the latency below waits for the
    // faces really drawn.
    const int expected = int(scene(faces, 0).size());

    ZR_Threadparam* h = nullptr;
    if (zr_mobile_human_action_create(&h) != 0 ||
        zr_mobile_human_action_init(h, models.c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK) != 0) {
        std::printf("engine: models not loaded\n");
        std::exit(1);
    }
    zr_mobile_result r;
    std::vector<double> wall;
    int latency = -1;
    // Read after init, which keeps model loading out of the per-frame figure.
    const double cpu0 = cpu_ms();
    for (int i = 0; i < frames; ++i) {
        zr_detect_config c{};
        c.frame_id = uint64_t(i);
        c.fov = 50.0f;
        const auto t0 = Clock::now();
        zr_mobile_human_action_detect(h, clip[size_t(i)].data(), ZR_PIX_FMT_NV12, 640, 480, 0, 0, &c, &r);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Keeps the index of the first frame that reports all the faces: 0 means the very first
        // call did, -1 that none did.
        if (latency < 0 && r.face_count >= expected) latency = i;
    }
    const double cpu = (cpu_ms() - cpu0) / frames;
    zr_mobile_human_action_release(h);
    std::printf("engine, %d face(s) of %d: detect wall p50 %.2f ms, p95 %.2f ms; CPU %.2f ms per frame; "
                "all faces found after %d frame(s); %d reported at the end\n",
                expected, faces, percentile(wall, 0.5), percentile(wall, 0.95), cpu, latency, r.face_count);
}

void floors(const std::string& models) {
    facekit::FaceRenderer renderer(7);
    const cv::Mat a = renderer.RenderGrey(cv::Size(320, 240), scene(1, 0));
    const cv::Mat b = renderer.RenderGrey(cv::Size(320, 240), scene(1, 1));
    std::vector<facekit::FaceTruth> truth;
    renderer.RenderGrey(cv::Size(320, 240), scene(1, 0), &truth);
    std::vector<cv::Point2f> p0, p1;
    for (int i = 0; i < 5; ++i) p0.emplace_back(truth[0].key_points(i, 0) / 2, truth[0].key_points(i, 1) / 2);
    std::vector<unsigned char> found;
    std::vector<float> err;
    std::vector<double> klt;
    for (int i = 0; i < 300; ++i) {
        // A maximum level of 3 means levels 0 to 3, the four in the printout. With flags 0 each
        // round starts its search from p0, so the p1 of the round before gives no head start.
        const auto t0 = Clock::now();
        cv::calcOpticalFlowPyrLK(a, b, p0, p1, found, err, cv::Size(31, 31), 3,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03), 0, 0.001);
        klt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("floor: five-point flow (31x31, 4 levels) p50 %.3f ms\n", percentile(klt, 0.5));

    const std::vector<uint8_t> frame = nv12(renderer.Render(cv::Size(640, 480), scene(1, 0)));
    visual_parsing::PreprocessCPU pre;
    std::vector<zr_preprocess_param> req(2);
    req[0].format = ZR_PIX_FMT_BGR;
    req[1].format = ZR_PIX_FMT_GRAY;
    for (auto& q : req) {
        // The long side goes from 640 to 320, so 480 becomes 240.
        q.resize_mode = ZR_RESIZE_LONG_SIDE;
        q.target_side = 320;
    }
    std::vector<double> prep;
    for (int i = 0; i < 300; ++i) {
        // Starts empty each round, so no run finds the images of the last one in it.
        std::vector<cv::Mat> out;
        const auto t0 = Clock::now();
        pre.process(frame.data(), 640, 480, ZR_PIX_FMT_NV12, req, &out);
        prep.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("floor: preprocessing (NV12 640x480 to BGR and grey 320x240) p50 %.3f ms\n", percentile(prep, 0.5));

    caffe::CaffeFace ours;
    if (ours.init(models + facekit::kPointsFile) != 0) {
        std::printf("floor: the points network did not load\n");
        return;
    }
    cv::dnn::Net peer = cv::dnn::readNetFromCaffe(models + "/facetrackcdcn95.prototxt", models + "/facetrackcdcn95.caffemodel");
    cv::Mat crop;
    // A 120x120 square inside the 320x240 grey picture, halved to the 60x60 input both networks
    // get.
    cv::resize(a(cv::Rect(100, 60, 120, 120)), crop, cv::Size(60, 60));
    std::vector<double> t_ours, t_peer;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        const auto out = ours.forwardtrack(crop, 60, 60, int(crop.step[0]));
        t_ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Built between the two timed spans, so the peer's time begins at setInput.
        cv::Mat blob = cv::dnn::blobFromImage(crop, 1.0, cv::Size(60, 60), cv::Scalar(), false, false, CV_32F);
        t0 = Clock::now();
        peer.setInput(blob);
        std::vector<cv::Mat> outs;
        // Naming all the unconnected outputs makes the peer compute every final layer, not just
        // the last one.
        peer.forward(outs, peer.getUnconnectedOutLayersNames());
        t_peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("floor: points network on a 60x60 crop p50 %.3f ms (OpenCV dnn on the same files %.3f ms)\n",
                percentile(t_ours, 0.5), percentile(t_peer, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    // No argument gives 300 frames; a smaller or non-numeric one is raised to 20.
    const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    // A key of this run only, for the bundles it writes.
    std::random_device rd;
    std::string text;
    for (int i = 0; i < 36; ++i) text += char('0' + rd() % 10);
    // Must be the same text the key below is made from: the folder is written with that key and
    // the engine then loads it. Decimal digits are valid hex digits, so the text converts as it
    // is.
    caffe::bundle::SetModelKeyText(text.data(), text.size());
    unsigned char* key = caffe::bundle::HexStringToByteArray(text.c_str(), caffe::bundle::kModelKeyTextUsed);
    char dir[] = "/tmp/zrvk-track-bench.XXXXXX";
    if (!key || !mkdtemp(dir)) return 1;
    facekit::KitReport report;
    const bool written = facekit::WriteModelFolder(dir, key, 1, &report);
    std::fill(key, key + caffe::bundle::kModelKeyBytes, 0);
    delete[] key;
    if (!written) {
        std::printf("model folder: %s\n", report.error.c_str());
        return 1;
    }
    engine(dir, 1, frames);
    engine(dir, 5, frames);
    floors(dir);
    // The files go first, because rmdir removes only an empty folder.
    for (const std::string& f : report.files) std::remove(f.c_str());
    rmdir(dir);
    return 0;
}
