// Still-image analysis cost per 640x480 BGR picture with 1 and 3 faces, split
// by stage: conversion to the engine's images, detection, tracking (the
// 95-point still path), attributes and verification, and the whole
// zr_mobile_human_action_detectpic call. Beside the two network stages,
// OpenCV's dnn runs the same networks on the same crops as a peer.
//
//   face_stills_bench [--stills N]
//
// What runs: the attribute and verification handlers on the runtime's
// networks (small networks with generated weights, from bundles); the real
// tracker with the tests' landmark-network double; a detector double that
// reports the faces' boxes (the detector has its own benchmark). Prints
// wall milliseconds per still for each stage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "builtin_handlers.h"
#include "engine/HandlerFactory.h"
#include "engine/ZR_Threadparam.h"
#include "model_kit.h"
#include "still_net_double.h"
#include "stills/FaceAlign.h"
#include "stills/FaceAtrHandler.h"
#include "test_util.h"
#include "track_doubles.h"
#include "zr_human_action.h"
#include "preprocess/PreprocessCPU.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double per_call_ms(int n, const std::function<void()>& step) {
    for (int i = 0; i < 3; ++i) step();
    const double t0 = now_ms();
    for (int i = 0; i < n; ++i) step();
    return (now_ms() - t0) / n;
}

// Reports fixed boxes (pixels of the engine's image) as detections.
class BoxDetector : public VisualHandler {
public:
    explicit BoxDetector(const std::vector<cv::Rect>* boxes) : m_boxes(boxes) {}
    int32_t create(const char*) override { return 0; }
    void setparam(void*) override {}
    int32_t destroy() override { return 0; }
    void preprocess(zr_image_in*) override {}
    void process(zr_mobile_action*) override {}
    int32_t processimg(zr_image_in*, zr_mobile_action* action) override {
        action->detection_count = 0;
        for (const cv::Rect& b : *m_boxes) {
            zr_mobile_faceinfo& d = action->detections[action->detection_count++];
            d.left = b.x;
            d.top = b.y;
            d.right = b.x + b.width;
            d.bottom = b.y + b.height;
        }
        return 0;
    }

private:
    const std::vector<cv::Rect>* m_boxes;
};

}  // namespace

