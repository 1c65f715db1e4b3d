#include "rtmp/LiveWriter.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "librtmp/rtmp_client.h"
#include "rtmp/RTMPSink.h"
#include "zrvk_log.h"
#include "zrvk_utils.h"

namespace {

constexpr auto kLinkCheckInterval = std::chrono::milliseconds(10);

uint64_t steady_seconds() { return utils::GetNowSteadyTicks() / 1000; }

}  // namespace

/* Shared by the writer and its link-check thread, so that the thread can
 * tell that the writer went away while it was raising an event. */
struct LiveWriter::LinkThread {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;        /* first tag queued, or the writer is going */
    bool writerGone = false;
};

LiveWriter::LiveWriter(const char* url, const struct sockaddr_storage* preset, const char* sid, int fps,
                       int /*retry_count*/, uint32_t retry_window_seconds, bool no_video, rtmp_event_cb callback,
                       std::weak_ptr<Object> context, const LiveWriterOptions& options)
    : FLVWriter(nullptr, fps, no_video),
      m_url(url ? url : ""),
      m_sid(sid ? sid : ""),
      m_options(options),
      m_retryWindow(retry_window_seconds),
      m_callback(callback),
      m_context(std::move(context)),
      m_link(std::make_shared<LinkThread>()) {
    std::memset(&m_address, 0, sizeof(m_address));
    std::memset(&m_past, 0, sizeof(m_past));
    std::memset(&m_lastIdentity, 0, sizeof(m_lastIdentity));
    if (preset && preset->ss_family != 0) {
        std::memcpy(&m_address, preset, sizeof(m_address));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sink = std::make_shared<RTMPSink>(m_url.c_str(), m_address.ss_family ? &m_address : nullptr, m_sid,
                                            ++m_connections, m_callback, m_context);
        m_sink->set_link_timeout(m_options.linkTimeoutSeconds);
        m_sink->start_thread(false);
    }
    try {
        m_linkThread = std::thread(&LiveWriter::link_thread_main, this, m_link);
    } catch (const std::system_error&) {
        ZLOGE("LiveWriter: cannot start the link-check thread");
    }
}

LiveWriter::~LiveWriter() {
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stop = true;
        m_link->writerGone = true;
    }
    m_link->cv.notify_all();
    if (m_linkThread.joinable()) {
        if (m_linkThread.get_id() == std::this_thread::get_id()) {
            /* An event-3 handler on the link-check thread destroyed the
             * session; the thread sees writerGone and returns. */
            m_linkThread.detach();
        } else {
            m_linkThread.join();
        }
    }
    std::shared_ptr<RTMPSink> sink;
    std::vector<std::shared_ptr<RTMPSink>> retired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = std::move(m_sink);
        retired.swap(m_retired);
    }
    for (auto& s : retired) {
        s->stop_thread();
    }
    if (sink) {
        sink->stop_thread();
    }
}

void LiveWriter::link_thread_main(LiveWriter* writer, std::shared_ptr<LinkThread> state) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stop) {
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(writer->m_mutex);
            /* A rate-limited or exhausted answer is no reason to stop: the
             * session may not send anything for a while. */
            writer->check_link_locked();
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->writerGone) {
                return;
            }
        }
        writer->settle();
        std::unique_lock<std::mutex> lock(state->mutex);
        /* settle() may have run an event handler that destroyed the writer. */
        if (state->writerGone || state->stop) {
            return;
        }
        state->cv.wait_for(lock, kLinkCheckInterval, [&] { return state->stop; });
    }
}

void LiveWriter::retire_sink_locked() {
    if (m_sink) {
        stat_info_t identity;
        m_sink->GetStats(&identity);
        std::memset(&m_lastIdentity, 0, sizeof(m_lastIdentity));
        std::memcpy(m_lastIdentity.url, identity.url, sizeof(identity.url));
        m_lastIdentity.port = identity.port;
        m_lastIdentity.connectionTag = identity.connectionTag;
        m_lastIdentity.firstTick = identity.firstTick;
        m_lastIdentity.firstTimestamp = identity.firstTimestamp;
        m_lastIdentity.lastTimestamp = identity.lastTimestamp;
        m_retired.push_back(std::move(m_sink));
        m_haveRetired.store(true);
    }
}

void LiveWriter::add_counters(stat_info_t& to, const stat_info_t& from) {
    for (int k = 0; k < STAT_KIND_COUNT; ++k) {
        to.sentFrames[k] += from.sentFrames[k];
        to.queuedFrames[k] += from.queuedFrames[k];
        to.droppedFrames[k] += from.droppedFrames[k];
    }
    to.reservedCounts[STAT_LOST_FRAMES] += from.reservedCounts[STAT_LOST_FRAMES];
    to.sentBytes += from.sentBytes;
    to.queuedBytes += from.queuedBytes;
    to.droppedBytes += from.droppedBytes;
    to.gaps100to200 += from.gaps100to200;
    to.gaps200to300 += from.gaps200to300;
    to.gapsOver300 += from.gapsOver300;
}

