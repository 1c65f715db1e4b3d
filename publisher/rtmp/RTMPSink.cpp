/*
 * Runs one connection attempt to an RTMP server and sends the packets queued for it once it is
 * published. The queueing side calls queue_packet, which measures transmission health, appends the
 * packet and cuts back a queue that has grown too long. A thread started once per sink connects,
 * then takes entries from the front, sends them and handles what the server sends back. Both sides
 * share the queue and the statistics; where both mutexes are needed, the queue mutex is taken
 * first. The helpers at the top mask stream names in the client's log lines while a sink for that
 * address lives.
 */
#include "rtmp/RTMPSink.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "librtmp/rtmp_client.h"
#include "private_nalu.h"
#include <librtmp/log.h>
#include "url_mask.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_utils.h"

namespace {

// A stop waits up to 20 steps of 50 ms, about one second, for the thread to end by itself before
// it interrupts the client.
constexpr int kStopWaitStepMs = 50;
constexpr int kStopWaitSteps = 20;
// Measured in packet timestamps, not in clock time: once they have moved on by more than this,
// windowDroppedBytes starts again at 0.
constexpr uint32_t kDropWindowMs = 5000;

/* ---- stream names of live sinks, masked in the RTMP client's log lines --- */

std::mutex& secret_mutex() {
    static std::mutex m;
    return m;
}
// A multiset, because two sinks for the same address can overlap during a reconnection: each adds
// its own copies, and the words stay masked until the last of those sinks is gone.
std::multiset<std::string>& secrets() {
    static std::multiset<std::string> s;
    return s;
}

/* What mask_stream_url hides of a push address, as words to look for in the
 * client's lines: the stream name with its query, the name alone, each query
 * part, the values of client options, and the application's tail when the
 * name is empty ("live/key/"). */
std::vector<std::string> secret_parts(const std::string& url) {
    std::vector<std::string> parts;
    const std::string masked = mask_stream_url(url);
    // The length has to be tested first: with fewer than three characters the subtraction would
    // wrap and compare would throw.
    if (masked.size() < 3 || masked.compare(masked.size() - 3, 3, "***") != 0) {
        return parts;
    }
    const std::string kept = masked.substr(0, masked.size() - 3);
    if (kept.find("***") != std::string::npos || url.compare(0, kept.size(), kept) != 0) {
        return parts;  /* user information was masked; the name is not at a fixed place */
    }
    const std::string hidden = url.substr(kept.size());
    const size_t blank = hidden.find(' ');
    const std::string name = hidden.substr(0, blank);
    // Empty and repeated words are left out, so a sink adds and later removes exactly one copy of
    // each word.
    auto add = [&](const std::string& p) {
        if (!p.empty() && std::find(parts.begin(), parts.end(), p) == parts.end()) {
            parts.push_back(p);
        }
    };
    add(name);
    size_t pos = 0;
    // The bound includes the end of the name: a name that ends in a separator then gives an empty
    // last part, which add ignores.
    while (pos <= name.size()) {
        const size_t next = name.find_first_of("/?&#", pos);
        add(name.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    if (blank != std::string::npos) {
        // Here `at` stands on the blank before an option. Two blanks in a row give an empty
        // option, which has no equals sign and adds nothing.
        size_t at = blank;
        while (at != std::string::npos && at < hidden.size()) {
            const size_t start = at + 1;
            const size_t stop = hidden.find(' ', start);
            const std::string option = hidden.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
            const size_t eq = option.find('=');
            if (eq != std::string::npos) {
                add(option.substr(eq + 1));
            }
            at = stop;
        }
    }
    return parts;
}

void add_secrets(const std::string& url) {
    std::lock_guard<std::mutex> lock(secret_mutex());
    for (auto& s : secret_parts(url)) {
        secrets().insert(s);
    }
}

// The words are derived again from the same URL, so they match those of add_secrets. Erasing by
// iterator takes one copy; erasing by value would also unmask the words of another live sink.
void remove_secrets(const std::string& url) {
    std::lock_guard<std::mutex> lock(secret_mutex());
    for (auto& s : secret_parts(url)) {
        auto it = secrets().find(s);
        if (it != secrets().end()) {
            secrets().erase(it);
        }
    }
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

/* Under the secret mutex: whole-word occurrences of the secrets in `text`. */
std::string mask_words(std::string text) {
    /* Longest first, so that a name inside a longer secret does not leave its rest. */
    std::vector<const std::string*> order;
    for (auto& s : secrets()) {
        if (!s.empty()) {
            order.push_back(&s);
        }
    }
    std::sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
        return a->size() > b->size();
    });
    for (const std::string* s : order) {
        size_t pos = 0;
        while ((pos = text.find(*s, pos)) != std::string::npos) {
            const size_t end = pos + s->size();
            /* A short key must not cut into other words. */
            const bool whole = (pos == 0 || !word_char(text[pos - 1]) || !word_char((*s)[0])) &&
                               (end >= text.size() || !word_char(text[end]) || !word_char(s->back()));
            if (!whole) {
                // Going on by one character, not by the whole length, still finds an occurrence
                // that overlaps the rejected one.
                pos += 1;
                continue;
            }
            text.replace(pos, s->size(), "***");
            // The search continues behind the mask just written, so a secret that itself occurs in
            // the mask cannot be found there again without end.
            pos += 3;
        }
    }
    return text;
}

/* Addresses in the line are masked as addresses (the application stays);
 * elsewhere the secrets are masked as words. The client's application line
 * keeps the application's first part, so that a stream name equal to it
 * does not hide the application. */
std::string redact(const std::string& text) {
    // Held for the whole line, because mask_words keeps pointers into the set while it works.
    std::lock_guard<std::mutex> lock(secret_mutex());
    if (secrets().empty()) {
        return text;
    }
    std::string out;
    size_t pos = 0;
    // For "Parsed app: live/key" the text up to "live" is copied as it is and the search goes on
    // at the slash. Without a slash the whole line is copied.
    for (const char* label : {"Parsed app", "app      :"}) {
        if (text.compare(0, std::strlen(label), label) == 0) {
            const size_t colon = text.find(": ");
            const size_t slash = colon == std::string::npos ? std::string::npos : text.find('/', colon);
            pos = slash == std::string::npos ? text.size() : slash;
            out = text.substr(0, pos);
        }
    }
    size_t scheme;
    while ((scheme = text.find("://", pos)) != std::string::npos) {
        size_t begin = scheme;
        // Walks back over the characters a URL scheme may have to find where the address begins.
        // It stops at pos, so that text already copied is not taken twice.
        while (begin > pos && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 ||
                               text[begin - 1] == '+' || text[begin - 1] == '.' || text[begin - 1] == '-')) {
            --begin;
        }
        size_t end = text.find_first_of(" \t\"'<>,;", scheme + 3);
        if (end == std::string::npos) {
            end = text.size();
        }
        out += mask_words(text.substr(pos, begin - pos));
        out += mask_stream_url(text.substr(begin, end - begin));
        pos = end;
    }
    out += mask_words(text.substr(pos));
    return out;
}

// Levels not listed, the client's critical level among them, come out as fatal.
int map_rtmp_level(int level) {
    switch (level) {
    case RTMP_LOGERROR: return ZLOG_LEVEL_ERROR;
    case RTMP_LOGWARNING: return ZLOG_LEVEL_WARN;
    case RTMP_LOGINFO: return ZLOG_LEVEL_INFO;
    case RTMP_LOGDEBUG: return ZLOG_LEVEL_DEBUG;
    case RTMP_LOGDEBUG2:
    case RTMP_LOGALL: return ZLOG_LEVEL_TRACE;
    default: return ZLOG_LEVEL_FATAL;
    }
}

/* The client formats only what our logger writes; its packet dumps (debug2
 * and below) would show the stream name byte by byte, so they stay off. */
void install_rtmp_log() {
    // The callback is global to the client library, so one registration serves all sinks; the
    // level is looked at again for each new sink.
    static std::once_flag once;
    std::call_once(once, [] { RTMP_LogSetCallback(&RTMPSink::LogCallBackForRTMP); });
    // The tests run from the most detailed level down and the first one our logger writes wins. If
    // none is enabled, critical remains.
    RTMP_LogLevel level = RTMP_LOGCRIT;
    if (zrvk_log_enabled(ZLOG_MAIN_LOGGER, ZLOG_LEVEL_DEBUG)) {
        level = RTMP_LOGDEBUG;
    } else if (zrvk_log_enabled(ZLOG_MAIN_LOGGER, ZLOG_LEVEL_INFO)) {
        level = RTMP_LOGINFO;
    } else if (zrvk_log_enabled(ZLOG_MAIN_LOGGER, ZLOG_LEVEL_WARN)) {
        level = RTMP_LOGWARNING;
    } else if (zrvk_log_enabled(ZLOG_MAIN_LOGGER, ZLOG_LEVEL_ERROR)) {
        level = RTMP_LOGERROR;
    }
    /* The client reads its level without a lock on every log call of every
     * connection thread: it is written only when our logger's level changed. */
    static std::atomic<int> installed{-1};
    if (installed.exchange(level) != level) {
        RTMP_LogSetLevel(level);
    }
}

/* Index of a queue kind in the per-kind counters of stat_info_t. */
int stat_index(EFrameTypeRTMP kind) {
    switch (kind) {
    case ERTMP_AUDIO: return STAT_KIND_AUDIO;
    case ERTMP_VIDEO_KEY: return STAT_KIND_VIDEO_KEY;
    case ERTMP_VIDEO_OTHER: return STAT_KIND_VIDEO_OTHER;
    case ERTMP_VIDEO_INTER: return STAT_KIND_VIDEO_INTER;
    case ERTMP_HEADER:
    default: return STAT_KIND_HEADER;
    }
}

bool is_video(EFrameTypeRTMP kind) {
    return kind == ERTMP_VIDEO_KEY || kind == ERTMP_VIDEO_INTER || kind == ERTMP_VIDEO_OTHER;
}

int url_port(const std::string& url) {
    size_t start = url.find("://");
    start = (start == std::string::npos) ? 0 : start + 3;
    size_t end = url.find_first_of("/?", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = host.rfind(':');
    size_t bracket = host.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        return RTMPSink::kDefaultPort;
    }
    int port = std::atoi(host.c_str() + colon + 1);
    return (port > 0 && port <= 65535) ? port : RTMPSink::kDefaultPort;
}

}  // namespace

