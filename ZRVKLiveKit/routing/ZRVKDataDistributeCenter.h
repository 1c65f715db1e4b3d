/* The buffer routing centre: one per process, between the application's
 * camera and microphone buffers, the two hardware encoders and the stream
 * publisher of the running push.
 *
 * Owns the current video and audio encoders; `videoLock` and `audioLock`
 * guard the references and are held while an encoder takes a buffer and
 * while one is replaced or released, so no buffer reaches an encoder that
 * is being released. Neither lock is taken on the encoded-frame paths, so
 * an encoder may be released (and wait for its output) under its lock.
 * The publisher is held weakly: frames arriving after it is gone are
 * dropped. Flags and settings are atomics or under the settings mutex.
 *
 * Threads: raw buffers on the capture threads; encoded video on the
 * compression session's output thread, encoded audio on the audio
 * encoder's queue; the life-cycle changes and start/stop on the
 * application's main thread. A receiver must not start or stop the
 * encoders from inside its frame calls: releasing an encoder waits for
 * that very thread.
 *
 * While a push is running (either wedge on), encoder restarts keep the
 * codec and picture size the push started with, so the stream never
 * changes codec or parameter sets under the session; changes made meanwhile
 * apply at the next push. */
#ifndef ZRVK_DATA_DISTRIBUTE_CENTER_H
#define ZRVK_DATA_DISTRIBUTE_CENTER_H

#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "ZRVKToolLifeCycle.h"
#include "routing/ZRVKEncodedFrameReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class ZRVKHardEncodeVideo;
class ZRVKHardEncodeAudio;

class ZRVKDataDistributeCenter : public ZRVKToolLifeCycleDelegate {
public:
    static std::shared_ptr<ZRVKDataDistributeCenter> sharedInstance();
    ~ZRVKDataDistributeCenter() override;

    /* NO: H.264. YES: H.265 on platform version 11 or later and a device
     * not below "iphone9,1"; otherwise the codec stays. */
    void enableHEVC(bool enable);
    /* New encoders with the current settings (a second start replaces them). */
    void startEncoder();
    /* Releases both encoders; no encoded frame arrives after it returns. */
    void stopEncoder();
    void videoBufferInput(const CVPixelBufferRef& pixelBuffer, CMTime time);
    /* The next picture that reaches a video encoder is encoded as a key
     * frame. Takes no lock: may be called on the encoded-frame paths. */
    void requestVideoKeyFrame();
    void audioBufferInput(const CMSampleBufferRef& sampleBuffer);
    /* From the video encoder; the source frame and flags are not read. */
    void videoEncodedFrame(void* sourceFrame, int32_t status, uint32_t flag, const CMSampleBufferRef& buffer);
    /* From the audio encoder: to the publisher unchanged. */
    void audioEncodedFrame(const ZRVKData& data, CMTime pts);

    void willResignActive(const ZRVKNotification& notification) override;
    void didBecomeActive(const ZRVKNotification& notification) override;

