/* zrvk-face: the face engine on a video file.
 *
 *   zrvk-face [--models DIR] [--format nv12|nv21|yuv420p|gray|bgr]
 *             [--fov DEGREES] [--annotate DIR] [--quiet] INPUT
 *
 * Decodes the first H.264 video stream of INPUT (MP4, FLV or MPEG-TS) with
 * the project's FFmpeg, hands every picture to zr_mobile_human_action_detect
 * (detection and tracking) in the chosen pixel format, and prints one line
 * per frame:
 *   frame N faces K [id I box L T R B kp X,Y X,Y X,Y X,Y X,Y pose PITCH YAW ROLL
 *   flags MOUTH EYE BROW NOD TURN]...
 * (box and key points in input pixels, angles in radians), then a summary.
 * --annotate writes DIR/frame-NNNNN.png with the boxes, ids and key points
 * drawn. The model key comes from ZRVK_MODEL_KEY_FILE; DIR defaults to the
 * current folder. Exit status: 0 when every packet was decoded and every
 * frame analysed (and written), 1 when anything was lost or failed (the
 * summary says what), 2 for a usage error. */
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <libyuv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "zr_human_action.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zrvk-face [--models DIR] [--format nv12|nv21|yuv420p|gray|bgr] [--fov DEGREES]\n"
                 "                 [--annotate DIR] [--quiet] INPUT\n");
    return 2;
}

struct Options {
    std::string models = ".";
    std::string format = "nv12";
    float fov = 50.0f;
    std::string annotate;
    bool quiet = false;
    std::string input;
};

struct Counts {
    uint64_t packets = 0, decode_errors = 0, frames = 0, analysed = 0, with_faces = 0, failed_calls = 0,
             unwritten = 0, unconverted = 0;
    std::set<int> ids;
};

zr_pixel_format format_code(const std::string& name) {
    if (name == "nv12") return ZR_PIX_FMT_NV12;
    if (name == "nv21") return ZR_PIX_FMT_NV21;
    if (name == "yuv420p") return ZR_PIX_FMT_YUV420P;
    if (name == "gray") return ZR_PIX_FMT_GRAY;
    if (name == "bgr") return ZR_PIX_FMT_BGR;
    return -1;
}

// The decoded 4:2:0 picture in the engine's layout; false for another
// decoder format or an odd size.
bool convert(const AVFrame* f, zr_pixel_format format, std::vector<uint8_t>& out) {
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    const int w = f->width, h = f->height;
    if (w < 2 || h < 2 || (w % 2) || (h % 2)) return false;
    const size_t luma = size_t(w) * h, quarter = luma / 4;
    const uint8_t *y = f->data[0], *u = f->data[1], *v = f->data[2];
    const int sy = f->linesize[0], su = f->linesize[1], sv = f->linesize[2];
    switch (format) {
    case ZR_PIX_FMT_NV12:
        out.resize(luma * 3 / 2);
        return libyuv::I420ToNV12(y, sy, u, su, v, sv, out.data(), w, out.data() + luma, w, w, h) == 0;
    case ZR_PIX_FMT_NV21:
        out.resize(luma * 3 / 2);
        return libyuv::I420ToNV21(y, sy, u, su, v, sv, out.data(), w, out.data() + luma, w, w, h) == 0;
    case ZR_PIX_FMT_YUV420P:  // the engine's planar order: V before U
        out.resize(luma * 3 / 2);
        return libyuv::I420Copy(y, sy, v, sv, u, su, out.data(), w, out.data() + luma, w / 2,
                                out.data() + luma + quarter, w / 2, w, h) == 0;
    case ZR_PIX_FMT_GRAY:
        out.resize(luma);
        libyuv::CopyPlane(y, sy, out.data(), w, w, h);
        return true;
    case ZR_PIX_FMT_BGR:  // libyuv's RGB24 is B, G, R in memory
        out.resize(luma * 3);
        return libyuv::I420ToRGB24(y, sy, u, su, v, sv, out.data(), w * 3, w, h) == 0;
    default: return false;
    }
}

cv::Mat to_bgr(const AVFrame* f) {
    cv::Mat bgr(f->height, f->width, CV_8UC3);
    libyuv::I420ToRGB24(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2], bgr.data,
                        int(bgr.step[0]), f->width, f->height);
    return bgr;
}

void print_frame(uint64_t n, const zr_mobile_result& r) {
    std::printf("frame %" PRIu64 " faces %d", n, r.face_count);
    for (int i = 0; i < r.face_count; ++i) {
        const zr_mobile_faceinfo& f = r.faces[i];
        std::printf(" | id %d box %d %d %d %d kp", f.face_id, f.left, f.top, f.right, f.bottom);
        for (size_t k = 0; k + 1 < f.keypoints.size(); k += 2) std::printf(" %.1f,%.1f", f.keypoints[k], f.keypoints[k + 1]);
        if (f.pose.size() >= 3) std::printf(" pose %.3f %.3f %.3f", f.pose[0], f.pose[1], f.pose[2]);
        std::printf(" flags");
        for (int32_t a : f.actions) std::printf(" %d", a);
    }
    std::printf("\n");
}