// The body is a separate allocation of the client library, so it is freed before the structure
// that points to it.
void RTMPPacketDeleter::operator()(RTMPPacket* packet) const {
    if (packet) {
        RTMPPacket_Free(packet);
        delete packet;
    }
}

// Returns an empty pointer when the size is too large or memory for the body is short; callers
// must test for that. The body size is set here, the other header fields stay 0 for the caller to
// fill in.
RTMPPacketPtr rtmp_new_packet(size_t body_size) {
    // The client allocates room for the chunk header in front of the body; this keeps the sum
    // within 32 bits.
    if (body_size > UINT32_MAX - RTMP_MAX_HEADER_SIZE) {
        return RTMPPacketPtr();
    }
    RTMPPacketPtr packet(new RTMPPacket());
    std::memset(packet.get(), 0, sizeof(RTMPPacket));
    if (!RTMPPacket_Alloc(packet.get(), static_cast<uint32_t>(body_size))) {
        // There is no body yet, so the structure alone is deleted and the deleter is passed by.
        delete packet.release();
        return RTMPPacketPtr();
    }
    packet->m_nBodySize = static_cast<uint32_t>(body_size);
    return packet;
}

void RTMPSink::LogCallBackForRTMP(int level, const char* format, va_list args) {
    const int ours = map_rtmp_level(level);
    // Tested before formatting, so that a line our logger would not write costs nothing more.
    if (!zrvk_log_enabled(ZLOG_MAIN_LOGGER, ours)) {
        return;
    }
    char buffer[ZLOG_BUFFER_SIZE];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    size_t n = std::strlen(buffer);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) {
        buffer[--n] = '\0';
    }
    // The text is passed as an argument and not as the format, since a percent sign in a server's
    // message would otherwise be read as a conversion.
    zrvk_log_printf(ZLOG_MAIN_LOGGER, ours, __FILE__, __LINE__, "%s", redact(buffer).c_str());
}

