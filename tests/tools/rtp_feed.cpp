// rtp_feed: feeds RTP packets to FFmpeg's RTP depacketiser
// (ff_rtp_parse_packet) in a chosen order, the way the RTSP demuxer does,
// and prints what comes out, for comparing builds of FFmpeg. Built twice:
// against the project's FFmpeg and against the stock one (rtp_feed_pristine).
//
//   rtp_feed [--private-jitter] [--queue-size N] [--codec h264|aac]
//            [--order LIST] [--reset-after K] [--stop-after K] [--flush] INPUT
//
// INPUT holds RTP packets framed as in RFC 4571 (a 16-bit big-endian length
// before each packet). LIST picks and orders them: comma-separated indices
// and ranges ("0-9,11,10,12-40"); default all in order. --reset-after K
// resets the reorder queue right after the K-th fed packet has given its
// first packet out (as PAUSE and seeks do); --stop-after K closes there
// instead; --flush ends with what the RTSP demuxer does when its reorder wait
// runs out: reading without new input until nothing comes.
//
// Output, one line each: "feed I seq S rv R marker M" per fed packet, "pkt
// SIZE MD5 pts P" per packet out, "log TEXT" per warning or error of the
// library, "reset marker M", "close marker M", and (project's build only)
// "peak PACKETS BYTES" of the private queue. M is the format context's
// avoid_negative_ts. Exit status 0 unless the input could not be read.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include "rtpdec.h"
extern const RTPDynamicProtocolHandler ff_h264_dynamic_handler;
#ifndef ZRVK_PRISTINE
void ff_zrvk_rtp_queue_peak(const RTPDemuxContext* s, int* packets, int64_t* bytes);
#endif
}

namespace {

std::string md5_of(const uint8_t* p, int n) {
    uint8_t d[16];
    av_md5_sum(d, p, n > 0 ? n : 0);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

void log_line(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_WARNING) return;
    (void)avcl;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::printf("log %s\n", text.c_str());
}

bool parse_order(const std::string& list, size_t count, std::vector<size_t>* order) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(pos, comma - pos);
        const size_t dash = item.find('-');
        char* end = nullptr;
        const unsigned long a = std::strtoul(item.c_str(), &end, 10);
        unsigned long b = a;
        if (dash != std::string::npos) b = std::strtoul(item.c_str() + dash + 1, &end, 10);
        if (item.empty() || a > b || b >= count) return false;
        for (unsigned long i = a; i <= b; ++i) order->push_back(i);
        pos = comma + 1;
    }
    return true;
}

int emit(RTPDemuxContext* ctx, AVPacket* pkt, int rv) {
    // 0: a packet and nothing more; 1: a packet and more without new input.
    while (rv >= 0) {
        std::printf("pkt %d %s pts %" PRId64 "\n", pkt->size, md5_of(pkt->data, pkt->size).c_str(), pkt->pts);
        av_packet_unref(pkt);
        if (rv == 0) break;
        rv = ff_rtp_parse_packet(ctx, pkt, nullptr, 0);
    }
    return rv;
}

}  // namespace

