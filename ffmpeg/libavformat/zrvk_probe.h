/*
 * ZRVKLiveKit: the quick stream probe (internal side). The library's probe
 * loop in utils.c runs in one of two modes; in quick mode it asks these
 * helpers whether a stream still needs packets.
 */
#ifndef AVFORMAT_ZRVK_PROBE_H
#define AVFORMAT_ZRVK_PROBE_H

#include "avformat.h"

enum ZrvkProbeMode {
    ZRVK_PROBE_LIBRARY = 0,
    ZRVK_PROBE_QUICK   = 1,
};

enum ZrvkProbeKind {
    ZRVK_PROBE_BOTH = 0,
    ZRVK_PROBE_VIDEO_ONLY,  /* probesize 1234 */
    ZRVK_PROBE_AUDIO_ONLY,  /* probesize 4321 */
};

typedef struct ZrvkProbeState {
    enum ZrvkProbeKind wanted;
    int wanted_found;       /* a stream of the wanted kind passed our checks */
    int hls;                /* the URL names an HLS playlist */
} ZrvkProbeState;

/* The probe body of utils.c; avformat_find_stream_info runs it in library
 * mode. `probe_name` is the entry point named in its warnings. */
int ff_zrvk_find_stream_info(AVFormatContext *ic, AVDictionary **options,
                             enum ZrvkProbeMode mode, const char *probe_name);

void ff_zrvk_probe_init(AVFormatContext *ic, ZrvkProbeState *p);
/* Once per pass of the loop (logs the mode). */
void ff_zrvk_probe_pass(AVFormatContext *ic, const ZrvkProbeState *p);
/* 1 when the stream is not of the wanted kind and is left out. */
int ff_zrvk_probe_skip(const ZrvkProbeState *p, const AVStream *st);
/* For a stream with complete parameters: -1 it needs more packets, 1 it
 * counts as analysed, 0 the library's remaining checks decide. */
int ff_zrvk_probe_check(AVFormatContext *ic, AVStream *st, ZrvkProbeState *p);
/* 1 when announced but unseen streams no longer keep the probe going. */
int ff_zrvk_probe_ignore_missing(const ZrvkProbeState *p);

#endif /* AVFORMAT_ZRVK_PROBE_H */
