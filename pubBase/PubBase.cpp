#include "PubBase.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "private_nalu.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_relay.h"
#include "zrvk_utils.h"

namespace {

const uint8_t kRelayMagic[4] = {0x20, 0x14, 0x11, 0x04};

/* Header values of one frame kind. */
struct RelayKind {
    int messageType;
    int codec;           /* for video kinds 1 and 2: H.264, switched to H.265 by the frame's flag */
    bool audio;          /* audio counter, else video counter */
    bool key;
};

bool relay_kind(int kind, bool hevc, RelayKind* out) {
    switch (kind) {
    case EFRAME_OPUS: *out = {RELAY_MSG_OPUS, RELAY_CODEC_AUDIO, true, false}; return true;
    case EFRAME_VIDEO_KEY:
        *out = {RELAY_MSG_VIDEO_KEY, hevc ? RELAY_CODEC_H265 : RELAY_CODEC_H264, false, true};
        return true;
    case EFRAME_VIDEO_INTER:
        *out = {RELAY_MSG_VIDEO_INTER, hevc ? RELAY_CODEC_H265 : RELAY_CODEC_H264, false, false};
        return true;
    case EFRAME_VIDEO_OTHER: *out = {RELAY_MSG_VIDEO_OTHER, RELAY_CODEC_OTHER_VIDEO, false, false}; return true;
    case EFRAME_AAC: *out = {RELAY_MSG_AAC, RELAY_CODEC_AUDIO, true, false}; return true;
    default: return false;
    }
}

void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

/* Offset of the start code of the first slice (types 1-5) of an Annex-B
 * H.264 key frame, or -1. The frame must open with a four-byte start code;
 * a zero before 00 00 01 makes the start code four bytes long. Every read
 * stays inside the frame. */
long h264_first_slice_offset(const uint8_t* data, size_t length) {
    if (length < 5 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return -1;
    for (size_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int type = data[i + 3] & 0x1F;
        if (type >= 1 && type <= 5) return static_cast<long>((i > 0 && data[i - 1] == 0) ? i - 1 : i);
        i += 2;  // the header byte is looked at by the next round
    }
    return -1;
}

uint32_t sat_sub32(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
uint64_t sat_sub64(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

PubBase::PubBase() {
    std::memset(&m_relayStats, 0, sizeof(m_relayStats));
}

PubBase::~PubBase() = default;

void PubBase::SetHandle(int handle) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handle = handle;
    }
    ObjectB::SetHandle(handle);
}

int PubBase::GetHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handle;
}

int PubBase::GetBaseHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baseHandle;
}

int PubBase::base_handle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baseHandle;
}

void PubBase::GetStreamId(char* buffer, int size) const {
    if (buffer == nullptr || size < 1) return;
    buffer[0] = '\0';
    if (core_get_sid(base_handle(), buffer, size) != 0) buffer[0] = '\0';
}

void PubBase::ForceReconnect() {
    const int relay = core_get_relay_handle(base_handle());
    ZLOGD("relayHandle[%d] when force reconnecting", relay);
    if (relay == -1) return;
    relay_force_reconnect(relay);
}

int PubBase::Send(int kind, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts, bool hevc,
                  int paramSetLength, const void* descriptor) {
    (void)descriptor;
    const int base = base_handle();
    if (!core_is_started(base) || core_is_closed(base)) return PUB_ERR_STATE;
    if (core_get_protocol(base) < ETRANS_PROTO_RTMP)
        return SendToRelay(kind, data, length, pts, dts, hevc, paramSetLength);
    return PUB_ERR_FAILURE;
}

