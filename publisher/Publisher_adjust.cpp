/* Cloud control and automatic bitrate adjustment of the publishing session.
 *
 * The cloud-control record is one process-wide copy under its own lock (the
 * cloud lock), which is never held together with a session lock: every
 * reader copies the record first. The adjustment decision itself is the
 * pure step of bitrate_adjust.h; this file gathers its inputs, applies its
 * changes (event 101 to the application in hardware mode, the chain's
 * SetBitrate in software mode) and logs them. */
#include <cstring>
#include <mutex>

#include "bitrate_adjust.h"
#include "encoder/CombineEncoder.h"
#include "Publisher.h"
#include "zrvk_core.h"
#include "zrvk_log.h"
#include "zrvk_notify.h"
#include "zrvk_utils.h"

namespace {

CloudControlPubAll initial_cloud() {
    CloudControlPubAll c;
    std::memset(&c, 0, sizeof(c));
    c.heAAC = -1;
    c.autoAdjust = -1;
    c.autoAdjust_soft = -1;
    return c;
}

/* The cloud lock and the record it guards. */
struct CloudStore {
    std::mutex mutex;
    CloudControlPubAll record = initial_cloud();
};

CloudStore& cloud_store() {
    static CloudStore store;
    return store;
}

/* Video frames and bytes of all sessions since the last bitrate log line. */
struct BitrateLog {
    std::mutex mutex;
    bool started = false;
    uint64_t lastUs = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

BitrateLog& bitrate_log() {
    static BitrateLog log;
    return log;
}

uint32_t sat32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

void Publisher::SetCloudControlInfo(const CloudControlPubAll* info) {
    if (info == nullptr) return;
    notify_set_cloud_control_from_pub(&info->trans, info->enable);
    {
        CloudStore& store = cloud_store();
        std::lock_guard<std::mutex> lock(store.mutex);
        store.record = *info;
    }
    const CloudControlPubAll& c = *info;
    ZLOGD("cloud control info of pub, fps[%u] vb[%u] vbMin[%u] vbMax[%u] vbMinH265[%u] vbMaxH265[%u] vbMin_soft[%u] "
          "vbMax_soft[%u] vbHigher[%u] vbLower[%u] ab[%u] w[%u] h[%u] IDRInterval[%d] heAAC[%d] autoAdjust[%d] "
          "autoAdjust_soft[%d] intervalAA[%u] intervalAA_lower[%u] intervalAA_lower_soft[%u] tolerateMaxQueueLen[%u] "
          "streamStatusInterval[%u] enable[%u]",
          c.fps, c.vb, c.vbMin, c.vbMax, c.vbMinH265, c.vbMaxH265, c.vbMin_soft, c.vbMax_soft, c.vbHigher, c.vbLower,
          c.ab, c.w, c.h, c.IDRInterval, c.heAAC, c.autoAdjust, c.autoAdjust_soft, c.intervalAA, c.intervalAA_lower,
          c.intervalAA_lower_soft, c.tolerateMaxQueueLen, c.streamStatusInterval, static_cast<unsigned>(c.enable));
}

CloudControlPubAll Publisher::GetCloudControlInfo() {
    CloudStore& store = cloud_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.record;
}

void Publisher::ApplyCloudControl(media_settings_t* settings) {
    if (settings == nullptr) return;
    const CloudControlPubAll cloud = GetCloudControlInfo();
    char sid[128];
    GetStreamId(sid, sizeof(sid));
    if (cloud.enable == 0) {
        ZLOGI("cloud control info is not enable[%s]", sid);
        return;
    }
    int autoAdjust = -1;
    const int skipped = adjust::apply_cloud(cloud, settings, &autoAdjust);
    if (skipped != 0) ZLOGW("cloud control: %d value(s) out of range left unused[%s]", skipped, sid);
    if (autoAdjust != -1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_autoAdjust = autoAdjust != 0;
    }
}

void Publisher::SetAutoAdjust(bool open) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops counted while the adjustment was off are not news when it comes back.
    if (open && !m_autoAdjust) m_adjustResync = true;
    m_autoAdjust = open;
}

void Publisher::AutoAdjust(uint64_t pts) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_autoAdjust) return;
    }
    if (m_isOnlyToFile) return;

    const unsigned handle = static_cast<unsigned>(GetHandle());
    stat_info_t stat;
    std::memset(&stat, 0, sizeof(stat));
    if (GetStats(&stat) != PUB_OK) {
        ZLOGW("GetStats failed when auto adjust[%u]", handle);
        return;
    }
    StatisticsBriefInfo brief;
    std::memset(&brief, 0, sizeof(brief));
    if (GetBriefStats(&brief) != PUB_OK) {
        ZLOGW("GetBriefStats failed when auto adjust[%u]", handle);
        return;
    }

    adjust::State state;
    adjust::Input in;
    uint32_t peak;
    bool resync;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        state.bitrate = m_adjustBitrate;
        state.lastDropTotal = m_lastDropTotal;
        state.lastConnectionTag = m_lastConnectionTag;
        state.lastQueue = m_lastQueueLength;
        state.calm = m_goodCount;
        state.lowered = m_lowered;
        state.lastChangeMs = m_lastChangeUs / 1000;
        in.fps = m_fps;
        in.configuredBitrate = m_bitrate;
        peak = m_peekBitrate;
        resync = m_adjustResync;
        m_adjustResync = false;
    }
    in.queue = stat.queueLength;
    // Frames lost with a connection or without one are drops, but no congestion.
    const uint64_t dropped = static_cast<uint64_t>(stat.droppedFrames[STAT_KIND_AUDIO]) +
                             stat.droppedFrames[STAT_KIND_VIDEO_KEY] + stat.droppedFrames[STAT_KIND_VIDEO_OTHER] +
                             stat.droppedFrames[STAT_KIND_VIDEO_INTER];
    const uint64_t lost = stat.reservedCounts[STAT_LOST_FRAMES];
    in.dropTotal = sat32(dropped > lost ? dropped - lost : 0);
    in.connectionTag = stat.connectionTag;
    in.nowMs = utils::GetNowSteadyTicks();

    const adjust::StreamKind kind = m_hevc.load() != 0 ? adjust::StreamKind::H265
                                    : m_hardwareMode.load() ? adjust::StreamKind::HardwareH264
                                                       : adjust::StreamKind::SoftwareH264;
    const CloudControlPubAll cloud = GetCloudControlInfo();
    adjust::Params params;
    adjust::Result result;
    if (resync || !adjust::params_for(cloud, peak, in.configuredBitrate, kind, &params)) {
        result.state = adjust::observe(state, in);
    } else {
        result = adjust::step(state, in, params);
    }

    if (result.newDrops != 0) ZLOGD("autoAdjust dropped:%u only output log\n", result.newDrops);
    for (int i = 0; i < result.changeCount; ++i) {
        const adjust::Change& c = result.changes[i];
        const int units = static_cast<int>(c.bitrate >> adjust::kUnitShift);
        switch (c.kind) {
        case adjust::Change::Lowered:
            ZLOGD("autoAdjust queue:%u, lastqueue:%u, low to bitrate:%dKB/s. status:%d, fps:%lf\n", in.queue,
                  state.lastQueue, units, brief.status, brief.fps);
            break;
        case adjust::Change::Raised:
            ZLOGD("autoAdjust goodcount:%d, bitrate high:%dKB to :%dKB/s, status:%d, fps:%lf, vfps:%d\n", c.calm,
                  static_cast<int>(params.upUnits), units, brief.status, brief.fps, static_cast<int>(in.fps));
            break;
        case adjust::Change::Recovered:
            ZLOGD("autoAdjust recover bitrate:%d, wait second:%d\n", units, static_cast<int>(params.waitSeconds));
            break;
        }
        if (m_hardwareMode.load()) {
            // The application owns the encoder: it is asked to change it.
            core_add_event(GetBaseHandle(), EEVENT_SET_ENCODER_BITRATE, core_new_event_param1(c.bitrate));
        } else {
            std::lock_guard<std::mutex> lock(m_videoMutex);
            if (m_videoEncoder && !m_closing.load()) m_videoEncoder->SetBitrate(static_cast<int>(c.bitrate), pts);
        }
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastDropTotal = result.state.lastDropTotal;
    m_lastConnectionTag = result.state.lastConnectionTag;
    m_lastQueueLength = result.state.lastQueue;
    m_goodCount = result.state.calm;
    m_adjustBitrate = result.state.bitrate;
    m_lowered = result.state.lowered;
    m_lastChangeUs = result.state.lastChangeMs * 1000;
}

