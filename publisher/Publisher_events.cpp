/* Connection events of the RTMP session, the periodic stream-status report
 * with its first feedback, the respawn record, and forced reconnections.
 *
 * Threads: RTMP events arrive on the transport's threads, some (frames
 * dropped, broken) from inside an rtmp_write_ call of the frame path, which
 * may hold the session's video lock; the handlers therefore take no media
 * lock except where the transport says it runs on its own thread (published:
 * the decoder configurations are sent). Timer and feedback callbacks run on
 * the companion framework's threads. notify_ reports and event posts are
 * made outside the session lock; no writer call runs under it.
 *
 * The stream-status timer's context (a heap int with the session handle)
 * belongs to the armed timer: each firing passes it on to the next timer,
 * and whoever ends the chain frees it (a firing that finds no session, a
 * firing after Die, a failed re-arm, or the framework's clean-up through the
 * release hook). */
#include <cstring>
#include <string>

#include "Publisher.h"
#include "respawn_record.h"
#include "url_mask.h"
#include "zrvk_core.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_utils.h"

namespace {

/* Release hook of a status timer discarded without firing. */
void free_status_context(void* context) { delete static_cast<int*>(context); }

/* Timer delay of the later reports, in timer ticks (4 per second). */
uint32_t report_delay(uint32_t interval) {
    const uint64_t delay = 4ull * interval;
    return delay > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delay);
}

