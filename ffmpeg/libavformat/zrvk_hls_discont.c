/*
 * Timeline repair of the HLS demuxer: playlist bookkeeping, packet
 * rebasing and the seek corrections (see zrvk_hls_discont.h).
 */
#include <stdlib.h>
#include <string.h>

#include "libavutil/avstring.h"
#include "libavutil/common.h"
#include "libavutil/mathematics.h"
#include "zrvk_hls_discont.h"

/* Start time and first timestamp this far apart (or more) count as
 * inconsistent when seeking. */
#define ZRVK_HLS_START_SLACK_US 2000001

static int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t ff_zrvk_hls_extinf(const char *value)
{
    double d = atof(value) * AV_TIME_BASE;
    if (d != d)
        return 0;
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775807.0)
        return INT64_MIN;
    return (int64_t)d;
}

void ff_zrvk_hls_parse_line(ZrvkHlsParse *p, const char *line)
{
    if (av_strstart(line, "#EXT-X-DISCONTINUITY", NULL) &&
        (line[20] == '\0' || line[20] == ' ' || line[20] == '\t' || line[20] == '\r'))
        p->pending = p->sum;
}

void ff_zrvk_hls_segment_added(void *log, ZrvkHlsParse *p, int *has_discontinuity,
                               ZrvkHlsSegmentTimes *t, int64_t duration)
{
    memset(t, 0, sizeof(*t));
    t->start_pos = -1;
    t->discontinuity_start = *has_discontinuity ? p->sum : p->pending;
    if (t->discontinuity_start) {
        *has_discontinuity = 1;
        av_log(log, AV_LOG_DEBUG, "hls detect discontinuity: %lld \n",
               (long long)t->discontinuity_start);
    }
    p->sum = sat_add(p->sum, duration);
    p->pending = 0;
}

void ff_zrvk_hls_segment_opened(ZrvkHlsSegmentTimes *t, int64_t pos)
{
    t->start_pos = pos;
}

static ZrvkHlsSegmentTimes *times_of(const ZrvkHlsSegments *segs, int i)
{
    return (ZrvkHlsSegmentTimes *)((char *)segs->segments[i] + segs->offset);
}

/* The segment a packet came from: the current one, or an earlier one whose
 * data the packet's byte position lies in. */
static ZrvkHlsSegmentTimes *segment_of(const ZrvkHlsSegments *segs, int64_t pos)
{
    /* Past the end the last segment's final frames are still coming out. */
    int k = FFMIN(segs->current, segs->n_segments - 1);
    if (pos >= 0) {
        for (; k > 0; k--) {
            const ZrvkHlsSegmentTimes *t = times_of(segs, k);
            if (t->start_pos >= 0 && pos >= t->start_pos)
                break;
        }
    }
    return times_of(segs, k);
}

void ff_zrvk_hls_rebase(AVFormatContext *s, int use_discont_fix, int finished,
                        const ZrvkHlsSegments *segs, AVPacket *pkt, AVRational tb)
{
    ZrvkHlsSegmentTimes *t;
    int64_t first_dts, base, shift, pts, dts;

    if (!use_discont_fix || !finished || pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE)
        return;
    if (!segs || segs->current < 0 || segs->n_segments <= 0)
        return;
    if (pkt->stream_index < 0 || (unsigned)pkt->stream_index >= s->nb_streams || tb.num <= 0 || tb.den <= 0)
        return;
    t = segment_of(segs, pkt->pos);
    if (!t->discontinuity_start)
        return;

    if (!t->first_recorded) {
        t->first_pts = pkt->pts;
        t->first_dts = pkt->dts;
        t->first_tb = tb;
        t->first_recorded = 1;
    }
    /* One shift for pts and dts, taken from the first dts: shifting pts by
     * the first pts would fold the first frame's reorder delay out of every
     * later frame and leave B-frame streams with pts before dts. */
    first_dts = t->first_dts;
    if (av_cmp_q(t->first_tb, tb))
        first_dts = av_rescale_q(first_dts, t->first_tb, tb);
    base = sat_add(t->discontinuity_start, s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time);
    base = av_rescale_q(base, AV_TIME_BASE_Q, tb);

    if (base == INT64_MIN || base == INT64_MAX || __builtin_sub_overflow(base + 1, first_dts, &shift) ||
        __builtin_add_overflow(pkt->pts, shift, &pts) || __builtin_add_overflow(pkt->dts, shift, &dts) ||
        pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE) {
        av_log(s, AV_LOG_WARNING, "hls discontinuity: packet timestamps out of range, left as they are\n");
        return;
    }
    av_log(s, AV_LOG_DEBUG, "hls  discontinuity: pkt before %lld %lld \n", (long long)pkt->dts, (long long)pkt->pts);
    pkt->pts = pts;
    pkt->dts = dts;
    av_log(s, AV_LOG_DEBUG, "hls  discontinuity: pkt after %lld %lld \n", (long long)pkt->dts, (long long)pkt->pts);
}

void ff_zrvk_hls_mark_vod(AVFormatContext *s, int finished)
{
    if (finished)
        s->max_chunk_size = ZRVK_VOD_MARKER;
}

void ff_zrvk_hls_correct_first_timestamp(AVFormatContext *s, int64_t *first_timestamp)
{
    const int64_t first = *first_timestamp == AV_NOPTS_VALUE ? 0 : *first_timestamp;
    const int64_t start = s->start_time;
    uint64_t gap;

    if (start == AV_NOPTS_VALUE)
        return;
    gap = start > first ? (uint64_t)start - (uint64_t)first : (uint64_t)first - (uint64_t)start;
    if (gap < ZRVK_HLS_START_SLACK_US)
        return;
    av_log(s, AV_LOG_WARNING, "modify hls start time (%lld) to fmt start time(%lld) \n",
           (long long)first, (long long)start);
    *first_timestamp = start;
}

int ff_zrvk_hls_before_start(AVFormatContext *s)
{
    av_log(s, AV_LOG_WARNING, "hls seek timestamp > start timestamp,play from first segment\n");
    return 1;
}
