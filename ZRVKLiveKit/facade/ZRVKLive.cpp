/*
 * Puts one object in front of the routing centre, its encoders and the publisher, and starts and
 * stops a push in a fixed order. Settings are stored in fields under m_mutex; startPushStream
 * copies them into the publisher, so most changes count from the next start. m_lifecycleMutex lets
 * one start or stop run at a time and is taken before m_mutex, not after it. Delegates may call
 * back on the thread of a running start or stop; t_inLifecycle detects this, so such calls are
 * refused or postponed instead of blocking on a lock their own thread holds.
 */
#include "facade/ZRVKLive.h"

#include "ZRVKToolUtils.h"
#include "logging/ZRVKLiveLogger.h"
#include "publishing/ZRVKPublisher.h"
#include "routing/ZRVKDataDistributeCenter.h"

#include <cinttypes>
#include <cmath>

namespace {

/* The facade whose start or stop runs on this thread (a delegate called
 * from inside it must not wait for it). */
thread_local const ZRVKLive* t_inLifecycle = nullptr;

// Made right after m_lifecycleMutex is taken and destroyed before it is released, so a marked
// thread holds that lock. Clearing to null is enough because marks do not nest: a re-entrant start
// or stop returns before making one.
struct LifecycleMark {
    explicit LifecycleMark(const ZRVKLive* live) { t_inLifecycle = live; }
    ~LifecycleMark() { t_inLifecycle = nullptr; }
};

// Turns NaN, infinities and negative values into 0: {NaN, 720} becomes {0, 720}.
double side_or_zero(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

std::shared_ptr<ZRVKLive> ZRVKLive::sharedInstance() {
    // Lives to the end of the process, like the routing centre it drives.
    static std::shared_ptr<ZRVKLive>* instance = new std::shared_ptr<ZRVKLive>(new ZRVKLive());
    return *instance;
}

// The first push uses this id unless setSessionId replaces it; stop_locked clears it, and later
// pushes get a fresh one.
ZRVKLive::ZRVKLive() { m_sessionId = getSessionId(); }

ZRVKLive::~ZRVKLive() = default;

void ZRVKLive::setLogLevel(int64_t level) { ZRVKLiveLogger::setLogLevel(level); }

void ZRVKLive::setLogOutputCallBack(ZRVKLoggerCallback callback) {
    ZRVKLiveLogger::setLogOutputCallBack(std::move(callback));
}

std::string ZRVKLive::getVersion() { return "0.0.0.0"; }

uint64_t ZRVKLive::preparePushStream(const std::optional<std::string>& address) {
    // Declared outside the locked block so that, if this turns out to be the last reference, the
    // publisher is destroyed after m_mutex is released.
    std::shared_ptr<ZRVKPublisher> publisher;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        publisher = m_publisher;
        if (!publisher || !publisher->isPublishing()) {
            m_publishAddr = address;
            return kDone;
        }
    }
    zrvk_live_log(ZRVKLiveLogger::kError, "is publishing!!!");
    return kRefusedWhilePushing;
}

uint64_t ZRVKLive::setPushStreamType(uint64_t type) {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    auto store_if_idle = [&] {
        // Either path being open counts as pushing. From a delegate inside a start the paths are
        // already open and the change is refused; inside a stop it is accepted once stop_locked
        // has closed both.
        if (centre->videoPushStreamWedge() || centre->audioPushStreamWedge()) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamType = type;
        return true;
    };
    bool stored;
    if (t_inLifecycle == this) {
        stored = store_if_idle();  // from a delegate inside a start on this thread
    } else {
        // Under the lifecycle lock: a start cannot open the paths between
        // the check and the store.
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        stored = store_if_idle();
    }
    if (!stored) {
        zrvk_live_log(ZRVKLiveLogger::kError, "can not change pushStreamType when pushing!!!");
        return kRefusedWhilePushing;
    }
    zrvk_live_log(ZRVKLiveLogger::kInfo, "setPushStreamType:%lu", static_cast<unsigned long>(type));
    return kDone;
}

uint64_t ZRVKLive::startPushStream() {
    // Also met by a start asked for from inside a stop: it is refused, because waiting for
    // m_lifecycleMutex here would deadlock.
    if (t_inLifecycle == this) {
        // Asked from a delegate inside this very start: it is publishing.
        zrvk_live_log(ZRVKLiveLogger::kError, "is publishing!!!");
        return kRefusedWhilePushing;
    }
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    LifecycleMark mark(this);
    auto centre = ZRVKDataDistributeCenter::sharedInstance();

    std::shared_ptr<ZRVKPublisher> publisher;
    uint64_t type;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        publisher = m_publisher;
        type = m_streamType;
    }
    if (publisher && publisher->isPublishing()) {
        zrvk_live_log(ZRVKLiveLogger::kError, "is publishing!!!");
        return kRefusedWhilePushing;
    }

