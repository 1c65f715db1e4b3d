/*
 * Drives one push around a ZRVKPublishKit bridge. startPublish picks the path: a stored address
 * goes straight to startStream, otherwise doScheduling sends a request whose answer returns
 * through scheduleCB to onScheduleAnswer, and both paths meet in openLocked. Session events come
 * back through callback_t to onSessionEvent, which builds the delegate's dictionary from the
 * stored scheduling result. Where two locks nest, m_lifecycleMutex is taken before m_mutex. The
 * encoded-frame methods take neither of them; they work with atomic flags and m_heldAudioMutex.
 */
#include "publishing/ZRVKPublisher.h"

#include "ZRVKCommonCloudControl.h"
#include "ZRVKCommonPrefs.h"
#include "ZRVKCommonStatisticsEntry.h"
#include "ZRVKToolUtils.h"
#include "dispatch/dispatch.h"
#include "logging/ZRVKLiveLogger.h"
#include "publishing/ZRVKCloudControlKeys.h"
#include "routing/ZRVKDataDistributeCenter.h"
#include "url_mask.h"

#include <json-c/json.h>

#include <climits>
#include <cstring>
#include <map>

namespace {

/* Publishers by id; ids are never reused, so a stale id resolves to nothing. */
struct Registry {
    std::mutex mutex;
    // Ids start at 1, so a context made from one is never a null pointer.
    uint64_t nextId = 1;
    // Weak entries: the registry can find a publisher but does not keep it alive.
    std::map<uint64_t, std::weak_ptr<ZRVKPublisher>> publishers;
};

Registry& registry() {
    static auto* r = new Registry();  // lives to the end: late callbacks may still ask
    return *r;
}

// The context is the number itself, not an address: id 7 travels as pointer value 7. It must not
// be dereferenced, only turned back into an id by resolve.
void* context_of(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// The pointer borrows from s and is good only while that string lives unchanged. An empty optional
// gives null, whereas an empty string still gives a valid pointer.
const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

ZRVKPublisher::ZRVKPublisher() = default;

std::shared_ptr<ZRVKPublisher> ZRVKPublisher::init() {
    // The constructor is private, so make_shared cannot reach it; plain new inside this static
    // member can.
    std::shared_ptr<ZRVKPublisher> p(new ZRVKPublisher());
    p->m_publisher = std::make_shared<ZRVKPublishKit>();
    p->m_isKeyFrame.store(false);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The id has to exist before a request or a session is made, because both hand it out as
        // their context.
        p->m_id = r.nextId++;
        r.publishers[p->m_id] = p;
    }
    p->publish_set_cloud_control_info();
    return p;
}

// The weak entry has already expired when this runs, so resolve returns null even before the
// erase. Erasing keeps the map from filling up with dead ids.
ZRVKPublisher::~ZRVKPublisher() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.publishers.erase(m_id);
    }
    zrvk_live_log(ZRVKLiveLogger::kInfo, "%s", "-[ZRVKPublisher dealloc]");
}

// Turns a callback context back into a publisher, or null when it is gone. The caller must hold
// the returned pointer for the whole callback, or the publisher could die on another thread
// midway. That pointer may become the last reference, and the destructor takes the registry mutex,
// so it must not be released while that mutex is held.
std::shared_ptr<ZRVKPublisher> ZRVKPublisher::resolve(void* context) {
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.publishers.find(id);
    return it == r.publishers.end() ? nullptr : it->second.lock();
}

void ZRVKPublisher::setString(std::string* field, const std::string& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *field = v;
}

// Storing nullopt has a meaning for later steps: without m_schedulUrl, doScheduling takes the
// default address, and without m_publishAddr, startPublish goes through scheduling.
void ZRVKPublisher::setOpt(std::optional<std::string>* field, const std::optional<std::string>& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *field = v;
}

