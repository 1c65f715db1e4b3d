/*
 * Feeds captured pictures and sound to the hardware encoders and passes encoded frames on to one
 * weakly held receiver. Setters only store values; startEncoder reads them when it builds new
 * encoders. The first start during a push latches codec and size, and the latch holds until both
 * push wedges are off, so a restart in between keeps the stream's format. Each encoder has its own
 * lock, apart from those for the settings and the receiver.
 */
#include "routing/ZRVKDataDistributeCenter.h"

#include "ZRVKToolDeviceModel.h"
#include "encoding/ZRVKHardEncodeAudio.h"
#include "encoding/ZRVKHardEncodeVideo.h"
#include "logging/ZRVKLiveLogger.h"

std::shared_ptr<ZRVKDataDistributeCenter> ZRVKDataDistributeCenter::sharedInstance() {
    // Lives to the end of the process: encoder threads may still report while it exits.
    static std::shared_ptr<ZRVKDataDistributeCenter>* instance = [] {
        auto* p = new std::shared_ptr<ZRVKDataDistributeCenter>(new ZRVKDataDistributeCenter());
        // Registered inside the static initialiser, so it happens once, and only after a shared
        // pointer to the instance exists.
        ZRVKToolLifeCycle::registerLifeCycleListener(*p);
        return p;
    }();
    return *instance;
}

ZRVKDataDistributeCenter::ZRVKDataDistributeCenter() = default;

ZRVKDataDistributeCenter::~ZRVKDataDistributeCenter() { stopEncoder(); }

// Promotes the weak pointer under the lock. The result keeps the receiver alive while a frame is
// delivered outside the lock, and is null once the receiver has gone, in which case the frame is
// dropped.
std::shared_ptr<ZRVKEncodedFrameReceiver> ZRVKDataDistributeCenter::publisher() const {
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    return m_publisher.lock();
}

void ZRVKDataDistributeCenter::setPublisher(const std::weak_ptr<ZRVKEncodedFrameReceiver>& publisher) {
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    m_publisher = publisher;
}

void ZRVKDataDistributeCenter::setVideoPushStreamWedge(bool on) {
    m_videoPushStreamWedge.store(on);
    clear_push_latch_if_idle();
}

void ZRVKDataDistributeCenter::setAudioPushStreamWedge(bool on) {
    m_audioPushStreamWedge.store(on);
    clear_push_latch_if_idle();
}

// Must run after the wedge has been stored. Turning video off while audio still pushes keeps the
// latch; turning audio off as well clears it.
void ZRVKDataDistributeCenter::clear_push_latch_if_idle() {
    if (m_videoPushStreamWedge.load() || m_audioPushStreamWedge.load()) return;
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_pushLatched = false;
}

CGSize ZRVKDataDistributeCenter::videoEncoderOutputSize() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_videoEncoderOutputSize;
}

void ZRVKDataDistributeCenter::setVideoEncoderOutputSize(CGSize size) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_videoEncoderOutputSize = size;
}

CGSize ZRVKDataDistributeCenter::defaultSize() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_defaultSize;
}

void ZRVKDataDistributeCenter::setDefaultSize(CGSize size) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_defaultSize = size;
}

// During a latched push this is the codec the push began with. If it began with 0 and enableHEVC
// stores 1, the answer stays 0 until the latch clears. ZRVKPublisher reads its session format from
// here.
uint64_t ZRVKDataDistributeCenter::activeVideoCodecType() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_pushLatched ? m_pushCodecType : m_videoCodecType.load();
}

void ZRVKDataDistributeCenter::enableHEVC(bool enable) {
    if (!enable) {
        // 0 stands for H.264 and 1 for HEVC. When HEVC is asked for and a platform or device check
        // fails, the stored type stays as it was.
        m_videoCodecType.store(0);
    } else if (ZRVKToolDeviceModel::platformVersion() >= 11 && !ZRVKToolDeviceModel::isDeviceBelowModel("iphone9,1")) {
        m_videoCodecType.store(1);
    }
    if (m_videoPushStreamWedge.load() || m_audioPushStreamWedge.load()) {
        zrvk_live_log(ZRVKLiveLogger::kInfo, "enableHEVC:%d during a push: applies at the next push", enable ? 1 : 0);
    }
}