    // Type 2 opens the audio path alone; type 1 opens the video path alone and mutes the audio
    // encoder; any other value opens both.
    if (type == 2) {
        centre->setAudioPushStreamWedge(true);
    } else if (type == 1) {
        centre->setVideoPushStreamWedge(true);
        centre->setAudioEncoderMute(true);
    } else {
        centre->setVideoPushStreamWedge(true);
        centre->setAudioPushStreamWedge(true);
    }
    centre->startEncoder();

    std::weak_ptr<ZRVKLiveKitDelegate> delegate;
    std::string sid;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A publisher is still here if an earlier push ended without stopPushStream; it is then
        // used again.
        if (!m_publisher) m_publisher = ZRVKPublisher::init();
        publisher = m_publisher;
        delegate = m_liveDelegate;
    }
    centre->setPublisher(publisher);
    if (!sessionId()) {
        // getSessionId locks m_mutex itself, so it has to run before the lock is taken here.
        const std::string fresh = getSessionId();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessionId = fresh;
    }
    {
        // One lock over all the copies gives the publisher a consistent set of settings. An absent
        // uid, cid or sign goes out as an empty string; the other optional values are handed over
        // as they are.
        std::lock_guard<std::mutex> lock(m_mutex);
        sid = m_sessionId.value_or("");
        publisher->setUid(m_uid.value_or(""));
        publisher->setCid(m_cid.value_or(""));
        publisher->setSign(m_sign.value_or(""));
        publisher->setSchedulUrl(m_schedulingAddress);
        publisher->setPublishAddr(m_publishAddr);
        publisher->setStreamId(m_sn);
        publisher->setAutoBitrete(m_autoBitrate);
        publisher->setSchedulParams(m_schedulingParams);
        publisher->setPublishType(m_streamType);
    }
    publisher->setLiveSessionId(sid);
    publisher->setSdkVersion(getVersion());
    publisher->setDelegate(delegate);

    // Called without m_mutex, so a delegate that runs inside it can use the getters and setters of
    // this class. kDone below says that the start was carried out, not that a connection stands.
    publisher->startPublish();
    zrvk_live_log(ZRVKLiveLogger::kInfo, "startPushStream");
    // Set by a delegate that called stopPushStream on this thread during the start. The flag needs
    // no lock of its own: it is touched only by the thread that holds m_lifecycleMutex.
    if (m_stopRequested) {
        m_stopRequested = false;
        stop_locked();
    }
    return kDone;
}

void ZRVKLive::stopPushStream() {
    if (t_inLifecycle == this) {
        // From a delegate inside a start or stop on this thread: runs once it is done.
        m_stopRequested = true;
        return;
    }
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    LifecycleMark mark(this);
    stop_locked();
    // A delegate may have asked for a stop again during stop_locked; that wish is already met and
    // must not end the next push.
    m_stopRequested = false;
}

void ZRVKLive::stop_locked() {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    // The encoders first: releasing them hands out the pictures and audio
    // they still hold (an encoder without real-time tuning holds many), and
    // those belong to this stream. Closing the paths and the publisher
    // before would drop them silently.
    centre->stopEncoder();
    centre->setVideoPushStreamWedge(false);
    centre->setAudioPushStreamWedge(false);
    std::shared_ptr<ZRVKPublisher> publisher;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        publisher = m_publisher;
    }
    // m_mutex is free during this call, and m_publisher is still set, so delegates can reach this
    // class and its publisher.
    if (publisher) publisher->stopPublish();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The local copy outlives this reset, so the publisher's destructor does not run under
        // m_mutex. Clearing the id makes the next start create a new one.
        m_publisher.reset();
        m_sessionId.reset();
    }
    zrvk_live_log(ZRVKLiveLogger::kInfo, "stopPushStream");
}