// Only prepares the sink; nothing is connected before start_thread. The URL is held three times:
// whole, masked for logs and reports, and as a buffer the client may write to.
RTMPSink::RTMPSink(const char* url, const struct sockaddr_storage* preset, const std::string& sid,
                   uint32_t connection_tag, rtmp_event_cb callback, std::weak_ptr<Object> context)
    : m_url(url ? url : ""),
      m_maskedUrl(mask_stream_url(m_url)),
      m_urlBuffer(m_url),
      m_sid(sid),
      m_tag(connection_tag),
      m_callback(callback),
      m_context(std::move(context)) {
    // An address family of 0 marks "no preset"; connect_and_publish then lets the client resolve
    // the host.
    std::memset(&m_preset, 0, sizeof(m_preset));
    if (preset) {
        std::memcpy(&m_preset, preset, sizeof(m_preset));
    }
    std::memset(&m_stats, 0, sizeof(m_stats));
    /* The statistics leave the transport (application, reports): masked like a log line. */
    std::snprintf(m_stats.url, sizeof(m_stats.url), "%s", m_maskedUrl.c_str());
    m_stats.port = url_port(m_url);
    m_stats.connectionTag = m_tag;
    // Registered before the client exists, so that its very first log line is already masked.
    add_secrets(m_url);
    install_rtmp_log();
    m_client = rtmp_client_alloc();
    m_healthStart = utils::GetNowSteadyTicks();
}

// The order matters: the thread uses the client and the queue, so it is stopped first, and the
// secrets go last because closing the connection can still write log lines. The sink's thread may
// itself drop the last reference, in which case this runs on that thread.
RTMPSink::~RTMPSink() {
    stop_thread();
    if (m_client) {
        /* Also after a failed set-up: the parsed URL parts are freed here. */
        RTMP_Close(rtmp_client_rtmp(m_client));
        m_open.store(false);
        ZLOGD("try to free _rtmp in destructor");
        rtmp_client_free(m_client);
        m_client = nullptr;
    }
    discard_queue();
    remove_secrets(m_url);
}

// Counts what is still queued as lost and returns it together with an entry whose send failed.
// With three entries queued and one failed send the result is 4; a second call returns 0, as the
// count is taken over once.
uint32_t RTMPSink::discard_queue() {
    std::lock_guard<std::mutex> q(m_queueMutex);
    std::lock_guard<std::mutex> s(m_statsMutex);
    for (auto& e : m_queue) {
        m_queueLength--;
        m_queueBytes -= e.packet->m_nBodySize + kEntryOverhead;
        stat_event_locked(StatEvent::Lost, e);
        m_lostWithConnection++;
    }
    m_queue.clear();
    const uint32_t lost = m_lostWithConnection;
    m_lostWithConnection = 0;
    return lost;
}

// Zero and negative values leave the current time-out. The value is read when the thread sets up
// the client, so it must be set before start_thread.
void RTMPSink::set_link_timeout(int seconds) {
    if (seconds > 0) {
        m_linkTimeout = seconds;
    }
}

// A sink connects once: m_exited is never cleared, so another attempt needs a new sink. Also false
// when the client could not be allocated. The sink must be owned by a shared_ptr, as
// shared_from_this is used.
bool RTMPSink::start_thread(bool retry) {
    if (m_thread.joinable() || m_exited.load() || !m_client) {
        return false;
    }
    m_running.store(1);
    m_retry = retry;
    // The thread holds its own reference, so the sink outlives its owner's reference until
    // thread_proc has returned.
    auto self = shared_from_this();
    try {
        m_thread = std::thread([self] {
            self->thread_proc();
            self->m_running.store(0);
            {
                std::lock_guard<std::mutex> lock(self->m_exitMutex);
                // Set under the exit mutex, so that stop_thread cannot test the flag, miss the
                // notification and then wait out a full step.
                self->m_exited.store(true);
            }
            self->m_exitCv.notify_all();
        });
    } catch (const std::system_error&) {
        // Without a thread the sink counts as finished at once, as if its thread had run and
        // ended.
        m_running.store(0);
        m_exited.store(true);
        return false;
    }
    return true;
}