void LiveWriter::count_lost_locked(int kind, size_t bytes) {
    int index = STAT_KIND_HEADER;
    switch (kind) {
    case ERTMP_AUDIO: index = STAT_KIND_AUDIO; break;
    case ERTMP_VIDEO_KEY: index = STAT_KIND_VIDEO_KEY; break;
    case ERTMP_VIDEO_OTHER: index = STAT_KIND_VIDEO_OTHER; break;
    case ERTMP_VIDEO_INTER: index = STAT_KIND_VIDEO_INTER; break;
    default: break;
    }
    m_past.droppedFrames[index]++;
    m_past.droppedBytes += bytes + RTMPSink::kEntryOverhead;
    m_past.reservedCounts[STAT_LOST_FRAMES]++;
}

template <typename Op>
int LiveWriter::account(Op op, std::atomic<uint32_t>& offered, int kind, size_t bytes) {
    settle();
    const uint32_t before = offered.load();
    const int rc = op();
    if (rc == FLV_SKIPPED && offered.load() == before) {
        std::lock_guard<std::mutex> lock(m_mutex);
        count_lost_locked(kind, bytes);
    }
    settle();
    return rc;
}

LiveWriter::Link LiveWriter::check_link_locked() {
    ZLOGT("LiveWriter::check_rtmp_link begin");
    if (m_sink && m_sink->running()) {
        ZLOGT("LiveWriter::check_rtmp_link return true");
        return Link::Running;
    }
    /* Joined later, outside the writer mutex. */
    retire_sink_locked();
    const uint64_t now = steady_seconds();
    const bool opened = m_retryStart == 0;
    if (opened) {
        ZLOGD("RTMP retry begin time[%llu]", static_cast<unsigned long long>(m_retryStart));
        m_retryStart = now;
        m_brokenRaised = false;
    }
    if (!opened) {
        if (now == m_lastAttempt) {
            ZLOGT("LiveWriter::check_rtmp_link return false");
            return Link::RateLimited;
        }
        if (now - m_retryStart > m_retryWindow) {
            ZLOGD("RTMP no retry left");
            if (m_callback && !m_brokenRaised) {
                ZLOGD("notify break");
                m_brokenRaised = true;
                m_pendingBroken.store(true);
            }
            ZLOGT("LiveWriter::check_rtmp_link return false");
            return Link::Exhausted;
        }
    }
    ZLOGD("RTMP begin retry[%llu]", static_cast<unsigned long long>(now - m_retryStart));
    m_lastAttempt = now;
    ZLOGT("LiveWriter::check_rtmp_link new rtmp sink");
    m_sink = std::make_shared<RTMPSink>(m_url.c_str(), m_address.ss_family ? &m_address : nullptr, m_sid,
                                        ++m_connections, m_callback, m_context);
    m_sink->set_link_timeout(m_options.linkTimeoutSeconds);
    m_sink->start_thread(true);
    /* Metadata and sequence headers go out again on the new connection;
     * reset() takes the writer mutex, so it runs in settle(). Until then
     * handshake_done() holds the tags back. */
    m_needReset.store(true);
    ZLOGT("LiveWriter::check_rtmp_link return true");
    return Link::Started;
}

bool LiveWriter::check_rtmp_link() {
    const Link link = check_link_locked();
    return link == Link::Running || link == Link::Started;
}

bool LiveWriter::handshake_done() {
    ZLOGT("LiveWriter::handshake_done begin");
    if (!m_sink) {
        ZLOGT("LiveWriter::handshake_done return false");
        return false;
    }
    bool done = m_sink->published();
    if (done) {
        m_retryStart = 0;
        m_lastAttempt = 0;
        m_brokenRaised = false;
    }
    /* Headers of the previous connection are still marked as sent. */
    if (m_needReset.load()) {
        done = false;
    }
    ZLOGT("LiveWriter::handshake_done return:%d", done ? 1 : 0);
    return done;
}

