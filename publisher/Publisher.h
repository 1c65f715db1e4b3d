/* One publishing session: it owns the encoder chains, the RTMP session or
 * the relay framing (PubBase), the optional MP4 recorder and the session
 * state, and it is the target of every publish_ call.
 *
 * Frame path: SendFrame -> (watermarks, GPWaterMark) -> video chain / audio
 * encoder (encoder/: CombineEncoder over FakeEncoder or the picture stages and
 * X264Encoder / ZX265Encoder; FakeEncoder, FDK_AACEncoder or OPUSEncoder) ->
 * s_video_callback / s_audio_callback -> Send -> RTMP writer (rtmp/:
 * rtmp_api -> LiveWriter, an FLVWriter of flv/, -> RTMPSink -> librtmp/) or
 * relay framing (PubBase, pubBase/), and the recorder (record/MP4Recorder2
 * over mp4v2/). NAL-unit, SPS and hvcC helpers are in bitstream/.
 *
 * Locks, in the only order they may nest:
 *   m_pauseMutex -> (released before the media locks are taken, except while
 *                    the pause unit is sent)
 *   m_videoMutex or m_audioMutex -> m_waterMarkMutex / m_userDataMutex
 *                                -> m_mutex (session lock, PubBase)
 * No code takes a media lock while it holds the session lock, and the
 * process-wide cloud-control lock is never held together with the session
 * lock. The RTMP session is reached through a shared reference copied under
 * the session lock, so no writer call runs under it.
 *
 * The event, stream-status and respawn operations live in
 * Publisher_events.cpp, the cloud-control and bitrate-adjustment operations
 * in Publisher_adjust.cpp. */
#ifndef ZRVK_PUBLISHER_H
#define ZRVK_PUBLISHER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/IEncoder.h"
#include "PubBase.h"
#include "publish_types.h"
#include "record/MP4Recorder2.h"
#include "rtmp/rtmp_api.h"
#include "zrvk_notify.h"
#include "zrvk_timer.h"

class CombineEncoder;
class GPWaterMark;

/* Owns one RTMP writer; the writer ends (rtmp_destroy_session) when the last
 * reference goes, so a send in flight keeps it alive. */
class RtmpSession {
public:
    explicit RtmpSession(LiveWriter* writer) : m_writer(writer) {}
    ~RtmpSession();
    RtmpSession(const RtmpSession&) = delete;
    RtmpSession& operator=(const RtmpSession&) = delete;

    LiveWriter* get() const { return m_writer; }
    /* Ends the connection without the end-of-stream tag (the stream goes on elsewhere). */
    void SetSwitch(bool isSwitch) { m_isSwitch.store(isSwitch); }

private:
    LiveWriter* m_writer;
    std::atomic<bool> m_isSwitch{false};
};

class Publisher : public PubBase, public IEncoderSession {
public:
    /* Most watermarks a session blends. */
    static constexpr size_t kMaxWaterMarks = 4;
    /* Longest user data accepted by SendUserdata, bytes. */
    static constexpr int kMaxUserDataLength = 1 << 20;
    /* Most deferred user data kept for the next video frame, bytes. */
    static constexpr size_t kMaxPendingUserData = 4u << 20;

    Publisher();
    ~Publisher() override;

    /* ---- creation ---- */
    /* Registers a base object and a session; the session handle, or 0 (both
     * handles are gone again) when the session cannot be initialised. */
    static int Clone(const publish_settings_t* settings);
    /* false when the recorder cannot open its file or a file-only session has no file. */
    bool Init(const publish_settings_t* settings, int baseHandle);
    /* Close reason and is-switch flag, stored by publish_free_session. */
    void SetCloseInfo(int reason, bool isSwitch);

    /* ---- ObjectB / PubBase ---- */
    void Die() override;
    bool IsAnchor() override { return true; }
    int GetBriefStats(StatisticsBriefInfo* brief) const override;
    void ForceReconnect() override;
    int Send(int kind, const uint8_t* data, size_t length, uint64_t pts, uint64_t dts, bool hevc,
             int paramSetLength, const void* descriptor) override;

    /* ---- configuration ---- */
    /* Applies cloud control to `settings` in place and builds both chains: 0 or -2. */
    int create_encoder(media_settings_t* settings);
    int UpdateExtraData(const uint8_t* record, int length);
    int UpdateiOSExtraData(const uint8_t* sps, int spsLength, const uint8_t* pps, int ppsLength,
                           const uint8_t* vps, int vpsLength);
    int UpdateResolution(int width, int height);

