/* The publishing bridge: the thin object through which the facade drives
 * one session of the publishing core over its C interface.
 *
 * Owns the serial publish queue ("com.zrvklive.publishQueue"); both frame
 * methods run their work synchronously on it, so the caller's thread (the
 * video encoder's output, the audio encoder's queue) is held until the
 * frame is in the session. Video frames arrive as length-prefixed NAL units
 * with their parameter sets in the format description; the bridge keeps
 * copies of VPS/SPS/PPS and hands them to the session once, marking the
 * hand-over only when the session accepted it (a refusal before the session
 * exists is tried again with the next frame). Times become milliseconds in
 * exact integer arithmetic; a time that is invalid, negative or has no
 * positive time scale drops the frame with a log line.
 *
 * m_mutex guards the parameter-set copies and the marker (the publish
 * queue, the session free on the global queue and resetStreamConfiguration
 * on the application's thread all touch them); the handle and the flags are
 * atomics. The other methods call the C interface on the caller's thread
 * with the stored handle, also when no session was opened (the interface
 * then answers -1). */
#ifndef ZRVK_PUBLISH_KIT_H
#define ZRVK_PUBLISH_KIT_H

#include "CoreMedia/CoreMedia.h"
#include "dispatch/dispatch.h"
#include "publish_types.h"
#include "routing/ZRVKEncodedFrameReceiver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class ZRVKPublishKit {
public:
    ZRVKPublishKit();
    ~ZRVKPublishKit();
    ZRVKPublishKit(const ZRVKPublishKit&) = delete;
    ZRVKPublishKit& operator=(const ZRVKPublishKit&) = delete;

    /* initialize, new session, media settings, connect; false at the first
     * failure (a failed new session also undoes the initialize). */
    bool openStream(publish_settings_t* settings, media_settings_t* media);
    /* As openStream, respawning from the record in place of the connect. */
    bool reOpenStream(publish_settings_t* settings, media_settings_t* media, const uint8_t* respawnInfo,
                      uint64_t len);

    /* True when the frame went into an open session that took it. */
    bool videoEncodedFrame(const CMSampleBufferRef& sampleBuffer);
    /* One ADTS header and its AAC frame. */
    void audioEncodedFrame(const ZRVKData& data, CMTime pts);
    static ZRVKData writeVideoFrames(const std::vector<ZRVKData>& frames);

    /* Frees the parameter-set copies and clears the hand-over marker. */
    void resetStreamConfiguration();
    /* publish_free_session; on 0 the copies go and publish_cleanup's result is returned. */
    int32_t publish_free_sessionWithReason(int32_t reason, bool isSwitch);

    int32_t publish_get_stats(stat_info_t* stats);
    int32_t publish_get_brief_stats(StatisticsBriefInfo* brief);
    /* The stream name ("" when the session has none). */
    std::string publish_get_sn();
    int32_t publish_update_resolutionWithWidth(int32_t width, int32_t height);
    void publish_force_reconnect_with_newSid(const char* sid, const char* ip, uint16_t port);
    int32_t publish_set_autoadjust_stateWithopen(bool open);
    int32_t publish_get_adjust_bitrate();
    int32_t publish_session_pause();
    int32_t publish_session_resume();
    int32_t publish_session_send_userdata(const uint8_t* bytes, int32_t length, bool immediate);
    /* The process-wide cloud-control copy (no handle). */
    void publish_set_cloud_control_info(const CloudControlPubAll* info);
    /* One immediate stream-status report. */
    void transH264();

    /* Told, on the publish queue, of every frame the session took: 1 video
     * or 0 audio and its milliseconds, right after publish_send_frame
     * returned (for latency measurements; empty: none). */
    using FrameSentObserver = std::function<void(int kind, uint64_t ms)>;
    void setFrameSentObserver(FrameSentObserver observer);

    /* --- state, for the owner and tests */
    int32_t publishHandle() const { return m_publishHandle.load(); }
    bool isHevc() const { return m_isHevc.load(); }
    bool sessionInited() const { return m_sessionInited.load(); }
    bool parameterSetsHandedOver() const;
    /* Copies of the parameter sets (empty when missing). */
    std::vector<uint8_t> vps() const;
    std::vector<uint8_t> sps() const;
    std::vector<uint8_t> pps() const;
    /* Accepted hand-overs of the parameter sets (at most one per configuration). */
    int parameterSetHandOvers() const { return m_handOvers.load(); }

    /* Exact milliseconds of a time: false for an invalid or negative time
     * or a time scale that is not positive. */
    static bool millisecondsOf(CMTime time, uint64_t* ms);

private:
    bool open(publish_settings_t* settings, media_settings_t* media, const uint8_t* respawnInfo, uint64_t len,
              bool respawn);
    void read_parameter_sets(const CMSampleBufferRef& sampleBuffer);
    void hand_over_parameter_sets();
    void tell_observer(int kind, uint64_t ms);

    dispatch_queue_t m_publishQueue;
    std::atomic<int32_t> m_publishHandle{0};
    std::atomic<bool> m_isHevc{false};
    std::atomic<bool> m_sessionInited{false};
    std::atomic<int> m_handOvers{0};

    std::mutex m_observerMutex;          /* guards m_observer */
    FrameSentObserver m_observer;

    mutable std::mutex m_mutex;          /* guards the copies and the marker */
    std::vector<uint8_t> m_vps, m_sps, m_pps;
    bool m_handedOver = false;
};

#endif