void LiveWriter::settle() {
    if (m_haveRetired.exchange(false)) {
        /* Only threads that have returned are joined here. The frame path
         * calls this with the session's media lock held, and a retired
         * attempt's thread may still be in its "published" handler, which
         * takes that lock: such a sink waits for a later call or for the
         * destructor. Every retired sink is already stopped (forced, failed
         * or ended), so it ends on its own. */
        std::vector<std::shared_ptr<RTMPSink>> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_retired.begin(); it != m_retired.end();) {
                if ((*it)->exited()) {
                    done.push_back(*it);
                    m_joining.push_back(std::move(*it));
                    it = m_retired.erase(it);
                } else {
                    ++it;
                }
            }
            if (!m_retired.empty()) {
                m_haveRetired.store(true);
            }
        }
        uint32_t lost = 0;
        for (auto& s : done) {
            s->stop_thread();
            lost += s->discard_queue();
        }
        if (lost > 0 && m_callback) {
            /* Frames that went with a connection are reported like those the
             * drop policy cut (event 10); the session stays open, the next
             * connection takes the following frames. */
            ZLOGI("%u queued entries lost with the connection", lost);
            m_callback(EEVENT_FRAMES_DROPPED, &lost, m_context);
        }
        if (!done.empty()) {
            /* Out of the list and into the totals in one step, so that
             * GetStats never counts a sink twice or not at all. */
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& s : done) {
                auto it = std::find(m_joining.begin(), m_joining.end(), s);
                if (it == m_joining.end()) {
                    continue;
                }
                m_joining.erase(it);
                stat_info_t st;
                s->GetStats(&st);
                add_counters(m_past, st);
            }
        }
    }
    if (m_needReset.exchange(false)) {
        reset();
    }
    if (m_pendingBroken.exchange(false) && m_callback) {
        m_callback(EEVENT_BROKEN, nullptr, m_context);
    }
}

bool LiveWriter::queue_locked(RTMPPacket* packet, int kind, uint32_t ts, int media) {
    return m_sink->queue_packet(packet, static_cast<EFrameTypeRTMP>(kind), ts, media);
}