// Asks the thread to end, gives it time to send the end-of-stream tag and close, interrupts the
// client if that takes too long, and joins. It can be called again: with no joinable thread left
// it returns at once.
bool RTMPSink::stop_thread() {
    m_running.store(0);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queueCv.notify_all();
    }
    if (!m_thread.joinable()) {
        return true;
    }
    if (m_thread.get_id() == std::this_thread::get_id()) {
        /* An event handler on this very thread destroyed the session; the
         * thread holds its own reference and ends on its own. */
        if (m_client) {
            rtmp_client_interrupt(m_client);
        }
        m_thread.detach();
        return true;
    }
    int waited = 0;
    {
        std::unique_lock<std::mutex> lock(m_exitMutex);
        // Time is counted in steps, so an early wake-up without an exit uses up a whole step; the
        // limit is 20 rounds rather than an exact second.
        while (!m_exited.load() && waited < kStopWaitStepMs * kStopWaitSteps) {
            m_exitCv.wait_for(lock, std::chrono::milliseconds(kStopWaitStepMs));
            waited += kStopWaitStepMs;
        }
    }
    if (!m_exited.load()) {
        if (m_published.load()) {
            ZLOGD("stop_thread, wait %d ms to stop, but not exit, try send signal and close socket to interrupt",
                  waited);
            if (m_open.load()) {
                ZLOGD("RTMPSockBuf_Close");
            }
        } else {
            ZLOGD("stop_thread, wait %d ms to stop", waited);
        }
        /* Also while still connecting, so that the wait stays bounded. Shut
         * down, not closed: the descriptor stays ours until the thread is joined. */
        rtmp_client_interrupt(m_client);
    } else {
        ZLOGD("stop_thread, wait %d ms to stop", waited);
    }
    m_thread.join();
    return true;
}

// Does not wait for the thread; the owner joins it later. The flag is set before m_running falls,
// so that thread_proc, on leaving the send loop, already sees it and sends no end-of-stream tag.
void RTMPSink::force_reconnect() {
    m_forcedReconnect.store(true);
    m_running.store(0);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queueCv.notify_all();
    }
    if (m_client) {
        rtmp_client_interrupt(m_client);
    }
}

// The handler runs on the calling thread: connection events on the sink's own thread, dropped
// frames and poor transmission on the thread that queues. No queue or statistics mutex is held at
// these calls.
void RTMPSink::raise(EEvent event, const void* param) {
    if (m_callback) {
        m_callback(event, param, m_context);
    }
}

// Returns false at the first step that fails or when a stop is seen between steps; each network
// step can block for up to the link time-out. Whatever was opened by then is left for the
// destructor to close.
bool RTMPSink::connect_and_publish() {
    RTMP* r = rtmp_client_rtmp(m_client);
    RTMP_Init(r);
    if (stopping()) {
        return false;
    }
    // RTMP_Init writes defaults into the whole structure, so the time-out and the address have to
    // be set after it.
    r->Link.timeout = m_linkTimeout;
    rtmp_client_set_address(m_client, m_preset.ss_family != 0 ? &m_preset : nullptr);
    ZLOGD("start to RTMP_SetupURL");
    // The client parses in place and keeps pointers into the text it is given, so it gets the
    // member buffer, which lives as long as the client. m_url stays unchanged for the secrets.
    if (!rtmp_url_acceptable(m_url.c_str()) || !RTMP_SetupURL(r, &m_urlBuffer[0])) {
        ZLOGW("RTMP_SetupURL fail");
        return false;
    }
    if (stopping()) {
        return false;
    }
    // Has to come before the connection is made: it marks the session as one that publishes, where
    // the client would otherwise ask to play the stream.
    RTMP_EnableWrite(r);
    if (stopping()) {
        ZLOGW("RTMP_EnableWrite fail");
        return false;
    }
    ZLOGD("start to RTMP_Connect");
    if (!RTMP_Connect(r, nullptr)) {
        ZLOGW("RTMP_Connect fail");
        return false;
    }
    m_open.store(true);
    if (stopping()) {
        return false;
    }
    ZLOGD("start to RTMP_ConnectStream");
    if (!RTMP_ConnectStream(r, 0)) {
        ZLOGW("RTMP_ConnectStream fail");
        return false;
    }
    // Sent before thread_proc marks the connection as published, so all media packets already go
    // out in the new chunk size.
    if (!set_chunk_size()) {
        ZLOGW("rtmp set_chunk_size fail");
        return false;
    }
    m_streamId.store(r->m_stream_id);
    return true;
}