int PubBase::SendToRelay(int kind, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts, bool hevc,
                         int paramSetLength) {
    RelayKind rk;
    if (!relay_kind(kind, hevc, &rk)) {
        ZLOGD("relay carries no frame of kind[%d]", kind);
        return PUB_ERR_BAD_PARAM;
    }
    const bool sessionHevc = m_hevc.load() != 0;
    const size_t unitSize = sessionHevc ? PRIVATE_NALU_TIME_SIZE_H265 : PRIVATE_NALU_TIME_SIZE_H264;
    // The length field is 32 bits wide and must hold payload + units + 44.
    if ((data == nullptr && length != 0) ||
        length > std::numeric_limits<uint32_t>::max() - RELAY_LENGTH_BASE - 2 * unitSize) {
        ZLOGW("relay frame refused: data[%p] length[%zu]", static_cast<const void*>(data), length);
        return PUB_ERR_BAD_PARAM;
    }

    // Where the time-stamp units of a key frame go.
    long offset = -1;
    bool serverKnown = false;
    int64_t serverDiff = 0;
    if (rk.key) {
        if (hevc) {
            if (paramSetLength >= 0 && static_cast<size_t>(paramSetLength) < length) offset = paramSetLength;
            else if (paramSetLength >= 0)
                ZLOGD("slice offset[%d] outside the key frame of length[%zu]", paramSetLength, length);
        } else {
            offset = h264_first_slice_offset(data, length);
        }
        serverKnown = get_server_local_time_diff(&serverDiff) != 0;
    }
    const size_t units = (offset >= 0 ? unitSize : 0) + (serverKnown ? unitSize : 0);
    const size_t payload = length + units;
    const size_t total = RELAY_HEADER_SIZE + payload;

    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(total));
    if (buffer == nullptr) {
        ZLOGE("no memory for a relay frame of %zu bytes", total);
        return PUB_ERR_FAILURE;
    }
    std::memset(buffer, 0, RELAY_HEADER_SIZE);
    const uint64_t seq = rk.audio ? m_audioSeq.fetch_add(1) : m_videoSeq.fetch_add(1);
    std::memcpy(buffer, kRelayMagic, 4);
    put_be16(buffer + 4, static_cast<uint32_t>(rk.messageType));
    put_be32(buffer + 6, static_cast<uint32_t>(payload + RELAY_LENGTH_BASE));
    put_be64(buffer + 10, seq);
    put_be64(buffer + 18, dts);
    put_be32(buffer + 26, static_cast<uint32_t>(rk.codec));
    put_be32(buffer + 30, rk.key ? 1u : 0u);
    put_be16(buffer + 38, static_cast<uint32_t>((pts - dts) & 0xFFFF));
    buffer[48] = 1;

    uint8_t* out = buffer + RELAY_HEADER_SIZE;
    const size_t before = offset >= 0 ? static_cast<size_t>(offset) : 0;
    if (before > 0) std::memcpy(out, data, before);
    out += before;
    if (rk.key) {
        const uint64_t local = utils::GetNowTicks();
        if (offset >= 0) out += private_nalu_time(out, unitSize, local, PRIVATE_NALU_LOCAL_TIME, sessionHevc);
        if (serverKnown)
            out += private_nalu_time(out, unitSize, static_cast<uint64_t>(static_cast<int64_t>(local) + serverDiff),
                                     PRIVATE_NALU_SERVER_TIME, sessionHevc);
    }
    if (length > before) std::memcpy(out, data + before, length - before);

    if (kind == EFRAME_VIDEO_KEY || kind == EFRAME_VIDEO_INTER || kind == EFRAME_VIDEO_OTHER)
        m_lastVideoPts.store(pts);

    const int relay = core_get_relay_handle(base_handle());
    const int ret = relay_send(relay, rk.key ? 1 : 0, rk.messageType, pts, buffer, total);
    if (ret != 0) {
        ZLOGD("relay_send failed[%d] relay[%d] type[%d] length[%zu]", ret, relay, rk.messageType, total);
        return PUB_ERR_FAILURE;
    }
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    notify_frames(sid, rk.codec, total, pts);
    return PUB_OK;
}

