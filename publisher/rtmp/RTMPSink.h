/* One connection attempt of an RTMP session.
 *
 * RTMPSink owns the RTMP client state, one send thread that connects,
 * publishes and then sends the queued packets one at a time, the packet queue
 * with its drop policy, a once-per-second transmission-health check and the
 * statistics of this connection. LiveWriter makes a new sink for every
 * attempt and replaces it once its thread has stopped; a sink is never
 * restarted.
 *
 * Ownership: sinks live in std::shared_ptr (make_shared); the send thread
 * holds a reference of its own, so a sink whose event handler ends up
 * destroying the session on the send thread stays valid until that thread is
 * done with it.
 *
 * Locks: the queue mutex guards the list, its length and bytes, the
 * wait-for-key-frame flag and the drop window; the stats mutex guards the
 * statistics. When both are held the queue mutex is taken first. Events are
 * raised with neither held. */
#ifndef ZRVK_RTMPSINK_H
#define ZRVK_RTMPSINK_H

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "publish_types.h"
#include "rtmp/rtmp_api.h"

struct RTMPPacket;
typedef struct rtmp_client_t rtmp_client_t;

/* Frees an RTMPPacket allocated with new and RTMPPacket_Alloc. */
struct RTMPPacketDeleter {
    void operator()(RTMPPacket* packet) const;
};
using RTMPPacketPtr = std::unique_ptr<RTMPPacket, RTMPPacketDeleter>;
/* A packet with a body of `body_size` bytes behind the client's header
 * reserve; null when it cannot be allocated. */
RTMPPacketPtr rtmp_new_packet(size_t body_size);

class RTMPSink : public std::enable_shared_from_this<RTMPSink> {
public:
    /* Without cloud control: drop when this many entries are queued. */
    static constexpr uint32_t kDefaultDropCount = 500;
    /* Whatever the settings say, a queue this long or this big is cut. */
    static constexpr uint32_t kHardQueueLength = 500;
    static constexpr uint64_t kHardQueueBytes = 32ull * 1024 * 1024;
    /* Bytes counted per queue entry besides its body. */
    static constexpr uint64_t kEntryOverhead = 58;
    static constexpr int kDefaultLinkTimeoutSeconds = 30;
    static constexpr uint32_t kOutChunkSize = 1024;
    static constexpr int kDefaultPort = 1935;

    /* `url` must outlive nothing: it is copied. `preset` may be null. */
    RTMPSink(const char* url, const struct sockaddr_storage* preset, const std::string& sid,
             uint32_t connection_tag, rtmp_event_cb callback, std::weak_ptr<Object> context);
    ~RTMPSink();

    RTMPSink(const RTMPSink&) = delete;
    RTMPSink& operator=(const RTMPSink&) = delete;

    /* Before start_thread: time-out of the TCP connect, of every receive and
     * of every send, in seconds. */
    void set_link_timeout(int seconds);

    /* Starts the send thread; `retry` is false for the first attempt of a
     * session. False when it was started before or the thread cannot start. */
    bool start_thread(bool retry);
    /* Stops the thread and waits for it: up to one second for it to finish
     * on its own (end-of-stream tag and close), then the socket is shut down
     * so that a blocked connect, send or receive returns. On the send thread
     * itself (an event handler that destroys the session) the thread is let
     * go instead and ends on its own. */
    bool stop_thread();

    /* Takes `packet`. False when it was refused (waiting for a key frame);
     * a refused frame counts as dropped. */
    bool queue_packet(RTMPPacket* packet, EFrameTypeRTMP kind, uint32_t ts, int media);

    void GetStats(stat_info_t* out);
    /* The RTMP stream id once published, else 0. */
    int get_stream_id() const { return m_streamId.load(); }

    /* Send thread only: the Set Chunk Size message and the end-of-stream tag. */
    bool set_chunk_size();
    bool send_finish(uint32_t last_video_ts);

