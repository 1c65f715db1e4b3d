/*
 * Payload cipher schemes of the ZRVKLiveKit demuxer additions: the ChaCha20
 * key stream, the per-NAL scheme (H.264/HEVC NAL units and audio packets)
 * and the frame scheme. Everything works in place on a packet just read and
 * keeps no state of its own; see zrvk_avformat.h for the layouts.
 *
 * Input is whatever a stream carries: every split and every offset is
 * checked against the bytes present, and lengths are never trusted.
 */
#include <limits.h>
#include <string.h>

#include "libavutil/intreadwrite.h"
#include "libavutil/mem.h"
#include "libavutil/log.h"
#include "libavcodec/avcodec.h"
#include "zrvk_avformat.h"

#define KEY_BYTES 32
#define NAL_CLEAR 256      /* clear bytes of a NAL unit behind its prefix */
#define NAL_NONCE 244      /* nonce and counter windows overlap by 4 bytes */
#define NAL_COUNTER 248
#define AUDIO_CLEAR 32
#define AUDIO_NONCE 20
#define AUDIO_COUNTER 24
#define NAL_TABLE_ENTRIES 50

/* ---- ChaCha20 with a 64-bit nonce and a 64-bit block counter ------------ */

#define ROTL32(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
#define QUARTER(a, b, c, d)                     \
    do {                                        \
        a += b; d ^= a; d = ROTL32(d, 16);      \
        c += d; b ^= c; b = ROTL32(b, 12);      \
        a += b; d ^= a; d = ROTL32(d, 8);       \
        c += d; b ^= c; b = ROTL32(b, 7);       \
    } while (0)

static void ChaChaCore(uint8_t out[64], const uint32_t in[16])
{
    uint32_t x[16];
    int i;

    memcpy(x, in, sizeof(x));
    for (i = 0; i < 10; i++) {
        QUARTER(x[0], x[4], x[8],  x[12]);
        QUARTER(x[1], x[5], x[9],  x[13]);
        QUARTER(x[2], x[6], x[10], x[14]);
        QUARTER(x[3], x[7], x[11], x[15]);
        QUARTER(x[0], x[5], x[10], x[15]);
        QUARTER(x[1], x[6], x[11], x[12]);
        QUARTER(x[2], x[7], x[8],  x[13]);
        QUARTER(x[3], x[4], x[9],  x[14]);
    }
    for (i = 0; i < 16; i++)
        AV_WL32(out + 4 * i, x[i] + in[i]);
}

/* XORs `len` bytes of `in` with the key stream into `out` (may be `in`);
 * the counter advances by one per 64-byte block, carrying into the high word. */
static void ChaCha20XOR(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[KEY_BYTES],
                        const uint8_t nonce[8], uint64_t counter)
{
    uint32_t state[16];
    uint8_t block[64];
    size_t i, n;

    state[0] = 0x61707865; /* "expand 32-byte k" */
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
    for (i = 0; i < 8; i++)
        state[4 + i] = AV_RL32(key + 4 * i);
    state[12] = (uint32_t)counter;
    state[13] = (uint32_t)(counter >> 32);
    state[14] = AV_RL32(nonce);
    state[15] = AV_RL32(nonce + 4);

    while (len) {
        ChaChaCore(block, state);
        n = len < 64 ? len : 64;
        if (n == 64) {
            /* whole blocks a word at a time (unaligned-safe accesses) */
            for (i = 0; i < 64; i += 8)
                AV_WN64(out + i, AV_RN64(in + i) ^ AV_RN64(block + i));
        } else {
            for (i = 0; i < n; i++)
                out[i] = in[i] ^ block[i];
        }
        out += n;
        in  += n;
        len -= n;
        if (!++state[12])
            ++state[13];
    }
}

/* Length of a key text, counted up to `max`. */
static size_t key_length(const char *key, size_t max)
{
    size_t n = 0;
    while (n < max && key[n])
        n++;
    return n;
}

/* A usable key text has at least 32 characters; shorter ones are refused. */
static int key_usable(const char *key)
{
    return key && key_length(key, KEY_BYTES) == KEY_BYTES;
}

/* In-place decryption needs a buffer of our own. */
static int make_writable(AVPacket *pkt)
{
    if (pkt->buf && av_buffer_is_writable(pkt->buf))
        return 0;
    return av_packet_make_writable(pkt);
}

/* ---- Per-NAL context ------------------------------------------------------ */

