/* One face engine handle.
 *
 * ZR_Threadparam owns the four handlers (detection, attributes, tracking,
 * verification), the two image slots through which converted frames reach
 * them, the working record zr_mobile_action, the last result and one worker
 * thread. The per-frame detect converts the frame, hands the colour image to
 * the worker when the tracker has asked for a detection, and runs tracking
 * itself in the caller's thread; the worker's detections reach the tracker
 * at a later call. The still-image detectpic runs every initialised handler
 * in the caller's thread, one after the other.
 *
 * Threads: the caller's thread (init, setparam, detect, detectpic, destroy;
 * one call at a time per handle) and the worker, which runs only the
 * detection handler. The destructor stops and joins the worker, then
 * releases the handlers.
 *
 * Locks: the hand-off lock is held by init, setparam, detect, detectpic and
 * destroy for the whole call. Then, in this order: the slots lock (alone, or
 * inside the model lock), the model lock (around every handler step except
 * preprocess), the result lock (alone, or inside the model lock). The worker
 * takes the slots lock and the model lock one after the other, never both.
 * The detection handler's consumed flag changes under its idle mutex, with
 * which detect waits for the worker to take a frame (at most 1 ms) and the
 * worker waits for a new one. */
#ifndef ZRVK_FACE_ZR_THREADPARAM_H
#define ZRVK_FACE_ZR_THREADPARAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ActionRecord.h"
#include "engine/HandlerFactory.h"
#include "engine/VisualHandler.h"
#include "preprocess/IPreprocess.h"
#include "zr_human_action.h"

struct ZR_Threadparam {
    /* The side the engine's images get. */
    static constexpr int32_t kWorkingSide = 320;

    /* A handle whose handlers come from `factory`, worker started: 0, or -2
     * when a kind gets no handler (*out stays null). */
    static int32_t create(const zr_face::HandlerFactory& factory, ZR_Threadparam** out);
    ~ZR_Threadparam();
    ZR_Threadparam(const ZR_Threadparam&) = delete;
    ZR_Threadparam& operator=(const ZR_Threadparam&) = delete;

    /* The calls of the C interface (argument checks are the interface's). */
    int32_t init(const char* model_folder, int32_t bits);
    int32_t setparam(int32_t type, const char* model_folder);
    int32_t detect(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height, int32_t rotation,
                   const zr_detect_config* config, zr_mobile_result* out);
    int32_t detectpic(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                      int32_t rotation, const zr_detect_config* config, zr_mobile_result* out);
    void destroy(int32_t bits);

    /* True unless the detection bit is stored and the detection handler has
     * not taken its last frame. Call with that handler's idle mutex held. */
    bool datapush_available() const;

    int32_t feature_bits() const { return bits.load(); }
    VisualHandler* handler(zr_face::HandlerKind kind) const { return handlers[static_cast<int>(kind)].get(); }
    /* Hand-offs that gave up waiting for the worker (diagnostics). */
    uint64_t handoff_timeouts() const { return m_handoffTimeouts.load(); }

    /* ---- hand-off: detect's whole call ---- */
    std::mutex handoff_mutex;
    /* ---- images: the slots lock guards both slots ---- */
    std::mutex slots_mutex;
    zr_image_in colour_slot;    /* BGR image for detection and the still-image steps */
    zr_image_in tracking_slot;  /* grey image for tracking */
    /* ---- handlers and the action record, under the model lock ---- */
    std::mutex model_mutex;
    zr_mobile_action action;
    std::unique_ptr<VisualHandler> handlers[zr_face::kHandlerKinds];
    /* ---- the last result, under the result lock ---- */
    std::mutex result_mutex;
    zr_mobile_result result;
    /* ---- signals ---- */
    std::condition_variable slot_free;          /* worker took its input */
    std::condition_variable results_collected;  /* detect collected the results */
    std::condition_variable new_input;          /* detect filled the slots */
    std::condition_variable results_ready;      /* worker finished a detection */
    /* ---- plain values ---- */
    std::atomic<int32_t> config_value{0};  /* getconfig / setconfig only */
    std::atomic<int32_t> bits{0};          /* feature bits stored by init */

private:
    ZR_Threadparam();
    friend void thread_process(VisualHandler*, ZR_Threadparam*, zr_mobile_action*, zr_image_in*);

    int32_t init_feature(zr_face::HandlerKind kind, const char* model_folder);
    /* Null when the frame can be analysed, else why not (for the log). */
    const char* refusal(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                        const zr_detect_config* config, const zr_mobile_result* out) const;
    void note_refusal(const char* call, const char* why, zr_pixel_format format, int32_t width, int32_t height);
    /* Converts the frame for the engine's two requests; two images, either may be empty. */
    void convert(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height, int32_t rotation,
                 std::vector<cv::Mat>* images, std::vector<zr_preprocess_param>* requests) const;
    void fill_slots(const std::vector<cv::Mat>& images, const std::vector<zr_preprocess_param>& requests,
                    float scale, uint64_t frame_id);
    void copy_result(zr_mobile_result* out);

    visual_parsing::IPreprocess* m_preprocess = nullptr;  /* the process-wide one */
    std::thread m_worker;
    bool m_stopping = false;  /* under the detection handler's idle mutex */
    std::atomic<uint64_t> m_handoffTimeouts{0};
    const char* m_lastRefusal = nullptr;  /* caller's thread only */
};

/* Runs the handler's create under the model lock, after its destroy (which
 * releases an earlier model); returns create's result. */
int32_t handler_init(VisualHandler* handler, ZR_Threadparam* handle, const char* model_folder);
/* Runs the handler's destroy under the model lock. */
int32_t destroy(VisualHandler* handler, ZR_Threadparam* handle);
/* The worker: waits for a frame, copies it from the slot, runs the
 * detection, until the handle stops it. */
void thread_process(VisualHandler* handler, ZR_Threadparam* handle, zr_mobile_action* action, zr_image_in* slot);

#endif
