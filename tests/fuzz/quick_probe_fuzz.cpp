// libFuzzer target for the quick stream probe of the instrumented FFmpeg
// build: any input, read from memory by the FLV, live FLV, MOV/MP4 or
// MPEG-TS demuxer, probed in the video-only, audio-only or both-kinds mode,
// with or without the frame-rate statistics, then read on for a while.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/zrvk_host.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int mem_read(void* opaque, uint8_t* buf, int n) {
    Memory* m = static_cast<Memory*>(opaque);
    const size_t take = std::min(m->size - m->pos, size_t(n > 0 ? n : 0));
    if (!take) return AVERROR_EOF;
    std::memcpy(buf, m->data + m->pos, take);
    m->pos += take;
    return int(take);
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
    Memory* m = static_cast<Memory*>(opaque);
    if (whence & AVSEEK_SIZE) return int64_t(m->size);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = int64_t(m->pos); break;
        case SEEK_END: base = int64_t(m->size); break;
        default: return AVERROR(EINVAL);
    }
    if (offset > INT64_MAX - base) return AVERROR(EINVAL);
    const int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->size)) return AVERROR(EINVAL);
    m->pos = size_t(to);
    return to;
}

const char* const kFormats[] = {"flv", "live_flv", "mov", "mpegts"};
const int64_t kProbeSizes[] = {1234, 4321, 1235, 5000000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_PANIC);
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    Memory mem{data + 1, size - 1, 0};

    const AVInputFormat* fmt = av_find_input_format(kFormats[mode & 3]);
    if (!fmt) __builtin_trap();
    const int bufSize = 4096;
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(bufSize));
    if (!buf) return 0;
    AVIOContext* io = avio_alloc_context(buf, bufSize, 0, &mem, mem_read, nullptr, mem_seek);
    if (!io) {
        av_free(buf);
        return 0;
    }
    AVFormatContext* ic = avformat_alloc_context();
    if (!ic) {
        av_freep(&io->buffer);
        avio_context_free(&io);
        return 0;
    }
    ic->pb = io;
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "probesize", kProbeSizes[(mode >> 2) & 3], 0);
    if (mode & 0x10) av_dict_set_int(&opts, "fpsprobesize", 1, 0);
    // The URL decides whether extradata is waited for.
    const char* url = (mode & 0x20) ? "fuzz.m3u8" : "fuzz";
    if (avformat_open_input(&ic, url, const_cast<AVInputFormat*>(fmt), &opts) == 0) {
        if (my_avformat_find_stream_info(ic, nullptr) >= 0) {
            AVPacket* pkt = av_packet_alloc();
            for (int i = 0; pkt && i < 256 && av_read_frame(ic, pkt) >= 0; ++i) av_packet_unref(pkt);
            av_packet_free(&pkt);
        }
        avformat_close_input(&ic);
    }
    av_dict_free(&opts);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}
