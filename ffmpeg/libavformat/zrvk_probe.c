/*
 * ZRVKLiveKit: the quick stream probe. See zrvk_probe.h and zrvk_host.h.
 */
#include <string.h>

#include "libavutil/log.h"

#include "internal.h"
#include "zrvk_probe.h"
#include "zrvk_host.h"

/* Both values are compared with probesize for equality only, so 1235, for example, selects neither
   kind. */
#define ZRVK_PROBESIZE_VIDEO_ONLY 1234
#define ZRVK_PROBESIZE_AUDIO_ONLY 4321

int my_avformat_find_stream_info(AVFormatContext *ic, AVDictionary **options)
{
    return ff_zrvk_find_stream_info(ic, options, ZRVK_PROBE_QUICK,
                                    "my_avformat_find_stream_info");
}

void ff_zrvk_probe_init(AVFormatContext *ic, ZrvkProbeState *p)
{
    memset(p, 0, sizeof(*p));
    if (ic->probesize == ZRVK_PROBESIZE_VIDEO_ONLY)
        p->wanted = ZRVK_PROBE_VIDEO_ONLY;
    else if (ic->probesize == ZRVK_PROBESIZE_AUDIO_ONLY)
        p->wanted = ZRVK_PROBE_AUDIO_ONLY;
    /* The match is on any part of the URL, a query string included, and knows just these two
       spellings: ".M3u8" leaves hls at 0, as does a null url. */
    p->hls = ic->url && (strstr(ic->url, ".m3u8") || strstr(ic->url, ".M3U8"));
}

void ff_zrvk_probe_pass(AVFormatContext *ic, const ZrvkProbeState *p)
{
    if (p->wanted == ZRVK_PROBE_VIDEO_ONLY)
        av_log(ic, AV_LOG_DEBUG, "specified stream video only \n");
    else if (p->wanted == ZRVK_PROBE_AUDIO_ONLY)
        av_log(ic, AV_LOG_DEBUG, "specified stream audio only \n");
}

static int wanted_kind(const ZrvkProbeState *p, const AVStream *st)
{
    enum AVMediaType t = st->codecpar->codec_type;
    return (p->wanted == ZRVK_PROBE_VIDEO_ONLY && t == AVMEDIA_TYPE_VIDEO) ||
           (p->wanted == ZRVK_PROBE_AUDIO_ONLY && t == AVMEDIA_TYPE_AUDIO);
}

/* This is not the negation of wanted_kind(): a subtitle or data stream is neither wanted nor
   skipped, whichever kind was asked for. */
int ff_zrvk_probe_skip(const ZrvkProbeState *p, const AVStream *st)
{
    enum AVMediaType t = st->codecpar->codec_type;
    return (p->wanted == ZRVK_PROBE_VIDEO_ONLY && t == AVMEDIA_TYPE_AUDIO) ||
           (p->wanted == ZRVK_PROBE_AUDIO_ONLY && t == AVMEDIA_TYPE_VIDEO);
}

/* Returns -1 while the stream still lacks extradata or a start time, 1 when both tests pass and
   fps_probe_size is 1, and 0 when they pass with another value. */
int ff_zrvk_probe_check(AVFormatContext *ic, AVStream *st, ZrvkProbeState *p)
{
    /* A stream whose parser can split parameter sets out of the bitstream
     * is of no use to a decoder before they came. HLS segments repeat them
     * in band, so there they are not waited for. */
    if (!p->hls && st->parser && st->parser->parser && st->parser->parser->split &&
        !st->codecpar->extradata && !st->internal->avctx->extradata) {
        av_log(ic, AV_LOG_DEBUG, "has no extradata  %d \n", st->index);
        return -1;
    }
    if (st->start_time == AV_NOPTS_VALUE) {
        av_log(ic, AV_LOG_DEBUG, "has no start time");
        return -1;
    }
    /* Has to come before the fps_probe_size return below; otherwise wanted_found would stay 0 in
       that mode and ff_zrvk_probe_ignore_missing() could not return 1. */
    if (wanted_kind(p, st))
        p->wanted_found = 1;
    if (ic->fps_probe_size == 1) {
        av_log(ic, AV_LOG_DEBUG, "avformat_find_stream_info skip full detect \n");
        return 1;
    }
    return 0;
}

/* Stays 0 until a stream of the wanted kind has passed ff_zrvk_probe_check(), so input without
   such a stream gets no exemption. */
int ff_zrvk_probe_ignore_missing(const ZrvkProbeState *p)
{
    return p->wanted != ZRVK_PROBE_BOTH && p->wanted_found;
}