void RTMPSink::report_connect_failure() {
    RTMP* r = rtmp_client_rtmp(m_client);
    if (!m_retry && m_callback) {
        /* The first attempt goes to the session, which reports it and tells
         * the application (connect failed, with where it failed). */
        raise(EEVENT_CONNECT_FAILED, m_client);
        return;
    }
    std::string where = rtmp_client_ip_text(m_client);
    // The address actually tried is preferred; the host name stands in when there is none, for
    // instance after a failed lookup. The client's strings carry a length and need not end in a
    // zero byte, hence the assign with a length.
    if (where.empty() && r->Link.hostname.av_val && r->Link.hostname.av_len > 0) {
        where.assign(r->Link.hostname.av_val, static_cast<size_t>(r->Link.hostname.av_len));
    }
    notify_connection_result(m_sid.c_str(), rtmp_client_stage(m_client), rtmp_client_first_error(m_client),
                             rtmp_client_dns_time(m_client), ETRANS_PROTO_RTMP, m_maskedUrl.c_str(),
                             where.c_str(), r->Link.port ? r->Link.port : m_stats.port);
}

// Has three ways out: a failed or stopped set-up, a broken or forced end that leaves the closing
// to the destructor, and an ordinary stop, which sends the end-of-stream tag if allowed and closes
// here.
void RTMPSink::thread_proc() {
    ZLOGD("enter thread_proc");
    notify_connection_start(m_sid.c_str());
    if (!connect_and_publish()) {
        /* A stop during the set-up is no failure of the connection. */
        if (!stopping()) {
            report_connect_failure();
        }
        return;
    }
    /* Published before anyone is told: frames that an application sends as
     * soon as it hears of the connection must find it ready. */
    m_published.store(true);
    // A first attempt reports its success even if a stop came meanwhile; a reconnection does so
    // only while it is still wanted.
    if (!m_retry || !stopping()) {
        raise(EEVENT_CONNECTED, m_client);
        raise(EEVENT_STREAM_PUBLISHED, nullptr);
    }
    ZLOGD("handshake done");

    bool failed = false;
    send_loop(failed);

    if (failed || m_forcedReconnect.load()) {
        /* The close (without the closing commands after a failed send) is
         * left to the destructor. */
        return;
    }
    if (m_noCloseNotify.load()) {
        ZLOGD("will not send close notify");
    } else if (!m_videoHeaderSent) {
        /* An end of stream without its sequence header would be the only
         * video this connection carried. */
        ZLOGD("no video sequence header sent, no end-of-stream tag");
    } else {
        send_finish(m_lastVideoSent);
    }
    ZLOGD("try to close _rtmp in thread_func");
    RTMP_Close(rtmp_client_rtmp(m_client));
    m_open.store(false);
}

// Each round sends at most one entry and then looks at the socket, so neither a long queue nor a
// talkative server keeps the other side waiting for long. `failed` is set when the connection
// broke, not on a plain stop.
void RTMPSink::send_loop(bool& failed) {
    RTMP* r = rtmp_client_rtmp(m_client);
    while (m_running.load() == 1) {
        // A placeholder with no packet; it may be used only once `have` is true.
        Entry entry{RTMPPacketPtr(), ERTMP_AUDIO, 0};
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) {
                // The wait is limited so that server packets are also read while no frames come. A
                // wake-up that arrives just before the wait costs at most these 100 ms.
                m_queueCv.wait_for(lock, std::chrono::milliseconds(100));
            }
            // Tested again after the wait: on a stop the remaining entries stay in the queue, and
            // discard_queue later counts them as lost.
            if (m_running.load() != 1) {
                break;
            }
            if (!m_queue.empty()) {
                entry = std::move(m_queue.front());
                m_queue.pop_front();
                m_queueLength--;
                m_queueBytes -= entry.packet->m_nBodySize + kEntryOverhead;
                std::lock_guard<std::mutex> s(m_statsMutex);
                stat_queue_locked();
                have = true;
            }
        }
        if (have) {
            // The stream id belongs to this connection, so it is written when the entry leaves the
            // queue.
            entry.packet->m_nInfoField2 = r->m_stream_id;
            if (is_video(entry.kind)) {
                // Sequence headers do not count here; send_finish places the end-of-stream tag
                // just behind this time.
                m_lastVideoSent = entry.ts;
            }
            if (rtmp_client_send_packet(m_client, entry.packet.get())) {
                // Remembered because thread_proc sends an end-of-stream tag only on a connection
                // that has carried this header.
                if (entry.kind == ERTMP_HEADER && entry.packet->m_packetType == RTMP_PACKET_TYPE_VIDEO) {
                    m_videoHeaderSent = true;
                }
                m_windowSent.fetch_add(1);
                std::lock_guard<std::mutex> s(m_statsMutex);
                stat_event_locked(StatEvent::Sent, entry);
            } else {
                ZLOGW("RTMP_SendPacket fail");
                if (entry.kind == ERTMP_HEADER) {
                    ZLOGW("rtmp sent sequece fail");
                }
                /* A failure caused by our own stop is no break of the connection. */
                if (!stopping()) {
                    notify_connection_break(m_sid.c_str(), 3, rtmp_client_first_error(m_client));
                }
                m_running.store(0);
                rtmp_client_set_send_failed(m_client);
                failed = true;
                /* The entry went with the connection. */
                m_lostWithConnection++;
                std::lock_guard<std::mutex> s(m_statsMutex);
                stat_event_locked(StatEvent::Lost, entry);
            }
        }
        if (!failed && RTMP_IsConnected(r)) {
            /* poll, not select: the descriptor may be any number. It is only
             * ever closed on this thread, so it is still ours here. */
            struct pollfd pfd;
            pfd.fd = RTMP_Socket(r);
            pfd.events = POLLIN | POLLPRI;
            pfd.revents = 0;
            // A time-out of 0 only asks for the present state, so sending is not delayed.
            int rc = poll(&pfd, 1, 0);
            if (rc > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
                ZLOGW("fd err, url=%s", m_maskedUrl.c_str());
                m_running.store(0);
                failed = true;
            } else if (rc > 0 && (pfd.revents & (POLLIN | POLLPRI | POLLHUP))) {
                if (!read_server_packets()) {
                    m_running.store(0);
                    failed = true;
                    ZLOGW("fd read event, but read packet failed, url=%s", m_maskedUrl.c_str());
                }
            }
        }
    }
}

