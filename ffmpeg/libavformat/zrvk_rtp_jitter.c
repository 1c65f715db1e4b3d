/*
 * The private RTP jitter queue and the RTSP options (see zrvk_rtp_jitter.h).
 */
#include <string.h>

#include "libavutil/intreadwrite.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libavutil/time.h"
#include "libavcodec/avcodec.h"

#include "rtpdec.h"
#include "rtsp.h"
#include "zrvk_rtp_jitter.h"

/* NAL unit types of the H.264 RTP payload format. */
#define H264_NAL_IDR_SLICE 5
#define H264_RTP_STAP_A    24
#define H264_RTP_FU_A      28

static int is_h264(const RTPDemuxContext *s)
{
    return s->st && s->st->codecpar->codec_id == AV_CODEC_ID_H264;
}

int ff_zrvk_rtp_is_idr(void *log, const uint8_t *buf, int len)
{
    const uint8_t *payload;
    int payload_len, type;

    if (!buf || len < 12)
        return 0;
    if (buf[0] & 0x20) {
        int padding = buf[len - 1];
        if (padding <= len - 12)
            len -= padding;
    }
    payload     = buf + 12 + 4 * (buf[0] & 0x0f);
    payload_len = len - 12 - 4 * (buf[0] & 0x0f);
    if (payload_len < 0)
        return 0;
    if (buf[0] & 0x10) {
        int ext;
        if (payload_len < 4)
            return 0;
        ext = 4 + 4 * AV_RB16(payload + 2);
        if (ext > payload_len)
            return 0;
        payload     += ext;
        payload_len -= ext;
    }
    if (!payload_len) {
        av_log(log, AV_LOG_ERROR, "Empty H264 RTP packet\n");
        return 0;
    }

    type = payload[0] & 0x1f;
    if (type <= 23)
        return type == H264_NAL_IDR_SLICE;
    if (type == H264_RTP_STAP_A) {
        int left, unit;
        if (payload_len < 4)
            return 0;
        left = payload_len - 3; /* behind the STAP-A header and the first size */
        unit = AV_RB16(payload + 1);
        if (unit > left) {
            av_log(log, AV_LOG_ERROR, "nal size exceeds length: %d %d\n", unit, left);
            av_log(log, AV_LOG_ERROR, "Consumed more bytes than we got! (%d)\n", left - unit);
            return 0;
        }
        return unit > 0 && (payload[3] & 0x1f) == H264_NAL_IDR_SLICE;
    }
    if (type == H264_RTP_FU_A)
        return payload_len >= 3 && (payload[1] & 0x80) &&
               (payload[1] & 0x1f) == H264_NAL_IDR_SLICE;
    av_log(log, AV_LOG_ERROR, "Undefined type (%d)\n", type);
    return 0;
}

void ff_zrvk_rtp_late(RTPDemuxContext *s, uint16_t seq)
{
    av_log(s->ic, AV_LOG_WARNING,
           "RTP: enqueue_packet packet internal seq:%d emitted seq:%d queue_len:%d \n",
           seq, s->seq, s->queue_len);
}

static RTPPacket *queued_with(RTPDemuxContext *s, const uint8_t *buf)
{
    RTPPacket *p;
    for (p = s->queue; p; p = p->next)
        if (p->buf == buf)
            return p;
    return NULL;
}

