/* The application's entry to live publishing: one process-wide object that
 * keeps the push settings, opens and closes the capture paths of the
 * routing centre, starts and stops the encoders and creates one stream
 * publisher per push. The advanced settings (encoder parameters, the
 * identifiers of the scheduling request, external buffers) are plain
 * members here. Results reach the application through its delegate.
 *
 * Methods that answer return 0 (done), 1 (refused while a push is running)
 * or 3 (no publisher).
 *
 * Threads: every method may be called from any application thread.
 * m_lifecycleMutex makes start and stop whole steps one after the other;
 * m_mutex guards the settings and the publisher reference and is held only
 * to read or write them: the publisher is called through a copied
 * reference outside it, so a stop racing a user-data call never leaves that
 * call with a released publisher. A delegate called synchronously from
 * inside a start (a session that could not be opened) may call
 * stopPushStream: the stop runs when the start has finished. The delegate
 * is called on the companion layer's threads (scheduling answers,
 * connection events) and, for an open that fails at once, on the thread
 * that called startPushStream. Capture buffers go straight to the routing
 * centre, which has its own locks. */
#ifndef ZRVK_LIVE_H
#define ZRVK_LIVE_H

#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "ZRVKCommonLogEntry.h"
#include "ZRVKDictionary.h"
#include "publishing/ZRVKLiveKitDelegate.h"
#include "routing/ZRVKEncodedFrameReceiver.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ZRVKPublisher;

class ZRVKLive {
public:
    /* Results of the methods that answer. */
    enum : uint64_t { kDone = 0, kRefusedWhilePushing = 1, kNoPublisher = 3 };

    static std::shared_ptr<ZRVKLive> sharedInstance();
    ~ZRVKLive();
    ZRVKLive(const ZRVKLive&) = delete;
    ZRVKLive& operator=(const ZRVKLive&) = delete;

    /* Logger set-up (ZRVKLiveLogger): levels 0 (trace) to 6 (fatal). */
    static void setLogLevel(int64_t level);
    static void setLogOutputCallBack(ZRVKLoggerCallback callback);
    static std::string getVersion();

    /* The push address (nil: ask the scheduling service); 1 while publishing. */
    uint64_t preparePushStream(const std::optional<std::string>& address);
    /* 0 audio and video, 1 video only (audio encoded as silence), 2 audio
     * only, anything else as 0; 1 while a capture path is open. */
    uint64_t setPushStreamType(uint64_t type);
    uint64_t startPushStream();
    void stopPushStream();
    /* An immediate stream-status report of the running push. */
    void enableTransH264(bool enable);
    void setAutoBitrate(bool on);
    /* A new id, "PUBLISHER_SESSION_<seconds>", never one handed out before
     * in this process (two within a second get consecutive numbers). */
    std::string getSessionId();
    std::string currentSessionId() const;
    void muteAudioStream(bool mute);

    /* --- advanced settings */
    void encoderSwitch(bool on);
    uint64_t setVideoEncoderBitrate(int32_t kbps);
    uint64_t setVideoEncoderFPS(int32_t fps);
    uint64_t setVideoEncoderKeyframeInterval(int32_t seconds);
    /* Negative or non-finite sides count as 0. */
    uint64_t setVideoEncoderResolution(CGSize size);
    void enableHEVC(bool enable);
    void setUserID(const std::optional<std::string>& uid);
    void setChannelID(const std::optional<std::string>& cid);
    void setServerSignKey(const std::optional<std::string>& sign);
    void setSchedulUrl(const std::optional<std::string>& url);
    void setSchedulParams(const std::optional<ZRVKDictionary>& params);
    void setStreamID(const std::optional<std::string>& sn);
    uint64_t enableVideoEncoderBitrateControl(bool on);
    /* Private user data in the video; 3 without a publisher. */
    uint64_t videoEncoderSendUserData(const ZRVKData& data, bool withVideoFrame);
    void externalInputVideoBuffer(const CVPixelBufferRef& pixelBuffer, CMTime timestamp);
    void externalInputAudioBuffer(const CMSampleBufferRef& sampleBuffer);

    /* --- properties */
    std::weak_ptr<ZRVKLiveKitDelegate> liveDelegate() const;
    void setLiveDelegate(const std::weak_ptr<ZRVKLiveKitDelegate>& delegate);
    uint64_t streamType() const;
    void setStreamType(uint64_t type);
    bool autoBitrate() const;
    std::shared_ptr<ZRVKPublisher> publisher() const;
    std::optional<std::string> sessionId() const;
    void setSessionId(const std::optional<std::string>& sid);
    std::optional<std::string> publishAddr() const;
    void setPublishAddr(const std::optional<std::string>& address);
    std::optional<std::string> sign() const;
    void setSign(const std::optional<std::string>& sign) { setServerSignKey(sign); }
    std::optional<std::string> uid() const;
    void setUid(const std::optional<std::string>& uid) { setUserID(uid); }
    std::optional<std::string> cid() const;
    void setCid(const std::optional<std::string>& cid) { setChannelID(cid); }
    std::optional<std::string> schedulingAddress() const;
    void setSchedulingAddress(const std::optional<std::string>& url) { setSchedulUrl(url); }
    std::optional<std::string> sn() const;
    void setSn(const std::optional<std::string>& sn) { setStreamID(sn); }
    std::optional<ZRVKDictionary> schedulingParams() const;
    void setSchedulingParams(const std::optional<ZRVKDictionary>& params) { setSchedulParams(params); }

private:
    ZRVKLive();
    void stop_locked();

    std::mutex m_lifecycleMutex;          /* start and stop, each whole */
    bool m_stopRequested = false;         /* a stop asked for from inside a start; under m_lifecycleMutex */

    mutable std::mutex m_mutex;           /* everything below */
    std::weak_ptr<ZRVKLiveKitDelegate> m_liveDelegate;
    uint64_t m_streamType = 0;
    bool m_autoBitrate = true;
    std::shared_ptr<ZRVKPublisher> m_publisher;
    std::optional<std::string> m_sessionId;
    std::optional<std::string> m_publishAddr;
    std::optional<std::string> m_sign, m_uid, m_cid, m_schedulingAddress, m_sn;
    std::optional<ZRVKDictionary> m_schedulingParams;
    int64_t m_lastSessionSecond = 0;      /* number of the last id handed out */
};

#endif
