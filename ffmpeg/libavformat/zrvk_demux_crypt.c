/*
 * Decryption hooks of the FLV, MOV/MP4, MPEG-TS and HLS demuxers: which
 * scheme applies to which packet, in which order (FLV: per-NAL, then frame;
 * MPEG-TS: frame, then per-NAL), and the key checks. The schemes themselves
 * are in zrvk_payload_cipher.c.
 */
#include <string.h>

#include "libavutil/dict.h"
#include "libavutil/intreadwrite.h"
#include "libavutil/mem.h"
#include "zrvk_demux_crypt.h"

#define KEY_MIN 32
#define KEY_WITH_NONCE 64

static int key_set(const char *key)
{
    return key && *key;
}

static size_t key_length(const char *key)
{
    return strlen(key);
}

static int check_one(AVFormatContext *s, const char *name, const char *key)
{
    if (key_set(key) && key_length(key) < KEY_MIN) {
        av_log(s, AV_LOG_ERROR, "%s must be at least %d characters long\n", name, KEY_MIN);
        return AVERROR(EINVAL);
    }
    return 0;
}

int ff_zrvk_crypt_check(AVFormatContext *s, const ZrvkDemuxCrypt *c)
{
    int ret = check_one(s, "decryption_key_vesk", c->decryption_key_vesk);
    if (ret >= 0)
        ret = check_one(s, "decryption_key_parin", c->decryption_key_parin);
    return ret;
}

int ff_zrvk_crypt_open(AVFormatContext *s, ZrvkDemuxCrypt *c)
{
    int ret = ff_zrvk_crypt_check(s, c);
    if (ret < 0)
        return ret;

    if (key_set(c->decryption_key_vesk)) {
        av_log(s, AV_LOG_INFO, "decryption_key_vesk is set\n");
        if (key_length(c->decryption_key_vesk) != KEY_WITH_NONCE)
            av_log(s, AV_LOG_WARNING, "decryption_key_vesk is not %d characters long: every frame is "
                   "decrypted with the same fixed nonce and counter\n", KEY_WITH_NONCE);
    }
    if (key_set(c->decryption_key_parin) && !c->encrypt_ctx) {
        c->encrypt_ctx = av_mallocz(sizeof(*c->encrypt_ctx));
        if (!c->encrypt_ctx)
            return AVERROR(ENOMEM);
        init_encrypt_context_parin(c->encrypt_ctx, c->decryption_key_parin);
        av_log(s, AV_LOG_INFO, "decryption_key_parin is set\n");
    }
    return 0;
}

void ff_zrvk_crypt_close(ZrvkDemuxCrypt *c)
{
    free_encrypt_context_parin(c->encrypt_ctx);
    c->encrypt_ctx = NULL;
}

static int active(const ZrvkDemuxCrypt *c)
{
    return c->encrypt_ctx || key_set(c->decryption_key_vesk);
}

static int writable(AVPacket *pkt)
{
    if (pkt->buf && av_buffer_is_writable(pkt->buf))
        return 1;
    return av_packet_make_writable(pkt) >= 0;
}

static int is_h2645(enum AVCodecID id)
{
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
}

/* Size of the NAL length fields that the stream's avcC/hvcC declares; 4
 * when there is no such record. */
static int nal_length_size(const AVCodecParameters *par)
{
    const uint8_t *x = par->extradata;
    const int n = par->extradata_size;
    if (!x)
        return 4;
    if (par->codec_id == AV_CODEC_ID_H264 && n >= 7 && x[0] == 1)
        return (x[4] & 3) + 1;
    if (par->codec_id == AV_CODEC_ID_HEVC && n >= 23 && (x[0] || x[1] || x[2] > 1))
        return (x[21] & 3) + 1;
    return 4;
}

/* Both schemes split length-prefixed video by 4-byte fields: with shorter
 * ones they would decrypt the wrong bytes, so such packets are left alone. */
static int lengths_usable(AVFormatContext *s, ZrvkDemuxCrypt *c, const AVCodecParameters *par)
{
    const int n = nal_length_size(par);
    if (n == 4)
        return 1;
    if (!c->warned_length_size) {
        av_log(s, AV_LOG_WARNING, "NAL length fields of %d bytes, not 4: video packets are left "
               "encrypted\n", n);
        c->warned_length_size = 1;
    }
    return 0;
}

static int starts_with_startcode(const AVPacket *pkt)
{
    const uint8_t *d = pkt->data;
    return (pkt->size >= 3 && AV_RB24(d) == 1) || (pkt->size >= 4 && AV_RB32(d) == 1);
}

/* Where the frame scheme starts in a packet of 4-byte length fields: the
 * header byte of the first unit whose five low bits are 1 to 5, or 0. */
