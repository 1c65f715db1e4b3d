/*
 * Puts a C interface over Publisher sessions, which callers know only by integer handle. An
 * exported function wraps its call in guarded() or a sibling, which turns an exception into a
 * return value, and inside it the matching _impl function does the work. The session functions
 * look the handle up in HandleManager, answer an unknown one with PUB_ERR_NO_SESSION or their own
 * neutral result, then pass the arguments to the session and log the outcome. A session begins
 * with publish_new_session, whose handle the other session calls need, and ends with
 * publish_free_session. The only state kept here is a process-wide counter that limits debug
 * logging of frames.
 */
#include "publish.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "Publisher.h"
#include "respawn_record.h"
#include "zrvk_core.h"
#include "zrvk_handle.h"
#include "zrvk_log.h"

namespace {

// Only written to the log by publish_initialize; no code here compares or parses it.
const char kTransportVersion[] = "4.2.0.21081901";
// Number of frame-send calls that are logged at debug level as well as at trace level.
const int kDebugFrameLines = 100;

/* Frame-send calls of the process, for the first debug lines only. */
std::atomic<uint32_t> g_sendFrameCalls{0};

// Empty when the manager has no Publisher to give for the handle, so each caller tests the result
// first. Holding the returned shared_ptr in a local keeps the session alive until that call ends,
// even if another thread frees the handle in the meantime.
std::shared_ptr<Publisher> find_session(int handle) {
    return HandleManager::GetHM()->GetAs<Publisher>(handle);
}

// Counts the call and tells whether it is among the first ones: fetch_add returns the value before
// the increment, so the first call computes 0 + 1 = 1, the 100th computes 99 + 1 = 100 and is
// still logged, and the 101st is not. Both frame-send functions and all sessions share the one
// counter, and each test uses up a number, so it must be called once per frame.
bool first_frame_lines() { return g_sendFrameCalls.fetch_add(1) + 1 <= static_cast<uint32_t>(kDebugFrameLines); }

/* No exception leaves the C interface. Lengths are checked before anything
 * is allocated; what still throws is answered here: an argument the session
 * could not take (a logic error such as std::length_error) as bad input,
 * anything else (memory, a system call) as a failure. */
template <typename R, typename Body>
R guarded_as(const char* function, int handle, R failure, R badInput, Body&& body) {
    // The order of the handlers matters. bad_alloc and logic_error both derive from
    // std::exception, so the general handler has to come after them or it would take their cases.
    // Only the logic_error branch returns badInput; the others log and fall through to the common
    // failure result.
    try {
        return body();
    } catch (const std::logic_error& e) {
        // The function name and handle come from the wrapper, so the line can be traced to an
        // exported call even though the exception itself knows neither.
        ZLOGE("%s[%d] refused: %s", function, handle, e.what());
        return badInput;
    } catch (const std::bad_alloc&) {
        ZLOGE("%s[%d] failed: out of memory", function, handle);
    } catch (const std::exception& e) {
        ZLOGE("%s[%d] failed: %s", function, handle, e.what());
    } catch (...) {
        ZLOGE("%s[%d] failed: unknown exception", function, handle);
    }
    return failure;
}

// The form for functions that return a status code. A normal result of the body passes through
// unchanged, including its own error codes. The body runs before this returns, which is why
// callers can capture their arguments by reference.
template <typename Body>
int guarded(const char* function, int handle, Body&& body) {
    return guarded_as<int>(function, handle, PUB_ERR_FAILURE, PUB_ERR_BAD_PARAM, std::forward<Body>(body));
}

// For functions without a result: the body is wrapped in a lambda that returns 0 so that
// guarded_as can be reused, and that value is dropped. An exception therefore shows up in the log
// only, and the caller cannot tell that the call failed.
template <typename Body>
void guarded_void(const char* function, int handle, Body&& body) {
    guarded_as<int>(function, handle, 0, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace

/* The functions themselves; the exported names below put each behind guarded(). */
namespace {


int publish_initialize_impl(void) {
    ZLOGI("transport_version[%s]", kTransportVersion);
    return Initialize(0);
}

int publish_cleanup_impl(void) { return Cleanup(0); }

// Returns a handle rather than a status, with 0 meaning that no session was made. Null settings
// give 0 here, and the exported wrapper gives 0 for an exception too.
int publish_new_session_impl(publish_settings_t* settings) {
    ZLOGD("publish_new_session[%p]", static_cast<void*>(settings));
    if (settings == nullptr) return 0;
    const int handle = Publisher::Clone(settings);
    ZLOGD("publish_new_session[%u]", static_cast<unsigned>(handle));
    return handle;
}

// The settings pointer is not checked here; it goes to create_encoder as received. Several of the
// functions below pass their pointers and lengths on in the same way, so the rules for those
// arguments are the session's.
int publish_media_settings_impl(int handle, media_settings_t* settings) {
    ZLOGD("publish_media_settings session[%d] settings[%p]", handle, static_cast<void*>(settings));
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->create_encoder(settings);
    ZLOGT("publish_media_settings[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_free_session_impl(int handle, int reason, bool isSwitch) {
    ZLOGD("publish_free_session[%d] reason[%d] isSwitch[%u]", handle, reason, isSwitch ? 1u : 0u);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // Stored before the handle is destroyed, so that the reason and the switch flag are already in
    // the session when its teardown begins.
    session->SetCloseInfo(reason, isSwitch);
    // The local shared_ptr still owns the session here, so its destructor cannot run inside
    // DestroyHandle. It runs when this function returns, or later if another call still holds the
    // session.
    const int ret = HandleManager::GetHM()->DestroyHandle(0, handle);
    ZLOGT("publish_free_session[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_session_connect_impl(int handle) {
    ZLOGD("publish_session_connect[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->PreConnect();
    ZLOGT("publish_session_connect[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_get_stats_impl(int handle, stat_info_t* stats) {
    ZLOGT("publish_get_stats session[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // Every result other than PUB_OK is folded into PUB_ERR_FAILURE, so the session's more exact
    // code does not reach the caller or the log. publish_get_brief_stats does the same.
    const int ret = session->GetStats(stats) == PUB_OK ? PUB_OK : PUB_ERR_FAILURE;
    ZLOGT("publish_get_stats[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_get_brief_stats_impl(int handle, StatisticsBriefInfo* brief) {
    ZLOGT("publish_get_brief_stats session[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->GetBriefStats(brief) == PUB_OK ? PUB_OK : PUB_ERR_FAILURE;
    ZLOGT("publish_get_brief_stats[%d], ret[%d]", handle, ret);
    return ret;
}

// Has its own result codes: 0 for success, -1 for a null buffer, -2 for a size below 1, -3 for an
// unknown handle, -4 for an object without a base, and -5 for a text that was cut. With -1 and -2
// nothing is written; from then on the buffer holds a terminated string.
int publish_get_sn_impl(int handle, char* buf, int buf_size) {
    ZLOGD("publish_get_sn[%d], buf=%p, buf_size=%d", handle, static_cast<void*>(buf), buf_size);
    if (buf == nullptr) {
        ZLOGD("publish_get_sn[%d], buf is null", handle);
        return -1;
    }
    if (buf_size < 1) {
        ZLOGD("publish_get_sn[%d], buf_size=%d error", handle, buf_size);
        return -2;
    }
    // Done before the lookups, so that a caller who ignores -3 or -4 reads an empty string and not
    // old buffer contents. It needs the size check above, since it writes one byte.
    buf[0] = '\0';
    // The session or its base object.
    std::shared_ptr<ObjectB> object = HandleManager::GetHM()->Get(handle);
    if (!object) {
        ZLOGD("publish_get_sn[%d], object no exist", handle);
        return -3;
    }
    // The serial text is asked of the core under the base object's handle, not under the handle
    // the caller passed; 0 means there is no base to ask.
    const int base = object->GetBaseHandle();
    if (base == 0) {
        ZLOGW("error, the publisher don't have a base[%d]", handle);
        return -4;
    }
    // Zeroed because the result of core_get_sn is not looked at: if it writes nothing, the text is
    // empty and the function returns 0 with an empty string. strnlen keeps the scan within the 128
    // bytes even without a terminator.
    char sn[128] = {0};
    core_get_sn(base, sn, sizeof(sn));
    const size_t length = strnlen(sn, sizeof(sn));
    // One byte is kept for the terminator. With buf_size 8 and a text of 20 characters, room is 7,
    // so 7 characters are copied, buf[7] becomes the terminator and the result is -5. With
    // buf_size 1, room is 0 and only an empty text succeeds.
    const size_t room = static_cast<size_t>(buf_size) - 1;
    const size_t copied = length < room ? length : room;
    std::memcpy(buf, sn, copied);
    buf[copied] = '\0';
    if (copied < length) {
        ZLOGW("publish_get_sn[%d], too long sn", handle);
        return -5;
    }
    return 0;
}

int publish_set_water_mark_state_impl(int handle, bool open) {
    ZLOGD("publish_set_water_mark_state[%d] open[%u]", handle, open ? 1u : 0u);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->setWaterMarkState(open);
    ZLOGT("publish_set_water_mark_state[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_add_water_mark_impl(int handle, const uint8_t* wnv, int wnvLength, const uint8_t* wa, int waLength, int x,
                           int y, int width, int height) {
    ZLOGT("publish_add_water_mark[%d] wnv[%p] wnvLength[%d] wa[%p] waLength[%d] x[%d] y[%d] width[%d] height[%d]",
          handle, static_cast<const void*>(wnv), wnvLength, static_cast<const void*>(wa), waLength, x, y, width,
          height);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->addWaterMark(wnv, wnvLength, wa, waLength, x, y, width, height);
    ZLOGT("publish_add_water_mark[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_remove_all_water_mark_impl(int handle) {
    ZLOGT("publish_remove_all_water_mark[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->removeAllWaterMark();
    ZLOGT("publish_remove_all_water_mark[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_update_avcC_extra_data_impl(int handle, const uint8_t* data, int length) {
    ZLOGT("publish_update_avcC_extra_data[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // The result is 0 whatever the record: a refused one is only logged.
    if (session->UpdateExtraData(data, length) != PUB_OK)
        ZLOGW("publish_update_avcC_extra_data[%d] refused the record[%p] length[%d]", handle,
              static_cast<const void*>(data), length);
    // Apart from this value the caller can see only PUB_ERR_NO_SESSION, or a code from guarded()
    // when the update throws.
    const int ret = PUB_OK;
    ZLOGT("publish_update_avcC_extra_data[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_update_ios_avcC_extra_data_impl(int handle, const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len,
                                       const uint8_t* vps, int vps_len) {
    ZLOGT("publish_update_ios_avcC_extra_data[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->UpdateiOSExtraData(sps, sps_len, pps, pps_len, vps, vps_len);
    ZLOGT("publish_update_ios_avcC_extra_data[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_update_resolution_impl(int handle, int width, int height) {
    ZLOGT("publish_update_resolution[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->UpdateResolution(width, height);
    ZLOGT("publish_update_resolution[%d], ret[%d]", handle, ret);
    return ret;
}

// Sends one frame and then gives the buffer back through cb. The callback belongs to the path
// where a session was found: with PUB_ERR_NO_SESSION the function returns before it, and the
// buffer stays with the caller.
int publish_send_frame_impl(int handle, int type, uint8_t* buffer, int length, uint64_t pts, uint64_t dts,
                       publish_free_cb cb) {
// The format and its arguments are macros so that the trace line and the debug line cannot drift
// apart; they are undefined again right after their last use.
#define SEND_FRAME_LINE "publish_send_frame[%d] type[%d] buffer[%p] length[%d] pts[%llu] dts[%llu], cb[%p]"
#define SEND_FRAME_ARGS                                                                                        \
    handle, type, static_cast<void*>(buffer), length, static_cast<unsigned long long>(pts),                     \
        static_cast<unsigned long long>(dts), reinterpret_cast<void*>(cb)
    ZLOGT(SEND_FRAME_LINE, SEND_FRAME_ARGS);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // Counted only once the session is found, so calls with a stale handle do not use up the
    // limited debug lines.
    if (first_frame_lines()) ZLOGD(SEND_FRAME_LINE, SEND_FRAME_ARGS);
#undef SEND_FRAME_LINE
#undef SEND_FRAME_ARGS
    // The data was handed over: its free callback runs whatever the send did.
    const int ret =
        guarded("publish_send_frame", handle, [&] { return session->SendFrame(type, buffer, length, pts, dts); });
    // Runs after SendFrame has returned, so the session must no longer need the caller's memory by
    // then; whatever it wants to keep it has to copy during the call.
    if (cb != nullptr) cb(buffer);
    // Only frames of type 1 that were accepted drive the adjustment, which gets their pts as its
    // clock value. This runs outside the inner guard: if it throws, the outer guard reports an
    // error for a frame that was already sent, but the callback has run and is not repeated.
    if (type == 1 && ret == PUB_OK) session->AutoAdjust(pts);
    ZLOGT("publish_send_frame[%d], ret[%d]", handle, ret);
    return ret;
}

// The variant for three separate planes, each with its own stride. It follows the same order as
// publish_send_frame_impl: lookup, guarded send, callbacks, adjustment.
int publish_send_frame2_impl(int handle, int type, uint8_t* src_y, int src_stride_y, uint8_t* src_u, int src_stride_u,
                        uint8_t* src_v, int src_stride_v, uint64_t pts, publish_free_cb cb) {
    ZLOGT("publish_send_frame[%d] type[%d] src_y[%p] src_stride_y[%d] pts[%llu], cb[%p]", handle, type,
          static_cast<void*>(src_y), src_stride_y, static_cast<unsigned long long>(pts), reinterpret_cast<void*>(cb));
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    if (first_frame_lines())
        ZLOGD("publish_send_frame[%d] type[%d] src_y[%p] src_stride_y[%d] pts[%llu] cb[%p]", handle, type,
              static_cast<void*>(src_y), src_stride_y, static_cast<unsigned long long>(pts),
              reinterpret_cast<void*>(cb));
    // There is no separate dts parameter, so pts is passed for both times. The log name is
    // publish_send_frame, as in the other lines of this function; only messages of the outer guard
    // say publish_send_frame2.
    const int ret = guarded("publish_send_frame", handle, [&] {
        return session->SendFrame(type, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, pts, pts);
    });
    // The callback runs once for each plane pointer, without a null test, so it must accept null
    // if a plane can be absent. A callback that frees its argument needs three separate
    // allocations; planes inside one block would have it called three times for that block.
    if (cb != nullptr) {
        cb(src_y);
        cb(src_u);
        cb(src_v);
    }
    if (type == 1 && ret == PUB_OK) session->AutoAdjust(pts);
    ZLOGT("publish_send_frame[%d], ret[%d]", handle, ret);
    return ret;
}

// An unknown handle is passed over silently here, since there is no result to report it with. The
// stop and the forced reconnect functions behave alike.
void publish_start_encoded_callback_impl(int handle) {
    ZLOGD("publish_start_encoded_callback[%d]", handle);
    auto session = find_session(handle);
    if (session) session->StartEncodedCB();
}

void publish_stop_encoded_callback_impl(int handle) {
    ZLOGD("publish_stop_encoded_callback[%d]", handle);
    auto session = find_session(handle);
    if (session) session->StopEncodedCB();
}

void publish_force_reconnect_with_new_impl(int handle, const char* sid, const char* ip, uint16_t port) {
    // Null strings are replaced by empty ones for the log only, because %s must not be given null.
    // The session below still receives the original pointers and so can meet null.
    ZLOGD("publish_force_reconnect_with_new[%d] sid[%s] ip[%s] port[%u] ip's addr[%p]", handle, sid ? sid : "",
          ip ? ip : "", static_cast<unsigned>(port), static_cast<const void*>(ip));
    auto session = find_session(handle);
    if (session) session->ForceReconnectWithNew(sid, ip, port);
}

int publish_session_respawn_impl(int handle, const uint8_t* data, uint64_t length) {
    ZLOGD("publish_session_respawn[%d] len[%llu]", handle, static_cast<unsigned long long>(length));
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // No record is longer than the reader takes: refused before any copy.
    if ((data == nullptr && length != 0) || length > respawn::kMaxRecordText) {
        ZLOGW("illegal respawn info[<%llu bytes>]", static_cast<unsigned long long>(length));
        // Covers null data with a nonzero length and any length above the limit. The comparison is
        // made on the full 64 bits, before the cast to size_t: where size_t has 32 bits, a length
        // of 4294967297 would otherwise shrink to 1 and pass. Null data with length 0 is allowed
        // and becomes an empty record.
        return PUB_ERR_FAILURE;
    }
    // The record is copied by length, not up to a terminator, so zero bytes inside it are kept and
    // the caller may release its data once the call returns.
    const std::string record(reinterpret_cast<const char*>(data), data ? static_cast<size_t>(length) : 0);
    const int ret = session->DecapInfoAndRespawn(record) ? PUB_OK : PUB_ERR_FAILURE;
    ZLOGT("publish_session_respawn[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_set_autoadjust_state_impl(int handle, bool open) {
    ZLOGD("publish_set_autoadjust_state[%d] open[%u]", handle, open ? 1u : 0u);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // The setter reports nothing back, so PUB_OK below means only that the session was found and
    // the call returned.
    session->SetAutoAdjust(open);
    return PUB_OK;
}

// The result is a bitrate, not a status: 0 stands for an unknown handle, and the exported wrapper
// also gives 0 for an exception. A caller cannot tell these from a session that reports 0.
uint32_t publish_get_adjust_bitrate_impl(int handle) {
    ZLOGT("publish_get_adjust_bitrate[%d]", handle);
    auto session = find_session(handle);
    if (!session) return 0;
    return session->GetAdjustBitrate();
}

int publish_session_pause_impl(int handle) {
    ZLOGD("publish_session_pause session[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->Pause();
    ZLOGT("publish_session_pause[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_session_resume_impl(int handle) {
    ZLOGD("publish_session_resume session[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->Resume();
    ZLOGT("publish_session_resume[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_session_send_userdata_impl(int handle, const uint8_t* data, int length, bool immediate) {
    ZLOGD("publish_session_send_userdata[%d] [%p] [%d] [%d]", handle, static_cast<const void*>(data), length,
          immediate ? 1 : 0);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    const int ret = session->SendUserdata(data, length, immediate);
    ZLOGT("publish_session_send_userdata[%d], ret[%d]", handle, ret);
    return ret;
}

int publish_session_notify_stream_status_immediate_impl(int handle) {
    ZLOGD("publish_session_notify_stream_status_immediate[%d]", handle);
    auto session = find_session(handle);
    if (!session) return PUB_ERR_NO_SESSION;
    // Gives no result either, so PUB_OK does not say whether a status was delivered.
    session->notify_stream_status_immediate();
    return PUB_OK;
}

// Takes no handle, because the information goes to a static function of Publisher and not to one
// session; it can be called without any session existing. Null is ignored and leaves the earlier
// information in place.
void publish_set_cloud_control_info_impl(const CloudControlPubAll* info) {
    ZLOGD("publish_set_cloud_control_info[%p]", static_cast<const void*>(info));
    if (info == nullptr) return;
    Publisher::SetCloudControlInfo(info);
}

}  // namespace

extern "C" {

// There is no session yet, so 0 is passed as the handle; it serves only to fill the log line if
// the call throws.
int publish_initialize(void) {
    return guarded("publish_initialize", 0, [&] { return publish_initialize_impl(); });
}

int publish_cleanup(void) {
    return guarded("publish_cleanup", 0, [&] { return publish_cleanup_impl(); });
}

int publish_new_session(publish_settings_t* settings) {
    // Uses guarded_as with 0 for both outcomes, not guarded(): the caller takes the result as a
    // handle, and an error code could be mistaken for one.
    return guarded_as<int>("publish_new_session", 0, 0, 0, [&] { return publish_new_session_impl(settings); });
}

int publish_media_settings(int handle, media_settings_t* settings) {
    return guarded("publish_media_settings", handle, [&] { return publish_media_settings_impl(handle, settings); });
}

int publish_free_session(int handle, int reason, bool isSwitch) {
    return guarded("publish_free_session", handle, [&] { return publish_free_session_impl(handle, reason, isSwitch); });
}

int publish_session_connect(int handle) {
    return guarded("publish_session_connect", handle, [&] { return publish_session_connect_impl(handle); });
}

int publish_get_stats(int handle, stat_info_t* stats) {
    return guarded("publish_get_stats", handle, [&] { return publish_get_stats_impl(handle, stats); });
}

int publish_get_brief_stats(int handle, StatisticsBriefInfo* brief) {
    return guarded("publish_get_brief_stats", handle, [&] { return publish_get_brief_stats_impl(handle, brief); });
}

// Besides the codes of the implementation, the caller can get PUB_ERR_FAILURE or PUB_ERR_BAD_PARAM
// here if a lookup or the core call throws.
int publish_get_sn(int handle, char* buf, int buf_size) {
    return guarded("publish_get_sn", handle, [&] { return publish_get_sn_impl(handle, buf, buf_size); });
}

int publish_set_water_mark_state(int handle, bool open) {
    return guarded("publish_set_water_mark_state", handle,
                   [&] { return publish_set_water_mark_state_impl(handle, open); });
}

int publish_add_water_mark(int handle, const uint8_t* wnv, int wnvLength, const uint8_t* wa, int waLength, int x, int y,
                           int width, int height) {
    return guarded("publish_add_water_mark", handle, [&] {
        return publish_add_water_mark_impl(handle, wnv, wnvLength, wa, waLength, x, y, width, height);
    });
}

int publish_remove_all_water_mark(int handle) {
    return guarded("publish_remove_all_water_mark", handle, [&] { return publish_remove_all_water_mark_impl(handle); });
}

int publish_update_avcC_extra_data(int handle, const uint8_t* data, int length) {
    return guarded("publish_update_avcC_extra_data", handle,
                   [&] { return publish_update_avcC_extra_data_impl(handle, data, length); });
}

int publish_update_ios_avcC_extra_data(int handle, const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len,
                                       const uint8_t* vps, int vps_len) {
    return guarded("publish_update_ios_avcC_extra_data", handle, [&] {
        return publish_update_ios_avcC_extra_data_impl(handle, sps, sps_len, pps, pps_len, vps, vps_len);
    });
}

int publish_update_resolution(int handle, int width, int height) {
    return guarded("publish_update_resolution", handle,
                   [&] { return publish_update_resolution_impl(handle, width, height); });
}

int publish_send_frame(int handle, int type, uint8_t* buffer, int length, uint64_t pts, uint64_t dts,
                       publish_free_cb cb) {
    // The outer of two guards. It covers what lies outside the send itself: the lookup, the
    // callback and the adjustment.
    return guarded("publish_send_frame", handle,
                   [&] { return publish_send_frame_impl(handle, type, buffer, length, pts, dts, cb); });
}

int publish_send_frame2(int handle, int type, uint8_t* src_y, int src_stride_y, uint8_t* src_u, int src_stride_u,
                        uint8_t* src_v, int src_stride_v, uint64_t pts, publish_free_cb cb) {
    return guarded("publish_send_frame2", handle, [&] {
        return publish_send_frame2_impl(handle, type, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v,
                                        pts, cb);
    });
}

void publish_start_encoded_callback(int handle) {
    guarded_void("publish_start_encoded_callback", handle, [&] { publish_start_encoded_callback_impl(handle); });
}

void publish_stop_encoded_callback(int handle) {
    guarded_void("publish_stop_encoded_callback", handle, [&] { publish_stop_encoded_callback_impl(handle); });
}

void publish_force_reconnect_with_new(int handle, const char* sid, const char* ip, uint16_t port) {
    guarded_void("publish_force_reconnect_with_new", handle,
                 [&] { publish_force_reconnect_with_new_impl(handle, sid, ip, port); });
}

int publish_session_respawn(int handle, const uint8_t* data, uint64_t length) {
    return guarded("publish_session_respawn", handle,
                   [&] { return publish_session_respawn_impl(handle, data, length); });
}

int publish_set_autoadjust_state(int handle, bool open) {
    return guarded("publish_set_autoadjust_state", handle,
                   [&] { return publish_set_autoadjust_state_impl(handle, open); });
}

uint32_t publish_get_adjust_bitrate(int handle) {
    // Names uint32_t and passes 0u twice because the value is unsigned and has no room set aside
    // for status codes.
    return guarded_as<uint32_t>("publish_get_adjust_bitrate", handle, 0u, 0u,
                                [&] { return publish_get_adjust_bitrate_impl(handle); });
}

int publish_session_pause(int handle) {
    return guarded("publish_session_pause", handle, [&] { return publish_session_pause_impl(handle); });
}

int publish_session_resume(int handle) {
    return guarded("publish_session_resume", handle, [&] { return publish_session_resume_impl(handle); });
}

int publish_session_send_userdata(int handle, const uint8_t* data, int length, bool immediate) {
    return guarded("publish_session_send_userdata", handle,
                   [&] { return publish_session_send_userdata_impl(handle, data, length, immediate); });
}

int publish_session_notify_stream_status_immediate(int handle) {
    return guarded("publish_session_notify_stream_status_immediate", handle,
                   [&] { return publish_session_notify_stream_status_immediate_impl(handle); });
}

void publish_set_cloud_control_info(const CloudControlPubAll* info) {
    // An exception is logged with handle 0, since the call concerns no particular session, and
    // does not reach the caller.
    guarded_void("publish_set_cloud_control_info", 0, [&] { publish_set_cloud_control_info_impl(info); });
}

}  // extern "C"