void ZRVKPublisher::setSchedulParams(const std::optional<ZRVKDictionary>& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_schedulParams = v;  // held, like the platform's dictionary property
}

void ZRVKPublisher::setDelegate(const std::weak_ptr<ZRVKLiveKitDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delegate = delegate;
}

CloudControlPubAll ZRVKPublisher::cloudControlInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ccInfo;
}

ZRVKPublisher::ScheduleState ZRVKPublisher::scheduleState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_schedule;
}

// The delegate is promoted under the lock but called after its release, so it may use this
// object's setters and getters without locking m_mutex twice. A delegate that has died is skipped.
void ZRVKPublisher::tellDelegate(bool status, const ZRVKDictionary* dict) {
    std::shared_ptr<ZRVKLiveKitDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        delegate = m_delegate.lock();
    }
    if (delegate) delegate->onPreparePublishWithStatus(status, dict);
}

void ZRVKPublisher::startPublish() {
    std::string sid, uid, cid, version;
    std::optional<std::string> addr, streamId;
    {
        // m_stoped must be cleared before startStream or onScheduleAnswer reads it, or both would
        // give up as stopped. The scope ends early because startStream locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        m_stoped.store(false);
        m_publishing.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sid = m_liveSessionId;
        uid = m_uid;
        cid = m_cid;
        version = m_sdkVersion;
        // An empty address counts as none, so it leads to scheduling just as nullopt does. The
        // stream id is reported to the statistics only together with an address.
        if (m_publishAddr && !m_publishAddr->empty()) addr = m_publishAddr;
        streamId = addr ? m_streamId : std::nullopt;
    }
    ZRVKDictionary kv;
    kv.setString("module", "recoder");
    kv.setString("sdk_ver", version);
    ZRVKCommonStatisticsEntry::sharedInstance()->userStart(sid, uid, cid, "WIFI", streamId, kv);
    if (addr)
        startStream(addr);
    else
        doScheduling();
}