// Reaches only a publisher that exists now; without one the call has no effect and is not
// remembered for the next start.
void ZRVKLive::enableTransH264(bool enable) {
    if (auto p = publisher()) p->transH264(enable);
}

// Kept for the next start and also passed to a running push, after m_mutex is released.
void ZRVKLive::setAutoBitrate(bool on) {
    std::shared_ptr<ZRVKPublisher> p;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_autoBitrate = on;
        p = m_publisher;
    }
    if (p) p->setAutoBitrete(on);
}

std::string ZRVKLive::getSessionId() {
    int64_t n = ZRVKToolUtils::getCurrentSeconds();
    {
        // A second push within the same second (or a clock set back) would
        // share the stream id, statistics and base name of the one before,
        // which may still be freeing.
        std::lock_guard<std::mutex> lock(m_mutex);
        // With 1000 as the last value used, a clock reading of 1000 or of 995 both give 1001, and
        // the next call gives at least 1002. Each call uses up a number, whether or not its id is
        // put to use.
        if (n <= m_lastSessionSecond) n = m_lastSessionSecond + 1;
        m_lastSessionSecond = n;
    }
    // The prefix has 18 characters and a 64-bit number at most 20, so 64 bytes are enough.
    char text[64];
    snprintf(text, sizeof text, "PUBLISHER_SESSION_%lld", static_cast<long long>(n));
    return text;
}

// Empty between a stop and the next start, unless setSessionId has stored an id.
std::string ZRVKLive::currentSessionId() const { return sessionId().value_or(""); }

// The audio encoder reads this setting for each chunk and encodes silence while it is on, so audio
// frames keep coming with their times.
void ZRVKLive::muteAudioStream(bool mute) {
    zrvk_live_log(ZRVKLiveLogger::kInfo, "muteAudioStream mute[%d]", mute ? 1 : 0);
    ZRVKDataDistributeCenter::sharedInstance()->setAudioEncoderMute(mute);
}

/* --- advanced settings */

void ZRVKLive::encoderSwitch(bool on) {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    centre->setVideoEncoderSwitch(on);
    centre->setAudioEncoderSwitch(on);
}

// The value is passed on unchecked; kDone here, as in the next two setters, says only that it was
// handed to the centre.
uint64_t ZRVKLive::setVideoEncoderBitrate(int32_t kbps) {
    ZRVKDataDistributeCenter::sharedInstance()->setVideoEncoderBitrate(kbps);
    return kDone;
}

uint64_t ZRVKLive::setVideoEncoderFPS(int32_t fps) {
    ZRVKDataDistributeCenter::sharedInstance()->setVideoEncoderFps(fps);
    return kDone;
}

uint64_t ZRVKLive::setVideoEncoderKeyframeInterval(int32_t seconds) {
    ZRVKDataDistributeCenter::sharedInstance()->setVideoEncoderKeyframeInterval(seconds);
    return kDone;
}

uint64_t ZRVKLive::setVideoEncoderResolution(CGSize size) {
    // The sides are cut to integers further on; a NaN or negative side there is undefined.
    ZRVKDataDistributeCenter::sharedInstance()->setVideoEncoderOutputSize(
        CGSize{side_or_zero(size.width), side_or_zero(size.height)});
    return kDone;
}

void ZRVKLive::enableHEVC(bool enable) { ZRVKDataDistributeCenter::sharedInstance()->enableHEVC(enable); }

// As with the other stored identity and scheduling values, a running push is not told; the next
// start picks the value up. nullopt clears it.
void ZRVKLive::setUserID(const std::optional<std::string>& uid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uid = uid;
}

void ZRVKLive::setChannelID(const std::optional<std::string>& cid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cid = cid;
}

