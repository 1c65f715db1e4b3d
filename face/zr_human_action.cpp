// The exported face-analysis functions: argument checks, the host layer's
// copies, and the guard that keeps every exception inside.
#include "zr_human_action.h"

#include <errno.h>
#include <signal.h>

#include <exception>

#include "builtin_handlers.h"
#include "engine/ZR_Threadparam.h"
#include "zrvk_log.h"

namespace {

// Runs `body`; an exception is logged and gives `on_error`.
template <class Body>
int32_t guarded(const char* call, int32_t on_error, Body&& body) {
    // An exception must not unwind into a C caller, so both handlers end in on_error. The second
    // one takes whatever does not derive from std::exception and has no text to log.
    try {
        return body();
    } catch (const std::exception& e) {
        ZLOGE("%s: internal failure: %s", call, e.what());
    } catch (...) {
        ZLOGE("%s: internal failure", call);
    }
    return on_error;
}

// What the host layer hands back of one face of the per-frame detect.
zr_mobile_faceinfo host_face_of_detect(const zr_mobile_faceinfo& f) {
    // The score and key points are not handed over here. host_copy assigns the whole struct, so
    // what the host held in them before is not kept either.
    zr_mobile_faceinfo h;
    h.left = f.left;
    h.top = f.top;
    h.right = f.right;
    h.bottom = f.bottom;
    h.landmarks = f.landmarks;
    h.attributes = f.attributes;
    h.pose = f.pose;
    h.identity = f.identity;
    h.expression = f.expression;
    return h;
}

// ... and of one face of a still image.
zr_mobile_faceinfo host_face_of_detectpic(const zr_mobile_faceinfo& f) {
    // Unlike the per-frame copy, this one carries the score and key points but not the attributes
    // and pose.
    zr_mobile_faceinfo h;
    h.left = f.left;
    h.top = f.top;
    h.right = f.right;
    h.bottom = f.bottom;
    h.score = f.score;
    h.keypoints = f.keypoints;
    h.landmarks = f.landmarks;
    h.identity = f.identity;
    h.expression = f.expression;
    return h;
}

// Copies the local result's faces, frame id and count; the host's feature
// and its faces at or above the count stay as they were.
void host_copy(const zr_mobile_result& local, zr_mobile_result* result,
               zr_mobile_faceinfo (*face)(const zr_mobile_faceinfo&)) {
    // The count is clamped to 0 ... ZR_MAX_FACES before it bounds the loop, and the clamped value
    // is what the host receives, so the host can index faces with it.
    const int32_t n = local.face_count < 0 ? 0 : (local.face_count > ZR_MAX_FACES ? ZR_MAX_FACES : local.face_count);
    for (int32_t i = 0; i < n; ++i) result->faces[i] = face(local.faces[i]);
    result->frame_id = local.frame_id;
    result->face_count = n;
}

// Type 15 is outside the setparam list: it does nothing, as every host
// detect has it do.
constexpr int32_t kHostOptionType = 15;
// The engine's detect takes an argument it never reads; the host passes this.
constexpr int32_t kHostUnused = 8;

const char kVersion[] = "ZRVKLiveKit face engine 0.1.0";

}  // namespace