std::string ZRVKPublisher::dictionaryToJson(const ZRVKDictionary& dict) {
    // json-c keeps ownership of the returned text inside the object; the conversion to std::string
    // copies it before the dictionary can change or go away.
    return json_object_to_json_string_ext(dict.object(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void ZRVKPublisher::doScheduling() {
    std::optional<std::string> params;
    std::string url, sign, sid;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Serialised under the lock: a setter could otherwise replace the dictionary meanwhile,
        // and json-c writes the text into a buffer cached in the object itself.
        if (m_schedulParams) params = dictionaryToJson(*m_schedulParams);
        url = m_schedulUrl ? *m_schedulUrl : ZRVKCommonPrefs::sharedPrefs()->defaultScheduleAddress();
        sign = m_sign;
        sid = m_liveSessionId;
    }
    if (params) zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive jsonParams:%s", params->c_str());

    // The request only borrows c_str() pointers, so url, sign and params must stay alive and
    // unchanged until the doScheduling call below returns. Without a dictionary, params is passed
    // as null.
    schedule_request_t request{};
    request.url = url.c_str();
    request.reserved1 = 0;
    request.reserved2 = nullptr;
    request.params = c_or_null(params);
    request.needPublicAddr = 1;
    request.needAlias = 1;
    request.codec = "h265";
    request.quality = "sd";
    request.scope = "all";
    request.reserved3 = nullptr;
    request.reserved4 = nullptr;
    request.sign = sign.c_str();
    request.callback = &ZRVKPublisher::scheduleCB;
    request.context = context_of(m_id);
    // A refusal is reported to the delegate at once; an accepted request gets its answer through
    // scheduleCB.
    if (!ZRVKCommonScheduleEntry::sharedInstance()->doScheduling(sid, &request)) {
        tellDelegate(false, nullptr);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive schedule_do_scheduling failed!");
    }
}

void ZRVKPublisher::scheduleCB(ZRVKEEvent event, const char* /*text*/, const void* result, void* context) {
    auto self = resolve(context);
    if (!self) {
        zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive when schedule callback publisher had released");
        return;
    }
    self->onScheduleAnswer(event, static_cast<const schedule_result_t*>(result));
}

void ZRVKPublisher::onScheduleAnswer(ZRVKEEvent event, const schedule_result_t* result) {
    // A failure event and a null result are handled alike. After a stop the outcome is only
    // logged, so the delegate gets no late failure for a push the application has ended.
    if (event == kScheduleFailed || !result) {
        if (m_stoped.load()) {
            zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive when schedule callback publisher had released");
            return;
        }
        tellDelegate(false, nullptr);
        zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive schedule_do_scheduling failed!");
        return;
    }
    bool opened = false;
    {
        // Held over the open: a stop either came first (nothing opens) or
        // waits until the session exists, so its free finds the session.
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (m_stoped.load()) {
            zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive when schedule callback publisher had released");
            return;
        }
        // Copies a C string into an owned one and keeps null apart from empty: null becomes
        // nullopt, an empty text stays an empty string.
        auto str = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
        std::string sn, mainAddr;
        {
            // All fields change under one lock, so scheduleState cannot return a mix of two
            // answers. The block must close before openLocked, which locks m_mutex again.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_schedule.proto = result->proto;
            m_schedule.appKey = str(result->appKey);
            m_schedule.sn = str(result->sn);
            m_schedule.encodeType = str(result->encodeType);
            m_schedule.mainAddr = str(result->mainAddr);
            m_schedule.sn_alias = str(result->sn_alias);
            m_schedule.publicMainAddr = str(result->publicMainAddr);
            m_schedule.isRTC = result->isRTC;
            m_schedule.isMerge = result->isMerge;
            m_schedule.isp = str(result->isp);
            m_schedule.appID = str(result->appID);
            m_schedule.token = str(result->token);
            m_schedule.aesKey = str(result->aesKey);
            sn = m_schedule.sn.value_or("");
            mainAddr = m_schedule.mainAddr.value_or("");
        }
        zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive SN:%s mainAddr:%s", sn.c_str(), mask_stream_url(mainAddr).c_str());
        zrvk_live_log(ZRVKLiveLogger::kInfo, "ZRVKLive schedule_do_scheduling successed!");
        opened = openLocked(std::nullopt);
    }
    // Told after the lifecycle lock is gone: a delegate that reacts with stopPublish would
    // otherwise wait for a mutex this thread still holds.
    if (!opened) tellDelegate(false, nullptr);
}

// Derives the settings from the routing centre's current values, so they are computed afresh for
// each open. Values that do not fit are marked, not clamped: a bitrate or key-frame interval of -1
// makes openLocked refuse the open.
media_settings_t ZRVKPublisher::currentMediaSettings() const {
    auto centre = ZRVKDataDistributeCenter::sharedInstance();
    media_settings_t m{};
    // Type 2 means no video input; the output format then stays at H264 whatever codec is active.
    const bool audioOnly = m_publishType.load() == 2;
    const bool hevc = centre->activeVideoCodecType() != 0;
    m.inputVideoFormat = audioOnly ? PUB_VIDEO_NONE : (hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264);
    m.outputVideoFormat = (!audioOnly && hevc) ? PUB_VIDEO_H265 : PUB_VIDEO_H264;
    m.reserved1 = 0;
    CGSize size = centre->videoEncoderOutputSize();
    // Drops the fraction, so 719.9 becomes 719. Zero, negative, NaN and too large values give 0,
    // because converting an out-of-range double to an integer is undefined.
    auto cut = [](double v) -> int32_t { return (v > 0 && v < INT32_MAX) ? static_cast<int32_t>(v) : 0; };
    m.inputWidth = m.outputWidth = cut(size.width);
    m.inputHeight = m.outputHeight = cut(size.height);
    m.rotation = 0;
    m.reserved2 = 2;
    // Widened before multiplying so the product cannot wrap: 1500 gives 1500000, while 2147484
    // gives 2147484000, which exceeds INT32_MAX and becomes -1.
    const int64_t bitrate = static_cast<int64_t>(centre->videoEncoderBitrate()) * 1000;
    m.bitrate = m.peekBitrate = (bitrate >= 0 && bitrate <= INT32_MAX) ? static_cast<int32_t>(bitrate) : -1;
    m.fps = centre->videoEncoderFps();
    m.reserved3 = 0;
    // Interval times frame rate gives a distance in pictures: an interval of 2 at 15 fps yields
    // 30.
    const int64_t idr = static_cast<int64_t>(centre->videoEncoderKeyframeInterval()) * centre->videoEncoderFps();
    m.IDRInterval = (idr >= 0 && idr <= INT32_MAX) ? static_cast<int32_t>(idr) : -1;
    m.inputAudioFormat = PUB_AUDIO_AAC;
    m.targetAudioFormat = PUB_AUDIO_AAC;
    m.sampleRate = 44100;
    m.audioBitrate = 64000;
    m.channels = 1;
    m.bitsPerSample = 16;
    m.isHEAAC = false;
    return m;
}

// The caller must hold m_lifecycleMutex and must not hold m_mutex, which is taken here. True means
// openStream accepted the settings; whether the connection succeeded is reported separately
// through callback_t.
bool ZRVKPublisher::openLocked(const std::optional<std::string>& address) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        name = m_liveSessionId;
    }
    std::optional<std::string> addr = address;  // lives over the open
    publish_settings_t settings{};
    settings.base.name = const_cast<char*>(name.c_str());
    settings.base.eventCB = &ZRVKPublisher::callback_t;
    settings.base.eventContext = context_of(m_id);
    settings.base.reservedCB = nullptr;
    settings.base.reservedContext = nullptr;
    settings.base.intParam1 = 9;
    settings.base.intParam2 = 0;
    settings.rtmpPushAddr = addr ? const_cast<char*>(addr->c_str()) : nullptr;
    settings.mp4FilePath = nullptr;
    settings.isOnlyToFile = false;
    settings.recorderOption = false;
    settings.encodedCB = nullptr;
    settings.encodedContext = nullptr;

    media_settings_t media = currentMediaSettings();
    bool ret = false;
    if (media.bitrate < 0 || media.IDRInterval < 0) {
        zrvk_live_log(ZRVKLiveLogger::kError, "ZRVKLive bitrate or key-frame interval out of range");
    } else {
        ret = m_publisher->openStream(&settings, &media);
    }
    zrvk_live_log(ZRVKLiveLogger::kInfo, "sn:ZRVKLive openStream ret:%d", ret ? 1 : 0);
    // Applied on every open, because setAutoBitrete passes on changes only and would not repeat a
    // value chosen earlier.
    m_publisher->publish_set_autoadjust_stateWithopen(m_autoBitrete.load());
    return ret;
}