// Settles codec and size under the settings lock, then builds the encoders without it. The running
// video encoder keeps taking pictures until the new session is ready to replace it.
void ZRVKDataDistributeCenter::startEncoder() {
    CGSize size;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        // A width of 0 means no output size was set, so the default size is used.
        size = m_videoEncoderOutputSize.width == 0 ? m_defaultSize : m_videoEncoderOutputSize;
        const uint64_t codec = m_videoCodecType.load();
        if (m_videoPushStreamWedge.load() || m_audioPushStreamWedge.load()) {
            // A push latched at 720x1280 stays there: if the output size becomes 1080x1920
            // meanwhile, a restart logs the difference and still encodes 720x1280.
            if (!m_pushLatched) {
                m_pushLatched = true;
                m_pushCodecType = codec;
                m_pushSize = size;
            } else if (codec != m_pushCodecType || size.width != m_pushSize.width ||
                       size.height != m_pushSize.height) {
                zrvk_live_log(ZRVKLiveLogger::kInfo,
                              "encoder restart keeps the push's codec %llu and size %dx%d; codec %llu size %dx%d "
                              "apply at the next push",
                              static_cast<unsigned long long>(m_pushCodecType), static_cast<int>(m_pushSize.width),
                              static_cast<int>(m_pushSize.height), static_cast<unsigned long long>(codec),
                              static_cast<int>(size.width), static_cast<int>(size.height));
            }
            size = m_pushSize;
        }
    }

    auto video = std::make_shared<ZRVKHardEncodeVideo>();
    const bool created = video->createEncodeSession(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height),
                                                    m_videoEncoderFps.load(), m_videoEncoderBitrate.load(),
                                                    m_videoEncoderKeyframeInterval.load());
    m_crateEncodeRet.store(created);
    std::shared_ptr<ZRVKHardEncodeVideo> oldVideo;
    if (created) {
        {
            std::lock_guard<std::mutex> lock(m_videoLock);
            oldVideo = std::move(m_videoEncoder);
            m_videoEncoder = video;
            oldVideo.reset();  // released under the lock: no buffer reaches it any more
        }
    } else {
        // A failed session also removes the previous encoder, so videoBufferInput drops pictures
        // until a later start succeeds.
        video->closeEncodeSession();
        video.reset();
        std::lock_guard<std::mutex> lock(m_videoLock);
        m_videoEncoder.reset();
    }
    // An audio-only push has no picture size: its audio encoder must not
    // depend on the video session.
    if (created || !m_videoPushStreamWedge.load()) {
        auto audio = std::make_shared<ZRVKHardEncodeAudio>();
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_audioEncoder = audio;
    }
}

// The locks are taken one after the other, never nested. Each reset waits for an input call in
// progress; later input finds no encoder and is dropped.
void ZRVKDataDistributeCenter::stopEncoder() {
    {
        std::lock_guard<std::mutex> lock(m_videoLock);
        m_videoEncoder.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_audioEncoder.reset();
    }
}

void ZRVKDataDistributeCenter::videoBufferInput(const CVPixelBufferRef& pixelBuffer, CMTime time) {
    if (!m_videoEncoderSwitch.load()) return;
    std::lock_guard<std::mutex> lock(m_videoLock);
    if (!m_videoEncoder) return;
    // Consumed only when an encoder is present, so a request made without one stays pending.
    // Several requests before the next picture become one.
    if (m_keyFrameRequested.exchange(false)) m_videoEncoder->requestKeyFrame();
    m_videoEncoder->encodeSmapleBuffer(pixelBuffer, time);
}

void ZRVKDataDistributeCenter::requestVideoKeyFrame() {
    // Asked on the encoded-frame path, where the video lock must not be
    // taken (a release holds it while waiting for that very thread): the
    // next picture carries the request to the encoder.
    m_keyFrameRequested.store(true);
}

void ZRVKDataDistributeCenter::audioBufferInput(const CMSampleBufferRef& sampleBuffer) {
    if (!m_audioEncoderSwitch.load()) return;
    // Held across the encode call, so the encoder cannot be replaced or released while it works on
    // this buffer.
    std::lock_guard<std::mutex> lock(m_audioLock);
    if (m_audioEncoder) m_audioEncoder->encodeSmapleBuffer(sampleBuffer);
}

void ZRVKDataDistributeCenter::videoEncodedFrame(void*, int32_t status, uint32_t, const CMSampleBufferRef& buffer) {
    if (status != 0) {
        zrvk_live_log(ZRVKLiveLogger::kError, "videoEncodedFrame status:%d", status);
        return;
    }
    if (!m_videoPushStreamWedge.load()) return;
    std::vector<CMSampleAttachments>* attachments = CMSampleBufferGetSampleAttachmentsArray(buffer, true);
    if (!attachments || attachments->empty()) return;  // no sample
    // A sample is a sync sample unless marked NotSync, so a missing key means a key frame. Only
    // its presence is tested, not its value.
    const bool keyFrame = attachments->front().count(kCMSampleAttachmentKey_NotSync) == 0;
    if (auto receiver = publisher()) receiver->videoEncodedFrame(buffer, keyFrame);
}

// Whether the frame is sent, held back or dropped is decided by the receiver; ZRVKPublisher does
// it by its own flags.
void ZRVKDataDistributeCenter::audioEncodedFrame(const ZRVKData& data, CMTime pts) {
    if (auto receiver = publisher()) receiver->audioEncodedFrame(data, pts);
}

// Only the encoders go. The wedges and the latch are left alone, so the restart in didBecomeActive
// continues a running push with the same codec and size.
void ZRVKDataDistributeCenter::willResignActive(const ZRVKNotification&) {
    zrvk_live_log(ZRVKLiveLogger::kInfo, "后台关闭编码器");
    stopEncoder();
}

void ZRVKDataDistributeCenter::didBecomeActive(const ZRVKNotification&) {
    zrvk_live_log(ZRVKLiveLogger::kInfo, "回到前台重启编码器");
    startEncoder();
}