bool starts_with_rtmp(const std::string& address) {
    static const char kPrefix[] = "rtmp://";
    if (address.size() < sizeof(kPrefix) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(kPrefix); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

/* The address a connection reached: its numeric IP, or the URL's host when
 * none was chosen. */
const char* where_of(const rtmp_conn_info_t& info) { return info.ip[0] != '\0' ? info.ip : info.host; }

}  // namespace

/* ---- RTMP events ---- */

void Publisher::s_RTMPEventCallback(EEvent event, const void* parameter, const std::weak_ptr<Object>& context) {
    std::shared_ptr<Publisher> session = lock_as<Publisher>(context);
    if (!session) {
        ZLOGI("return immediately because of invalid context[%d]", static_cast<int>(event));
        return;
    }
    session->RTMPEventCallback(event, parameter);
}

void Publisher::RTMPEventCallback(EEvent event, const void* parameter) {
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    const int base = GetBaseHandle();

    rtmp_conn_info_t info;
    std::memset(&info, 0, sizeof(info));
    info.stage = RTMP_STAGE_INIT;
    info.firstError = -1;
    bool haveInfo = false;
    if (event == EEVENT_CONNECTED || event == EEVENT_CONNECT_FAILED) haveInfo = rtmp_get_conn_info(parameter, &info);
    // Reports leave the device: the stream name in the URL stays masked.
    const std::string url = mask_stream_url(info.url);

    switch (event) {
    case EEVENT_CONNECTED: {
        core_set_closed(base, false);
        // The sink has published already (its EEVENT_STREAM_PUBLISHED follows):
        // an application that sends on hearing of the connection must find
        // the session taking frames, and no attempt under way (in this order,
        // so that a watcher never sees it neither connecting nor started).
        core_set_started(base, true);
        core_set_connecting(base, false);
        bool first = false;
        std::string record;
        if (!core_is_notify_connected(base)) {
            core_set_notify_connected(base, true);
            first = true;
            if (haveInfo) {
                char sn[128];
                if (core_get_sn(base, sn, sizeof(sn)) != 0) sn[0] = '\0';
                std::string safe;
                size_t jsonLength = 0;
                if (respawn::build_public(sid, sn, info.url, &info.connectAddr, &record, &safe, &jsonLength)) {
                    ZLOGD("encaped stream info[%s] len[%llu]", safe.c_str(), static_cast<unsigned long long>(jsonLength));
                    ZLOGD("encaped stream info's final len[%d]", static_cast<int>(record.size()));
                } else {
                    ZLOGW("respawn info of [%s] could not be built; connected without it", sid);
                    record.clear();
                }
            }
        }
        notify_connection_result(sid, 0, 0, info.dnsTime, ETRANS_PROTO_RTMP, url.c_str(), where_of(info), info.port);
        if (first)
            core_add_event(base, EEVENT_CONNECTED,
                           core_new_event_param2(record.empty() ? nullptr : record.data(), record.size()));
        break;
    }
    case EEVENT_CONNECT_FAILED:
        core_set_connecting(base, false);
        notify_connection_result(sid, info.stage, info.firstError, info.dnsTime, ETRANS_PROTO_RTMP, url.c_str(),
                                 where_of(info), info.port);
        core_add_event(base, EEVENT_CONNECT_FAILED, core_new_event_param3(info.stage));
        break;
    case EEVENT_BROKEN:
        // The retry window is over: no attempt is under way any more.
        core_set_connecting(base, false);
        if (core_is_closed(base)) {
            notify_connection_break(sid, 3, 0);
        } else {
            core_set_closed(base, true);
            notify_connection_break(sid, 3, 0);
            core_add_event(base, EEVENT_BROKEN, nullptr);
        }
        break;
    case EEVENT_STREAM_PUBLISHED:
        core_set_started(base, true);
        core_set_connecting(base, false);
        if (core_is_notify_started(base)) {
            notify_inc_retry_count(sid);
        } else {
            core_set_notify_started(base, true);
            StartToNotifyStreamStatus();
        }
        OnStreamConnected();
        break;
    case EEVENT_FRAMES_DROPPED:
        notify_pub_drop(sid, 0, parameter != nullptr ? *static_cast<const uint32_t*>(parameter) : 0u);
        break;
    case EEVENT_POOR_TRANSMISSION:
        core_add_event(base, EEVENT_POOR_TRANSMISSION, nullptr);
        break;
    default:
        ZLOGW("unknown event in RTMP[%d] parma[%p]", static_cast<int>(event), parameter);
        core_add_event(base, event, nullptr);
        break;
    }
}

int Publisher::DealRelayEvStreamConnected(EEvent event) {
    if (event != 0) StartToNotifyStreamStatus();
    return PUB_OK;
}

/* ---- stream status ---- */

void Publisher::StartToNotifyStreamStatus() {
    const CloudControlPubAll cloud = GetCloudControlInfo();  // the cloud lock, alone
    std::lock_guard<std::mutex> lock(m_mutex);
    // One timer chain per session; a dying session starts none.
    if (m_statusTimer != nullptr || m_closing.load()) return;
    if (cloud.streamStatusInterval != 0 && cloud.enable != 0) m_statusInterval = cloud.streamStatusInterval;
    ZLOGD("add the stream status timer[interval: %u] [handle: %d]", m_statusInterval, m_handle);
    m_statusStartTick = utils::GetNowSteadyTicks();
    m_statusLastTick = m_statusStartTick;
    // Armed under the session lock, so that a first report firing at once
    // waits here and finds the timer recorded.
    int* context = new int(m_handle);
    m_statusTimer = WrapperAddTimer(s_NotifyStreamStatus, 1, context, free_status_context);
    if (m_statusTimer == nullptr) {
        ZLOGW("stream status timer not armed [handle: %d]", m_handle);
        delete context;
    }
}

void Publisher::s_NotifyStreamStatus(xtimer_t* timer) {
    if (timer == nullptr || timer->context == nullptr) return;
    int* context = static_cast<int*>(timer->context);
    std::shared_ptr<Publisher> session = HandleManager::GetHM()->GetAs<Publisher>(*context);
    if (!session) {
        ZLOGI("return immediately because of invalid id[%d]", *context);
        delete context;
        return;
    }
    session->NotifyStreamStatus(context);
}

void Publisher::NotifyStreamStatus(int* context) {
    char sid[128];
    GetStreamId(sid, sizeof(sid));

    uint64_t now, previous, start;
    std::string pushAddr, newPushAddr;
    std::shared_ptr<RtmpSession> rtmp;
    bool askFeedback;
    int handle;
    bool dropContext = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        now = utils::GetNowSteadyTicks();
        previous = m_statusLastTick;
        start = m_statusStartTick;
        m_statusLastTick = now;
        if (context != nullptr) {
            // The timer that fired is the one recorded; it is done.
            if (m_statusTimer != nullptr) timer_manager::remove_timer(m_statusTimer);
            m_statusTimer = nullptr;
            if (!m_closing.load())
                m_statusTimer =
                    WrapperAddTimer(s_NotifyStreamStatus, report_delay(m_statusInterval), context, free_status_context);
            dropContext = m_statusTimer == nullptr;
        }
        newPushAddr = m_newPushAddr;
        rtmp = m_rtmpSession;
        if (rtmp) pushAddr = m_pushAddr;
        askFeedback = m_fbResponse == -1;
        handle = m_handle;
    }
    if (dropContext) delete context;
    // A report of a session whose reports never started has no time base.
    if (start == 0 && previous == 0) previous = start = now;

    std::string address;
    if (rtmp && starts_with_rtmp(pushAddr)) {
        address = mask_stream_url(pushAddr);
    } else {
        char* uri = WrapperGetURI(sid);
        if (uri != nullptr) {
            address = uri;
            WrapperFreeURI(uri);
        }
    }

    if (rtmp) {
        // Without statistics (between two connection attempts) the counters
        // stay as they are: a zero record would restart their baseline and
        // count everything again on the next report.
        stat_info_t stat;
        std::memset(&stat, 0, sizeof(stat));
        if (rtmp_get_stats(rtmp->get(), &stat)) UpdateStreamInfo(stat);
    }
    const stream_status_t status = GetStreamStatus();
    notify_stream_status(sid, now >= previous ? now - previous : 0, now >= start ? now - start : 0, address.c_str(),
                         newPushAddr.c_str(), &status, askFeedback ? s_FBCallback : nullptr, askFeedback ? handle : 0);
}

