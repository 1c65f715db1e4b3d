// Face preprocessing cost per NV12 frame (1280x720 and 640x480): ours (the
// engine's BGR and grey images with the long side at 320) beside OpenCV
// converting at full size and then resizing to the same two images, and
// beside ffmpeg's swscale (`ffmpeg -benchmark`, NV12 to a 320-wide bgr24);
// then the cost of a whole detect call with handler doubles that do nothing.
//
//   face_preprocess_bench [--frames N]
//
// Prints wall and CPU milliseconds per frame (CPU of every thread of the
// process; for ffmpeg its own rtime and utime).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "face_doubles.h"
#include "preprocess/PreprocessCPU.h"
#include "zr_human_action.h"
#include "zrvk_log.h"

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_s(int who) {
    rusage r{};
    getrusage(who, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Cost {
    double wall_ms, cpu_ms;
};

Cost measure(int frames, const std::function<void()>& step) {
    for (int i = 0; i < 20; ++i) step();  // warm up caches and thread pools
    const double w0 = now_s(), c0 = cpu_s(RUSAGE_SELF);
    for (int i = 0; i < frames; ++i) step();
    return {(now_s() - w0) * 1e3 / frames, (cpu_s(RUSAGE_SELF) - c0) * 1e3 / frames};
}

// NV12 picture with some structure (gradients), so nothing is trivially flat.
std::vector<uint8_t> make_nv12(int w, int h) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = uint8_t((x * 3 + y * 5) & 0xFF);
    for (size_t i = size_t(w) * h; i < f.size(); i += 2) {
        f[i] = uint8_t(i * 7);
        f[i + 1] = uint8_t(255 - i * 3);
    }
    return f;
}

// `ffmpeg -benchmark` over `frames` raw NV12 frames scaled to bgr24: its
// real and user time per frame in ms (reading the file included), false
// when it failed.
bool ffmpeg_ms(const std::vector<uint8_t>& frame, int w, int h, int ow, int oh, int frames, Cost* cost) {
    char dir[] = "/tmp/zrvk-face-bench-XXXXXX";
    if (!mkdtemp(dir)) return false;
    const std::string input = std::string(dir) + "/in.nv12";
    {
        std::ofstream out(input, std::ios::binary);
        for (int i = 0; i < frames; ++i) out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    }
    const std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt nv12 -s " +
                            std::to_string(w) + "x" + std::to_string(h) + " -i " + input + " -vf scale=" +
                            std::to_string(ow) + ":" + std::to_string(oh) + " -pix_fmt bgr24 -f null - 2>&1";
    double utime = -1, rtime = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            const char* u = std::strstr(line, "utime=");
            const char* r = std::strstr(line, "rtime=");
            if (u && r) {
                utime = std::atof(u + 6);
                rtime = std::atof(r + 6);
            }
        }
        if (pclose(p) != 0) utime = -1;
    }
    std::remove(input.c_str());
    rmdir(dir);
    if (utime < 0 || rtime < 0) return false;
    *cost = {rtime * 1e3 / frames, utime * 1e3 / frames};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 1000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
            return 2;
        }
    }
    if (frames < 1) frames = 1;
    ILog4zManager::getInstance()->setStderrOutput(false);

    struct Size {
        int w, h;
    };
    bool ok = true;
    std::printf("%-10s %-44s %10s %10s\n", "frame", "path", "wall ms", "cpu ms");
    for (const Size s : {Size{1280, 720}, Size{640, 480}}) {
        const std::vector<uint8_t> nv12 = make_nv12(s.w, s.h);
        const int ow = 320, oh = 320 * s.h / s.w;
        const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h);

        visual_parsing::PreprocessCPU ours;
        std::vector<zr_preprocess_param> requests(2);
        requests[0].format = ZR_PIX_FMT_BGR;
        requests[1].format = ZR_PIX_FMT_GRAY;
        std::vector<cv::Mat> images;
        const Cost a = measure(frames, [&] {
            images.clear();
            ours.process(nv12.data(), s.w, s.h, ZR_PIX_FMT_NV12, requests, &images);
        });
        ok &= images.size() == 2 && images[0].cols == ow && images[1].rows == oh;
        std::printf("%-10s %-44s %10.3f %10.3f\n", name.c_str(), "ours: BGR + grey at 320", a.wall_ms, a.cpu_ms);

        cv::Mat bgr, small, grey;
        const cv::Mat yuv(s.h * 3 / 2, s.w, CV_8UC1, const_cast<uint8_t*>(nv12.data()));
        const cv::Mat luma(s.h, s.w, CV_8UC1, const_cast<uint8_t*>(nv12.data()));
        const Cost b = measure(frames, [&] {
            cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
            cv::resize(bgr, small, cv::Size(ow, oh), 0, 0, cv::INTER_LINEAR);
            cv::resize(luma, grey, cv::Size(ow, oh), 0, 0, cv::INTER_LINEAR);
        });
        std::printf("%-10s %-44s %10.3f %10.3f\n", name.c_str(), "OpenCV: cvtColor at full size + resize", b.wall_ms,
                    b.cpu_ms);

        Cost f{};
        const bool ran = ffmpeg_ms(nv12, s.w, s.h, ow, oh, frames, &f);
        ok &= ran;
        if (ran)
            std::printf("%-10s %-44s %10.3f %10.3f\n", name.c_str(), "ffmpeg -benchmark: swscale to bgr24 (+ file)",
                        f.wall_ms, f.cpu_ms);

        // A whole detect with doubles: conversion, hand-off, tracking step, copies.
        facetest::FaceDoubles doubles;
        char dir[] = "/tmp/zrvk-face-models-XXXXXX";
        ZR_Threadparam* h = nullptr;
        if (!mkdtemp(dir) || !facetest::write_model_folder(dir) || zr_mobile_human_action_create(&h) != 0 ||
            zr_mobile_human_action_init(h, dir, ZR_FEATURE_DETECT | ZR_FEATURE_TRACK) != 0) {
            std::fprintf(stderr, "could not make a handle with doubles\n");
            return 1;
        }
        zr_detect_config c{};
        zr_mobile_result r;
        const Cost d = measure(frames, [&] {
            ++c.frame_id;
            ok &= zr_mobile_human_action_detect(h, nv12.data(), ZR_PIX_FMT_NV12, s.w, s.h, 8, 0, &c, &r) == 0;
        });
        std::printf("%-10s %-44s %10.3f %10.3f\n", name.c_str(), "detect with doubles (0x22)", d.wall_ms, d.cpu_ms);
        zr_mobile_human_action_release(h);
        for (const char* m : {"/face.bin", "/facetrack.bin", "/facetrackcdcn95.bin", "/model95_lbf_403.bin",
                              "/faceatr.bin", "/faceverify.bin"})
            std::remove((std::string(dir) + m).c_str());
        rmdir(dir);
    }
    if (!ok) std::fprintf(stderr, "some step failed (wrong image size, ffmpeg or detect)\n");
    return ok ? 0 : 1;
}