// Reads until nothing complete is left (0). False means that the connection is gone, through a
// read error or a server command, and the send loop then ends as failed.
bool RTMPSink::read_server_packets() {
    RTMP* r = rtmp_client_rtmp(m_client);
    /* Only what has arrived is read, and a chunk only once it is whole: a
     * server that stops in the middle of one never holds sending up. */
    for (;;) {
        RTMPPacket packet;
        std::memset(&packet, 0, sizeof(packet));
        const int rc = rtmp_client_read_available(m_client, &packet);
        if (rc == 0) {
            return true;
        }
        if (rc < 0) {
            RTMPPacket_Free(&packet);
            return false;
        }
        // A message can be split over several chunks. It is acted on once its last chunk has made
        // it complete; until then the loop just goes on to the next chunk.
        if (RTMPPacket_IsReady(&packet) && packet.m_nBodySize > 0) {
            ZLOGW("packet recved, url=%s", m_maskedUrl.c_str());
            /* Set Chunk Size, Window Acknowledgement Size, ping and the
             * server's commands act on the connection as while connecting. */
            RTMP_ClientPacket(r, &packet);
        }
        RTMPPacket_Free(&packet);
        if (!RTMP_IsConnected(r)) {
            /* The server's command closed the connection. */
            return false;
        }
    }
}

bool RTMPSink::set_chunk_size() {
    RTMP* r = rtmp_client_rtmp(m_client);
    RTMPPacketPtr packet = rtmp_new_packet(4);
    if (!packet) {
        return false;
    }
    packet->m_nChannel = 0x02;
    packet->m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet->m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
    packet->m_nTimeStamp = 0;
    packet->m_nInfoField2 = 0;
    packet->m_hasAbsTimestamp = 0;
    // RTMP numbers in this message are big-endian: a size of 4096, for example, would be the bytes
    // 0, 0, 16, 0.
    uint8_t* b = reinterpret_cast<uint8_t*>(packet->m_body);
    b[0] = static_cast<uint8_t>(kOutChunkSize >> 24);
    b[1] = static_cast<uint8_t>(kOutChunkSize >> 16);
    b[2] = static_cast<uint8_t>(kOutChunkSize >> 8);
    b[3] = static_cast<uint8_t>(kOutChunkSize);
    // Both sides must change together: the server cuts the stream by the announced size, so
    // packets split by the old one would be unreadable. This message has four bytes and fits into
    // one chunk either way.
    r->m_outChunkSize = static_cast<int>(kOutChunkSize);
    return rtmp_client_send_packet(m_client, packet.get()) != 0;
}

