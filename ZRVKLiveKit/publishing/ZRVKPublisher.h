/* The stream publisher: one live stream of the facade from start to stop.
 *
 * Created by `init` (a shared object: it registers itself under an id that
 * is never reused). The id, not the object, is the context of the
 * scheduling request and of the session's event callback, so an answer or
 * an event arriving after the publisher died resolves to nothing. Its owner
 * copies the push settings in (properties), then calls startPublish; with a
 * push address the session opens at once, without one the publisher first
 * asks the scheduling service and opens the session (relay transport) on
 * its answer. Encoded frames from the routing centre pass two gates: video
 * waits for the first key frame that reached an open session, audio for
 * that key frame while video is pushed. Audio is held back meanwhile (a
 * bounded backlog): when the key frame goes to the session, the newest
 * held frame from before it goes first (the session's FLV header step
 * needs the audio configuration; that frame is not written), and the held
 * frames from the key frame's time on follow it, so the stream's audio
 * starts with its video. When the first key frame came before the
 * connection, the encoder is asked for a new one once it is connected.
 *
 * Threads: start, stop and setters on the application's thread; the
 * scheduling answer and session events on companion threads; the gates on
 * the encoders' threads. m_lifecycleMutex orders the answer's session open
 * against stopPublish (a stopped publisher never opens a session); m_mutex
 * guards the strings of the scheduling result. Neither is held while the
 * delegate is called. The session free at stop runs on the global queue
 * and holds the bridge until it has run. */
#ifndef ZRVK_LIVEKIT_PUBLISHER_H
#define ZRVK_LIVEKIT_PUBLISHER_H

#include "ZRVKCommonScheduleEntry.h"
#include "ZRVKDictionary.h"
#include "publish_types.h"
#include "publishing/ZRVKLiveKitDelegate.h"
#include "publishing/ZRVKPublishKit.h"
#include "routing/ZRVKEncodedFrameReceiver.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class ZRVKPublisher : public ZRVKEncodedFrameReceiver, public std::enable_shared_from_this<ZRVKPublisher> {
public:
    /* Creates the bridge, clears the key-frame latch and fills the
     * process-wide cloud-control record. */
    static std::shared_ptr<ZRVKPublisher> init();
    ~ZRVKPublisher() override;

    void startPublish();
    void stopPublish();
    void doScheduling();
    /* nil: the relay transport (after scheduling). */
    void startStream(const std::optional<std::string>& address);
    void publish_set_cloud_control_info();

    void videoEncodedFrame(const CMSampleBufferRef& sampleBuffer, bool keyFrame) override;
    void audioEncodedFrame(const ZRVKData& data, CMTime pts) override;

    void setAutoBitrete(bool on);
    bool autoBitrete() const { return m_autoBitrete.load(); }
    void sendUserData(const ZRVKData& data, bool withVideoFrame);
    void transH264(bool trans);
    void resetStreamConfiguration();
    /* Pretty-printed JSON text of a dictionary. */
    static std::string dictionaryToJson(const ZRVKDictionary& dict);

    /* The two C callbacks; `context` is the publisher's id. */
    static void scheduleCB(ZRVKEEvent event, const char* text, const void* result, void* context);
    static void callback_t(int handle, EEvent event, const void* parameter, void* context);

    /* --- properties (push settings, copied in by the owner) */
    bool isPublishing() const { return m_publishing.load(); }
    bool isPaused() const { return false; }
    void setSign(const std::string& v) { setString(&m_sign, v); }
    void setUid(const std::string& v) { setString(&m_uid, v); }
    void setCid(const std::string& v) { setString(&m_cid, v); }
    void setSchedulUrl(const std::optional<std::string>& v) { setOpt(&m_schedulUrl, v); }
    void setPublishAddr(const std::optional<std::string>& v) { setOpt(&m_publishAddr, v); }
    void setStreamId(const std::optional<std::string>& v) { setOpt(&m_streamId, v); }
    void setSchedulParams(const std::optional<ZRVKDictionary>& v);
    void setPublishType(uint64_t type) { m_publishType.store(type); }
    uint64_t publishType() const { return m_publishType.load(); }
    /* What the owning facade tells: its current session id and version. */
    void setLiveSessionId(const std::string& v) { setString(&m_liveSessionId, v); }
    void setSdkVersion(const std::string& v) { setString(&m_sdkVersion, v); }
    std::string liveSessionId() const;
    void setDelegate(const std::weak_ptr<ZRVKLiveKitDelegate>& delegate);

    /* --- state, for the owner and tests */
    std::shared_ptr<ZRVKPublishKit> publisher() const { return m_publisher; }
    uint64_t publisherId() const { return m_id; }
    bool isKeyFrame() const { return m_isKeyFrame.load(); }
    bool stoped() const { return m_stoped.load(); }
    CloudControlPubAll cloudControlInfo() const;
    /* The scheduling result as stored (nil before an answer). */
    struct ScheduleState {
        int32_t proto = 0;
        std::optional<std::string> appKey, sn, encodeType, mainAddr, publicMainAddr, sn_alias;
        const char* backAddr[4] = {nullptr, nullptr, nullptr, nullptr};
        int32_t isRTC = 0, isMerge = 0;
        std::optional<std::string> isp, appID, token, aesKey;
    };
    ScheduleState scheduleState() const;
    /* The media settings a session open would use now. */
    media_settings_t currentMediaSettings() const;

private:
    ZRVKPublisher();
    static std::shared_ptr<ZRVKPublisher> resolve(void* context);
    void tellDelegate(bool status, const ZRVKDictionary* dict);
    bool openLocked(const std::optional<std::string>& address);
    void onScheduleAnswer(ZRVKEEvent event, const schedule_result_t* result);
    void onSessionEvent(EEvent event);
    void setString(std::string* field, const std::string& v);
    void setOpt(std::optional<std::string>* field, const std::optional<std::string>& v);

    uint64_t m_id = 0;
    std::shared_ptr<ZRVKPublishKit> m_publisher;

    /* gates and life cycle */
    std::atomic<bool> m_isKeyFrame{false};
    std::atomic<bool> m_publishing{false};
    std::atomic<bool> m_stoped{false};
    std::atomic<bool> m_autoBitrete{false};
    std::atomic<uint64_t> m_publishType{0};
    std::atomic<bool> m_connected{false};  /* the session reported a connection */
    std::atomic<bool> m_keyFrameRequested{false};  /* asked the encoder for a first key frame */
    std::mutex m_lifecycleMutex;          /* session open against stop */
    /* audio held back before the first key frame (newest last) */
    static constexpr size_t kMaxHeldAudio = 256;
    std::mutex m_heldAudioMutex;          /* guards m_heldAudio and the latch's first store */
    std::deque<std::pair<ZRVKData, CMTime>> m_heldAudio;

    /* settings and the scheduling result */
    mutable std::mutex m_mutex;
    std::string m_sign, m_uid, m_cid, m_liveSessionId, m_sdkVersion;
    std::optional<std::string> m_schedulUrl, m_publishAddr, m_streamId;
    std::optional<ZRVKDictionary> m_schedulParams;
    std::weak_ptr<ZRVKLiveKitDelegate> m_delegate;
    ScheduleState m_schedule;
    CloudControlPubAll m_ccInfo{};
};

#endif
