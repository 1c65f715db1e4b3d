/*
 * Carries encoded frames and control calls from the facade into one session of the C publishing
 * interface. The private open sets the session up and raises m_sessionInited; from then on the two
 * frame methods, serialised on the publish queue, convert times, copy the bytes, send them and
 * tell the observer. Video frames also supply the parameter sets, which are collected and offered
 * even before the session is ready. publish_free_sessionWithReason ends the session and undoes the
 * initialize made by open.
 */
#include "publishing/ZRVKPublishKit.h"

#include "ZRVKToolDeviceModel.h"
#include "publish.h"
#include "zrvk_log.h"

#include <cstring>

// The queue is serial so that audio and video, arriving on different threads, enter the session
// one frame at a time.
ZRVKPublishKit::ZRVKPublishKit() : m_publishQueue(dispatch_queue_create("com.zrvklive.publishQueue", DISPATCH_QUEUE_SERIAL)) {}

// Frees no session: the owner has to call publish_free_sessionWithReason before letting go of the
// object.
ZRVKPublishKit::~ZRVKPublishKit() { ZLOGI("%s", "-[ZRVKPublishKit dealloc]"); }

bool ZRVKPublishKit::open(publish_settings_t* settings, media_settings_t* media, const uint8_t* respawnInfo,
                          uint64_t len, bool respawn) {
    publish_initialize();
    int handle = publish_new_session(settings);
    // Stored before it is checked, because the later calls, the free included, take the handle
    // from here.
    m_publishHandle.store(handle);
    if (handle <= 0) {
        // Nothing will free this session, so nothing else pairs the initialize.
        publish_cleanup();
        ZLOGE("publish bridge: new session failed [%d]", handle);
        return false;
    }
    int rc = publish_media_settings(handle, media);
    // From here on a failure leaves the session and its initialize in place. The handle is already
    // stored, so publish_free_sessionWithReason can release both.
    if (rc != 0) {
        ZLOGE("publish bridge: media settings of session[%d] failed [%d]", handle, rc);
        return false;
    }
    rc = respawn ? publish_session_respawn(handle, respawnInfo, len) : publish_session_connect(handle);
    if (rc != 0) {
        ZLOGE("publish bridge: %s of session[%d] failed [%d]", respawn ? "respawn" : "connect", handle, rc);
        return false;
    }
    m_isHevc.store(media && media->inputVideoFormat == PUB_VIDEO_H265);
    // Raised last: until then both frame methods send nothing, so no frame reaches a session that
    // has yet to get its media settings or its connect.
    m_sessionInited.store(true);
    return true;
}

bool ZRVKPublishKit::openStream(publish_settings_t* settings, media_settings_t* media) {
    return open(settings, media, nullptr, 0, false);
}

bool ZRVKPublishKit::reOpenStream(publish_settings_t* settings, media_settings_t* media, const uint8_t* respawnInfo,
                                  uint64_t len) {
    return open(settings, media, respawnInfo, len, true);
}

// Example: value 93003 at time scale 90000 is 1 whole second and a remainder of 3003, giving 1000
// + 3003 * 1000 / 90000 = 1033 ms, rounded down. A null ms only checks the time.
bool ZRVKPublishKit::millisecondsOf(CMTime time, uint64_t* ms) {
    if (!(time.flags & kCMTimeFlags_Valid) || time.timescale <= 0 || time.value < 0) return false;
    const uint64_t value = static_cast<uint64_t>(time.value);
    const uint64_t scale = static_cast<uint64_t>(time.timescale);
    // Whole seconds and the remainder apart: no overflow, no rounding drift.
    if (ms) *ms = (value / scale) * 1000 + (value % scale) * 1000 / scale;
    return true;
}

// The caller holds m_mutex. The bytes are copied because the pointers obtained here belong to the
// format description and may not outlive the sample.
void ZRVKPublishKit::read_parameter_sets(const CMSampleBufferRef& sampleBuffer) {
    CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(sampleBuffer);
    if (!description) return;
    auto read = [&](size_t index, std::vector<uint8_t>* into) {
        // A set already held is kept, so a later frame fills only what is missing.
        if (!into->empty()) return;
        const uint8_t* p = nullptr;
        size_t size = 0;
        OSStatus st = m_isHevc.load()
                          ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(description, index, &p, &size, nullptr, nullptr)
                          : CMVideoFormatDescriptionGetH264ParameterSetAtIndex(description, index, &p, &size, nullptr, nullptr);
        if (st == 0 && p && size > 0) into->assign(p, p + size);
    };
    if (m_isHevc.load()) {
        // The HEVC getter exists from iOS 11 on; below that the sets stay empty and nothing is
        // handed over.
        if (ZRVKToolDeviceModel::platformVersion() < 11) return;
        // HEVC descriptions list VPS, SPS and PPS in this order; H.264 has no VPS, so its SPS
        // starts at index 0.
        read(0, &m_vps);
        read(1, &m_sps);
        read(2, &m_pps);
    } else {
        read(0, &m_sps);
        read(1, &m_pps);
    }
}