int Publisher::notify_stream_status_immediate() {
    bool haveTimer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        haveTimer = m_statusTimer != nullptr;
    }
    if (!haveTimer) {
        char sid[128];
        GetStreamId(sid, sizeof(sid));
        ZLOGW("notify_stream_status_immediate, no_connected sid[%s]", sid);
        return PUB_OK;
    }
    NotifyStreamStatus(nullptr);
    return PUB_OK;
}

stream_status_t Publisher::GetStreamStatus() {
    const StreamStatusCounters counters = TakeStreamStatusCounters();
    stream_status_t status;
    std::memset(&status, 0, sizeof(status));
    status.videoFrames = counters.videoFrames;
    status.audioFrames = counters.audioFrames;
    status.sentBytes = counters.sentBytes;
    status.queueLength = counters.queueLength;
    status.queueBytes = counters.queueBytes;
    status.droppedFrames = counters.droppedFrames;
    status.gaps100to200 = counters.gaps100to200;
    status.gaps200to300 = counters.gaps200to300;
    status.gapsOver300 = counters.gapsOver300;

    const int base = GetBaseHandle();
    status.notStreaming = (core_is_closed(base) || !core_is_started(base)) ? 1 : 0;
    status.protocol = core_get_protocol(base);
    const bool die = core_is_die(base);
    std::lock_guard<std::mutex> lock(m_mutex);
    status.dying = die && !m_isSwitch ? 1 : 0;
    status.closeReason = status.dying ? m_closeReason : 0;
    status.width = static_cast<int32_t>(m_width);
    status.height = static_cast<int32_t>(m_height);
    return status;
}

void Publisher::s_FBCallback(int handle, bool positive) {
    ZLOGD("feedback cb[%u] ctx[%d]", positive ? 1u : 0u, handle);
    if (handle == 0) return;
    std::shared_ptr<Publisher> session = HandleManager::GetHM()->GetAs<Publisher>(handle);
    if (!session) {
        ZLOGI("return immediately because of invalid id[%d]", handle);
        return;
    }
    session->FBCallBack(positive);
}