extern "C" {

// The null test and the exception guard sit in the function called here, as they do for init
// below.
int32_t zr_human_action_create(ZR_Threadparam** handle) { return zr_mobile_human_action_create(handle); }

int32_t zr_human_action_init(ZR_Threadparam* handle, const char* model_folder, int32_t bits) {
    return zr_mobile_human_action_init(handle, model_folder, bits);
}

int32_t zr_human_action_detect(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                               int32_t width, int32_t height, int32_t rotation, const zr_detect_config* config,
                               zr_mobile_result* result) {
    // The guard uses the same code for an exception, so a caller can tell the two apart only by
    // the log.
    if (!handle) return ZR_ERR_HANDLE;
    return guarded("zr_human_action_detect", ZR_ERR_HANDLE, [&] {
        // The result is dropped, so this call cannot change what the detect returns.
        if (config) zr_mobile_human_action_setparam(handle, kHostOptionType, nullptr);
        if (!result)  // the engine logs the refusal
            return zr_mobile_human_action_detect(handle, pixels, format, width, height, kHostUnused, rotation,
                                                 config, nullptr);
        // The engine gets a pointer to this copy only when the host gave a config; a null stays
        // null instead of turning into a config of zeros.
        zr_detect_config copy{};
        if (config) copy = *config;
        zr_mobile_result local;
        // The engine writes into the local result, so on any code but ZR_OK the host's result
        // stays exactly as it was.
        const int32_t r = zr_mobile_human_action_detect(handle, pixels, format, width, height, kHostUnused,
                                                        rotation, config ? &copy : nullptr, &local);
        if (r == ZR_OK) host_copy(local, result, host_face_of_detect);
        return r;
    });
}

int32_t zr_human_action_detectpic(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                  int32_t width, int32_t height, int32_t rotation, const zr_detect_config* config,
                                  zr_mobile_result* result) {
    if (!handle) return ZR_ERR_HANDLE;
    return guarded("zr_human_action_detectpic", ZR_ERR_HANDLE, [&] {
        if (config) zr_mobile_human_action_setparam(handle, kHostOptionType, nullptr);
        if (!result)
            return zr_mobile_human_action_detectpic(handle, pixels, format, width, height, kHostUnused, rotation,
                                                    config, nullptr);
        // A still image has no time budget and frame id 0.
        zr_detect_config copy{};
        // Only these two fields are passed on and the others keep their initial value. A field
        // added to zr_detect_config reaches the per-frame detect by itself, but a still image only
        // if it is copied here.
        if (config) {
            copy.option = config->option;
            copy.fov = config->fov;
        }
        zr_mobile_result local;
        const int32_t r = zr_mobile_human_action_detectpic(handle, pixels, format, width, height, kHostUnused,
                                                           rotation, config ? &copy : nullptr, &local);
        // The same rule as in the per-frame detect: nothing is copied unless the engine reports
        // ZR_OK.
        if (r == ZR_OK) host_copy(local, result, host_face_of_detectpic);
        return r;
    });
}

int32_t zr_human_action_destroy(ZR_Threadparam* handle, int32_t bits) {
    if (!handle) return ZR_ERR_HANDLE;
    // This call returns nothing, so ZR_OK follows even when an exception was caught and logged
    // inside it. The handle itself stays allocated until zr_mobile_human_action_release.
    zr_mobile_human_action_destroy(handle, bits);
    return ZR_OK;
}

int32_t zr_mobile_human_action_create(ZR_Threadparam** handle) {
    if (!handle) return ZR_ERR_HANDLE;
    *handle = nullptr;
    // The host's pointer is already null here, so an exception thrown before the engine stores a
    // handle does not leave a stale value behind.
    return guarded("zr_mobile_human_action_create", ZR_ERR_HANDLERS, [&] {
        // An installed factory takes precedence over the built-in handlers. It is looked up on
        // each call, so it has to be installed before the create that should use it.
        zr_face::HandlerFactory factory = zr_face::installed_handler_factory();
        if (!factory) factory = zr_face::make_builtin_handler;
        return ZR_Threadparam::create(factory, handle);
    });
}

int32_t zr_mobile_human_action_init(ZR_Threadparam* handle, const char* model_folder, int32_t bits) {
    if (!handle) return ZR_ERR_HANDLE;
    // An exception while loading is reported as a model error, the same as in setparam below.
    return guarded("zr_mobile_human_action_init", ZR_ERR_MODEL, [&] { return handle->init(model_folder, bits); });
}

int32_t zr_mobile_human_action_setparam(ZR_Threadparam* handle, int32_t type, const char* model_folder) {
    if (!handle) return ZR_ERR_HANDLE;
    return guarded("zr_mobile_human_action_setparam", ZR_ERR_MODEL,
                   [&] { return handle->setparam(type, model_folder); });
}

int32_t zr_mobile_human_action_detect(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                      int32_t width, int32_t height, int32_t unused, int32_t rotation,
                                      const zr_detect_config* config, zr_mobile_result* result) {
    (void)unused;
    if (!handle) return ZR_ERR_HANDLE;
    // When the host function above is the caller, this inner guard catches engine exceptions first
    // and logs them under this name; the outer guard is left with the host layer's own work.
    return guarded("zr_mobile_human_action_detect", ZR_ERR_HANDLE,
                   [&] { return handle->detect(pixels, format, width, height, rotation, config, result); });
}

int32_t zr_mobile_human_action_detectpic(ZR_Threadparam* handle, const uint8_t* pixels, zr_pixel_format format,
                                         int32_t width, int32_t height, int32_t unused, int32_t rotation,
                                         const zr_detect_config* config, zr_mobile_result* result) {
    (void)unused;
    if (!handle) return ZR_ERR_HANDLE;
    // Nested in the still-image host function in the same way as the per-frame call.
    return guarded("zr_mobile_human_action_detectpic", ZR_ERR_HANDLE,
                   [&] { return handle->detectpic(pixels, format, width, height, rotation, config, result); });
}

void zr_mobile_human_action_destroy(ZR_Threadparam* handle, int32_t bits) {
    if (!handle) return;
    // The guard's result is dropped because the function is void; the lambda returns ZR_OK only to
    // give the guard a value.
    guarded("zr_mobile_human_action_destroy", ZR_ERR_HANDLE, [&] {
        handle->destroy(bits);
        return ZR_OK;
    });
}

// The string has static storage: it stays valid for the whole run and the caller must not free it.
const char* zr_mobile_human_action_getversion(void) { return kVersion; }

int32_t zr_mobile_human_action_getconfig(ZR_Threadparam* handle) {
    // Read and written as a single atomic value, so getconfig and setconfig need no lock between
    // them.
    return handle ? handle->config_value.load() : ZR_ERR_HANDLE;
}

int32_t zr_mobile_human_action_setconfig(ZR_Threadparam* handle, int32_t value) {
    if (!handle) return ZR_ERR_HANDLE;
    handle->config_value = value;
    return ZR_OK;
}

int32_t zr_mobile_human_action_release(ZR_Threadparam* handle) {
    if (!handle) return ZR_ERR_HANDLE;
    return guarded("zr_mobile_human_action_release", ZR_ERR_HANDLE, [&] {
        // The handle is passed by value, so the host's own pointer still holds the old address
        // afterwards. The null tests cannot catch that: the host must drop the pointer and let no
        // other call on it be running.
        delete handle;
        return ZR_OK;
    });
}

// Signal 0 delivers nothing and only checks the thread. pthread_kill returns its error code
// directly instead of setting errno; ESRCH gives -1 and every other outcome, other errors
// included, gives 0.
int test_pthread(pthread_t thread) { return pthread_kill(thread, 0) == ESRCH ? -1 : 0; }

}  // extern "C"