int PubBase::SendCloseNotify() {
    const int base = base_handle();
    const int protocol = core_get_protocol(base);
    const int relay = core_get_relay_handle(base);
    if (relay < 1) return PUB_OK;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_isSwitch) {
            char sid[128] = {0};
            core_get_sid(m_baseHandle, sid, sizeof(sid));
            ZLOGD("do not send close notify because of switch's flag[%s]", sid);
            return PUB_OK;
        }
    }

    const bool hevc = m_hevc.load() != 0;
    uint8_t eos[PRIVATE_NALU_EOS_SIZE_H265];
    const size_t eosLength = private_nalu_end_of_stream(eos, sizeof(eos), hevc);
    ZLOGD("m_hevc=%d", hevc ? 1 : 0);
    const uint64_t last = m_lastVideoPts.load();
    const int sent = Send(EFRAME_VIDEO_INTER, eos, eosLength, last, last, hevc, 0, nullptr);
    if (sent != 0) ZLOGD("end of stream not sent[%d]", sent);

    uint8_t* close = static_cast<uint8_t*>(std::calloc(1, RELAY_HEADER_SIZE));
    if (close == nullptr) return PUB_ERR_FAILURE;
    std::memcpy(close, kRelayMagic, 4);
    put_be16(close + 4, RELAY_MSG_CLOSE);
    put_be32(close + 6, RELAY_LENGTH_BASE);
    put_be32(close + 26, RELAY_CODEC_CLOSE);
    if (relay_send(relay, 1, RELAY_MSG_CLOSE, 0, close, RELAY_HEADER_SIZE) != 0) return PUB_ERR_FAILURE;
    if (protocol == ETRANS_PROTO_RELAY_DELAYED_CLOSE) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return PUB_OK;
}

int PubBase::GetRelaySendStats(stat_info_t* out) const {
    if (out == nullptr) return PUB_ERR_BAD_PARAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (core_get_relay_handle(m_baseHandle) <= 0) return PUB_ERR_FAILURE;
    *out = m_relayStats;
    return PUB_OK;
}

void PubBase::UpdateStreamInfo(const stat_info_t& stat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ZLOGT("the connection tag[%u] before[%u]", stat.connectionTag, m_relayStats.connectionTag);
    const stat_info_t& old = m_relayStats;
    auto videoOf = [](const stat_info_t& s) {
        return static_cast<uint64_t>(s.sentFrames[STAT_KIND_VIDEO_KEY]) + s.sentFrames[STAT_KIND_VIDEO_OTHER] +
               s.sentFrames[STAT_KIND_VIDEO_INTER];
    };
    auto droppedOf = [](const stat_info_t& s) {
        return static_cast<uint64_t>(s.droppedFrames[STAT_KIND_AUDIO]) + s.droppedFrames[STAT_KIND_VIDEO_KEY] +
               s.droppedFrames[STAT_KIND_VIDEO_OTHER] + s.droppedFrames[STAT_KIND_VIDEO_INTER];
    };
    // The session's counters only grow, across its connections too; a
    // smaller value adds nothing.
    m_streamStatus.videoFrames += static_cast<uint32_t>(sat_sub64(videoOf(stat), videoOf(old)));
    m_streamStatus.audioFrames += sat_sub32(stat.sentFrames[STAT_KIND_AUDIO], old.sentFrames[STAT_KIND_AUDIO]);
    m_streamStatus.sentBytes += sat_sub64(stat.sentBytes, old.sentBytes);
    m_streamStatus.droppedFrames += static_cast<uint32_t>(sat_sub64(droppedOf(stat), droppedOf(old)));
    m_streamStatus.gaps100to200 += sat_sub32(stat.gaps100to200, old.gaps100to200);
    m_streamStatus.gaps200to300 += sat_sub32(stat.gaps200to300, old.gaps200to300);
    m_streamStatus.gapsOver300 += sat_sub32(stat.gapsOver300, old.gapsOver300);
    m_streamStatus.queueLength = stat.queueLength;
    m_streamStatus.queueBytes = stat.queueBytes;
    m_relayStats = stat;
}