void Publisher::LogVideoBitrate(size_t length) {
    const uint64_t nowUs = utils::GetNowSteadyTicks() * 1000;
    uint64_t frames = 0, bytes = 0;
    {
        BitrateLog& log = bitrate_log();
        std::lock_guard<std::mutex> lock(log.mutex);
        if (!log.started) {
            log.started = true;
            log.lastUs = nowUs;
        }
        ++log.frames;
        log.bytes += length;
        if (nowUs < log.lastUs) log.lastUs = nowUs;  // a test clock was set back
        if (nowUs - log.lastUs <= 999999) return;
        frames = log.frames;
        bytes = log.bytes;
        log.frames = 0;
        log.bytes = 0;
        log.lastUs = nowUs;
    }
    const uint32_t audioFrames = m_audioFrameCount.exchange(0);
    uint32_t adjusted, fps, queued;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        adjusted = m_adjustBitrate;
        fps = m_fps;
        queued = m_lastQueueLength;
    }
    ZLOGD("autoAdjust real_bitreate:%d, set_bitrate:%u, real_fps:%d, set_fps:%d, afps=%d, queued:%u\n",
          static_cast<int>(bytes / 1024), adjusted >> adjust::kUnitShift, static_cast<int>(frames),
          static_cast<int>(fps), static_cast<int>(audioFrames), queued);
}