void ZRVKPublisher::startStream(const std::optional<std::string>& address) {
    bool opened = false;
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        // A stop that came first ends the start quietly, without a delegate call.
        if (m_stoped.load()) return;
        opened = openLocked(address);
    }
    // The application would otherwise wait for an answer that never comes.
    if (!opened) tellDelegate(false, nullptr);
}

void ZRVKPublisher::callback_t(int /*handle*/, EEvent event, const void* /*parameter*/, void* context) {
    // self keeps the publisher alive until onSessionEvent has returned.
    auto self = resolve(context);
    if (!self) {
        zrvk_live_log(ZRVKLiveLogger::kDebug, "ZRVKLive event %d for a released publisher", static_cast<int>(event));
        return;
    }
    self->onSessionEvent(event);
}

// The connected flag is set even after a stop, but the delegate is told only while the push is not
// stopped. Success and failure carry the same dictionary and differ in the status; other events
// are just logged.
void ZRVKPublisher::onSessionEvent(EEvent event) {
    if (event == EEVENT_CONNECTED) m_connected.store(true);
    if ((event == EEVENT_CONNECTED || event == EEVENT_CONNECT_FAILED) && !m_stoped.load()) {
        const bool ok = event == EEVENT_CONNECTED;
        zrvk_live_log(ZRVKLiveLogger::kInfo, "publish connect %s", ok ? "success" : "failed");
        ZRVKDictionary dict;
        ScheduleState s = scheduleState();
        ZRVKToolUtils::setStringToDictionary(&dict, "streamId", s.sn);
        ZRVKToolUtils::setStringToDictionary(&dict, "encode", s.encodeType);
        // For h265 the main address is handed over as publish264Url and the public one as
        // publishUrl. For other encode types publishUrl is the main address itself.
        if (s.encodeType && *s.encodeType == "h265") {
            ZRVKToolUtils::setStringToDictionary(&dict, "publishUrl", s.publicMainAddr);
            ZRVKToolUtils::setStringToDictionary(&dict, "streamIdAlias", s.sn_alias);
            ZRVKToolUtils::setStringToDictionary(&dict, "publish264Url", s.mainAddr);
        } else {
            ZRVKToolUtils::setStringToDictionary(&dict, "publishUrl", s.mainAddr);
        }
        tellDelegate(ok, &dict);
    }
    zrvk_live_log(ZRVKLiveLogger::kInfo, "publish event ret:%d", static_cast<int>(event));
}

