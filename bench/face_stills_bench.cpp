// Still-image analysis per 640x480 BGR picture with 1 and 3 faces, split by
// stage: conversion to the engine's images, detection, tracking (the
// 95-point still path), attributes and verification, and the whole
// zr_mobile_human_action_detectpic call. Beside the two still-image network
// stages, OpenCV's dnn runs the same networks on the same crops as a peer.
//
//   face_stills_bench [--stills N] [--threads N]
//
// Everything is the engine's own code on the model kit's folder (generated
// networks: no trained model exists) and the kit's rendered faces. BLAS and
// OpenCV run on --threads threads (default 1: OpenBLAS's spinning threads
// make a shared machine's every core a poor choice). Prints median wall
// milliseconds per still for each stage; exits 1 when a still loses a face.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "bundle/ModelKey.h"
#include "engine/ZR_Threadparam.h"
#include "kit/FaceKit.h"
#include "preprocess/PreprocessCPU.h"
#include "stills/FaceAtrHandler.h"
#include "stills/FaceVerifyHandler.h"
#include "zr_human_action.h"

namespace {

// The bench's own model key (36 digits, the first 32 are the key).
const char kKeyText[] = "314159265358979323846264338327950288";

double median_ms(int n, const std::function<void()>& step) {
    for (int i = 0; i < 3; ++i) step();
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

void set_threads(int n) {
    using Fn = void (*)(int);
    if (auto f = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) f(n);
    cv::setNumThreads(n);
}

}  // namespace

int main(int argc, char** argv) {
    int stills = 30, threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--stills")) {
            stills = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--threads")) {
            threads = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: face_stills_bench [--stills N] [--threads N]\n");
            return 2;
        }
    }
    set_threads(threads);
    char dir_template[] = "/tmp/zrvk-stills-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    caffe::bundle::SetModelKeyText(kKeyText, std::strlen(kKeyText));
    unsigned char* key = caffe::bundle::HexStringToByteArray(kKeyText, 32);
    facekit::KitReport report;
    const bool written = key && facekit::WriteModelFolder(dir, key, 7, &report);
    delete[] key;
    if (!written) {
        std::fprintf(stderr, "cannot write the model folder: %s\n", report.error.c_str());
        return 1;
    }
    const std::string folder(dir);
    cv::dnn::Net atr_peer = cv::dnn::readNetFromCaffe(folder + "/faceatr.prototxt", folder + "/faceatr.caffemodel");
    cv::dnn::Net ver_peer =
        cv::dnn::readNetFromCaffe(folder + "/faceverify.prototxt", folder + "/faceverify.caffemodel");

    std::printf("threads %d, median ms per 640x480 still\n", threads);
    std::printf("%-6s %8s %8s %8s %8s %8s %10s | %9s %9s\n", "faces", "convert", "detect", "track", "attrib",
                "verify", "detectpic", "dnn-attr", "dnn-ver");
    int status = 0;
    for (int n : {1, 3}) {
        std::vector<facekit::FaceState> layout = facekit::StillLayout({320, 240}, n, 3);
        for (facekit::FaceState& f : layout) {
            f.eye_centre *= 2;
            f.eye_mouth *= 2;
        }
        const cv::Mat bgr = facekit::FaceRenderer(3).Render({640, 480}, layout);

        ZR_Threadparam* h = nullptr;
        if (zr_mobile_human_action_create(&h) != 0 ||
            zr_mobile_human_action_init(h, folder.c_str(), ZR_FEATURE_ALL) != 0) {
            std::fprintf(stderr, "cannot make a handle on the kit's folder\n");
            return 1;
        }
        zr_detect_config config{};
        config.fov = 50.0f;
        zr_mobile_result result;
        const double whole = median_ms(stills, [&] {
            zr_mobile_human_action_detectpic(h, bgr.data, ZR_PIX_FMT_BGR, 640, 480, 8, 0, &config, &result);
        });
        if (result.face_count != n || result.feature.empty()) {
            std::fprintf(stderr, "%d faces: the still gave %d faces%s\n", n, result.face_count,
                         result.feature.empty() ? " and no feature" : "");
            status = 1;
        }
        std::vector<zr_preprocess_param> requests(2);
        requests[0].format = ZR_PIX_FMT_BGR;
        requests[1].format = ZR_PIX_FMT_GRAY;
        for (auto& r : requests) {
            r.resize_mode = ZR_RESIZE_LONG_SIDE;
            r.target_side = 320;
        }
        visual_parsing::PreprocessCPU pre;
        std::vector<cv::Mat> images;
        const double convert = median_ms(stills, [&] {
            images.clear();
            pre.process(bgr.data, 640, 480, ZR_PIX_FMT_BGR, requests, &images);
        });
        auto stage = [&](zr_face::HandlerKind kind, zr_image_in* slot) {
            return median_ms(stills, [&] { h->handler(kind)->processimg(slot, &h->action); });
        };
        const double detect = stage(zr_face::HandlerKind::Detection, &h->colour_slot);
        const double track = stage(zr_face::HandlerKind::Tracking, &h->tracking_slot);
        const double attrib = stage(zr_face::HandlerKind::Attributes, &h->colour_slot);
        const double verify = stage(zr_face::HandlerKind::Verification, &h->colour_slot);

        // The peer on the same crops: one attribute pass per face, one feature.
        std::vector<cv::Mat> crops;
        const cv::Mat frame = h->action.frame_image();
        for (int i = 0; i < h->action.face_count; ++i) {
            std::vector<float> kp = h->action.faces[i].keypoints;
            for (float& v : kp) v *= h->colour_slot.scale;
            const cv::Mat c = FaceAtrHandler::getRotateFaceByEyeMouseCenter(frame, kp);
            if (!c.empty()) crops.push_back(c);
        }
        const cv::Scalar atr_mean(104.008, 116.669, 146.675), ver_mean(104.008, 116.669, 122.675);
        const double dnn_attr = median_ms(stills, [&] {
            for (const cv::Mat& c : crops) {
                atr_peer.setInput(cv::dnn::blobFromImage(c, 1.0, cv::Size(), atr_mean));
                std::vector<cv::Mat> outs;
                atr_peer.forward(outs, std::vector<cv::String>{"gender_class", "beauty_class", "age_class"});
            }
        });
        const cv::Mat ver_crop = crops.empty() ? cv::Mat(144, 144, CV_8UC3, cv::Scalar::all(90)) : crops[0];
        const double dnn_ver = median_ms(stills, [&] {
            ver_peer.setInput(cv::dnn::blobFromImage(ver_crop, 1.0, cv::Size(144, 144), ver_mean));
            ver_peer.forward("pool1");
        });
        std::printf("%-6d %8.3f %8.3f %8.3f %8.3f %8.3f %10.3f | %9.3f %9.3f\n", n, convert, detect, track, attrib,
                    verify, whole, dnn_attr, dnn_ver);
        zr_mobile_human_action_release(h);
    }
    return status;
}
