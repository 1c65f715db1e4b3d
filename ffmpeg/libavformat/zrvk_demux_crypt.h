/*
 * Decryption options and packet hooks that ZRVKLiveKit adds to the FLV,
 * MOV/MP4, MPEG-TS and HLS demuxers (internal to libavformat).
 *
 * Each demuxer's private context embeds one ZrvkDemuxCrypt; its option
 * table gains the entries of the ZRVK_OPTION_* macros; its header, packet
 * and close functions call the hooks below at one seam each. A demuxer
 * whose key options are unset behaves exactly as the stock one: every hook
 * returns at once. All hooks run on the thread that reads the demuxer.
 *
 * Key texts live in the option strings and are never logged.
 */
#ifndef AVFORMAT_ZRVK_DEMUX_CRYPT_H
#define AVFORMAT_ZRVK_DEMUX_CRYPT_H

#include <stddef.h>

#include "libavutil/opt.h"
#include "avformat.h"
#include "zrvk_avformat.h"

/* FLV video codec id of HEVC, as the publishing side writes it. */
#define ZRVK_FLV_CODECID_HEVC 12

typedef struct ZrvkDemuxCrypt {
    char *decryption_key_vesk;          /* frame scheme key text (option) */
    char *decryption_key_parin;         /* per-NAL scheme key text (option) */
    encrypt_context_parin *encrypt_ctx; /* per-NAL state while the demuxer is open */
    /* Frame scheme (FLV): what the first video and the first AAC packet showed. */
    int relay2_video_seen;
    int relay2_video_annexb;
    int relay2_audio_seen;
    int relay2_audio_adts;
    int warned_length_size;             /* NAL length size other than 4 reported */
} ZrvkDemuxCrypt;

#define ZRVK_OPTION_(ctx, member, name, help)                                        \
    { #name, help, offsetof(ctx, member.name), AV_OPT_TYPE_STRING, { .str = NULL }, \
      0, 0, AV_OPT_FLAG_DECODING_PARAM }
#define ZRVK_OPTION_VESK(ctx, member, help) ZRVK_OPTION_(ctx, member, decryption_key_vesk, help)
#define ZRVK_OPTION_PARIN(ctx, member, help) ZRVK_OPTION_(ctx, member, decryption_key_parin, help)

/* Refuses key texts of 1 to 31 characters with AVERROR(EINVAL), naming the
 * option; an empty text counts as unset. */
int ff_zrvk_crypt_check(AVFormatContext *s, const ZrvkDemuxCrypt *c);

/* Header hook: checks the keys, notes which are set and creates the per-NAL
 * context when decryption_key_parin is set. */
int ff_zrvk_crypt_open(AVFormatContext *s, ZrvkDemuxCrypt *c);

/* Close hook: frees the per-NAL context. */
void ff_zrvk_crypt_close(ZrvkDemuxCrypt *c);

/* Packet hooks, on a packet just read (stream index, timestamps and flags
 * set). A packet that could not be fully decrypted is still returned, with
 * AV_PKT_FLAG_CORRUPT. */
void ff_zrvk_crypt_flv_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVStream *st, AVPacket *pkt);
void ff_zrvk_crypt_mov_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVStream *st, AVPacket *pkt);
void ff_zrvk_crypt_ts_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVPacket *pkt);

/* HLS: opens a segment demuxer with both key texts among its options. */
int ff_zrvk_crypt_open_input(const ZrvkDemuxCrypt *c, AVFormatContext **ps, const char *url,
                             ff_const59 AVInputFormat *fmt);

#endif /* AVFORMAT_ZRVK_DEMUX_CRYPT_H */
