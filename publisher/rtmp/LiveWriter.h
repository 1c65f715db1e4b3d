/* The RTMP session of a publishing session: an FLVWriter whose tag
 * operations wrap each tag body into an RTMP packet and queue it in the sink
 * of the current connection attempt (RTMPSink).
 *
 * It replaces a sink whose thread has stopped (at most one new attempt per
 * second while the outage is younger than the retry window), raises event 3
 * (broken) once when the window has run out, lets the session force a
 * reconnection, and runs a link-check thread that keeps connecting until the
 * first tag has been queued (afterwards the tag path does the checks).
 *
 * The session reaches it only through the rtmp_ functions of rtmp_api.h.
 *
 * Locking: FLVWriter's mutex is the writer mutex; every writer operation
 * holds it. Stopped sinks are joined, headers reset and event 3 raised only
 * after it has been released, so that nothing waits for a thread, and no
 * handler runs, while the writer mutex is held. A frame joins only sinks
 * whose thread has returned (the caller may hold a lock that a handler on
 * that thread waits for); the destructor joins the rest. */
#ifndef ZRVK_LIVEWRITER_H
#define ZRVK_LIVEWRITER_H

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flv/FLVWriter.h"
#include "rtmp/rtmp_api.h"

class RTMPSink;
struct RTMPPacket;

struct LiveWriterOptions {
    /* Time-out of each TCP connect, receive and send, in seconds. */
    int linkTimeoutSeconds = 30;
};

class LiveWriter : public FLVWriter {
public:
    /* `preset` may be null (resolve the URL's host at each attempt).
     * `retry_count` is not used. The first attempt starts at once. */
    LiveWriter(const char* url, const struct sockaddr_storage* preset, const char* sid, int fps, int retry_count,
               uint32_t retry_window_seconds, bool no_video, rtmp_event_cb callback, std::weak_ptr<Object> context,
               const LiveWriterOptions& options = LiveWriterOptions());
    ~LiveWriter() override;

    /* The frame operations of FLVWriter, each followed by the work that must
     * not run under the writer mutex (see above). */
    int write_h264_annexb(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                          int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor,
                          bool fake);
    int write_h264(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                   int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor, bool fake);
    int write_adts(const uint8_t* data, size_t length, uint64_t ts);
    int write_raw_aac(const uint8_t* data, size_t length, uint64_t ts);

    /* Called by FLVWriter with the writer mutex held. */
    bool handshake_done() override;
    void write_header() override {}
    bool check_rtmp_link() override;
    bool write_meta_tag(const uint8_t* body, size_t length) override;
    bool write_video_tag(const uint8_t* body, size_t length, uint32_t dts, uint32_t pts, bool sequence_header,
                         bool key, int hevc) override;
    bool write_audio_tag(const uint8_t* body, size_t length, uint32_t ts, bool sequence_header) override;

    /* Ends the current connection and connects again, to ip:port (numeric)
     * or, with an empty ip or port 0, to the URL's host resolved anew. False
     * (nothing changes) when ip:port does not parse. */
    bool ForceToReconnect(const char* ip, uint16_t port);
    /* The current connection ends without the end-of-stream tag. */
    void SetNotSendCloseNotify();
    /* Statistics of the current sink, with the frame and byte counters
     * (sent, queued, dropped, gaps) of all earlier connections of this
     * session added, and frames that found no connection to take them
     * counted as dropped; the queue length and bytes include what stopped
     * connections still hold until they are joined (then it is dropped).
     * Between two attempts (no current sink) the last
     * connection's URL, port and tag with the totals. False before any. */
    bool GetStats(stat_info_t* stats);

    /* Number of connection attempts started so far (the current sink's tag). */
    uint32_t connection_count();

private:
    enum class Link { Running, Started, RateLimited, Exhausted };
    struct LinkThread;

    /* Under the writer mutex. */
    Link check_link_locked();
    bool queue_locked(RTMPPacket* packet, int kind, uint32_t ts, int media);
    void retire_sink_locked();
    /* A frame of `kind` that no connection took. */
    void count_lost_locked(int kind, size_t bytes);
    /* Counters of a finished sink kept for GetStats. */
    static void add_counters(stat_info_t& to, const stat_info_t& from);
    /* Runs a frame operation; a frame that the FLV writer skipped before any
     * of its tags was offered counts as lost. */
    template <typename Op>
    int account(Op op, std::atomic<uint32_t>& offered, int kind, size_t bytes);

    /* Outside the writer mutex: joins stopped sinks, resets the headers for a
     * new connection, raises a pending event 3. */
    void settle();

    static void link_thread_main(LiveWriter* writer, std::shared_ptr<LinkThread> state);

    const std::string m_url;
    const std::string m_sid;
    const LiveWriterOptions m_options;
    struct sockaddr_storage m_address;   /* family 0: resolve the URL's host */
    const uint32_t m_retryWindow;        /* seconds */
    const rtmp_event_cb m_callback;
    const std::weak_ptr<Object> m_context;

    /* under the writer mutex */
    std::shared_ptr<RTMPSink> m_sink;
    std::vector<std::shared_ptr<RTMPSink>> m_retired;
    std::vector<std::shared_ptr<RTMPSink>> m_joining;  /* being joined by settle() */
    uint64_t m_retryStart = 0;           /* steady seconds; 0 = no outage */
    uint64_t m_lastAttempt = 0;
    uint32_t m_connections = 0;
    bool m_brokenRaised = false;         /* event 3 of the current outage went out */
    stat_info_t m_past;                  /* counters of joined sinks and of lost frames */
    stat_info_t m_lastIdentity;          /* URL, port, tag and times of the last retired sink */

    /* Media tags offered to the writer's tag operations, per media (each
     * media comes from one thread at a time). */
    std::atomic<uint32_t> m_videoOffered{0};
    std::atomic<uint32_t> m_audioOffered{0};

    std::atomic<bool> m_haveRetired{false};
    std::atomic<bool> m_needReset{false};
    std::atomic<bool> m_pendingBroken{false};

    std::shared_ptr<LinkThread> m_link;
    std::thread m_linkThread;
};

#endif
