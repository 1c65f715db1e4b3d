// zrvk-media probe [--quick] [--probesize N] [--fpsprobesize N] URL
//
// Opens URL (a file, an HLS playlist, rtmp:// or rtsp://) and runs the
// library's stream probe, or with --quick our quick probe, then prints one
// line per stream (codec parameters, extradata in hex) and a last line with
// the probe's wall time and the bytes read. Lines are KEY=VALUE words, so
// scripts can read them. Exits 0 when the probe succeeded, 1 when the
// input could not be opened or probed, 2 on a usage error.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/zrvk_host.h>
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>
}

#include "probe.h"

namespace {

void probe_usage() {
    std::fprintf(stderr,
                 "usage: zrvk-media probe [--quick] [--probesize N] [--fpsprobesize N] URL\n"
                 "  --quick           our quick probe in place of the library's\n"
                 "  --probesize N     byte limit of the probe; with --quick 1234 probes video\n"
                 "                    only and 4321 audio only\n"
                 "  --fpsprobesize N  frames for the frame rate; with --quick 1 skips the\n"
                 "                    frame-rate statistics\n");
}

bool parse_int(const char* s, long long& v) {
    char* end = nullptr;
    v = std::strtoll(s, &end, 10);
    return end && end != s && *end == 0;
}

std::string hex(const uint8_t* d, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s.empty() ? "-" : s;
}

std::string rational(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

void print_stream(const AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    const char* type = av_get_media_type_string(p->codec_type);
    std::printf("stream=%d type=%s codec=%s profile=%d", st->index, type ? type : "unknown",
                avcodec_get_name(p->codec_id), p->profile);
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
        const char* fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p->format));
        std::printf(" width=%d height=%d pix_fmt=%s fps=%s", p->width, p->height, fmt ? fmt : "none",
                    rational(st->avg_frame_rate).c_str());
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
        std::printf(" sample_rate=%d channels=%d", p->sample_rate, p->channels);
    }
    std::printf(" time_base=%s start_time=%s extradata=%s\n", rational(st->time_base).c_str(),
                st->start_time == AV_NOPTS_VALUE ? "none" : std::to_string(st->start_time).c_str(),
                hex(p->extradata, p->extradata_size).c_str());
}

}  // namespace

int probe_main(int argc, char** argv) {
    bool quick = false;
    long long probesize = -1, fpsprobesize = -1;
    std::string url;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            quick = true;
        } else if (a == "--probesize" && hasValue) {
            if (!parse_int(argv[++i], probesize) || probesize < 32) {
                probe_usage();
                return 2;
            }
        } else if (a == "--fpsprobesize" && hasValue) {
            if (!parse_int(argv[++i], fpsprobesize) || fpsprobesize < -1 || fpsprobesize > INT32_MAX) {
                probe_usage();
                return 2;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            probe_usage();
            return 2;
        } else if (url.empty()) {
            url = a;
        } else {
            probe_usage();
            return 2;
        }
    }
    if (url.empty()) {
        probe_usage();
        return 2;
    }

    avformat_network_init();
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return 1;
    AVDictionary* opts = nullptr;
    // The library's demuxers read this much before the probe too; the same
    // limit keeps both probes comparable.
    if (probesize > 0) av_dict_set_int(&opts, "probesize", probesize, 0);
    if (fpsprobesize >= 0) av_dict_set_int(&opts, "fpsprobesize", fpsprobesize, 0);
    int ret = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        char err[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, err, sizeof err);
        std::fprintf(stderr, "zrvk-media: cannot open %s: %s\n", url.c_str(), err);
        avformat_network_deinit();
        return 1;
    }
    const int64_t bytesBefore = fmt->pb ? fmt->pb->bytes_read : 0;
    const auto t0 = std::chrono::steady_clock::now();
    ret = quick ? my_avformat_find_stream_info(fmt, nullptr) : avformat_find_stream_info(fmt, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const int64_t bytes = fmt->pb ? fmt->pb->bytes_read : 0;
    if (ret < 0) {
        char err[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(ret, err, sizeof err);
        std::fprintf(stderr, "zrvk-media: probe of %s failed: %s\n", url.c_str(), err);
        avformat_close_input(&fmt);
        avformat_network_deinit();
        return 1;
    }
    std::printf("format=%s streams=%u\n", fmt->iformat->name, fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) print_stream(fmt->streams[i]);
    std::printf("probe=%s probe_ms=%.3f bytes_read=%" PRId64 " bytes_before_probe=%" PRId64 "\n",
                quick ? "quick" : "library", ms, bytes, bytesBefore);
    avformat_close_input(&fmt);
    avformat_network_deinit();
    return 0;
}