int main(int argc, char** argv) {
    int stills = 50;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--stills")) stills = std::max(1, std::atoi(argv[i + 1]));

    testutil::TempDir models("zrvk-stills-bench");
    modeltest::ScopedKey key;
    tracktest::ScopedNetMaker net(tracktest::double_maker());
    if (!tracktest::write_track_models(models.path()) || !facetest::write_still_bundles(models.path())) {
        std::fprintf(stderr, "cannot write the model folder\n");
        return 1;
    }
    std::vector<cv::Rect> boxes;
    zr_face::HandlerFactory previous = zr_face::install_handler_factory(
        [&boxes](zr_face::HandlerKind kind) -> std::unique_ptr<VisualHandler> {
            if (kind == zr_face::HandlerKind::Detection) return std::unique_ptr<VisualHandler>(new BoxDetector(&boxes));
            return zr_face::make_builtin_handler(kind);
        });
    const std::string atr_text = facetest::attribute_net_text(), ver_text = facetest::verify_net_text();
    const std::string atr_weights = modeltest::weights_for(atr_text, 5), ver_weights = modeltest::weights_for(ver_text, 6);
    cv::dnn::Net atr_peer = cv::dnn::readNetFromCaffe(std::vector<uchar>(atr_text.begin(), atr_text.end()),
                                         std::vector<uchar>(atr_weights.begin(), atr_weights.end()));
    cv::dnn::Net ver_peer = cv::dnn::readNetFromCaffe(std::vector<uchar>(ver_text.begin(), ver_text.end()),
                                                      std::vector<uchar>(ver_weights.begin(), ver_weights.end()));

    std::printf("%-6s %9s %9s %9s %9s %9s %11s | %9s %9s\n", "faces", "convert", "detect", "track", "attrib",
                "verify", "detectpic", "dnn-attr", "dnn-ver");
    int status = 0;
    for (int n : {1, 3}) {
        std::vector<tracktest::SceneFace> small, big;
        for (int i = 0; i < n; ++i) {
            const tracktest::SceneFace f{cv::Point2f(50.0f + 100.0f * i, 110.0f), cv::Size2f(24, 30),
                                         static_cast<uint32_t>(11 + i)};
            small.push_back(f);
            big.push_back({f.centre * 2, cv::Size2f(f.axes.width * 2, f.axes.height * 2), f.texture});
        }
        boxes.clear();
        for (const auto& f : small) boxes.push_back(tracktest::face_rect(f));
        cv::Mat bgr;
        cv::cvtColor(tracktest::render(cv::Size(640, 480), big), bgr, cv::COLOR_GRAY2BGR);

        ZR_Threadparam* h = nullptr;
        if (zr_mobile_human_action_create(&h) != 0 || zr_mobile_human_action_init(h, models.path().c_str(), ZR_FEATURE_ALL) != 0) {
            std::fprintf(stderr, "cannot make a handle\n");
            return 1;
        }
        zr_detect_config config{};
        config.fov = 50.0f;
        zr_mobile_result result;
        auto detectpic = [&] {
            zr_mobile_human_action_detectpic(h, bgr.data, ZR_PIX_FMT_BGR, 640, 480, 8, 0, &config, &result);
        };
        const double whole = per_call_ms(stills, detectpic);
        if (result.face_count != n || result.feature.empty()) {
            std::fprintf(stderr, "%d faces: the still gave %d faces%s\n", n, result.face_count,
                         result.feature.empty() ? " and no feature" : "");
            status = 1;
        }
        std::vector<cv::Mat> images;
        std::vector<zr_preprocess_param> requests(2);
        requests[0].format = ZR_PIX_FMT_BGR;
        requests[1].format = ZR_PIX_FMT_GRAY;
        for (auto& r : requests) {
            r.resize_mode = ZR_RESIZE_LONG_SIDE;
            r.target_side = 320;
        }
        visual_parsing::PreprocessCPU pre;
        const double convert = per_call_ms(stills, [&] {
            images.clear();
            pre.process(bgr.data, 640, 480, ZR_PIX_FMT_BGR, requests, &images);
        });
        auto stage = [&](zr_face::HandlerKind kind, zr_image_in* slot) {
            return per_call_ms(stills, [&] { h->handler(kind)->processimg(slot, &h->action); });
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
            crops.push_back(FaceAtrHandler::getRotateFaceByEyeMouseCenter(frame, kp));
        }
        const cv::Mat ver_crop(144, 144, CV_8UC3, cv::Scalar::all(100));
        const double dnn_attr = per_call_ms(stills, [&] {
            for (const cv::Mat& c : crops) {
                atr_peer.setInput(cv::dnn::blobFromImage(c, 1.0, cv::Size(), cv::Scalar(104.008, 116.669, 146.675)));
                std::vector<cv::Mat> outs;
                atr_peer.forward(outs, std::vector<cv::String>{"gender_class", "beauty_class", "age_class"});
            }
        });
        const double dnn_ver = per_call_ms(stills, [&] {
            ver_peer.setInput(cv::dnn::blobFromImage(ver_crop, 1.0, cv::Size(), cv::Scalar(104.008, 116.669, 122.675)));
            ver_peer.forward("pool1");
        });
        std::printf("%-6d %9.3f %9.3f %9.3f %9.3f %9.3f %11.3f | %9.3f %9.3f\n", n, convert, detect, track, attrib,
                    verify, whole, dnn_attr, dnn_ver);
        zr_mobile_human_action_release(h);
    }
    zr_face::install_handler_factory(previous);
    return status;
}