    /* --- properties */
    std::shared_ptr<ZRVKEncodedFrameReceiver> publisher() const;
    void setPublisher(const std::weak_ptr<ZRVKEncodedFrameReceiver>& publisher);
    bool crateEncodeRet() const { return m_crateEncodeRet.load(); }
    bool videoPushStreamWedge() const { return m_videoPushStreamWedge.load(); }
    void setVideoPushStreamWedge(bool on);
    bool audioPushStreamWedge() const { return m_audioPushStreamWedge.load(); }
    void setAudioPushStreamWedge(bool on);
    bool videoEncoderSwitch() const { return m_videoEncoderSwitch.load(); }
    void setVideoEncoderSwitch(bool on) { m_videoEncoderSwitch.store(on); }
    bool audioEncoderSwitch() const { return m_audioEncoderSwitch.load(); }
    void setAudioEncoderSwitch(bool on) { m_audioEncoderSwitch.store(on); }
    bool audioEncoderMute() const { return m_audioEncoderMute.load(); }
    void setAudioEncoderMute(bool on) { m_audioEncoderMute.store(on); }
    int32_t videoEncoderBitrate() const { return m_videoEncoderBitrate.load(); }
    void setVideoEncoderBitrate(int32_t kbps) { m_videoEncoderBitrate.store(kbps); }
    int32_t videoEncoderFps() const { return m_videoEncoderFps.load(); }
    void setVideoEncoderFps(int32_t fps) { m_videoEncoderFps.store(fps); }
    int32_t videoEncoderKeyframeInterval() const { return m_videoEncoderKeyframeInterval.load(); }
    void setVideoEncoderKeyframeInterval(int32_t seconds) { m_videoEncoderKeyframeInterval.store(seconds); }
    CGSize videoEncoderOutputSize() const;
    void setVideoEncoderOutputSize(CGSize size);
    CGSize defaultSize() const;
    void setDefaultSize(CGSize size);
    uint64_t videoCodecType() const { return m_videoCodecType.load(); }
    void setVideoCodecType(uint64_t type) { m_videoCodecType.store(type); }
    uint64_t videoEncodeType() const { return m_videoEncodeType.load(); }
    void setVideoEncodeType(uint64_t type) { m_videoEncodeType.store(type); }
    int32_t defaultFPS() const { return m_defaultFPS.load(); }
    void setDefaultFPS(int32_t fps) { m_defaultFPS.store(fps); }
    int32_t audioEncoderBitrate() const { return m_audioEncoderBitrate.load(); }
    void setAudioEncoderBitrate(int32_t kbps) { m_audioEncoderBitrate.store(kbps); }
    bool videoDiscarded() const { return m_videoDiscarded.load(); }
    void setVideoDiscarded(bool on) { m_videoDiscarded.store(on); }

    /* The codec the encoders use now: the running push's, else videoCodecType. */
    uint64_t activeVideoCodecType() const;

private:
    ZRVKDataDistributeCenter();
    void clear_push_latch_if_idle();

    std::mutex m_videoLock;                        /* guards m_videoEncoder */
    std::shared_ptr<ZRVKHardEncodeVideo> m_videoEncoder;
    std::mutex m_audioLock;                        /* guards m_audioEncoder */
    std::shared_ptr<ZRVKHardEncodeAudio> m_audioEncoder;

    mutable std::mutex m_publisherMutex;           /* guards the weak reference itself */
    std::weak_ptr<ZRVKEncodedFrameReceiver> m_publisher;

    std::atomic<bool> m_keyFrameRequested{false};
    std::atomic<bool> m_crateEncodeRet{true};
    std::atomic<bool> m_videoPushStreamWedge{false};
    std::atomic<bool> m_audioPushStreamWedge{false};
    std::atomic<bool> m_videoEncoderSwitch{true};
    std::atomic<bool> m_audioEncoderSwitch{true};
    std::atomic<bool> m_audioEncoderMute{false};
    std::atomic<int32_t> m_videoEncoderBitrate{800};
    std::atomic<int32_t> m_videoEncoderFps{15};
    std::atomic<int32_t> m_videoEncoderKeyframeInterval{2};
    std::atomic<uint64_t> m_videoCodecType{0};
    std::atomic<uint64_t> m_videoEncodeType{1};
    std::atomic<int32_t> m_defaultFPS{0};
    std::atomic<int32_t> m_audioEncoderBitrate{0};
    std::atomic<bool> m_videoDiscarded{false};

    mutable std::mutex m_settingsMutex;            /* sizes and the push latch */
    CGSize m_videoEncoderOutputSize{0, 0};
    CGSize m_defaultSize{0, 0};
    bool m_pushLatched = false;                    /* a push started its encoders */
    uint64_t m_pushCodecType = 0;
    CGSize m_pushSize{0, 0};
};

#endif
