// Records a media file (MPEG-TS with Annex-B H.264 and ADTS AAC) through
// MP4Recorder2, frame by frame as a file-only session would hand them over.
// Usage: mp4_record_bench INPUT.ts OUTPUT.mp4
// Prints the frames handed over and refused; time and memory are measured
// from outside (bench/mp4_record.sh).
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <memory>

#include "record/MP4Recorder2.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT.mp4\n", argv[0]);
        return 2;
    }
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    unsigned long frames = 0, refused = 0;
    {
        MP4Recorder2 rec(argv[2], std::weak_ptr<Object>());
        if (!rec.IsOpen()) {
            std::fprintf(stderr, "cannot create %s\n", argv[2]);
            return 1;
        }
        AVPacket* pkt = av_packet_alloc();
        const AVRational ms = {1, 1000};
        while (av_read_frame(fmt, pkt) >= 0) {
            AVStream* st = fmt->streams[pkt->stream_index];
            int64_t pts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            int64_t dts = pkt->dts == AV_NOPTS_VALUE ? pts : pkt->dts;
            uint64_t p = static_cast<uint64_t>(av_rescale_q(pts, st->time_base, ms));
            uint64_t d = static_cast<uint64_t>(av_rescale_q(dts, st->time_base, ms));
            bool ok = true;
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                ok = rec.WriteData(pkt->data, static_cast<size_t>(pkt->size), true,
                                   (pkt->flags & AV_PKT_FLAG_KEY) != 0, p, d, false, 0, st->codecpar->width,
                                   st->codecpar->height);
                frames++;
            } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                ok = rec.WriteData(pkt->data, static_cast<size_t>(pkt->size), false, false, p, 0, false, 0, 0, 0);
                frames++;
            }
            refused += ok ? 0 : 1;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        rec.Stop();
    }
    avformat_close_input(&fmt);
    std::printf("frames %lu refused %lu\n", frames, refused);
    return refused ? 1 : 0;
}