    /* ---- frame input ---- */
    /* kind 0 audio, 1 video. Video data may be changed in place (watermarks). */
    int SendFrame(int kind, uint8_t* data, int length, uint64_t pts, uint64_t dts);
    /* Planar I420 input (input format 4097). */
    int SendFrame(int kind, const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                  int strideV, uint64_t pts, uint64_t dts);

    /* ---- encoder output ---- */
    static bool s_video_callback(void* data, int32_t length, uint64_t pts, uint64_t dts,
                                 const std::weak_ptr<Object>& context);
    static bool s_audio_callback(void* data, int32_t length, uint64_t pts, uint64_t dts,
                                 const std::weak_ptr<Object>& context);
    /* data: the Annex-B frame, or for H.265 the hevc_frame_desc_t. */
    bool video_callback(const void* data, int length, uint64_t pts, uint64_t dts, bool key, bool hevc,
                        int paramSetLength);
    bool audio_callback(const uint8_t* data, int length, uint64_t pts, bool aac);

    /* ---- encoded-frame delivery and what stages ask of the session ---- */
    void StartEncodedCB();
    void StopEncodedCB();
    void EncodedFrameCB(int kind, const uint8_t* data, int length, uint64_t pts) override;
    void SetAudioSpecificConfig(const uint8_t* data, int length) override;
    bool HasRecorder() const override { return m_mp4Recorder != nullptr; }

    /* ---- connection ---- */
    int PreConnect();
    int ConnectAndStart();
    int CreateRTMPSession(const char* address, const struct sockaddr_storage* preset);
    /* Sends the decoder configurations of both chains (kinds 6 and 7). */
    void OnStreamConnected();
    /* The current RTMP session, or null (relay, not connected, or died). */
    std::shared_ptr<RtmpSession> GetRTMPSession() const;

    /* ---- statistics ---- */
    int GetStats(stat_info_t* stats) const;
    uint32_t GetAdjustBitrate() const;

    /* ---- upper callbacks of the companion framework ---- */
    static int WrapperCreateOtherSession(int handle, const char* address, const struct sockaddr_storage* addr);
    static void WrapperDealEventConnected(int handle, const relay_settings_t* settings);
    static void WrapperDealEventStreamConnected(int handle, EEvent event);

    /* ---- pause, resume, user data ---- */
    int Pause();
    int Resume();
    /* 0, -2 for null data, a length below 1 or above kMaxUserDataLength, or the send result. */
    int SendUserdata(const uint8_t* data, int length, bool immediate);

    /* ---- watermarks ---- */
    /* 0, -3 with four watermarks, -2 for a rectangle outside the frame or short buffers. */
    int addWaterMark(const uint8_t* wnv, int wnvLength, const uint8_t* wa, int waLength, int x, int y, int width,
                     int height);
    int removeAllWaterMark();
    int setWaterMarkState(bool open);
    /* Blends every watermark into a two-plane frame of the input size (in
     * place); the video lock is held. Other layouts are left untouched. */
    void addWaterMarkToFrame(uint8_t* frame, size_t length);

    /* ---- connection events, stream status, respawn (Publisher_events.cpp) ---- */
    static void s_RTMPEventCallback(EEvent event, const void* parameter, const std::weak_ptr<Object>& context);
    void RTMPEventCallback(EEvent event, const void* parameter);
    void StartToNotifyStreamStatus();
    /* context: the armed timer's context (the session handle), null for the final report. */
    void NotifyStreamStatus(int* context);
    int notify_stream_status_immediate();
    stream_status_t GetStreamStatus();
    void FBCallBack(bool positive);
    static void s_FBCallback(int handle, bool positive);
    static void s_NotifyStreamStatus(xtimer_t* timer);
    int DealRelayEvStreamConnected(EEvent event);
    bool DecapInfoAndRespawn(const std::string& record);
    void ForceReconnectWithNew(const char* sid, const char* ip, uint16_t port);

