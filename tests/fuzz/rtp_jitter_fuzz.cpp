// libFuzzer target for the private RTP jitter queue of the instrumented
// FFmpeg build: the IDR test on raw bytes, and packet sequences (sequence
// numbers steered by the input so gaps, reorders, duplicates and wraps
// occur) fed to ff_rtp_parse_packet of an H.264 or AAC stream with the
// option on, with reads without input, queue resets and a close between.
// After a reset or close the IDR marker must be gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include "rtpdec.h"
extern const RTPDynamicProtocolHandler ff_h264_dynamic_handler;
int ff_zrvk_rtp_is_idr(void* log, const uint8_t* buf, int len);
}

namespace {

const int kIdrMarker = 1000;

void drain(RTPDemuxContext* ctx, AVPacket* pkt, int rv) {
    for (int guard = 0; rv >= 0 && guard < 64; ++guard) {
        av_packet_unref(pkt);
        if (rv == 0) break;
        rv = ff_rtp_parse_packet(ctx, pkt, nullptr, 0);
    }
    av_packet_unref(pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;

    // The IDR test on the input as it is.
    (void)ff_zrvk_rtp_is_idr(nullptr, data, static_cast<int>(size));

    const bool h264 = !(data[0] & 1);
    const int queueSize = data[1];
    data += 2;
    size -= 2;

    AVFormatContext* fmt = avformat_alloc_context();
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = h264 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
    st->time_base = AVRational{1, 90000};
    RTPDemuxContext* ctx = ff_rtp_parse_open(fmt, st, 96, queueSize, 1);
    PayloadContext* payload = nullptr;
    if (h264) {
        payload = static_cast<PayloadContext*>(av_mallocz(ff_h264_dynamic_handler.priv_data_size));
        ff_rtp_parse_set_dynamic_protocol(ctx, payload, &ff_h264_dynamic_handler);
    }
    AVPacket* pkt = av_packet_alloc();

    // Records: [control][length][bytes]; control's low bits step the
    // sequence number (-8..7), bit 4 reads without input first, bit 5
    // resets the queue afterwards.
    uint16_t seq = 1000;
    while (size >= 2) {
        const uint8_t control = data[0];
        size_t len = data[1];
        data += 2;
        size -= 2;
        if (len > size) len = size;
        if (control & 0x10) drain(ctx, pkt, ff_rtp_parse_packet(ctx, pkt, nullptr, 0));
        if (len >= 12) {
            seq = static_cast<uint16_t>(seq + static_cast<int>(control & 0x0f) - 8);
            uint8_t* buf = static_cast<uint8_t*>(av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(buf, data, len);
            buf[0] = static_cast<uint8_t>((buf[0] & 0x3f) | 0x80);  // RTP version 2
            buf[1] = static_cast<uint8_t>((buf[1] & 0x80) | 96);    // never RTCP
            buf[2] = static_cast<uint8_t>(seq >> 8);
            buf[3] = static_cast<uint8_t>(seq);
            drain(ctx, pkt, ff_rtp_parse_packet(ctx, pkt, &buf, static_cast<int>(len)));
            av_free(buf);
        }
        if (control & 0x20) {
            ff_rtp_reset_packet_queue(ctx);
            if (fmt->avoid_negative_ts == kIdrMarker) std::abort();
        }
        data += len;
        size -= len;
    }
    for (int guard = 0; ctx->queue && guard < 100000; ++guard)
        drain(ctx, pkt, ff_rtp_parse_packet(ctx, pkt, nullptr, 0));

    ff_rtp_parse_close(ctx);
    if (fmt->avoid_negative_ts == kIdrMarker) std::abort();
    if (payload) {
        ff_h264_dynamic_handler.close(payload);
        av_free(payload);
    }
    av_packet_free(&pkt);
    avformat_free_context(fmt);
    return 0;
}