void draw(cv::Mat& bgr, const zr_mobile_result& r) {
    for (int i = 0; i < r.face_count; ++i) {
        const zr_mobile_faceinfo& f = r.faces[i];
        cv::rectangle(bgr, cv::Point(f.left, f.top), cv::Point(f.right, f.bottom), cv::Scalar(0, 220, 0), 2);
        cv::putText(bgr, "id " + std::to_string(f.face_id), cv::Point(f.left, std::max(f.top - 6, 12)),
                    cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 220, 0), 2);
        for (size_t k = 0; k + 1 < f.landmarks.size(); k += 2)
            cv::circle(bgr, cv::Point2f(f.landmarks[k], f.landmarks[k + 1]), 1, cv::Scalar(255, 160, 0), cv::FILLED);
        for (size_t k = 0; k + 1 < f.keypoints.size(); k += 2)
            cv::circle(bgr, cv::Point2f(f.keypoints[k], f.keypoints[k + 1]), 3, cv::Scalar(0, 0, 255), cv::FILLED);
        if (f.actions.size() == 5 && f.actions[0])
            cv::putText(bgr, "mouth open", cv::Point(f.left, f.bottom + 18), cv::FONT_HERSHEY_SIMPLEX, 0.55,
                        cv::Scalar(0, 200, 255), 2);
    }
}

class Engine {
public:
    ~Engine() {
        if (h) zr_mobile_human_action_release(h);
    }
    ZR_Threadparam* h = nullptr;
};

struct Decoder {
    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&fmt);
    }
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--models") {
            if (!value(&o.models)) return usage();
        } else if (a == "--format") {
            if (!value(&o.format)) return usage();
        } else if (a == "--fov") {
            if (!value(&v)) return usage();
            o.fov = std::strtof(v.c_str(), nullptr);
        } else if (a == "--annotate") {
            if (!value(&o.annotate)) return usage();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return usage();
        }
    }
    const zr_pixel_format format = format_code(o.format);
    if (o.input.empty() || format < 0) return usage();
    if (!o.annotate.empty() && mkdir(o.annotate.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zrvk-face: cannot make %s\n", o.annotate.c_str());
        return 1;
    }

    Decoder d;
    if (avformat_open_input(&d.fmt, o.input.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(d.fmt, nullptr) < 0) {
        std::fprintf(stderr, "zrvk-face: cannot read %s\n", o.input.c_str());
        return 1;
    }
    AVCodec* dec = nullptr;  // FFmpeg 4 hands back a non-const decoder
    d.stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
    if (d.stream < 0 || !dec || dec->id != AV_CODEC_ID_H264) {
        std::fprintf(stderr, "zrvk-face: %s has no H.264 video stream\n", o.input.c_str());
        return 1;
    }
    d.codec = avcodec_alloc_context3(dec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.codec || !d.packet || !d.frame ||
        avcodec_parameters_to_context(d.codec, d.fmt->streams[d.stream]->codecpar) < 0 ||
        avcodec_open2(d.codec, dec, nullptr) < 0) {
        std::fprintf(stderr, "zrvk-face: cannot open the H.264 decoder\n");
        return 1;
    }

    Engine e;
    if (zr_mobile_human_action_create(&e.h) != 0 ||
        zr_mobile_human_action_init(e.h, o.models.c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK) != 0) {
        std::fprintf(stderr, "zrvk-face: the face models in %s could not be loaded\n", o.models.c_str());
        return 1;
    }

    Counts c;
    zr_mobile_result result;
    std::vector<uint8_t> pixels;
    auto analyse = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(d.codec, d.frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {
                ++c.decode_errors;
                return;
            }
            const uint64_t n = c.frames++;
            if (!convert(d.frame, format, pixels)) {
                ++c.unconverted;
                continue;
            }
            zr_detect_config config{};
            config.frame_id = n;
            config.fov = o.fov;
            if (zr_mobile_human_action_detect(e.h, pixels.data(), format, d.frame->width, d.frame->height, 0, 0,
                                              &config, &result) != 0 ||
                result.frame_id != n) {
                ++c.failed_calls;
                continue;
            }
            ++c.analysed;
            if (result.face_count > 0) ++c.with_faces;
            for (int i = 0; i < result.face_count; ++i) c.ids.insert(result.faces[i].face_id);
            if (!o.quiet) print_frame(n, result);
            if (!o.annotate.empty()) {
                cv::Mat bgr = to_bgr(d.frame);
                draw(bgr, result);
                char name[32];
                std::snprintf(name, sizeof name, "/frame-%05" PRIu64 ".png", n);
                if (!cv::imwrite(o.annotate + name, bgr)) ++c.unwritten;
            }
        }
    };
    while (av_read_frame(d.fmt, d.packet) >= 0) {
        if (d.packet->stream_index == d.stream) {
            ++c.packets;
            if (avcodec_send_packet(d.codec, d.packet) < 0) ++c.decode_errors;
            analyse();
        }
        av_packet_unref(d.packet);
    }
    avcodec_send_packet(d.codec, nullptr);
    analyse();

    std::string ids;
    for (int id : c.ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    std::printf("summary: %" PRIu64 " packets, %" PRIu64 " frames, %" PRIu64 " analysed, %" PRIu64
                " with faces, ids [%s], %" PRIu64 " decode errors, %" PRIu64 " not converted, %" PRIu64
                " failed calls, %" PRIu64 " pictures not written\n",
                c.packets, c.frames, c.analysed, c.with_faces, ids.c_str(), c.decode_errors, c.unconverted,
                c.failed_calls, c.unwritten);
    const bool lost = c.frames == 0 || c.decode_errors || c.unconverted || c.failed_calls || c.unwritten;
    if (lost) std::printf("zrvk-face: frames were lost (see the summary)\n");
    return lost ? 1 : 0;
}
