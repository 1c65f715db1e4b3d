// libFuzzer target for the HEVC length-prefixed to start-code filter of the
// instrumented FFmpeg build, driven through av_bsf as a muxer drives it.
// Input: one byte of extradata length (a mode bit swaps in a well-formed
// hvcC record with the fuzzed length size, so the packet walk is reached
// often), the extradata, then packets of a 2-byte big-endian size each;
// the stream is flushed at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// hvcC with one VPS, SPS and PPS of two header bytes each.
int well_formed_hvcc(uint8_t* out, int lengthSize) {
    static const uint8_t units[3][2] = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    int n = 0;
    memset(out, 0, 21);
    out[0] = 1;
    n = 21;
    out[n++] = static_cast<uint8_t>(0xfc | ((lengthSize - 1) & 3));
    out[n++] = 3;
    for (const auto& u : units) {
        out[n++] = static_cast<uint8_t>(u[0] >> 1);
        out[n++] = 0;
        out[n++] = 1;
        out[n++] = 0;
        out[n++] = 2;
        out[n++] = u[0];
        out[n++] = u[1];
    }
    return n;
}

void drain(AVBSFContext* ctx, AVPacket* out) {
    while (av_bsf_receive_packet(ctx, out) == 0) {
        // Whatever comes out must be readable in full.
        volatile uint8_t sum = 0;
        for (int i = 0; i < out->size; ++i) sum ^= out->data[i];
        (void)sum;
        av_packet_unref(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_PANIC);
    if (size < 1) return 0;
    const AVBitStreamFilter* f = av_bsf_get_by_name("hevc_mp4toannexb");
    if (!f) __builtin_trap();
    AVBSFContext* ctx = nullptr;
    if (av_bsf_alloc(f, &ctx) < 0) return 0;
    ctx->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->par_in->codec_id = AV_CODEC_ID_HEVC;

    const uint8_t head = data[0];
    ++data;
    --size;
    uint8_t record[64];
    const uint8_t* extradata = data;
    size_t extraSize = head & 0x7f;
    if (head & 0x80) {
        extraSize = static_cast<size_t>(well_formed_hvcc(record, (head & 3) + 1));
        extradata = record;
    } else {
        if (extraSize > size) extraSize = size;
        data += extraSize;
        size -= extraSize;
    }
    if (extraSize) {
        ctx->par_in->extradata = static_cast<uint8_t*>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->par_in->extradata) {
            av_bsf_free(&ctx);
            return 0;
        }
        memcpy(ctx->par_in->extradata, extradata, extraSize);
        ctx->par_in->extradata_size = static_cast<int>(extraSize);
    }
    if (av_bsf_init(ctx) < 0) {
        av_bsf_free(&ctx);
        return 0;
    }

    AVPacket* in = av_packet_alloc();
    AVPacket* out = av_packet_alloc();
    while (in && out && size >= 2) {
        size_t n = (static_cast<size_t>(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if (n > size) n = size;
        if (av_new_packet(in, static_cast<int>(n)) < 0) break;
        memcpy(in->data, data, n);
        data += n;
        size -= n;
        in->pts = static_cast<int64_t>(size);
        in->flags = (n & 1) ? AV_PKT_FLAG_KEY : 0;
        if (av_bsf_send_packet(ctx, in) < 0) av_packet_unref(in);
        drain(ctx, out);
    }
    if (in && out) {
        av_bsf_send_packet(ctx, nullptr);
        drain(ctx, out);
    }
    av_packet_free(&in);
    av_packet_free(&out);
    av_bsf_free(&ctx);
    return 0;
}
