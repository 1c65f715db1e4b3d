/*
 * The private jitter queue ZRVKLiveKit adds to the RTP depacketiser, and
 * the two RTSP demuxer options behind it (internal to libavformat).
 *
 * use_private_jitter: an H.264 packet that arrives behind a gap waits in
 * the stream's reorder queue until a packet that starts an IDR picture
 * arrives (the IDR flushes the queue at once, gaps ignored) or a reorder
 * wait of 10 s runs out, instead of the library's small queue and short
 * wait; the UDP reader serves video sockets first. Other streams keep the
 * library's rules. While an IDR packet waits in a queue, the RTSP format
 * context's avoid_negative_ts holds ZRVK_IDR_MARKER (zrvk_avformat.h); it
 * is 0 again once that packet has been emitted or freed unemitted.
 *
 * The queue is bounded: beyond ZRVK_RTP_QUEUE_MAX_PACKETS packets or
 * ZRVK_RTP_QUEUE_MAX_BYTES bytes the library's "jitter buffer full" rule
 * emits the head. Queued buffers are shrunk to their packet, so the byte
 * budget is what the queue really holds.
 *
 * use_ipv4: the RTSP control connection (when not tunnelled) is opened
 * with the option "use_ipv4" = 1, for a host protocol registered as "tcp".
 *
 * Everything runs on the thread that reads the demuxer.
 */
#ifndef AVFORMAT_ZRVK_RTP_JITTER_H
#define AVFORMAT_ZRVK_RTP_JITTER_H

#include <stdint.h>

#include "libavutil/dict.h"
#include "avformat.h"
#include "zrvk_avformat.h"

struct RTPDemuxContext;
struct RTSPStream;
struct pollfd;

/* Far below the 32,768 packets at which 16-bit sequence ordering breaks,
 * and above 10 s of an ordinary stream (8 Mbit/s in 1,400-byte packets
 * is about 7,200 packets, 10 MB). */
#define ZRVK_RTP_QUEUE_MAX_PACKETS 16384
#define ZRVK_RTP_QUEUE_MAX_BYTES   (24 << 20)

/* The reorder wait of an H.264 stream with the private queue. */
#define ZRVK_RTP_PRIVATE_WAIT_US   10000000

/* Results of ff_zrvk_rtp_enqueued(). */
enum {
    ZRVK_RTP_LIBRARY_RULE = -1, /* not ours: the library's queue-size rule */
    ZRVK_RTP_WAIT         =  0, /* no packet now */
    ZRVK_RTP_EMIT_HEAD    =  1, /* emit the head of the queue now */
};

/**
 * IDR test of a raw RTP packet of `len` bytes, header included: 1 when its
 * payload starts an H.264 IDR picture (a single IDR unit, an STAP-A whose
 * first unit is IDR, or the start fragment of an IDR FU-A), else 0.
 * Malformed packets log an error line (on `log`) and give 0.
 */
int ff_zrvk_rtp_is_idr(void *log, const uint8_t *buf, int len);

/* The late-packet path, before the packet (sequence number `seq`) is
 * queued: the enqueue warning. */
void ff_zrvk_rtp_late(struct RTPDemuxContext *s, uint16_t seq);

/**
 * The packet whose buffer is `buf` (`len` bytes) has just been queued:
 * sets its is_idr, accounts for it, shrinks its buffer and sets the IDR
 * marker. @return one of the ZRVK_RTP_ results
 */
int ff_zrvk_rtp_enqueued(struct RTPDemuxContext *s, uint8_t *buf, int len);

/**
 * Whether the queue drains in queue order, gaps ignored (an IDR waits in
 * some queue of this H.264 stream's session).
 */
int ff_zrvk_rtp_draining(const struct RTPDemuxContext *s);

/* The head is about to be emitted behind a gap: logs our line and returns
 * 1 with the private queue, else returns 0 (the library logs its own). */
int ff_zrvk_rtp_missed(const struct RTPDemuxContext *s);

/* The head has been depacketised and is about to be freed. */
void ff_zrvk_rtp_dequeued(struct RTPDemuxContext *s);

/* The whole queue is about to be freed (reset, pause, seek, close). */
void ff_zrvk_rtp_reset(struct RTPDemuxContext *s);

/* The context is closing: logs the queue's high-water marks. */
void ff_zrvk_rtp_close(const struct RTPDemuxContext *s);

/* High-water marks of the private queue since the context was opened. */
void ff_zrvk_rtp_queue_peak(const struct RTPDemuxContext *s, int *packets, int64_t *bytes);

/* The reorder wait for a queue whose earliest packet belongs to `rtsp_st`. */
int64_t ff_zrvk_rtsp_reorder_wait(AVFormatContext *s, const struct RTSPStream *rtsp_st);

/**
 * UDP reading with the private queue, after a poll that found readable
 * descriptors `p` (laid out as udp_read_packet() lays them out): reads
 * from the first readable video stream. @return the length read (and the
 * stream in *prtsp_st), or 0 to go on with the library's scan
 */
int ff_zrvk_rtsp_read_video_first(AVFormatContext *s, struct pollfd *p,
                                  uint8_t *buf, int buf_size,
                                  struct RTSPStream **prtsp_st);

/**
 * Options for opening the control connection: with use_ipv4 set, fills
 * *opts with "use_ipv4" = 1, logs it and returns opts; else returns NULL
 * (the library opens it without options). The caller frees *opts.
 */
AVDictionary **ff_zrvk_rtsp_tcp_options(AVFormatContext *s, AVDictionary **opts);

#endif /* AVFORMAT_ZRVK_RTP_JITTER_H */