// The caller holds m_mutex. This runs for every video frame with data and returns at once after
// the first accepted hand-over. SPS and PPS are required; a missing VPS goes in as null with
// length 0.
void ZRVKPublishKit::hand_over_parameter_sets() {
    if (m_sps.empty() || m_pps.empty() || m_handedOver) return;
    int rc = publish_update_ios_avcC_extra_data(m_publishHandle.load(), m_sps.data(), static_cast<int>(m_sps.size()),
                                                m_pps.data(), static_cast<int>(m_pps.size()),
                                                m_vps.empty() ? nullptr : m_vps.data(), static_cast<int>(m_vps.size()));
    // Only a session that took them has them: before the session exists
    // (-1) they are offered again with the next frame.
    if (rc == 0) {
        m_handedOver = true;
        m_handOvers.fetch_add(1);
    }
}

bool ZRVKPublishKit::videoEncodedFrame(const CMSampleBufferRef& sampleBuffer) {
    CMSampleBufferRef sample = sampleBuffer;  // held until the work is done
    bool taken = false;
    // The block may write to the local taken by reference because dispatch_sync returns only after
    // it has run. For the same reason neither frame method may be called from the publish queue
    // itself, for example from the observer: it would wait for itself forever.
    dispatch_sync(m_publishQueue, [this, sample, &taken] {
        CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
        size_t length = block ? CMBlockBufferGetDataLength(block) : 0;
        if (!block || length == 0) return;  // nothing to send, nothing read
        auto data = std::make_shared<std::vector<uint8_t>>(length);
        // A block buffer may consist of several separate pieces; the copy makes them one run of
        // bytes.
        if (CMBlockBufferCopyDataBytes(block, 0, length, data->data()) != 0) {
            ZLOGE("publish bridge: video frame data unreadable, dropped");
            return;
        }
        {
            // Done before the m_sessionInited test, so parameter sets that come with an early
            // frame are kept even though the frame itself is not sent. The lock ends before the
            // send, so a reset does not wait for it.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_sps.empty() || m_pps.empty()) read_parameter_sets(sample);
            hand_over_parameter_sets();
        }
        ZRVKData frame = writeVideoFrames({data});
        if (!m_sessionInited.load()) return;
        uint64_t ms = 0;
        if (!millisecondsOf(CMSampleBufferGetPresentationTimeStamp(sample), &ms)) {
            ZLOGW("publish bridge: video frame without a usable time, dropped");
            return;
        }
        // The C interface takes the length as an int, and a larger size would change value in the
        // cast.
        if (frame->size() > static_cast<size_t>(INT32_MAX)) {
            ZLOGE("publish bridge: video frame too large, dropped");
            return;
        }
        // The const_cast touches only this call's own joined copy, not the encoder's sample. The
        // one presentation time fills both time arguments.
        taken = publish_send_frame(m_publishHandle.load(), 1, const_cast<uint8_t*>(frame->data()),
                                   static_cast<int>(frame->size()), ms, ms, nullptr) == 0;
        if (taken) tell_observer(1, ms);
    });
    return taken;
}

void ZRVKPublishKit::audioEncodedFrame(const ZRVKData& data, CMTime pts) {
    ZRVKData held = data;
    dispatch_sync(m_publishQueue, [this, held, pts] {
        // Audio before the session is ready is dropped without a log line; unlike video, it leaves
        // nothing behind for later frames.
        if (!m_sessionInited.load() || !held || held->empty()) return;
        uint64_t ms = 0;
        if (!millisecondsOf(pts, &ms)) {
            ZLOGW("publish bridge: audio frame without a usable time, dropped");
            return;
        }
        if (held->size() > static_cast<size_t>(INT32_MAX)) return;
        // The session reads the bytes only; it gets a copy it may change.
        std::vector<uint8_t> bytes(*held);
        if (publish_send_frame(m_publishHandle.load(), 0, bytes.data(), static_cast<int>(bytes.size()), ms, ms,
                               nullptr) == 0)
            tell_observer(0, ms);
    });
}

