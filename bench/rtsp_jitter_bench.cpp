// Reads an RTSP stream over UDP for a while with our FFmpeg build, with or
// without use_private_jitter, and prints one summary line: packets read per
// kind, the reorder queue's warnings, and the private queue's high-water
// marks (packets and bytes), for bench/rtsp_jitter.sh, which measures CPU
// time and peak RSS around it.
//
//   rtsp_jitter_bench URL SECONDS [--private-jitter]
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

int gMissed = 0, gMaxDelay = 0, gIdr = 0, gFull = 0, gPeakPackets = 0;
long long gPeakBytes = 0;

void count_log(void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_INFO) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
    if (std::strstr(line, "missed")) ++gMissed;
    if (std::strstr(line, "max delay reached")) ++gMaxDelay;
    if (std::strstr(line, "===IDR=== enque")) ++gIdr;
    if (std::strstr(line, "jitter buffer full")) ++gFull;
    int p = 0;
    long long b = 0;
    if (std::sscanf(line, "RTP: private jitter queue peak: %d packets, %lld bytes", &p, &b) == 2) {
        if (p > gPeakPackets) gPeakPackets = p;
        if (b > gPeakBytes) gPeakBytes = b;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtsp_jitter_bench URL SECONDS [--private-jitter]\n");
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    const bool privateJitter = argc > 3 && std::string(argv[3]) == "--private-jitter";
    av_log_set_callback(count_log);
    avformat_network_init();
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "udp", 0);
    av_dict_set(&opts, "buffer_size", "4194304", 0);
    if (privateJitter) av_dict_set(&opts, "use_private_jitter", "1", 0);
    if (avformat_open_input(&fmt, argv[1], nullptr, &opts) < 0) {
        std::fprintf(stderr, "rtsp_jitter_bench: cannot open %s\n", argv[1]);
        av_dict_free(&opts);
        return 1;
    }
    av_dict_free(&opts);
    AVPacket* pkt = av_packet_alloc();
    long long video = 0, audio = 0, bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    int ret = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds &&
           (ret = av_read_frame(fmt, pkt)) >= 0) {
        if (fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            ++video;
        else
            ++audio;
        bytes += pkt->size;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    std::printf("video=%lld audio=%lld bytes=%lld missed_lines=%d max_delay=%d idr_flushes=%d full=%d "
                "queue_peak_packets=%d queue_peak_bytes=%lld\n",
                video, audio, bytes, gMissed, gMaxDelay, gIdr, gFull, gPeakPackets, gPeakBytes);
    return ret < 0 && ret != AVERROR_EOF ? 1 : 0;
}
