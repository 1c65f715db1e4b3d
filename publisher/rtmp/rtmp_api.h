/* The RTMP session as the publishing session sees it: every call goes through
 * these wrappers, the writer itself (LiveWriter over FLVWriter, queued in
 * RTMPSink) stays private to the RTMP transport.
 *
 * Threads: the rtmp_write_/rtmp_set_ functions are called from the session's
 * send path; events arrive from the transport's own threads (the send thread
 * of each connection attempt, the writer's link-check thread) and, for event
 * 10 (frames dropped), from the thread that is inside rtmp_write_*. Event 3
 * (broken) is raised after the writer's mutex has been released, from the
 * link-check thread or from inside rtmp_write_* of the caller.
 * An event handler must therefore never take a lock that the caller of
 * rtmp_write_* holds while it writes (the session lock, for instance) unless
 * it can tell that it runs in the caller's own thread. */
#ifndef ZRVK_RTMP_API_H
#define ZRVK_RTMP_API_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

#include "publish_types.h"
#include "zrvk_object.h"

class LiveWriter;
struct hevc_frame_desc_t;

/* The int results below are 0 on success and PUB_ERR_BAD_PARAM (-2) for a
 * null writer or argument (or, for rtmp_force_reconnect, an address that does
 * not parse). A frame offered while no connection can take it is dropped and
 * still gives 0: the writer decides what it can send. */

/* Event callback of an RTMP session.
 * - EEVENT_CONNECTED (1): connect and publish succeeded; `param` is the
 *   connection state, read it with rtmp_get_conn_info (valid during the call).
 * - EEVENT_CONNECT_FAILED (2): the first connection attempt failed; `param`
 *   as for event 1 (stage and first error tell where it failed). Later
 *   attempts report their failures to the companion layer directly.
 * - EEVENT_BROKEN (3): the retry window of an outage ran out; raised once per
 *   outage; `param` null.
 * - EEVENT_STREAM_PUBLISHED (7): right after event 1; `param` null.
 * - EEVENT_FRAMES_DROPPED (10): `param` points to a uint32_t, the number of
 *   queue entries dropped: cut by the drop policy, or lost with a connection
 *   that failed (reported once its thread has been joined).
 * - EEVENT_POOR_TRANSMISSION (12): `param` null. */
typedef void (*rtmp_event_cb)(EEvent event, const void* param, const std::weak_ptr<Object>& context);

/* Stages of a connection attempt (rtmp_conn_info_t::stage). */
enum {
    RTMP_STAGE_INIT = -1,         /* nothing tried yet */
    RTMP_STAGE_PUBLISHED = 0,     /* connect and publish succeeded */
    RTMP_STAGE_URL = 3,           /* parsing the URL */
    RTMP_STAGE_ADDRESS = 4,       /* resolving the host */
    RTMP_STAGE_TCP_CONNECT = 5,   /* TCP connect */
    RTMP_STAGE_HANDSHAKE = 6,     /* handshake and connect command */
    RTMP_STAGE_STREAM = 7         /* createStream and publish */
};

/* What a connection attempt recorded, copied out of the parameter of events
 * 1 and 2. */
typedef struct rtmp_conn_info_t {
    char ip[46];                          /* numeric address connected to; "" when none was chosen */
    char host[256];                       /* host name of the URL (cut to 255 characters) */
    char url[256];                        /* the push address as given (it carries the stream name:
                                             mask it before logging) */
    struct sockaddr_storage connectAddr;  /* address connected to; ss_family 0 when none */
    int32_t stage;                        /* RTMP_STAGE_* reached */
    int32_t firstError;                   /* first socket errno or getaddrinfo code; -1 when none */
    int32_t dnsTime;                      /* milliseconds spent resolving the host */
    int32_t port;                         /* server port */
} rtmp_conn_info_t;

/* Copies the connection state of an event-1/2 parameter; false for null. */
bool rtmp_get_conn_info(const void* eventParam, rtmp_conn_info_t* out);

/* True when `url` may be handed to the RTMP client: "rtmp://" (any case),
 * a host, an application and a stream name (from the path, or the app= and
 * playpath= options), no control character. A blank starts the client's
 * name=value options, read by its own rules; socks= is refused (no proxy
 * negotiation is built). Any length: only the client's stored copy is cut at
 * 255 characters. A refusal is logged with its reason. */
bool rtmp_url_acceptable(const char* url);

/* New RTMP session publishing to `url`. `preset` (may be null; ss_family 0
 * counts as none) skips name resolution for every attempt until a forced
 * reconnect changes it. `retryCount` is not used; `retryWindowSeconds` is how
 * long an outage may last before event 3. `noVideo` marks an audio-only
 * session. Connecting starts at once in the background.
 * Null when `url` is not acceptable (rtmp_url_acceptable) or `sid` is null. */
LiveWriter* rtmp_create_session(const char* url, const struct sockaddr_storage* preset, const char* sid,
                                int fps, int retryCount, uint32_t retryWindowSeconds, bool noVideo,
                                rtmp_event_cb callback, std::weak_ptr<Object> context);

/* Drops the current connection and connects again: to `ip`:`port` (numeric
 * host) or, with an empty/null ip or port 0, to the URL's host resolved
 * anew. An ip that does not parse leaves the connection as it is. */
int rtmp_force_reconnect(LiveWriter* writer, const char* ip, uint16_t port);

/* Decoder configurations handed in by the session: the avcC record and the
 * AudioSpecificConfig (each stored once). */
int rtmp_set_video_extra(LiveWriter* writer, const uint8_t* record, size_t length);
int rtmp_set_audio_extra(LiveWriter* writer, const uint8_t* asc, size_t length);

/* One video frame: Annex-B when it begins with 00 00 00 01 (H.264, or for
 * H.265 the Annex-B buffer of `descriptor`), else length-prefixed H.264.
 * `paramLength` is the length of the stored Annex-B parameter sets (H.265),
 * `fake` marks the placeholder key frame of an audio-only session. */
int rtmp_write_video(LiveWriter* writer, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts,
                     bool key, bool hevc, int32_t paramLength, uint32_t width, uint32_t height,
                     const hevc_frame_desc_t* descriptor, bool fake);

/* One AAC frame, with ADTS header (FF Fx ...) or raw. */
int rtmp_write_audio(LiveWriter* writer, const uint8_t* data, size_t length, uint64_t ts);

/* Ends the session. With `isSwitch` the connection ends without the
 * end-of-stream tag (the stream continues elsewhere). Returns promptly even
 * while a connection attempt or a send is blocked. */
void rtmp_destroy_session(LiveWriter* writer, bool isSwitch);

/* Statistics of the current connection attempt; false without one. */
bool rtmp_get_stats(LiveWriter* writer, stat_info_t* stats);

/* True once the writer has sent the headers of an audio-only stream (no
 * more placeholder key frames are needed). */
bool rtmp_is_no_video_notified(LiveWriter* writer);

#endif