static size_t frame_start(const uint8_t *d, size_t size)
{
    size_t pos = 0;
    while (size - pos > 5) {
        uint64_t len;
        int t = d[pos + 4] & 0x1f;
        if (t >= 1 && t <= 5)
            return pos + 4;
        len = AV_RB32(d + pos);
        if (len > size - pos - 4)
            break;
        pos += 4 + (size_t)len;
    }
    return 0;
}

void ff_zrvk_crypt_flv_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVStream *st, AVPacket *pkt)
{
    const AVCodecParameters *par = st->codecpar;
    const char *vesk = c->decryption_key_vesk;
    int failed = 0;

    if (!active(c) || pkt->size <= 0)
        return;

    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        const int lengths_ok = !is_h2645(par->codec_id) || lengths_usable(s, c, par);
        if (c->encrypt_ctx && is_h2645(par->codec_id) && lengths_ok)
            failed |= h2645_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 0) < 0;
        if (key_set(vesk)) {
            if (!c->relay2_video_seen) {
                c->relay2_video_seen   = 1;
                c->relay2_video_annexb = starts_with_startcode(pkt);
            }
            if (c->relay2_video_annexb || lengths_ok) {
                if (writable(pkt)) {
                    const size_t off = frame_start(pkt->data, pkt->size);
                    relay2_frame_encrypt(par->codec_id == AV_CODEC_ID_HEVC ? 2 : 1, c->relay2_video_annexb,
                                         vesk, pkt->data + off, pkt->data + off, pkt->size - (int)off);
                } else {
                    failed = 1;
                }
            }
        }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (c->encrypt_ctx && pkt->size > 32)
            failed |= audio_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 0) < 0;
        if (key_set(vesk) && par->codec_id == AV_CODEC_ID_AAC) {
            if (!c->relay2_audio_seen) {
                c->relay2_audio_seen = 1;
                c->relay2_audio_adts = pkt->size >= 2 && pkt->data[0] == 0xFF && (pkt->data[1] & 0xF0) == 0xF0;
            }
            if (writable(pkt))
                relay2_frame_encrypt(0, c->relay2_audio_adts, vesk, pkt->data, pkt->data, pkt->size);
            else
                failed = 1;
        }
    }
    if (failed)
        pkt->flags |= AV_PKT_FLAG_CORRUPT;
}

void ff_zrvk_crypt_mov_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVStream *st, AVPacket *pkt)
{
    const AVCodecParameters *par = st->codecpar;
    int failed = 0;

    if (!c->encrypt_ctx || pkt->size <= 0)
        return;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && is_h2645(par->codec_id)) {
        if (lengths_usable(s, c, par))
            failed = h2645_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 0) < 0;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        failed = audio_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 0) < 0;
    }
    if (failed)
        pkt->flags |= AV_PKT_FLAG_CORRUPT;
}

void ff_zrvk_crypt_ts_packet(AVFormatContext *s, ZrvkDemuxCrypt *c, AVPacket *pkt)
{
    const AVCodecParameters *par;
    const char *vesk = c->decryption_key_vesk;
    int failed = 0;

    if (!active(c) || pkt->size <= 0 || pkt->stream_index < 0 || pkt->stream_index >= (int)s->nb_streams)
        return;
    par = s->streams[pkt->stream_index]->codecpar;

    if (key_set(vesk)) {
        int kind = -1;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO)
            kind = par->codec_id == AV_CODEC_ID_HEVC ? 2 : 1;
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_AAC)
            kind = 0;
        if (kind >= 0) {
            if (writable(pkt))
                relay2_frame_encrypt(kind, 1, vesk, pkt->data, pkt->data, pkt->size);
            else
                failed = 1;
        }
    }
    if (c->encrypt_ctx) {
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && is_h2645(par->codec_id))
            failed |= h2645_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 1) < 0;
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO)
            failed |= audio_decrypt_parin(c->encrypt_ctx, pkt, par->codec_id, 1) < 0;
    }
    if (failed)
        pkt->flags |= AV_PKT_FLAG_CORRUPT;
}

int ff_zrvk_crypt_open_input(const ZrvkDemuxCrypt *c, AVFormatContext **ps, const char *url,
                             ff_const59 AVInputFormat *fmt)
{
    AVDictionary *opts = NULL;
    int ret = 0;

    if (key_set(c->decryption_key_vesk))
        ret = av_dict_set(&opts, "decryption_key_vesk", c->decryption_key_vesk, 0);
    if (ret >= 0 && key_set(c->decryption_key_parin))
        ret = av_dict_set(&opts, "decryption_key_parin", c->decryption_key_parin, 0);
    if (ret >= 0) {
        ret = avformat_open_input(ps, url, fmt, &opts);
    } else {
        /* as avformat_open_input() does when it fails */
        avformat_free_context(*ps);
        *ps = NULL;
    }
    av_dict_free(&opts);
    return ret;
}