int init_encrypt_context_parin(encrypt_context_parin *ctx, const char *key)
{
    if (!ctx)
        return AVERROR(EINVAL);
    ctx->adts_found       = 0;
    ctx->adts_header_size = 0;
    ctx->length_prefixed  = 1;
    ctx->key              = key_usable(key) ? key : NULL;
    return ctx->key ? 0 : AVERROR(EINVAL);
}

int free_encrypt_context_parin(encrypt_context_parin *ctx)
{
    av_free(ctx);
    return 0;
}

int has_adts_header_vesk_parin(encrypt_context_parin *ctx, const uint8_t *data, int size)
{
    if (!ctx)
        return 0;
    if (data && size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        ctx->adts_found       = 1;
        ctx->adts_header_size = (data[1] & 1) ? 7 : 9;
        av_log(NULL, AV_LOG_INFO, "encrypt aac adts len = %d \n", ctx->adts_header_size);
    } else {
        ctx->adts_found       = 0;
        ctx->adts_header_size = 0;
    }
    return 0;
}

/* ---- Audio rule ----------------------------------------------------------- */

int audio_decrypt_parin(encrypt_context_parin *ctx, AVPacket *pkt, enum AVCodecID codec_id, int startcode)
{
    int a;

    if (!ctx || !pkt || !ctx->key || !pkt->data)
        return 0;
    if (codec_id == AV_CODEC_ID_AAC && startcode && !ctx->adts_found)
        has_adts_header_vesk_parin(ctx, pkt->data, pkt->size);
    a = ctx->adts_header_size;
    if (pkt->size <= a + AUDIO_CLEAR)
        return 0;
    if (make_writable(pkt) < 0)
        return -1;
    ChaCha20XOR(pkt->data + a + AUDIO_CLEAR, pkt->data + a + AUDIO_CLEAR, pkt->size - a - AUDIO_CLEAR,
                (const uint8_t *)ctx->key, pkt->data + a + AUDIO_NONCE, AV_RL64(pkt->data + a + AUDIO_COUNTER));
    return 0;
}

/* ---- Per-NAL rule --------------------------------------------------------- */

typedef struct NalEntry {
    uint8_t *data;  /* first byte: the length field or start code */
    size_t size;    /* bytes, prefix included */
    int header;     /* 4 for a length field, 3 or 4 for a start code */
    int owned;      /* data is a private copy without emulation-prevention bytes */
} NalEntry;

/* 50 entries on the stack; a packet with more units continues on the heap. */
typedef struct NalTable {
    NalEntry fixed[NAL_TABLE_ENTRIES];
    NalEntry *e;
    int n, cap;
} NalTable;

static void table_init(NalTable *t)
{
    t->e   = t->fixed;
    t->n   = 0;
    t->cap = NAL_TABLE_ENTRIES;
}

static void table_free(NalTable *t)
{
    int i;
    for (i = 0; i < t->n; i++)
        if (t->e[i].owned)
            av_freep(&t->e[i].data);
    if (t->e != t->fixed)
        av_freep(&t->e);
}

static int table_add(NalTable *t, uint8_t *data, size_t size, int header)
{
    NalEntry *e;
    if (t->n == t->cap) {
        NalEntry *grown;
        if (t->cap > INT_MAX / 2)
            return -1;
        if (t->e == t->fixed) {
            grown = av_malloc_array(t->cap * 2, sizeof(*grown));
            if (grown)
                memcpy(grown, t->fixed, sizeof(t->fixed));
        } else {
            grown = av_realloc_array(t->e, t->cap * 2, sizeof(*grown));
        }
        if (!grown) {
            av_log(NULL, AV_LOG_ERROR, "encrypt alloc mem failed \n");
            return -1;
        }
        t->e    = grown;
        t->cap *= 2;
    }
    e = &t->e[t->n++];
    e->data   = data;
    e->size   = size;
    e->header = header;
    e->owned  = 0;
    return 0;
}

/* Entries behind 4-byte big-endian lengths. Stops at a length that runs past
 * the packet or with fewer than 4 bytes left; returns the bytes covered. */
static size_t split_lengths(NalTable *t, uint8_t *d, size_t size, int *failed)
{
    size_t pos = 0;
    if (size < 5)
        return 0;
    while (size - pos >= 4) {
        uint64_t len = AV_RB32(d + pos);
        if (len > size - pos - 4)
            break;
        if (table_add(t, d + pos, (size_t)len + 4, 4) < 0) {
            *failed = 1;
            break;
        }
        pos += (size_t)len + 4;
    }
    return pos;
}