namespace {
// Seconds of a time (0 for an invalid one).
double seconds_of(CMTime t) { return CMTIME_IS_VALID(t) ? static_cast<double>(t.value) / t.timescale : 0; }
}  // namespace

void ZRVKPublisher::videoEncodedFrame(const CMSampleBufferRef& sampleBuffer, bool keyFrame) {
    if (!m_publishing.load()) return;
    // Once the stream has started, frames go straight through without touching m_heldAudioMutex.
    if (m_isKeyFrame.load()) {
        m_publisher->videoEncodedFrame(sampleBuffer);
        return;
    }
    if (!keyFrame) {
        // The first key frame came before the connection could take it:
        // waiting for the encoder's next one would lose a whole interval.
        // One request until a key frame comes: the pictures already in the
        // encoder must not ask again and make a second one.
        if (m_connected.load() && !m_keyFrameRequested.exchange(true))
            ZRVKDataDistributeCenter::sharedInstance()->requestVideoKeyFrame();
        return;
    }
    // Reopens the request: if the session refuses this key frame, a later non-key frame may ask
    // the encoder again.
    m_keyFrameRequested.store(false);
    // The first key frame. Held under the lock, so audio arriving meanwhile
    // waits and follows the held-back frames in order.
    std::lock_guard<std::mutex> lock(m_heldAudioMutex);
    const double keyTime = seconds_of(CMSampleBufferGetPresentationTimeStamp(sampleBuffer));
    std::deque<std::pair<ZRVKData, CMTime>> after;
    std::optional<std::pair<ZRVKData, CMTime>> primer;
    // With a key frame at 2.00 s and held audio at 1.95, 1.98, 2.00 and 2.02, primer ends as 1.98
    // (1.95 is overwritten) and after holds 2.00 and 2.02. An invalid audio time counts as 0 and
    // so falls before a key frame with a positive time.
    for (auto& a : m_heldAudio) {
        if (seconds_of(a.second) < keyTime)
            primer = std::move(a);  // the newest one before the key frame
        else
            after.push_back(std::move(a));
    }
    m_heldAudio.clear();
    // The session's FLV header step needs the audio configuration before
    // the key frame: one audio frame goes first, which it takes the
    // configuration from and does not write.
    if (!primer && !after.empty()) {
        primer = std::move(after.front());
        after.pop_front();
    }
    if (primer) m_publisher->audioEncodedFrame(primer->first, primer->second);
    // Only a key frame the open session took starts the stream: one dropped
    // for want of a session would let it begin mid-GOP.
    if (!m_publisher->videoEncodedFrame(sampleBuffer)) {
        // The later audio returns to the backlog and the latch stays clear, so the next key frame
        // runs through the same steps again.
        m_heldAudio = std::move(after);
        return;
    }
    m_isKeyFrame.store(true);
    // Audio from the key frame's time on, which came while it was encoded.
    for (auto& a : after) m_publisher->audioEncodedFrame(a.first, a.second);
}

