/*
 * ZRVKLiveKit additions to libavformat: the entry points a host calls
 * directly, installed as <libavformat/zrvk_avformat.h>.
 *
 * Payload decryption. The FLV (and live FLV), MOV/MP4 and MPEG-TS demuxers
 * take two string options that carry key texts; the HLS demuxer hands both
 * on to the demuxers it opens for its segments:
 *   decryption_key_parin  per-NAL scheme: every H.264/HEVC NAL unit of at
 *                         least 260 bytes (after its 4-byte length field or
 *                         start code) and every audio packet of more than
 *                         32 bytes behind its ADTS header is decrypted;
 *   decryption_key_vesk   frame scheme: one region of each video frame and
 *                         AAC frame, behind a clear header and a 32-byte
 *                         (HEVC: 128-byte) clear prefix, is decrypted.
 * Both XOR with a ChaCha20 key stream (64-bit nonce and 64-bit block counter,
 * the form before RFC 8439); the key is the first 32 bytes of the key text,
 * taken as they are (not hex-decoded). A key text must have at least 32
 * characters; the demuxers refuse a shorter one. The frame scheme reads
 * nonce and counter from each frame only with a 64-character key text; with
 * any other length every frame is decrypted with the same fixed nonce and
 * counter, which repeats the key stream: use 64-character key texts.
 * Key texts are never logged.
 *
 * The routines below are what the demuxers call; they work in place on a
 * packet just read and need no state beyond the per-NAL context.
 */
#ifndef AVFORMAT_ZRVK_AVFORMAT_H
#define AVFORMAT_ZRVK_AVFORMAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"

/**
 * State of the per-NAL scheme for one demuxer instance. Used only on the
 * thread that reads that demuxer's packets.
 */
typedef struct encrypt_context_parin {
    int32_t adts_found;       /**< 1 once an ADTS header was found in an audio packet */
    int32_t adts_header_size; /**< 0 (raw AAC or not yet known), 7 or 9 */
    int32_t length_prefixed;  /**< 1: NAL units behind 4-byte big-endian lengths; 0 for good
                                   after the first call from a start-code (Annex-B) demuxer */
    const char *key;          /**< the key text, owned by the caller; NULL when it was refused */
} encrypt_context_parin;

/**
 * Sets up a zeroed context for key text `key`, which must outlive it.
 * @return 0, or AVERROR(EINVAL) when the key text has fewer than 32
 *         characters (the context then decrypts nothing).
 */
int init_encrypt_context_parin(encrypt_context_parin *ctx, const char *key);

/** Frees a context allocated with av_malloc(); NULL is accepted. @return 0 */
int free_encrypt_context_parin(encrypt_context_parin *ctx);

/**
 * The ADTS test of the audio rule on its own: records adts_found 1 and the
 * header size (7 without CRC, 9 with CRC) when the first two of `size` bytes
 * carry the ADTS syncword, else sets both fields to 0. @return 0
 */
int has_adts_header_vesk_parin(encrypt_context_parin *ctx, const uint8_t *data, int size);

/**
 * Audio rule of the per-NAL scheme. With `startcode` set (an Annex-B
 * demuxer) and codec AAC, the first packet with an ADTS syncword fixes the
 * header size a; then a packet longer than a + 32 bytes has its bytes from
 * a + 32 on decrypted (nonce at a + 20, counter at a + 24).
 * @return 0, or a negative value when the packet could not be made writable
 */
int audio_decrypt_parin(encrypt_context_parin *ctx, AVPacket *pkt, enum AVCodecID codec_id, int startcode);

/**
 * Per-NAL rule for H.264 and HEVC packets: split by 4-byte lengths or, once
 * a call had `startcode` set, by start codes; in each NAL unit of at least
 * h + 256 bytes (h: length field or start code) the emulation-prevention
 * bytes behind h + 256 are removed and the bytes from h + 256 on decrypted
 * (nonce at h + 244, counter at h + 248). A packet that lost bytes is
 * rebuilt in a new buffer. Bytes outside any NAL unit stay as they are.
 * @return 0, or -1 when part of the packet could not be handled (the packet
 *         is then left as far as it got)
 */
int h2645_decrypt_parin(encrypt_context_parin *ctx, AVPacket *pkt, enum AVCodecID codec_id, int startcode);

/**
 * Frame rule (`kind` 0 AAC, 1 H.264 or other video, 2 HEVC): with
 * `find_header`, a clear header (up to the first slice start code, or the
 * ADTS header) is skipped, then a clear prefix of 32 bytes (128 for HEVC);
 * the rest of the `size` bytes is XORed from `src` into `dst` (in place when
 * they are the same; a separate `dst` receives the clear bytes unchanged).
 * Nothing is decrypted with a key text of fewer than 32 characters.
 */
void relay2_frame_encrypt(int kind, int find_header, const char *key, const uint8_t *src, uint8_t *dst,
                          int size);

/**
 * Markers the media library writes into fields that these demuxers do not
 * otherwise use: the RTSP demuxer's avoid_negative_ts holds ZRVK_IDR_MARKER
 * while an IDR packet waits in an RTP reorder queue; the HLS demuxer's
 * max_chunk_size holds ZRVK_VOD_MARKER once its playlist has ended.
 */
#define ZRVK_IDR_MARKER 1000
#define ZRVK_VOD_MARKER (-ZRVK_IDR_MARKER)

struct URLProtocol;

/**
 * Registers an URL protocol of the host ahead of the built-in ones (the
 * latest registration first; at most 99). Not thread-safe: register before
 * any URL is opened.
 */
void av_register_protocol(struct URLProtocol *protocol);

/**
 * avformat_find_stream_info() with quick modes: probesize 1234 probes video
 * streams only, 4321 audio streams only; fps_probe_size 1 skips the
 * frame-rate checks.
 */
int my_avformat_find_stream_info(AVFormatContext *ic, AVDictionary **options);

#ifdef __cplusplus
}
#endif

#endif /* AVFORMAT_ZRVK_AVFORMAT_H */