bool LiveWriter::write_video_tag(const uint8_t* body, size_t length, uint32_t dts, uint32_t pts,
                                 bool sequence_header, bool key, int hevc) {
    const int kind = sequence_header ? ERTMP_HEADER : (key ? ERTMP_VIDEO_KEY : ERTMP_VIDEO_INTER);
    if (!sequence_header) {
        m_videoOffered.fetch_add(1);
    }
    /* Only a running connection takes tags: one that was started just now
     * has not had its headers yet. */
    if (check_link_locked() != Link::Running) {
        if (!sequence_header) {
            count_lost_locked(kind, flv::kVideoTagHeaderSize + length);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stop = true;
    }
    m_link->cv.notify_all();
    RTMPPacketPtr packet = rtmp_new_packet(flv::kVideoTagHeaderSize + length);
    if (!packet) {
        count_lost_locked(kind, flv::kVideoTagHeaderSize + length);
        return false;
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(packet->m_body);
    flv::put_video_tag_header(b, key, hevc != 0, sequence_header,
                              static_cast<int64_t>(pts) - static_cast<int64_t>(dts));
    if (length > 0) {
        std::memcpy(b + flv::kVideoTagHeaderSize, body, length);
    }
    packet->m_nChannel = 0x05;
    packet->m_packetType = RTMP_PACKET_TYPE_VIDEO;
    packet->m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet->m_nTimeStamp = dts;
    packet->m_nInfoField2 = m_sink->get_stream_id();
    packet->m_hasAbsTimestamp = 0;
    if (hevc) {
        m_sink->set_hevc(1);
    }
    return queue_locked(packet.release(), kind, dts, 1);
}

bool LiveWriter::write_audio_tag(const uint8_t* body, size_t length, uint32_t ts, bool sequence_header) {
    const int kind = sequence_header ? ERTMP_HEADER : ERTMP_AUDIO;
    if (!sequence_header) {
        m_audioOffered.fetch_add(1);
    }
    if (check_link_locked() != Link::Running) {
        if (!sequence_header) {
            count_lost_locked(kind, flv::kAudioTagHeaderSize + length);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->stop = true;
    }
    m_link->cv.notify_all();
    RTMPPacketPtr packet = rtmp_new_packet(flv::kAudioTagHeaderSize + length);
    if (!packet) {
        count_lost_locked(kind, flv::kAudioTagHeaderSize + length);
        return false;
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(packet->m_body);
    flv::put_audio_tag_header(b, sequence_header);
    if (length > 0) {
        std::memcpy(b + flv::kAudioTagHeaderSize, body, length);
    }
    const uint32_t stamp = sequence_header ? 0 : ts;
    packet->m_nChannel = 0x04;
    packet->m_packetType = RTMP_PACKET_TYPE_AUDIO;
    packet->m_headerType = RTMP_PACKET_SIZE_MEDIUM;
    packet->m_nTimeStamp = stamp;
    packet->m_nInfoField2 = m_sink->get_stream_id();
    packet->m_hasAbsTimestamp = 0;
    return queue_locked(packet.release(), kind, stamp, 2);
}

bool LiveWriter::write_meta_tag(const uint8_t* body, size_t length) {
    if (check_link_locked() != Link::Running) {
        return false;
    }
    RTMPPacketPtr packet = rtmp_new_packet(length);
    if (!packet) {
        return false;
    }
    if (length > 0) {
        std::memcpy(packet->m_body, body, length);
    }
    packet->m_nChannel = 0x04;
    packet->m_packetType = RTMP_PACKET_TYPE_INFO;
    packet->m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet->m_nTimeStamp = 0;
    packet->m_nInfoField2 = m_sink->get_stream_id();
    packet->m_hasAbsTimestamp = 0;
    return queue_locked(packet.release(), ERTMP_HEADER, 0, 2);
}

int LiveWriter::write_h264_annexb(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key,
                                  bool hevc, int param_length, uint32_t width, uint32_t height,
                                  const hevc_frame_desc_t* descriptor, bool fake) {
    return account(
        [&] {
            return FLVWriter::write_h264_annexb(data, length, dts, pts, key, hevc, param_length, width, height,
                                                descriptor, fake);
        },
        m_videoOffered, key ? ERTMP_VIDEO_KEY : ERTMP_VIDEO_INTER, length);
}

int LiveWriter::write_h264(const uint8_t* data, size_t length, uint64_t dts, uint64_t pts, bool key, bool hevc,
                           int param_length, uint32_t width, uint32_t height, const hevc_frame_desc_t* descriptor,
                           bool fake) {
    return account(
        [&] {
            return FLVWriter::write_h264(data, length, dts, pts, key, hevc, param_length, width, height, descriptor,
                                         fake);
        },
        m_videoOffered, key ? ERTMP_VIDEO_KEY : ERTMP_VIDEO_INTER, length);
}

int LiveWriter::write_adts(const uint8_t* data, size_t length, uint64_t ts) {
    return account([&] { return FLVWriter::write_adts(data, length, ts); }, m_audioOffered, ERTMP_AUDIO, length);
}

int LiveWriter::write_raw_aac(const uint8_t* data, size_t length, uint64_t ts) {
    return account([&] { return FLVWriter::write_raw_aac(data, length, ts); }, m_audioOffered, ERTMP_AUDIO,
                   length);
}

bool LiveWriter::ForceToReconnect(const char* ip, uint16_t port) {
    ZLOGD("ForceToReconnect in rtmp[%s:%u]", ip ? ip : "", static_cast<unsigned>(port));
    struct sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    if (ip && *ip && port != 0) {
        char service[8];
        std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        struct addrinfo* result = nullptr;
        int rc = getaddrinfo(ip, service, &hints, &result);
        if (rc != 0 && rc != EAI_NONAME && rc != EAI_SERVICE) {
            /* AI_ADDRCONFIG refuses ::1 on hosts whose only IPv6 address is the loopback. */
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            rc = getaddrinfo(ip, service, &hints, &result);
        }
        if (rc != 0 || !result || result->ai_addrlen > sizeof(address)) {
            ZLOGW("ForceToReconnect getaddrinfo failed[%d] errno[%d] ip[%s] port[%u]", rc, errno, ip,
                  static_cast<unsigned>(port));
            if (result) {
                freeaddrinfo(result);
            }
            return false;
        }
        std::memcpy(&address, result->ai_addr, result->ai_addrlen);
        if (address.ss_family == AF_INET && reinterpret_cast<sockaddr_in*>(&address)->sin_port == 0) {
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
        }
        freeaddrinfo(result);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(&m_address, &address, sizeof(m_address));
    if (m_sink) {
        m_sink->force_reconnect();
    }
    /* An explicit request to connect again: an outage whose window already
     * ran out gets a new one instead of being ignored. */
    if (m_brokenRaised) {
        m_retryStart = 0;
        m_lastAttempt = 0;
        m_brokenRaised = false;
    }
    return true;
}

void LiveWriter::SetNotSendCloseNotify() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink) {
        m_sink->set_no_close_notify();
    }
}

bool LiveWriter::GetStats(stat_info_t* stats) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!stats || (!m_sink && m_connections == 0)) {
        return false;
    }
    if (m_sink) {
        m_sink->GetStats(stats);
    } else {
        /* Between attempts: the last connection's identity, and the totals. */
        *stats = m_lastIdentity;
    }
    add_counters(*stats, m_past);
    for (const auto* list : {&m_retired, &m_joining}) {
        for (auto& s : *list) {
            stat_info_t st;
            s->GetStats(&st);
            add_counters(*stats, st);
            /* Still queued there until the join counts them as dropped. */
            stats->queueLength += st.queueLength;
            stats->queueBytes += st.queueBytes;
        }
    }
    return true;
}

uint32_t LiveWriter::connection_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}
