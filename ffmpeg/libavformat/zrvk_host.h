/*
 * ZRVKLiveKit additions to libavformat a host calls directly, installed as
 * <libavformat/zrvk_host.h> (with <libavformat/url.h>, so that a host can
 * define its own URLProtocol records).
 */
#ifndef AVFORMAT_ZRVK_HOST_H
#define AVFORMAT_ZRVK_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

#include "libavformat/avformat.h"

struct URLProtocol;

/**
 * The library's stream-information probe (avformat_find_stream_info: same
 * arguments, result and effects), tuned for starting live playback fast:
 *  - probesize 1234 probes video streams only, 4321 audio streams only
 *    (both still byte limits of the probe); other values probe both;
 *  - a stream whose parser splits parameter sets out of the bitstream
 *    waits for extradata (not on URLs containing ".m3u8"), and every
 *    probed stream waits for a start time;
 *  - fps_probe_size ("fpsprobesize") 1 skips the frame-rate statistics,
 *    so the probe ends once every probed stream has parameters, extradata
 *    and a start time, also on formats without a header;
 *  - the wait for frame-reordering evidence is left out;
 *  - the Before/After lines are logged at info level.
 */
int my_avformat_find_stream_info(AVFormatContext *ic, AVDictionary **options);

/**
 * Registers a URL protocol of the host. Registered protocols come before
 * the built-in ones in the library's lookup, the newest first, so one named
 * like a built-in protocol (e.g. "tcp") replaces it for every URL opened
 * afterwards. At most 99 can be registered; a further one is ignored with a
 * warning. The record must stay valid while the library may open URLs.
 * Register before opening URLs; the registry is locked, so a late
 * registration is harmless, but a URL being opened may not see it.
 */
void av_register_protocol(const struct URLProtocol *protocol);

#ifdef __cplusplus
}
#endif

#endif /* AVFORMAT_ZRVK_HOST_H */