    /* Thread is between start_thread and the end of the connection. */
    bool running() const { return m_running.load() == 1; }
    /* Connect and publish succeeded. */
    bool published() const { return m_published.load(); }
    bool exited() const { return m_exited.load(); }
    /* Once the thread has exited: what is still queued counts as dropped.
     * Returns the entries lost with the connection (these and a failed
     * send's) not reported before. */
    uint32_t discard_queue();
    uint32_t connection_tag() const { return m_tag; }

    /* LiveWriter's flags. A forced reconnect ends the connection at once,
     * without end-of-stream tag and without the closing commands. */
    void force_reconnect();
    void set_no_close_notify() { m_noCloseNotify.store(true); }
    void set_hevc(int hevc) { m_hevc.store(hevc); }

    /* Log callback installed into the RTMP client: maps its levels onto the
     * process logger and masks the stream names of live sinks. */
    static void LogCallBackForRTMP(int level, const char* format, va_list args);

private:
    struct Entry {
        RTMPPacketPtr packet;
        EFrameTypeRTMP kind;
        uint32_t ts;
    };
    /* Lost: dropped with the connection (counted as dropped, and as lost). */
    enum class StatEvent { Sent, Queued, Dropped, Lost };

    void thread_proc();
    bool connect_and_publish();
    void report_connect_failure();
    void send_loop(bool& failed);
    /* Send thread: reads and handles the server's packets that have fully
     * arrived; false when the connection is gone. */
    bool read_server_packets();
    void raise(EEvent event, const void* param);
    bool stopping() const { return m_running.load() != 1; }

    /* Under the queue mutex. */
    uint32_t apply_drop_policy();
    /* Under the stats mutex (queue mutex may be held too). */
    void stat_event_locked(StatEvent event, const Entry& entry);
    void stat_queue_locked();
    void health_check();

    /* connection */
    const std::string m_url;            /* as given */
    const std::string m_maskedUrl;      /* for logs and statistics */
    std::string m_urlBuffer;            /* handed to the client, which keeps pointers into it */
    struct sockaddr_storage m_preset;   /* family 0: resolve the URL's host */
    const std::string m_sid;
    const uint32_t m_tag;
    int m_linkTimeout = kDefaultLinkTimeoutSeconds;
    rtmp_client_t* m_client = nullptr;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_published{false};
    std::atomic<int> m_streamId{0};
    bool m_retry = false;

    /* events */
    const rtmp_event_cb m_callback;
    const std::weak_ptr<Object> m_context;

    /* thread */
    std::atomic<int32_t> m_running{0};
    std::atomic<bool> m_exited{false};
    std::atomic<bool> m_forcedReconnect{false};
    std::atomic<bool> m_noCloseNotify{false};
    bool m_videoHeaderSent = false;     /* send thread: this connection has its video sequence header */
    uint32_t m_lostWithConnection = 0;  /* send thread; read by discard_queue after the join */
    std::atomic<int32_t> m_hevc{0};
    std::thread m_thread;
    std::mutex m_exitMutex;             /* with m_exitCv: the thread has returned */
    std::condition_variable m_exitCv;
    uint32_t m_lastVideoSent = 0;       /* send thread: time stamp of the last video sent */

    /* queue */
    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::list<Entry> m_queue;
    uint32_t m_queueLength = 0;
    uint64_t m_queueBytes = 0;
    bool m_waitKeyFrame = false;
    uint64_t m_dropWindowStart = 0;     /* media ms */
    bool m_haveFirstTimestamp = false;

    /* health window (queueing thread; sent counter from the send thread) */
    uint64_t m_healthStart = 0;
    uint32_t m_windowQueued = 0;
    std::atomic<uint32_t> m_windowSent{0};
    uint32_t m_poorCount = 0;
    uint32_t m_lastPoorLimit = 0;

    /* statistics */
    std::mutex m_statsMutex;
    stat_info_t m_stats;
    uint32_t m_lastAudioTs = 0;
    uint32_t m_lastVideoTs = 0;
    bool m_haveAudioTs = false;
    bool m_haveVideoTs = false;
};

#endif
