/*
 * ZRVKLiveKit: packet conversion of the HEVC length-prefixed to start-code
 * filter. See zrvk_hevc_annexb.h.
 */
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "libavutil/common.h"
#include "libavutil/intreadwrite.h"
#include "libavutil/log.h"

#include "bytestream.h"
#include "hevc.h"
#include "zrvk_hevc_annexb.h"

enum {
    SEEN_VPS = 1,
    SEEN_SPS = 2,
    SEEN_PPS = 4,
    SEEN_ALL = SEEN_VPS | SEEN_SPS | SEEN_PPS,
};

int ff_zrvk_hevc_annexb_packet(AVBSFContext *ctx, const AVPacket *in,
                               AVPacket *out, int length_size)
{
    GetByteContext gb;
    int got_irap = 0, seen = 0;
    int i, ret;

    bytestream2_init(&gb, in->data, in->size);

    while (bytestream2_get_bytes_left(&gb)) {
        uint32_t nalu_size = 0;
        unsigned left;
        int nalu_type, is_irap, add_extradata, extra_size, prev_size;

        if (bytestream2_get_bytes_left(&gb) < length_size)
            return AVERROR_INVALIDDATA;
        for (i = 0; i < length_size; i++)
            nalu_size = (nalu_size << 8) | bytestream2_get_byte(&gb);

        left = bytestream2_get_bytes_left(&gb);
        if (nalu_size > left) {
            /* Keep what came before: a player shows the frame's first
             * slices rather than losing the whole packet. */
            av_log(ctx, AV_LOG_WARNING, "hevc nalu size error %u %u \n",
                   nalu_size, left);
            break;
        }

        /* An empty unit has no header byte: type 0. */
        nalu_type = nalu_size ? (bytestream2_peek_byte(&gb) >> 1) & 0x3f : 0;
        if (nalu_type == HEVC_NAL_VPS)
            seen |= SEEN_VPS;
        else if (nalu_type == HEVC_NAL_SPS)
            seen |= SEEN_SPS;
        else if (nalu_type == HEVC_NAL_PPS)
            seen |= SEEN_PPS;

        is_irap       = nalu_type >= 16 && nalu_type <= 23;
        add_extradata = is_irap && !got_irap && seen != SEEN_ALL;
        extra_size    = add_extradata * ctx->par_out->extradata_size;
        got_irap     |= is_irap;

        if (FFMIN(INT_MAX, SIZE_MAX) < 4ULL + nalu_size + extra_size)
            return AVERROR_INVALIDDATA;

        prev_size = out->size;
        ret = av_grow_packet(out, 4 + nalu_size + extra_size);
        if (ret < 0)
            return ret;

        if (extra_size)
            memcpy(out->data + prev_size, ctx->par_out->extradata, extra_size);
        AV_WB32(out->data + prev_size + extra_size, 1);
        bytestream2_get_buffer(&gb, out->data + prev_size + 4 + extra_size, nalu_size);
    }

    return av_packet_copy_props(out, in);
}

int ff_zrvk_hevc_hvcc_check(AVBSFContext *ctx)
{
    GetByteContext gb;
    int num_arrays, i, j;

    bytestream2_init(&gb, ctx->par_in->extradata, ctx->par_in->extradata_size);
    if (bytestream2_get_bytes_left(&gb) < 23)
        goto bad;
    bytestream2_skip(&gb, 22);
    num_arrays = bytestream2_get_byte(&gb);
    for (i = 0; i < num_arrays; i++) {
        int cnt;
        if (bytestream2_get_bytes_left(&gb) < 3)
            goto bad;
        bytestream2_skip(&gb, 1);
        cnt = bytestream2_get_be16(&gb);
        for (j = 0; j < cnt; j++) {
            int len;
            if (bytestream2_get_bytes_left(&gb) < 2)
                goto bad;
            len = bytestream2_get_be16(&gb);
            if (bytestream2_get_bytes_left(&gb) < len)
                goto bad;
            bytestream2_skip(&gb, len);
        }
    }
    return 0;
bad:
    av_log(ctx, AV_LOG_ERROR, "hvcC record runs past its %d bytes\n",
           ctx->par_in->extradata_size);
    return AVERROR_INVALIDDATA;
}