int ff_zrvk_rtp_enqueued(RTPDemuxContext *s, uint8_t *buf, int len)
{
    RTPPacket *p = queued_with(s, buf);
    uint8_t *small;

    if (!p)
        return ZRVK_RTP_LIBRARY_RULE;
    /* The caller's buffer is its whole receive buffer (tens of kB for UDP);
     * keep only the packet (and the usual zeroed padding). */
    small = av_realloc(p->buf, (size_t)len + AV_INPUT_BUFFER_PADDING_SIZE);
    if (small) {
        memset(small + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        p->buf = small;
    }
    s->queue_bytes += len;
    if (s->queue_len > s->queue_peak_len)
        s->queue_peak_len = s->queue_len;
    if (s->queue_bytes > s->queue_peak_bytes)
        s->queue_peak_bytes = s->queue_bytes;

    if (!is_h264(s))
        return ZRVK_RTP_LIBRARY_RULE;

    p->is_idr = ff_zrvk_rtp_is_idr(s->ic, p->buf, p->len);
    if (p->is_idr) {
        s->idr_queued++;
        s->ic->avoid_negative_ts = ZRVK_IDR_MARKER;
        av_log(s->ic, AV_LOG_WARNING,
               "RTP ===IDR=== enque queue seq:%d emitted seq:%d queue_len:%d",
               p->seq, s->seq, s->queue_len);
        av_log(s->ic, AV_LOG_WARNING, "RTP:avoid_negative_ts 2  set to %d\n", ZRVK_IDR_MARKER);
        return ZRVK_RTP_EMIT_HEAD;
    }
    if (s->queue_len >= ZRVK_RTP_QUEUE_MAX_PACKETS || s->queue_bytes > ZRVK_RTP_QUEUE_MAX_BYTES) {
        av_log(s->ic, AV_LOG_WARNING, "jitter buffer full\n");
        return ZRVK_RTP_EMIT_HEAD;
    }
    return ZRVK_RTP_WAIT;
}

int ff_zrvk_rtp_draining(const RTPDemuxContext *s)
{
    return s->use_private_jitter && is_h264(s) && s->ic &&
           s->ic->avoid_negative_ts == ZRVK_IDR_MARKER;
}

int ff_zrvk_rtp_missed(const RTPDemuxContext *s)
{
    if (!s->use_private_jitter)
        return 0;
    av_log(s->ic, AV_LOG_WARNING, "RTP: video = %d missed %d packets\n",
           is_h264(s), (int16_t)(s->queue->seq - s->seq - 1)); /* across the wrap too */
    return 1;
}

static void clear_idr_marker(RTPDemuxContext *s)
{
    if (s->ic && s->ic->avoid_negative_ts == ZRVK_IDR_MARKER)
        s->ic->avoid_negative_ts = 0;
}

void ff_zrvk_rtp_dequeued(RTPDemuxContext *s)
{
    RTPPacket *head = s->queue;

    if (!s->use_private_jitter || !head)
        return;
    s->queue_bytes -= head->len;
    if (head->is_idr) {
        s->idr_queued--;
        clear_idr_marker(s);
        av_log(s->ic, AV_LOG_WARNING, "RTP:avoid_negative_ts set to 0\n");
        av_log(s->ic, AV_LOG_WARNING,
               "RTP  ===IDR===  parse packet end== update reset seq:%d", head->seq);
    }
}

void ff_zrvk_rtp_reset(RTPDemuxContext *s)
{
    /* An IDR packet freed unemitted must not leave the marker behind, or
     * the session's H.264 streams would ignore gaps for good. */
    if (s->idr_queued > 0)
        clear_idr_marker(s);
    s->idr_queued  = 0;
    s->queue_bytes = 0;
}

void ff_zrvk_rtp_close(const RTPDemuxContext *s)
{
    if (s->use_private_jitter)
        av_log(s->ic, AV_LOG_INFO,
               "RTP: private jitter queue peak: %d packets, %"PRId64" bytes\n",
               s->queue_peak_len, s->queue_peak_bytes);
}

void ff_zrvk_rtp_queue_peak(const RTPDemuxContext *s, int *packets, int64_t *bytes)
{
    if (packets)
        *packets = s->queue_peak_len;
    if (bytes)
        *bytes = s->queue_peak_bytes;
}

int64_t ff_zrvk_rtsp_reorder_wait(AVFormatContext *s, const RTSPStream *rtsp_st)
{
    const RTSPState *rt = s->priv_data;
    const RTPDemuxContext *rtpctx = rtsp_st ? rtsp_st->transport_priv : NULL;

    if (rt->use_private_jitter && rtpctx && is_h264(rtpctx))
        return ZRVK_RTP_PRIVATE_WAIT_US;
    return s->max_delay;
}

int ff_zrvk_rtsp_read_video_first(AVFormatContext *s, struct pollfd *p,
                                  uint8_t *buf, int buf_size,
                                  RTSPStream **prtsp_st)
{
    RTSPState *rt = s->priv_data;
    int i, j = rt->rtsp_hd ? 1 : 0;

    for (i = 0; i < rt->nb_rtsp_streams; i++) {
        RTSPStream *rtsp_st = rt->rtsp_streams[i];
        const AVStream *st;
        int ret;

        if (!rtsp_st->rtp_handle)
            continue;
        st = rtsp_st->stream_index >= 0 && rtsp_st->stream_index < s->nb_streams ?
             s->streams[rtsp_st->stream_index] : NULL;
        if (st && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (p[j].revents & POLLIN || p[j + 1].revents & POLLIN)) {
            ret = ffurl_read(rtsp_st->rtp_handle, buf, buf_size);
            if (ret > 0) {
                *prtsp_st = rtsp_st;
                return ret;
            }
            p[j].revents = p[j + 1].revents = 0;
        }
        j += 2;
    }
    return 0;
}

AVDictionary **ff_zrvk_rtsp_tcp_options(AVFormatContext *s, AVDictionary **opts)
{
    const RTSPState *rt = s->priv_data;

    if (!rt->use_ipv4)
        return NULL;
    if (av_dict_set(opts, "use_ipv4", "1", 0) < 0)
        return NULL;
    av_log(s, AV_LOG_INFO, "pass use_ipv4 option to tcp \n");
    return opts;
}