    /* ---- cloud control and automatic adjustment (Publisher_adjust.cpp) ---- */
    static void SetCloudControlInfo(const CloudControlPubAll* info);
    static CloudControlPubAll GetCloudControlInfo();
    /* Cloud-control overrides of the media settings (first step of
     * create_encoder); also sets the adjustment switch from the record. */
    void ApplyCloudControl(media_settings_t* settings);
    void SetAutoAdjust(bool open);
    void AutoAdjust(uint64_t pts);
    /* Counts one video frame for the periodic bitrate log. */
    void LogVideoBitrate(size_t length);

private:
    int create_video_encoder(const media_settings_t* settings);
    int create_audio_encoder(const media_settings_t* settings);
    /* Watermarks and the video chain; the video lock is held. */
    int send_video_locked(uint8_t* data, int length, uint64_t pts, uint64_t dts);
    int send_audio(uint8_t* data, int length, uint64_t pts, uint64_t dts);
    /* Paused: false (drop). Else the paused total is taken off pts and dts. */
    bool apply_pause(uint64_t& pts, uint64_t& dts);
    /* A private unit sent as an inter frame right after the last video frame. */
    int send_private_unit(const std::vector<uint8_t>& unit);
    std::weak_ptr<Object> weak_self();
    bool started_and_open() const;

    /* transport (session lock) */
    std::shared_ptr<RtmpSession> m_rtmpSession;
    std::string m_pushAddr;
    std::string m_newPushAddr;
    int m_closeReason = -1;
    int m_fbResponse = -1;
    std::atomic<bool> m_noVideo{false};
    std::atomic<bool> m_closing{false};     /* Die has begun: no frame enters a chain */

    /* chains */
    mutable std::mutex m_videoMutex;        /* video lock: chain, planar buffer, input size */
    std::shared_ptr<CombineEncoder> m_videoEncoder;
    std::vector<uint8_t> m_planarBuffer;
    int m_inputWidth = 0;
    int m_inputHeight = 0;
    uint64_t m_lastVideoDts = 0;            /* video lock; mirrored below for pause units */
    bool m_haveVideoDts = false;
    std::atomic<uint64_t> m_lastSentVideoDts{0};

    mutable std::mutex m_audioMutex;        /* audio lock: both audio encoders */
    std::shared_ptr<IEncoder> m_audioEncoder;
    std::shared_ptr<IEncoder> m_recordAudioEncoder;
    uint64_t m_lastAudioPts = 0;            /* audio lock: AAC output */
    bool m_haveAudioPts = false;
    uint64_t m_lastOpusPts = 0;             /* audio lock: Opus output */
    bool m_haveOpusPts = false;

    std::shared_ptr<MP4Recorder2> m_mp4Recorder;    /* set by Init, before frames flow */
    bool m_isOnlyToFile = false;
    std::atomic<bool> m_hardwareMode{false}; /* encoded input: set by every publish_media_settings */
    std::atomic<bool> m_audioOnly{false};
    int m_targetAudioFormat = -1;
    media_settings_t m_settings;
    std::atomic<int> m_inputVideoFormat{-1};  /* read by the frame path before any lock */

    /* adjustment (session lock) */
    bool m_autoAdjust = true;
    uint32_t m_fps = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_peekBitrate = 0;
    uint32_t m_lastDropTotal = 0;
    uint32_t m_lastQueueLength = 0;
    int32_t m_goodCount = 0;
    bool m_lowered = false;
    uint64_t m_lastChangeUs = 0;            /* monotonic time of the last change, microseconds */
    uint32_t m_lastConnectionTag = 0;       /* connection that m_lastDropTotal belongs to */
    bool m_adjustResync = false;            /* switched back on: take fresh baselines first */
    std::atomic<uint32_t> m_audioFrameCount{0};

    /* encoded-frame delivery */
    publish_encoded_cb m_encodedCB = nullptr;
    void* m_encodedContext = nullptr;
    std::atomic<bool> m_startRequested{false};
    std::atomic<bool> m_delivering{false};
    std::atomic<int> m_inCallback{0};
    std::vector<uint8_t> m_audioConfig;     /* session lock */

    /* pause (pause lock) */
    std::mutex m_pauseMutex;
    bool m_paused = false;
    uint64_t m_pauseStartMs = 0;            /* monotonic */
    uint64_t m_pausedTotalMs = 0;

    /* deferred user data */
    std::mutex m_userDataMutex;
    std::vector<uint8_t> m_pendingUserData;

    /* stream status (session lock) */
    xtimer_t* m_statusTimer = nullptr;
    uint32_t m_statusInterval = 10;
    uint64_t m_statusStartTick = 0;
    uint64_t m_statusLastTick = 0;

    /* watermarks */
    std::mutex m_waterMarkMutex;
    std::vector<std::unique_ptr<GPWaterMark>> m_waterMarks;
    std::atomic<bool> m_waterMarkOn{false};
};

/* Upper-callback table handed to core_init_base2. */
extern const UpperCBS g_pubCBS;

#endif