int main(int argc, char** argv) {
    int privateJitter = 0, queueSize = 500, resetAfter = -1, stopAfter = -1;
    bool flush = false;
    std::string codec = "h264", orderList, input;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--private-jitter")
            privateJitter = 1;
        else if (a == "--queue-size" && i + 1 < argc)
            queueSize = std::atoi(argv[++i]);
        else if (a == "--codec" && i + 1 < argc)
            codec = argv[++i];
        else if (a == "--order" && i + 1 < argc)
            orderList = argv[++i];
        else if (a == "--reset-after" && i + 1 < argc)
            resetAfter = std::atoi(argv[++i]);
        else if (a == "--stop-after" && i + 1 < argc)
            stopAfter = std::atoi(argv[++i]);
        else if (a == "--flush")
            flush = true;
        else
            input = a;
    }
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rtp_feed: cannot read %s\n", input.c_str());
        return 2;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> packets;
    for (size_t pos = 0; pos + 2 <= bytes.size();) {
        const size_t len = (size_t(bytes[pos]) << 8) | bytes[pos + 1];
        if (pos + 2 + len > bytes.size()) {
            std::fprintf(stderr, "rtp_feed: truncated packet %zu\n", packets.size());
            return 2;
        }
        packets.emplace_back(bytes.begin() + pos + 2, bytes.begin() + pos + 2 + len);
        pos += 2 + len;
    }
    std::vector<size_t> order;
    if (orderList.empty()) {
        for (size_t i = 0; i < packets.size(); ++i) order.push_back(i);
    } else if (!parse_order(orderList, packets.size(), &order)) {
        std::fprintf(stderr, "rtp_feed: bad --order %s\n", orderList.c_str());
        return 2;
    }

    av_log_set_callback(log_line);
    AVFormatContext* fmt = avformat_alloc_context();
    AVStream* st = avformat_new_stream(fmt, nullptr);
    const bool h264 = codec == "h264";
    st->codecpar->codec_type = h264 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
    st->time_base = AVRational{1, h264 ? 90000 : 48000};
#ifdef ZRVK_PRISTINE
    (void)privateJitter;  // the stock library has no private queue
    RTPDemuxContext* ctx = ff_rtp_parse_open(fmt, st, 96, queueSize);
#else
    RTPDemuxContext* ctx = ff_rtp_parse_open(fmt, st, 96, queueSize, privateJitter);
#endif
    PayloadContext* payload = nullptr;
    if (h264) {
        payload = static_cast<PayloadContext*>(av_mallocz(ff_h264_dynamic_handler.priv_data_size));
        ff_rtp_parse_set_dynamic_protocol(ctx, payload, &ff_h264_dynamic_handler);
    }

    AVPacket* pkt = av_packet_alloc();
    int fed = 0;
    for (size_t idx : order) {
        const std::vector<uint8_t>& p = packets[idx];
        uint8_t* buf = static_cast<uint8_t*>(av_mallocz(p.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(buf, p.data(), p.size());
        const int seq = p.size() >= 4 ? (p[2] << 8 | p[3]) : -1;
        const int rv = ff_rtp_parse_packet(ctx, pkt, &buf, static_cast<int>(p.size()));
        std::printf("feed %zu seq %d rv %d marker %d\n", idx, seq, rv, fmt->avoid_negative_ts);
        av_free(buf);  // still ours unless the queue took it
        ++fed;
        if (fed == resetAfter || fed == stopAfter) {
            // The host takes this packet, then pauses, seeks or closes
            // before reading what the queue still holds.
            emit(ctx, pkt, rv > 0 ? 0 : rv);
            if (fed == stopAfter) break;
            ff_rtp_reset_packet_queue(ctx);
            std::printf("reset marker %d\n", fmt->avoid_negative_ts);
            continue;
        }
        emit(ctx, pkt, rv);
    }
    if (flush) {
        // The RTSP demuxer's path when its reorder wait runs out.
        for (size_t guard = 0; ctx->queue && guard <= 4 * packets.size(); ++guard)
            emit(ctx, pkt, ff_rtp_parse_packet(ctx, pkt, nullptr, 0));
    }
#ifndef ZRVK_PRISTINE
    int peakPackets = 0;
    int64_t peakBytes = 0;
    ff_zrvk_rtp_queue_peak(ctx, &peakPackets, &peakBytes);
    std::printf("peak %d %" PRId64 "\n", peakPackets, peakBytes);
#endif
    ff_rtp_parse_close(ctx);
    std::printf("close marker %d\n", fmt->avoid_negative_ts);
    if (payload) {
        ff_h264_dynamic_handler.close(payload);
        av_free(payload);
    }
    av_packet_free(&pkt);
    avformat_free_context(fmt);
    return 0;
}
