/*
 * Timeline repair that ZRVKLiveKit adds to the HLS demuxer (internal to
 * libavformat).
 *
 * In an ended playlist the segments behind #EXT-X-DISCONTINUITY usually
 * restart their timestamps. With the demuxer option use_discont_fix those
 * segments are moved onto the playlist's own timeline, computed from the
 * #EXTINF durations. hls.c embeds one ZrvkHlsSegmentTimes in each segment
 * and one has_discontinuity flag in each playlist, and calls the hooks
 * below at one seam each; all of them run on the thread that reads the
 * demuxer.
 */
#ifndef AVFORMAT_ZRVK_HLS_DISCONT_H
#define AVFORMAT_ZRVK_HLS_DISCONT_H

#include <stddef.h>
#include <stdint.h>

#include "avformat.h"
#include "zrvk_avformat.h"

typedef struct ZrvkHlsSegmentTimes {
    /* Microseconds from the playlist's start at which the segment lies when
     * it belongs to a run behind a discontinuity; 0: not rebased. */
    int64_t discontinuity_start;
    /* The first packet handed out from the segment while rebasing, in
     * first_tb (streams of one segment may differ in time base); every
     * packet of the segment moves by (its start in the packet's time base
     * + 1 - first_dts), so a segment keeps its A/V offset and reorder delay. */
    int64_t first_pts;
    int64_t first_dts;
    AVRational first_tb;
    int first_recorded;     /* a flag, not 0/0: a segment may restart at 0 */
    /* Byte position in the playlist's stream at which the segment's data
     * begins, -1 until it is opened. MPEG-TS completes a PES only when the
     * next one starts, so a segment's last frames come out after the next
     * segment is open; their position tells which segment they belong to. */
    int64_t start_pos;
} ZrvkHlsSegmentTimes;

/* Running state of one parse of a media playlist. */
typedef struct ZrvkHlsParse {
    int64_t sum;      /* S: playlist time so far, microseconds */
    int64_t pending;  /* D: start of the run behind the last discontinuity tag */
} ZrvkHlsParse;

/* #EXTINF duration as the library reads it (seconds times 1,000,000,
 * truncated towards zero), saturated instead of overflowing. */
int64_t ff_zrvk_hls_extinf(const char *value);

/* Called for every playlist line: notes #EXT-X-DISCONTINUITY. */
void ff_zrvk_hls_parse_line(ZrvkHlsParse *p, const char *line);

/* A segment was added: sets its times and the playlist's flag, then moves
 * the running sum on by the segment's duration. */
void ff_zrvk_hls_segment_added(void *log, ZrvkHlsParse *p, int *has_discontinuity,
                               ZrvkHlsSegmentTimes *t, int64_t duration);

/* The segment was opened for reading at byte position `pos` of the
 * playlist's stream. */
void ff_zrvk_hls_segment_opened(ZrvkHlsSegmentTimes *t, int64_t pos);

/* The segments of a playlist as ff_zrvk_hls_rebase() sees them: an array
 * of pointers to the library's segment records, each holding its
 * ZrvkHlsSegmentTimes at byte offset `offset`. */
typedef struct ZrvkHlsSegments {
    void **segments;
    int n_segments;
    int current;      /* index of the playlist's current segment */
    size_t offset;
} ZrvkHlsSegments;

/* Rebases `pkt` (timestamps in `tb`) when the fix is on, the playlist has
 * ended and the packet's segment lies behind a discontinuity. A packet
 * whose new timestamps would overflow is left as it is. */
void ff_zrvk_hls_rebase(AVFormatContext *s, int use_discont_fix, int finished,
                        const ZrvkHlsSegments *segs, AVPacket *pkt, AVRational tb);

/* Writes ZRVK_VOD_MARKER into max_chunk_size once the playlist has ended. */
void ff_zrvk_hls_mark_vod(AVFormatContext *s, int finished);

/* Seek: moves a first timestamp that lies 2,000,001 us or more from the
 * format's start time onto the start time, with a warning. */
void ff_zrvk_hls_correct_first_timestamp(AVFormatContext *s, int64_t *first_timestamp);

/* A seek time before the playlist's start: warns; the caller plays from
 * the first segment. @return 1 (the time counts as found) */
int ff_zrvk_hls_before_start(AVFormatContext *s);

#endif /* AVFORMAT_ZRVK_HLS_DISCONT_H */