/* Offset of the next 00 00 01 at or after `from`, or `size`. */
static size_t find_startcode(const uint8_t *d, size_t from, size_t size)
{
    size_t j = from;
    while (j + 2 < size) {
        if (d[j + 2] > 1)
            j += 3;
        else if (d[j + 1])
            j += 2;
        else if (d[j] || d[j + 2] != 1)
            j++;
        else
            return j;
    }
    return size;
}

/* Entries behind start codes. The header size is 3 for 00 00 01 and 4
 * otherwise; an entry ends before the zeros of the next 00 00 01 or
 * 00 00 00 01 found behind its header. A remainder of fewer than 5 bytes is
 * not split; returns the bytes covered. */
static size_t split_startcodes(NalTable *t, uint8_t *d, size_t size, int *failed)
{
    size_t pos = 0;
    while (size - pos >= 5) {
        int h = (d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) ? 3 : 4;
        size_t j = find_startcode(d, pos + h, size), end = j;
        if (j < size && j > pos + h && d[j - 1] == 0)
            end = j - 1;
        if (table_add(t, d + pos, end - pos, h) < 0) {
            *failed = 1;
            break;
        }
        pos = end;
    }
    return pos;
}

/* Offset of the next 00 00 03 that starts at or after `from` and lies wholly
 * below `size`, or `size`. */
static size_t find_escape(const uint8_t *d, size_t from, size_t size)
{
    size_t j = from;
    while (j + 2 < size) {
        if (d[j + 2] > 3)
            j += 3;
        else if (d[j + 1])
            j += 2;
        else if (d[j] || d[j + 2] != 3)
            j++;
        else
            return j;
    }
    return size;
}

/* Removes the emulation-prevention bytes of the protected region into a
 * private copy. Returns 1 when a copy was made, 0 when there was nothing to
 * remove, -1 when the copy could not be allocated. */
static int unescape_entry(NalEntry *e, int length_prefixed, int packet_size)
{
    const uint8_t *d = e->data;
    size_t size = e->size, j, k, o;
    uint8_t *copy;

    if (size <= (size_t)e->header + NAL_CLEAR)
        return 0;
    j = find_escape(d, e->header + NAL_CLEAR, size);
    if (j == size)
        return 0;
    copy = av_malloc(size);
    if (!copy) {
        av_log(NULL, AV_LOG_ERROR, "encrypt alloc mem failed \n");
        return -1;
    }
    memcpy(copy, d, j + 2);
    o = j + 2;
    k = j + 3;
    while ((j = find_escape(d, k, size)) < size) {
        memcpy(copy + o, d + k, j + 2 - k);
        o += j + 2 - k;
        k  = j + 3;
    }
    memcpy(copy + o, d + k, size - k);
    o += size - k;

    if (length_prefixed)
        AV_WB32(copy, (uint32_t)(o - 4));
    av_log(NULL, AV_LOG_INFO, "h2645_decrypt_parin startcode test valid size = %d size_out = %d\n",
           packet_size, (int)o);
    e->data  = copy;
    e->size  = o;
    e->owned = 1;
    return 1;
}

static void decrypt_entry(const NalEntry *e, const uint8_t *key)
{
    const size_t h = e->header;
    if (e->size < h + NAL_CLEAR)
        return;
    ChaCha20XOR(e->data + h + NAL_CLEAR, e->data + h + NAL_CLEAR, e->size - h - NAL_CLEAR, key,
                e->data + h + NAL_NONCE, AV_RL64(e->data + h + NAL_COUNTER));
}

static void nalu_free(void *opaque, uint8_t *data)
{
    av_free(data);
}

/* Joins the entries and the bytes behind them into a new buffer that
 * replaces the packet's. On failure the packet keeps its buffer. */