// Builds a complete video tag around the private end-of-stream unit and sends it past the queue.
// It runs on the sink's thread after the send loop, so it cannot overtake a frame being sent.
bool RTMPSink::send_finish(uint32_t last_video_ts) {
    RTMP* r = rtmp_client_rtmp(m_client);
    const bool hevc = m_hevc.load() != 0;
    uint8_t unit[PRIVATE_NALU_FIXED_MAX_SIZE];
    /* The unit behind its 32-bit length, as every NAL unit of a video tag. */
    const size_t unitSize = private_nalu_end_of_stream(unit, sizeof(unit), hevc, PRIVATE_NALU_LENGTH_PREFIX);
    RTMPPacketPtr packet = rtmp_new_packet(5 + unitSize);
    if (!packet || unitSize == 0) {
        return false;
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(packet->m_body);
    // The FLV video header: the upper four bits, 2, mean an inter frame, and the lower ones give
    // the codec, 7 for H.264 and 12 for HEVC. Next come the type byte 1 for NAL units and a
    // composition offset of 0 in three bytes.
    b[0] = hevc ? 0x2C : 0x27;
    b[1] = 0x01;
    b[2] = b[3] = b[4] = 0;
    std::memcpy(b + 5, unit, unitSize);
    packet->m_nChannel = 0x05;
    packet->m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet->m_packetType = RTMP_PACKET_TYPE_VIDEO;
    // Slightly later than the last frame, so that timestamps keep rising: after a last frame at
    // 4000 the tag carries 4010.
    packet->m_nTimeStamp = last_video_ts + 10;
    packet->m_nInfoField2 = r->m_stream_id;
    packet->m_hasAbsTimestamp = 0;
    ZLOGD("RTMPSink::send_finish _hevc=%d", hevc ? 1 : 0);
    return rtmp_client_send_packet(m_client, packet.get()) != 0;
}

void RTMPSink::GetStats(stat_info_t* out) {
    if (!out) {
        return;
    }
    std::lock_guard<std::mutex> s(m_statsMutex);
    *out = m_stats;
}

// Copies the queue's own counters into the statistics, so that GetStats needs the statistics mutex
// alone.
void RTMPSink::stat_queue_locked() {
    m_stats.queueLength = m_queueLength;
    m_stats.queueBytes = m_queueBytes;
}

// The caller holds the statistics mutex. The entry must still own its packet, since its size is
// read here; the overhead is added to match the amount counted in m_queueBytes.
void RTMPSink::stat_event_locked(StatEvent event, const Entry& entry) {
    const int index = stat_index(entry.kind);
    const uint64_t bytes = entry.packet->m_nBodySize + kEntryOverhead;
    switch (event) {
    case StatEvent::Sent:
        m_stats.sentFrames[index]++;
        m_stats.sentBytes += bytes;
        break;
    case StatEvent::Queued:
        m_stats.queuedFrames[index]++;
        m_stats.queuedBytes += bytes;
        stat_queue_locked();
        break;
    case StatEvent::Lost:
        // A loss is a drop that is additionally counted as lost with the connection; sequence
        // headers are left out of that extra count.
        if (entry.kind != ERTMP_HEADER) {
            m_stats.reservedCounts[STAT_LOST_FRAMES]++;
        }
        /* fall through */
    case StatEvent::Dropped:
        m_stats.droppedFrames[index]++;
        m_stats.droppedBytes += bytes;
        m_stats.windowDroppedBytes += bytes;
        stat_queue_locked();
        break;
    }
    if (entry.kind == ERTMP_HEADER) {
        return;
    }
    // Audio and video are compared separately, because their timestamps interleave.
    uint32_t* last = is_video(entry.kind) ? &m_lastVideoTs : &m_lastAudioTs;
    bool* have = is_video(entry.kind) ? &m_haveVideoTs : &m_haveAudioTs;
    if (*have) {
        // Computed in signed 64 bits, so that an earlier timestamp gives a negative gap and not a
        // huge one. Bounds are exclusive: 250 and 300 count as 200 to 300, while 100 counts
        // nowhere.
        const int64_t gap = static_cast<int64_t>(entry.ts) - static_cast<int64_t>(*last);
        if (gap > 300) {
            m_stats.gapsOver300++;
        } else if (gap > 200) {
            m_stats.gaps200to300++;
        } else if (gap > 100) {
            m_stats.gaps100to200++;
        }
    }
    *last = entry.ts;
    *have = true;
}

// Judges a window of at least one second by comparing packets sent with packets queued. It is
// driven by queue_packet, so without new packets no window ends.
void RTMPSink::health_check() {
    const uint64_t now = utils::GetNowSteadyTicks();
    if (now - m_healthStart < 1000) {
        return;
    }
    const uint32_t queued = m_windowQueued;
    const uint32_t sent = m_windowSent.load();
    ZLOGT("frameSend[%u] frameSucceed[%u]", queued, sent);
    CloudControlTrans cc;
    if (notify_get_cloud_control(&cc)) {
        const uint32_t limit = cc.transNotHealthyMax;
        if (limit != m_lastPoorLimit) {
            // A lowered limit starts the count afresh, so that poor windows collected under the
            // higher one do not set off the event at once.
            if (limit < m_lastPoorLimit) {
                m_poorCount = 0;
            }
            m_lastPoorLimit = limit;
        }
        const double ratio = cc.transHealthyPer;
        // Small windows are not judged: with a ratio of 0.9, ten queued packets give 1 and are
        // skipped, while fifty give 5 and are judged. Forty sent out of those fifty make 0.8, a
        // poor window. The test also keeps the division below from a zero count.
        if (cc.transHealthyEnable && ratio != 0.0 && (1.0 - ratio) * queued >= 2.0) {
            const double achieved = static_cast<double>(sent) / queued;
            if (achieved < ratio) {
                m_poorCount++;
                ZLOGD("not good trans, add the count[%lf] count[%u]", achieved, m_poorCount);
                // The count is not cleared by the event, so each further poor window raises it
                // again until good windows have brought the count below the limit.
                if (m_poorCount >= limit) {
                    raise(EEVENT_POOR_TRANSMISSION, nullptr);
                }
            } else if (m_poorCount > 0) {
                m_poorCount--;
                ZLOGD("trans is recovering, dec the count[%u]", m_poorCount);
            }
        }
    }
    // The window starts again even when no settings were available, so a later judgement does not
    // cover a long past.
    m_windowQueued = 0;
    m_windowSent.store(0);
    m_healthStart = now;
}

// Takes ownership of the packet whatever the result. False means it was null or was dropped while
// waiting for a key frame; true means it was accepted, even if the drop policy then removed it.
bool RTMPSink::queue_packet(RTMPPacket* raw, EFrameTypeRTMP kind, uint32_t ts, int /*media*/) {
    RTMPPacketPtr packet(raw);
    if (!packet) {
        return false;
    }
    // Runs before this packet is counted, so that the packet belongs to the new window if the old
    // one ends here.
    health_check();
    m_windowQueued++;

    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // After a cut without a key frame, inter frames would refer to pictures that are gone, so
        // they are refused until a key frame comes. Audio and headers still pass.
        if (m_waitKeyFrame) {
            if (kind == ERTMP_VIDEO_INTER || kind == ERTMP_VIDEO_OTHER) {
                ZLOGD("wait key frame");
                /* Lost like a frame cut from the queue. */
                std::lock_guard<std::mutex> s(m_statsMutex);
                stat_event_locked(StatEvent::Dropped, Entry{std::move(packet), kind, ts});
                return false;
            }
            if (kind == ERTMP_VIDEO_KEY) {
                m_waitKeyFrame = false;
            }
        }
        // Read before the move below, after which `packet` is empty.
        const uint32_t bodySize = packet->m_nBodySize;
        m_queue.push_back(Entry{std::move(packet), kind, ts});
        m_queueLength++;
        m_queueBytes += bodySize + kEntryOverhead;
        {
            std::lock_guard<std::mutex> s(m_statsMutex);
            stat_event_locked(StatEvent::Queued, m_queue.back());
            // A timestamp of 0 neither starts the statistics nor moves the window.
            if (ts != 0) {
                if (!m_haveFirstTimestamp) {
                    m_haveFirstTimestamp = true;
                    m_stats.firstTimestamp = ts;
                    m_stats.firstTick = utils::GetNowSteadyTicks();
                    m_dropWindowStart = ts;
                }
                m_stats.lastTimestamp = ts;
                // With a window start of 1000, a timestamp of 6000 keeps the window and 6001
                // starts a new one. The first comparison keeps the unsigned difference from
                // wrapping when timestamps go back.
                if (ts > m_dropWindowStart && ts - m_dropWindowStart > kDropWindowMs) {
                    m_stats.windowDroppedBytes = 0;
                    m_dropWindowStart = ts;
                }
            }
        }
        dropped = apply_drop_policy();
    }
    if (dropped > 0) {
        // Raised after the queue mutex is released, so that a handler may use this sink. The
        // pointer is to a local variable and holds only during the call.
        raise(EEVENT_FRAMES_DROPPED, &dropped);
        std::lock_guard<std::mutex> lock(m_queueMutex);
        ZLOGI("after drop, queue length[%u] queueBytes[%llu]", m_queueLength,
              static_cast<unsigned long long>(m_queueBytes));
    }
    m_queueCv.notify_one();
    return true;
}