void ZRVKPublishKit::setFrameSentObserver(FrameSentObserver observer) {
    // Since tell_observer calls the observer under this same mutex, the previous observer is no
    // longer running once this returns. An observer must not call this method itself, as the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observer = std::move(observer);
}

void ZRVKPublishKit::tell_observer(int kind, uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    if (m_observer) m_observer(kind, ms);
}

// Joins the buffers in order and skips null ones. The result is a new buffer and never null, only
// empty when there is nothing to join.
ZRVKData ZRVKPublishKit::writeVideoFrames(const std::vector<ZRVKData>& frames) {
    auto joined = std::make_shared<std::vector<uint8_t>>();
    size_t total = 0;
    for (const auto& f : frames)
        if (f) total += f->size();
    joined->reserve(total);
    for (const auto& f : frames)
        if (f) joined->insert(joined->end(), f->begin(), f->end());
    return joined;
}

void ZRVKPublishKit::resetStreamConfiguration() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vps.clear();
    m_sps.clear();
    m_pps.clear();
    // Clearing the marker with the copies makes the next video frame read its sets afresh and
    // offer them to the session again. No other method clears it.
    m_handedOver = false;
}

int32_t ZRVKPublishKit::publish_free_sessionWithReason(int32_t reason, bool isSwitch) {
    int rc = publish_free_session(m_publishHandle.load(), reason, isSwitch);
    // When the free is refused, the parameter sets and the initialize stay as they were and the
    // caller gets the error code.
    if (rc != 0) return rc;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vps.clear();
        m_sps.clear();
        m_pps.clear();
    }
    return publish_cleanup();
}

// The leading :: matters in this and the following wrappers: they share their names with the C
// functions, and without it the call would resolve to the method itself.
int32_t ZRVKPublishKit::publish_get_stats(stat_info_t* stats) { return ::publish_get_stats(m_publishHandle.load(), stats); }

int32_t ZRVKPublishKit::publish_get_brief_stats(StatisticsBriefInfo* brief) {
    return ::publish_get_brief_stats(m_publishHandle.load(), brief);
}

std::string ZRVKPublishKit::publish_get_sn() {
    char buffer[512];
    // An empty string to start with, so a call that writes nothing yields "". The last byte is set
    // again afterwards, which bounds the name at 511 characters.
    buffer[0] = '\0';
    ::publish_get_sn(m_publishHandle.load(), buffer, sizeof(buffer));
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

int32_t ZRVKPublishKit::publish_update_resolutionWithWidth(int32_t width, int32_t height) {
    return ::publish_update_resolution(m_publishHandle.load(), width, height);
}

void ZRVKPublishKit::publish_force_reconnect_with_newSid(const char* sid, const char* ip, uint16_t port) {
    ::publish_force_reconnect_with_new(m_publishHandle.load(), sid, ip, port);
}

int32_t ZRVKPublishKit::publish_set_autoadjust_stateWithopen(bool open) {
    return ::publish_set_autoadjust_state(m_publishHandle.load(), open);
}

int32_t ZRVKPublishKit::publish_get_adjust_bitrate() {
    return static_cast<int32_t>(::publish_get_adjust_bitrate(m_publishHandle.load()));
}

int32_t ZRVKPublishKit::publish_session_pause() { return ::publish_session_pause(m_publishHandle.load()); }

int32_t ZRVKPublishKit::publish_session_resume() { return ::publish_session_resume(m_publishHandle.load()); }

int32_t ZRVKPublishKit::publish_session_send_userdata(const uint8_t* bytes, int32_t length, bool immediate) {
    return ::publish_session_send_userdata(m_publishHandle.load(), bytes, length, immediate);
}

void ZRVKPublishKit::publish_set_cloud_control_info(const CloudControlPubAll* info) {
    ::publish_set_cloud_control_info(info);
}

void ZRVKPublishKit::transH264() { ::publish_session_notify_stream_status_immediate(m_publishHandle.load()); }

bool ZRVKPublishKit::parameterSetsHandedOver() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handedOver;
}

// Returned by value under the lock, so a reset or a new frame cannot change the bytes while the
// caller reads them.
std::vector<uint8_t> ZRVKPublishKit::vps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vps;
}
std::vector<uint8_t> ZRVKPublishKit::sps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sps;
}
std::vector<uint8_t> ZRVKPublishKit::pps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pps;
}