static int rebuild_packet(AVPacket *pkt, const NalTable *t, size_t covered)
{
    const size_t tail = pkt->size - covered;
    size_t total = tail, o = 0;
    AVBufferRef *ref;
    uint8_t *buf;
    int i;

    for (i = 0; i < t->n; i++)
        total += t->e[i].size;
    av_log(NULL, AV_LOG_INFO, "need copy buffer !!! totalsize = %d \n", (int)total);
    if (total > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    buf = av_mallocz(total + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buf) {
        av_log(NULL, AV_LOG_ERROR, "encrypt alloc mem failed \n");
        return -1;
    }
    for (i = 0; i < t->n; i++) {
        memcpy(buf + o, t->e[i].data, t->e[i].size);
        o += t->e[i].size;
    }
    memcpy(buf + o, pkt->data + covered, tail);

    ref = av_buffer_create(buf, total + AV_INPUT_BUFFER_PADDING_SIZE, nalu_free, NULL, 0);
    if (!ref) {
        av_log(NULL, AV_LOG_ERROR, "failed to av_buffer_alloc \n");
        av_free(buf);
        return -1;
    }
    av_buffer_unref(&pkt->buf);
    pkt->buf  = ref;
    pkt->data = buf;
    pkt->size = (int)total;
    return 0;
}

int h2645_decrypt_parin(encrypt_context_parin *ctx, AVPacket *pkt, enum AVCodecID codec_id, int startcode)
{
    NalTable t;
    size_t covered;
    int i, failed = 0, copied = 0;

    if (codec_id != AV_CODEC_ID_H264 && codec_id != AV_CODEC_ID_HEVC)
        return 0;
    if (!ctx || !pkt)
        return 0;
    if (startcode)
        ctx->length_prefixed = 0;
    if (!ctx->key || !pkt->data || pkt->size <= 0)
        return 0;
    if (make_writable(pkt) < 0)
        return -1;

    table_init(&t);
    covered = ctx->length_prefixed ? split_lengths(&t, pkt->data, pkt->size, &failed)
                                   : split_startcodes(&t, pkt->data, pkt->size, &failed);
    for (i = 0; i < t.n; i++) {
        int r = unescape_entry(&t.e[i], ctx->length_prefixed, pkt->size);
        if (r < 0)
            failed = 1;  /* decrypted in place, with its escapes */
        copied |= r > 0;
        decrypt_entry(&t.e[i], (const uint8_t *)ctx->key);
    }
    if (copied && rebuild_packet(pkt, &t, covered) < 0)
        failed = 1;
    table_free(&t);
    return failed ? -1 : 0;
}

/* ---- Frame rule ----------------------------------------------------------- */

/* The nonce and counter for key texts without their own: fixed values (the
 * bytes of "zrvkLive" and block 0), assembled here rather than stored. */
static void relay2_defaults(uint8_t nonce[8], uint64_t *counter)
{
    AV_WL32(nonce, 0x6b76727a);
    AV_WL32(nonce + 4, 0x6576694c);
    *counter = 0;
}

static int slice_type_bits(uint8_t b)
{
    int t = b & 0x1f;
    return t >= 1 && t <= 5;
}

static int relay2_clear_header(int kind, const uint8_t *s, int size)
{
    int i;
    if (kind != 0) {
        if (size < 5)
            return 0;
        for (i = 0; i <= size - 5; i++) {
            if (s[i] || s[i + 1])
                continue;
            if (s[i + 2] == 1 && slice_type_bits(s[i + 3]))
                return i + 3;
            if (s[i + 2] == 0 && s[i + 3] == 1 && slice_type_bits(s[i + 4]))
                return i + 4;
        }
        return 0;
    }
    if (size >= 10 && s[0] == 0xFF && (s[1] & 0xF0) == 0xF0)
        return (s[1] & 1) ? 7 : 9;
    return 0;
}

void relay2_frame_encrypt(int kind, int find_header, const char *key, const uint8_t *src, uint8_t *dst,
                          int size)
{
    const int prefix = kind == 2 ? 128 : 32;
    uint8_t default_nonce[8];
    const uint8_t *nonce;
    uint64_t counter;
    int hdr = 0, clear;

    if (!dst || size <= 0)
        return;
    if (!src)
        src = dst;
    if (find_header)
        hdr = relay2_clear_header(kind, src, size);
    if (size - hdr <= prefix || !key_usable(key)) {
        if (src != dst)
            memmove(dst, src, size);
        return;
    }
    clear = hdr + prefix;
    if (key_length(key, 65) == 64) {
        nonce   = src + clear - 16;
        counter = AV_RL64(src + clear - 8);
    } else {
        relay2_defaults(default_nonce, &counter);
        nonce = default_nonce;
    }
    if (src != dst)
        memcpy(dst, src, clear);
    ChaCha20XOR(dst + clear, src + clear, size - clear, (const uint8_t *)key, nonce, counter);
}