// The caller holds the queue mutex, and m_queueLength must equal the number of entries. Looks for
// a key frame at which the queue can restart and removes what lies before it; 0 means that nothing
// was cut.
uint32_t RTMPSink::apply_drop_policy() {
    if (m_queueLength < 2) {
        return 0;
    }
    uint32_t counts = kDefaultDropCount;
    uint32_t duration = 0;
    CloudControlTrans cc;
    if (notify_get_cloud_control(&cc)) {
        counts = cc.dropFrameCounts;
        duration = cc.dropFrameSeconds;
    }
    /* Without a count the settings alone would let the queue grow without
     * bound (no key frame ever cuts an audio-only queue), and so would a
     * long queue of big frames: these hard limits apply whatever they say. */
    const bool countReached = counts > 0 && m_queueLength >= counts;
    const bool hardLimit = (counts == 0 && m_queueLength >= kHardQueueLength) || m_queueBytes >= kHardQueueBytes;
    if (duration == 0 && !countReached && !hardLimit) {
        return 0;
    }
    ZLOGI("begin drop frame[%u] dropFrameCounts[%u] queue length[%u] queueBytes[%llu]", duration, counts,
          m_queueLength, static_cast<unsigned long long>(m_queueBytes));

    const int64_t newest = m_queue.back().ts;
    auto cut = m_queue.end();
    bool found = false;
    uint32_t position = 1;
    auto it = m_queue.begin();
    /* Entries older than the window are passed over. */
    while (it != m_queue.end() && newest - static_cast<int64_t>(it->ts) > static_cast<int64_t>(duration)) {
        ++it;
        ++position;
    }
    // If even the oldest entry lies within the window, only a hard limit goes on from here;
    // reaching the count is not enough.
    if (it == m_queue.begin() && !hardLimit) {
        ZLOGD("no need to drop frame because frames is very few actually[%u]", duration);
        return 0;
    }
    for (; it != m_queue.end(); ++it, ++position) {
        // Entries left if the cut is made here, this one included. With 100 queued and a count of
        // 50, a key frame at position 41 would leave 60 and is passed over; one at 61 leaves 40
        // and is taken.
        const uint32_t remaining = m_queueLength - position + 1;
        if (it->kind == ERTMP_VIDEO_KEY && (counts == 0 || remaining < counts)) {
            cut = it;
            found = true;
            break;
        }
    }
    // With no suitable key frame, a queue that is merely old is left alone. One that reached the
    // count or a hard limit is emptied except for its headers, and video then waits for the next
    // key frame.
    if (!found) {
        if (!countReached && !hardLimit) {
            ZLOGD("no need to drop frame[%u] now[%u]", counts, m_queueLength);
            return 0;
        }
        m_waitKeyFrame = true;
        cut = m_queue.end();
    }

    uint32_t before = 0;
    std::lock_guard<std::mutex> s(m_statsMutex);
    // `cut` is compared after each removal, so the container must keep iterators to other entries
    // valid across erase, as std::list does.
    for (auto e = m_queue.begin(); e != cut;) {
        ++before;
        ZLOGW("drop frame type[%d]", static_cast<int>(e->kind));
        // Sequence headers stay queued, because a decoder cannot read the frames after the cut
        // without them.
        if (e->kind == ERTMP_HEADER) {
            ++e;
            continue;
        }
        m_queueLength--;
        m_queueBytes -= e->packet->m_nBodySize + kEntryOverhead;
        stat_event_locked(StatEvent::Dropped, *e);
        e = m_queue.erase(e);
    }
    return before;
}