StreamStatusCounters PubBase::TakeStreamStatusCounters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    StreamStatusCounters out = m_streamStatus;
    m_streamStatus = StreamStatusCounters();
    return out;
}

void PubBase::CalcBriefStats(const stat_info_t& stat, StatisticsBriefInfo* brief) const {
    if (brief == nullptr) return;
    const int base = base_handle();
    if (core_is_closed(base)) {
        brief->status = 0;
    } else if (stat.windowDroppedBytes == 0 && stat.queueLength <= 29) {
        std::lock_guard<std::mutex> lock(m_mutex);
        brief->status = static_cast<double>(m_adjustBitrate) >= 0.9 * static_cast<double>(m_bitrate) ? 1 : 2;
    } else {
        brief->status = 3;
    }

    brief->fps = 0;
    brief->bytesPerSecond = 0;
    if (stat.lastTimestamp > stat.firstTimestamp) {
        uint64_t sent = 0;
        for (int i = 0; i < STAT_KIND_COUNT; ++i) sent += stat.sentFrames[i];
        brief->fps = static_cast<double>(sent) * 1000.0 / static_cast<double>(stat.lastTimestamp - stat.firstTimestamp);
        // Wall time since the first queued frame; nothing to say before any has passed.
        const uint64_t now = utils::GetNowSteadyTicks();
        if (stat.firstTick != 0 && now > stat.firstTick)
            brief->bytesPerSecond = static_cast<double>(stat.sentBytes) * 1000.0 / static_cast<double>(now - stat.firstTick);
    }
    ZLOGT("now status[%d] fps[%lf] queueSize[%u]", brief->status, brief->fps, stat.queueLength);
}

int PubBase::DealRelayEvStats(const stat_info_t& stat) {
    const uint64_t begin = utils::GetNowSteadyTicks();
    UpdateStreamInfo(stat);
    ZLOGT("update stats costs %llu ms", static_cast<unsigned long long>(utils::GetNowSteadyTicks() - begin));
    return PUB_OK;
}

int PubBase::DealRelayEvDrop(unsigned count) {
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    notify_pub_drop(sid, 0, count);
    return PUB_OK;
}

namespace {

void relay_stats_entry(int sessionHandle, const stat_info_t* stats) {
    if (stats == nullptr) return;
    std::shared_ptr<PubBase> session = HandleManager::GetHM()->GetAs<PubBase>(sessionHandle);
    if (!session) {
        ZLOGI("return immediately because of invalid id[%d]", sessionHandle);
        return;
    }
    session->DealRelayEvStats(*stats);
}

void relay_drop_entry(int sessionHandle, unsigned count) {
    std::shared_ptr<PubBase> session = HandleManager::GetHM()->GetAs<PubBase>(sessionHandle);
    if (!session) {
        ZLOGI("return immediately because of invalid id[%d]", sessionHandle);
        return;
    }
    session->DealRelayEvDrop(count);
}

}  // namespace

void PubBase::InstallRelayCallbacks() {
    static const RelayCBS cbs = {relay_stats_entry, relay_drop_entry, nullptr, nullptr};
    core_set_relay_cb(&cbs);
}

int PubBase::DoNetworkChange(NetworkChangeType type) {
    ZLOGD("DoNetworkChange");
    const int handle = HandleManager::GetHM()->GetPubHandle();
    if (handle == 0) return PUB_OK;
    std::shared_ptr<PubBase> session = HandleManager::GetHM()->GetAs<PubBase>(handle);
    if (!session) return PUB_OK;
    ZLOGD("try to reconnect[%u] type[%d]", static_cast<unsigned>(handle), static_cast<int>(type));
    session->ForceReconnect();
    return PUB_OK;
}