void Publisher::FBCallBack(bool positive) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ZLOGD("FBCallBack[%u] m_fbResponse[%d]", positive ? 1u : 0u, m_fbResponse);
        if (m_fbResponse == -1) {
            m_fbResponse = positive ? 1 : 0;
            first = true;
        }
    }
    // Only the first answer counts.
    if (first) core_add_event(GetBaseHandle(), positive ? EEVENT_STREAM_PUBLISHED : EEVENT_STATUS_FEEDBACK, nullptr);
}

/* ---- respawn ---- */

bool Publisher::DecapInfoAndRespawn(const std::string& text) {
    respawn::Record record;
    const respawn::ParseResult parsed = respawn::parse(text, &record);
    if (!parsed.ok) {
        ZLOGW("%s", parsed.error.c_str());
        return false;
    }
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    const int base = GetBaseHandle();
    if (record.hasQosAppName) notify_update_info(sid, record.qosAppName.c_str(), record.sn.c_str());
    if (record.hasEncodeType) notify_set_encode_typeI(sid, record.encodeType);
    if (record.hasEncodeContext) notify_set_encode_context(sid, record.encodeContext.c_str());
    notify_set_oem(sid, record.proto.c_str());

    int ret;
    if (record.proto == "relay") {
        core_set_sn(base, record.sn.c_str());
        relay_settings_t settings = record.relay;
        settings.retryMax = core_get_retry_max(base);
        settings.flag = 1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            settings.handle = m_handle;
        }
        PubBase::InstallRelayCallbacks();
        // The companion marks the session connecting itself, before the
        // outcome can come back.
        ret = core_go_to_connect(base, &settings);
        std::memset(&settings, 0, sizeof(settings));
    } else {
        core_set_sn(base, record.sn.c_str());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pushAddr = record.addr;
        }
        // Connecting before the first attempt starts: its failure (event 2)
        // clears the flag and must find it set.
        core_set_connecting(base, true);
        ret = CreateRTMPSession(record.addr.c_str(), record.hasAddress ? &record.address : nullptr);
        if (ret != PUB_OK) core_set_connecting(base, false);
    }
    std::memset(&record.relay, 0, sizeof(record.relay));
    if (ret != PUB_OK) {
        ZLOGW("respawn the stream failed[%s]", parsed.safeText.c_str());
        return false;
    }
    return true;
}

/* ---- forced reconnection ---- */

void Publisher::ForceReconnect() {
    std::shared_ptr<RtmpSession> rtmp = GetRTMPSession();
    ZLOGD("rtmpSession[%p] when force reconnecting", static_cast<void*>(rtmp ? rtmp->get() : nullptr));
    if (rtmp) {
        rtmp_force_reconnect(rtmp->get(), nullptr, 0);
        return;
    }
    PubBase::ForceReconnect();
}

void Publisher::ForceReconnectWithNew(const char* sid, const char* ip, uint16_t port) {
    char ours[128];
    GetStreamId(ours, sizeof(ours));
    if (sid == nullptr || std::strcmp(sid, ours) != 0) {
        ZLOGW("do not reconnect because of the mismatch sid[%s] ours[%s]", sid != nullptr ? sid : "", ours);
        return;
    }
    std::shared_ptr<RtmpSession> rtmp = GetRTMPSession();
    if (!rtmp) {
        ZLOGW("do not reconnect because of no rtmp connection[%s]", sid);
        return;
    }
    // Without an address the URL's host is resolved anew: no new address to report.
    std::string newAddr;
    if (ip != nullptr && ip[0] != '\0' && port != 0) {
        const bool v6 = std::strchr(ip, ':') != nullptr;
        newAddr = (v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port);
    }
    ZLOGD("newPublishAddr in force reconnect[%s]", newAddr.c_str());
    if (rtmp_force_reconnect(rtmp->get(), ip, port) != PUB_OK) {
        ZLOGW("do not reconnect to [%s]: not a numeric address", newAddr.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_newPushAddr = newAddr;
}