void ZRVKLive::setServerSignKey(const std::optional<std::string>& sign) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sign = sign;
}

void ZRVKLive::setSchedulUrl(const std::optional<std::string>& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_schedulingAddress = url;
}

void ZRVKLive::setSchedulParams(const std::optional<ZRVKDictionary>& params) {
    // Our own copy: the caller's dictionary may change after the call.
    std::optional<ZRVKDictionary> held;
    // Copied before the lock is taken, which keeps m_mutex held only for the move.
    if (params) held = params->copy();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_schedulingParams = std::move(held);
}

void ZRVKLive::setStreamID(const std::optional<std::string>& sn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sn = sn;
}

uint64_t ZRVKLive::enableVideoEncoderBitrateControl(bool on) {
    setAutoBitrate(on);
    return kDone;
}

uint64_t ZRVKLive::videoEncoderSendUserData(const ZRVKData& data, bool withVideoFrame) {
    std::shared_ptr<ZRVKPublisher> p = publisher();
    // No publisher exists before the first start or after a stop. kDone means the data was handed
    // to the publisher, not that it was sent.
    if (!p) return kNoPublisher;
    p->sendUserData(data, withVideoFrame);
    return kDone;
}

// Takes neither lock of this class, so a start or stop in progress does not hold up the capture
// thread here; the same goes for the audio input below.
void ZRVKLive::externalInputVideoBuffer(const CVPixelBufferRef& pixelBuffer, CMTime timestamp) {
    ZRVKDataDistributeCenter::sharedInstance()->videoBufferInput(pixelBuffer, timestamp);
}

void ZRVKLive::externalInputAudioBuffer(const CMSampleBufferRef& sampleBuffer) {
    ZRVKDataDistributeCenter::sharedInstance()->audioBufferInput(sampleBuffer);
}

/* --- properties */

std::weak_ptr<ZRVKLiveKitDelegate> ZRVKLive::liveDelegate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_liveDelegate;
}

void ZRVKLive::setLiveDelegate(const std::weak_ptr<ZRVKLiveKitDelegate>& delegate) {
    std::shared_ptr<ZRVKPublisher> p;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Held weakly: the caller has to keep the delegate alive.
        m_liveDelegate = delegate;
        p = m_publisher;
    }
    // The running push tells the new delegate from now on.
    if (p) p->setDelegate(delegate);
}

uint64_t ZRVKLive::streamType() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streamType;
}

// Stores the type without the check for open paths that setPushStreamType makes; the paths
// themselves are chosen only in a start.
void ZRVKLive::setStreamType(uint64_t type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streamType = type;
}

bool ZRVKLive::autoBitrate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_autoBitrate;
}

// The returned shared pointer keeps the publisher alive for the caller even if a stop drops it
// meanwhile.
std::shared_ptr<ZRVKPublisher> ZRVKLive::publisher() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_publisher;
}

// Returned by value, like the other getters here, because a reference could be read after the lock
// is gone.
std::optional<std::string> ZRVKLive::sessionId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionId;
}

// An id set before a start is used by it, since startPushStream makes one only when none is
// stored; nullopt therefore asks for a fresh id.
void ZRVKLive::setSessionId(const std::optional<std::string>& sid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionId = sid;
}

std::optional<std::string> ZRVKLive::publishAddr() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_publishAddr;
}

// Stores even while publishing, where preparePushStream would refuse; the running push keeps the
// address it was started with.
void ZRVKLive::setPublishAddr(const std::optional<std::string>& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publishAddr = address;
}

std::optional<std::string> ZRVKLive::sign() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sign;
}

std::optional<std::string> ZRVKLive::uid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uid;
}

std::optional<std::string> ZRVKLive::cid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cid;
}

std::optional<std::string> ZRVKLive::schedulingAddress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_schedulingAddress;
}

std::optional<std::string> ZRVKLive::sn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sn;
}

std::optional<ZRVKDictionary> ZRVKLive::schedulingParams() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy goes out, just as setSchedulParams keeps a copy, so changes the caller makes to the
    // result do not reach the stored dictionary.
    if (!m_schedulingParams) return std::nullopt;
    return m_schedulingParams->copy();
}