void ZRVKPublisher::audioEncodedFrame(const ZRVKData& data, CMTime pts) {
    if (!m_publishing.load()) return;
    // An audio-only push has no key frame to wait for, so its frames skip the backlog.
    if (ZRVKDataDistributeCenter::sharedInstance()->videoPushStreamWedge() && !m_isKeyFrame.load()) {
        std::lock_guard<std::mutex> lock(m_heldAudioMutex);
        // Checked again under the lock: the key frame may have gone out while this thread waited,
        // and a frame queued after that would never be sent.
        if (!m_isKeyFrame.load()) {
            // Held back until the first key frame; a bounded backlog.
            if (m_heldAudio.size() >= kMaxHeldAudio) m_heldAudio.pop_front();
            m_heldAudio.emplace_back(data, pts);
            return;
        }
    }
    m_publisher->audioEncodedFrame(data, pts);
}

void ZRVKPublisher::setAutoBitrete(bool on) {
    // exchange returns the previous value, so setting the same state again does not reach the
    // bridge.
    if (m_autoBitrete.exchange(on) == on) return;
    m_publisher->publish_set_autoadjust_stateWithopen(on);
}

void ZRVKPublisher::sendUserData(const ZRVKData& data, bool withVideoFrame) {
    // The length is passed on as int32_t, so a larger buffer is dropped rather than sent with a
    // wrapped size. Null data is dropped too.
    if (!data || data->size() > static_cast<size_t>(INT32_MAX)) return;
    std::vector<uint8_t> bytes(*data);
    m_publisher->publish_session_send_userdata(bytes.data(), static_cast<int32_t>(bytes.size()), withVideoFrame);
}

void ZRVKPublisher::transH264(bool trans) {
    ZRVKCommonStatisticsEntry::sharedInstance()->notify_set_trans264(liveSessionId(), trans);
    m_publisher->transH264();
}

std::string ZRVKPublisher::liveSessionId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_liveSessionId;
}

void ZRVKPublisher::resetStreamConfiguration() { m_publisher->resetStreamConfiguration(); }

void ZRVKPublisher::publish_set_cloud_control_info() {
    ZRVKDictionary dict = ZRVKCommonCloudControl::sharedInstance()->fetchPublisherCCInfo();
    CloudControlPubAll info;
    // Fetched and converted into a local before locking, so m_mutex covers just the copy. The
    // bridge receives the address of that local, not of m_ccInfo, which another call could
    // overwrite.
    zrvk_cloud_control_from_dictionary(dict, &info);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ccInfo = info;
    }
    m_publisher->publish_set_cloud_control_info(&info);
}

// Returns before the session is freed. Once the flags are set, both frame gates are closed and no
// session opens until startPublish clears m_stoped.
void ZRVKPublisher::stopPublish() {
    std::string sid;
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        m_stoped.store(true);
        m_publishing.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sid = m_liveSessionId;
    }
    std::shared_ptr<ZRVKPublishKit> kit = m_publisher;  // the task holds the bridge
    // The task captures copies of the bridge pointer and the session id, not this, so the
    // publisher may be destroyed before it runs.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [kit, sid] {
        kit->publish_free_sessionWithReason(1, false);
        ZRVKCommonStatisticsEntry::sharedInstance()->userStop(sid);
    });
}
