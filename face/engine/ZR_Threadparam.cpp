#include "engine/ZR_Threadparam.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "preprocess/PreprocessCPU.h"
#include "zrvk_log.h"

using zr_face::HandlerKind;

namespace {

// One preprocessing object for every handle: it has no state, and making it
// once means no handle ever sees it replaced under a running conversion.
std::once_flag g_preprocess_once;
visual_parsing::IPreprocess* preprocess_ = nullptr;

visual_parsing::IPreprocess* shared_preprocess() {
    std::call_once(g_preprocess_once, [] {
        static visual_parsing::PreprocessCPU instance;
        preprocess_ = &instance;
    });
    return preprocess_;
}

constexpr HandlerKind kInitOrder[] = {HandlerKind::Detection, HandlerKind::Attributes, HandlerKind::Tracking,
                                      HandlerKind::Verification};

// The two requests of every frame: the BGR image, then the grey image, both
// with the long side at the working side.
std::vector<zr_preprocess_param> engine_requests(int32_t rotation) {
    zr_preprocess_param colour, grey;
    colour.rotation = grey.rotation = rotation;
    colour.format = ZR_PIX_FMT_BGR;
    grey.format = ZR_PIX_FMT_GRAY;
    colour.resize_mode = grey.resize_mode = ZR_RESIZE_LONG_SIDE;
    colour.target_side = grey.target_side = ZR_Threadparam::kWorkingSide;
    return {colour, grey};
}

int32_t clamp_count(int32_t n) { return std::min(std::max(n, 0), ZR_MAX_FACES); }

// Copies what the faces and counts of the action record say into the result.
void collect_faces(const zr_mobile_action& action, zr_mobile_result& result) {
    result.frame_id = action.frame_id;
    result.face_count = clamp_count(action.face_count);
    for (int i = 0; i < result.face_count; ++i) result.faces[i] = action.faces[i];
}

}  // namespace

ZR_Threadparam::ZR_Threadparam() = default;

int32_t ZR_Threadparam::create(const zr_face::HandlerFactory& factory, ZR_Threadparam** out) {
    *out = nullptr;
    std::unique_ptr<ZR_Threadparam> handle(new ZR_Threadparam());
    for (HandlerKind kind : kInitOrder) {
        if (factory) handle->handlers[static_cast<int>(kind)] = factory(kind);
        if (!handle->handlers[static_cast<int>(kind)]) {
            ZLOGE("face: no %s handler, handle not created", zr_face::handler_name(kind));
            return ZR_ERR_HANDLERS;
        }
    }
    handle->m_preprocess = shared_preprocess();
    ZR_Threadparam* self = handle.get();
    handle->m_worker = std::thread(thread_process, self->handler(HandlerKind::Detection), self, &self->action,
                                   &self->colour_slot);
    ZLOGI("face[%p]: created", static_cast<void*>(self));
    *out = handle.release();
    return ZR_OK;
}

ZR_Threadparam::~ZR_Threadparam() {
    VisualHandler* det = handler(HandlerKind::Detection);
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> idle(det->idle_mutex);
            m_stopping = true;
        }
        new_input.notify_all();
        m_worker.join();
    }
    for (auto& h : handlers) {
        if (!h) continue;
        try {
            ::destroy(h.get(), this);
        } catch (...) {
            ZLOGE("face[%p]: a handler's destroy failed while releasing the handle", static_cast<void*>(this));
        }
    }
    ZLOGI("face[%p]: released", static_cast<void*>(this));
}

int32_t handler_init(VisualHandler* handler, ZR_Threadparam* handle, const char* model_folder) {
    std::lock_guard<std::mutex> model(handle->model_mutex);
    handler->destroy();
    return handler->create(model_folder);
}

int32_t destroy(VisualHandler* handler, ZR_Threadparam* handle) {
    std::lock_guard<std::mutex> model(handle->model_mutex);
    return handler->destroy();
}

bool ZR_Threadparam::datapush_available() const {
    // Only the detection handler takes frames on the worker; no other flag
    // holds up the hand-off.
    return !(bits.load() & ZR_FEATURE_DETECT) || handler(HandlerKind::Detection)->consumed.load();
}

int32_t ZR_Threadparam::init_feature(HandlerKind kind, const char* model_folder) {
    VisualHandler* h = handler(kind);
    const int32_t r = handler_init(h, this, model_folder);
    if (kind == HandlerKind::Detection && r >= 0) {
        std::lock_guard<std::mutex> model(model_mutex);
        if (!action.alloc_frame_buffer())
            ZLOGE("face[%p]: no memory for the frame buffer", static_cast<void*>(this));
        action.face_count = 0;
        action.detection_count = 0;
    }
    if (kind == HandlerKind::Tracking) {
        std::lock_guard<std::mutex> model(model_mutex);
        action.frame_id = UINT64_MAX;
    }
    if (r < 0)
        ZLOGW("face[%p]: %s model not created (%d)", static_cast<void*>(this), zr_face::handler_name(kind), r);
    return r;
}

int32_t ZR_Threadparam::init(const char* model_folder, int32_t bits_in) {
    std::lock_guard<std::mutex> handoff(handoff_mutex);
    for (HandlerKind kind : kInitOrder) {
        if (!(bits_in & zr_face::feature_bit(kind))) continue;
        if (init_feature(kind, model_folder) < 0) return ZR_ERR_MODEL;
    }
    bits.fetch_or(bits_in & ZR_FEATURE_ALL);
    ZLOGI("face[%p]: init 0x%x, features now 0x%x", static_cast<void*>(this), static_cast<unsigned>(bits_in),
          static_cast<unsigned>(bits.load()));
    return ZR_OK;
}

int32_t ZR_Threadparam::setparam(int32_t type, const char* model_folder) {
    HandlerKind kind;
    switch (type) {
    case ZR_PARAM_DETECT: kind = HandlerKind::Detection; break;
    case ZR_PARAM_TRACK: kind = HandlerKind::Tracking; break;
    case ZR_PARAM_VERIFY: kind = HandlerKind::Verification; break;
    case ZR_PARAM_ATTRIBUTE: kind = HandlerKind::Attributes; break;
    default: return ZR_ERR_HANDLE;
    }
    std::lock_guard<std::mutex> handoff(handoff_mutex);
    return init_feature(kind, model_folder) < 0 ? ZR_ERR_MODEL : ZR_OK;
}

const char* ZR_Threadparam::refusal(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                                    const zr_detect_config* config, const zr_mobile_result* out) const {
    if (!out) return "no result record";
    if (!config) return "no config";
    if (!pixels) return "no pixels";
    if (width < 1 || height < 1 || width > ZR_MAX_IMAGE_SIDE || height > ZR_MAX_IMAGE_SIDE) return "size out of range";
    if (format < ZR_PIX_FMT_GRAY || format > ZR_PIX_FMT_RGBA) return "unknown pixel format";
    if (visual_parsing::image_bytes(format, width, height) == 0) return "odd size of a 4:2:0 frame";
    return nullptr;
}

void ZR_Threadparam::note_refusal(const char* call, const char* why, zr_pixel_format format, int32_t width,
                                  int32_t height) {
    // One line per change of reason, not one per frame of a broken stream.
    if (why == m_lastRefusal) return;
    m_lastRefusal = why;
    ZLOGW("face[%p]: %s: frame %dx%d of format %d not analysed (%s); previous result returned",
          static_cast<void*>(this), call, width, height, format, why);
}

void ZR_Threadparam::convert(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                             int32_t rotation, std::vector<cv::Mat>* images,
                             std::vector<zr_preprocess_param>* requests) const {
    *requests = engine_requests(rotation);
    images->clear();
    m_preprocess->process(pixels, width, height, format, *requests, images);
    images->resize(requests->size());
}

void ZR_Threadparam::fill_slots(const std::vector<cv::Mat>& images, const std::vector<zr_preprocess_param>& requests,
                                float scale, uint64_t frame_id) {
    std::lock_guard<std::mutex> slots(slots_mutex);
    colour_slot.image = images[0];
    colour_slot.scale = scale;
    colour_slot.request = requests[0];
    colour_slot.frame_id = frame_id;
    tracking_slot.image = images[1];
    tracking_slot.scale = scale;
    tracking_slot.request = requests[1];
    tracking_slot.frame_id = frame_id;
}

void ZR_Threadparam::copy_result(zr_mobile_result* out) {
    std::lock_guard<std::mutex> lock(result_mutex);
    *out = result;
}

int32_t ZR_Threadparam::detect(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                               int32_t rotation, const zr_detect_config* config, zr_mobile_result* out) {
    if (const char* why = refusal(pixels, format, width, height, config, out)) {
        note_refusal("detect", why, format, width, height);
        if (out) copy_result(out);
        return ZR_OK;
    }
    m_lastRefusal = nullptr;
    std::lock_guard<std::mutex> handoff(handoff_mutex);
    const int32_t stored = bits.load();
    const bool tracking = stored & ZR_FEATURE_TRACK;
    const float scale = static_cast<float>(static_cast<double>(kWorkingSide) / std::max(width, height));
    VisualHandler* det = handler(HandlerKind::Detection);
    VisualHandler* track = handler(HandlerKind::Tracking);

    // Give the worker up to 1 ms to take the previous frame; then the slots
    // are overwritten anyway.
    {
        std::unique_lock<std::mutex> idle(det->idle_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1000000);
        if (!slot_free.wait_until(idle, deadline, [this] { return datapush_available(); })) ++m_handoffTimeouts;
    }

    std::vector<cv::Mat> images;
    std::vector<zr_preprocess_param> requests;
    if (tracking) {
        convert(pixels, format, width, height, rotation, &images, &requests);
        fill_slots(images, requests, scale, config->frame_id);
    }

    {
        std::lock_guard<std::mutex> idle(det->idle_mutex);
        // A frame without a colour image (grey input) keeps the request for
        // the next one.
        if ((stored & ZR_FEATURE_DETECT) && tracking && !images[0].empty() && action.detection_request.load()) {
            det->consumed = false;
            action.detection_request = false;
        }
        if (stored & ZR_FEATURE_ATTRIBUTE) handler(HandlerKind::Attributes)->consumed = false;
        if (tracking) track->consumed = false;
    }
    new_input.notify_all();

    if (tracking) {
        std::lock_guard<std::mutex> model(model_mutex);
        action.fill_frame(images[0]);
        float fov = config->fov;
        track->setparam(&fov);
        {
            std::lock_guard<std::mutex> slots(slots_mutex);
            track->preprocess(&tracking_slot);
        }
        track->process(&action);
        // Still under the model lock: the worker writes the frame id.
        std::lock_guard<std::mutex> res(result_mutex);
        collect_faces(action, result);
        track->ready = false;
    }
    results_collected.notify_all();
    copy_result(out);
    return ZR_OK;
}

int32_t ZR_Threadparam::detectpic(const uint8_t* pixels, zr_pixel_format format, int32_t width, int32_t height,
                                  int32_t rotation, const zr_detect_config* config, zr_mobile_result* out) {
    if (const char* why = refusal(pixels, format, width, height, config, out)) {
        note_refusal("detectpic", why, format, width, height);
        if (out) copy_result(out);
        return ZR_OK;
    }
    m_lastRefusal = nullptr;
    std::lock_guard<std::mutex> handoff(handoff_mutex);
    const int32_t stored = bits.load();
    const float scale = static_cast<float>(static_cast<double>(kWorkingSide) / std::max(width, height));

    // Every stored feature gets this picture, never the slots' last frame.
    if (stored & ZR_FEATURE_ALL) {
        std::vector<cv::Mat> images;
        std::vector<zr_preprocess_param> requests;
        convert(pixels, format, width, height, rotation, &images, &requests);
        fill_slots(images, requests, scale, config->frame_id);
    }

    if (stored & (ZR_FEATURE_DETECT | ZR_FEATURE_ATTRIBUTE | ZR_FEATURE_VERIFY)) {
        std::lock_guard<std::mutex> model(model_mutex);
        std::lock_guard<std::mutex> slots(slots_mutex);
        action.fill_frame(colour_slot.image);
        float fov = config->fov;
        handler(HandlerKind::Tracking)->setparam(&fov);
        // The still's faces come from its own detection only, never from
        // boxes a video frame left behind.
        action.detection_count = 0;
        handler(HandlerKind::Detection)->processimg(&colour_slot, &action);
        handler(HandlerKind::Tracking)->processimg(&tracking_slot, &action);
        std::lock_guard<std::mutex> res(result_mutex);
        collect_faces(action, result);
    }
    if (stored & ZR_FEATURE_ATTRIBUTE) {
        std::lock_guard<std::mutex> model(model_mutex);
        std::lock_guard<std::mutex> slots(slots_mutex);
        handler(HandlerKind::Attributes)->processimg(&colour_slot, &action);
        std::lock_guard<std::mutex> res(result_mutex);
        const int32_t n = clamp_count(action.face_count);
        for (int i = 0; i < n; ++i) result.faces[i] = action.faces[i];
    }
    if (stored & ZR_FEATURE_VERIFY) {
        std::lock_guard<std::mutex> model(model_mutex);
        std::lock_guard<std::mutex> slots(slots_mutex);
        handler(HandlerKind::Verification)->processimg(&colour_slot, &action);
        std::lock_guard<std::mutex> res(result_mutex);
        result.feature = action.feature;
    }
    copy_result(out);
    return ZR_OK;
}

void ZR_Threadparam::destroy(int32_t bits_in) {
    std::lock_guard<std::mutex> handoff(handoff_mutex);
    int32_t stored = bits.load();
    if ((bits_in & ZR_FEATURE_DETECT) && (stored & ZR_FEATURE_DETECT)) {
        {
            std::lock_guard<std::mutex> model(model_mutex);
            action.free_frame_buffer();
            action.face_count = 0;
            for (zr_mobile_faceinfo& f : action.faces) {
                f.face_id = -1;
                std::fill(f.attributes.begin(), f.attributes.end(), -1);
            }
        }
        ::destroy(handler(HandlerKind::Detection), this);
        ::destroy(handler(HandlerKind::Tracking), this);
        if (stored & ZR_FEATURE_ATTRIBUTE) ::destroy(handler(HandlerKind::Attributes), this);
        stored &= ~(ZR_FEATURE_DETECT | ZR_FEATURE_TRACK | ZR_FEATURE_ATTRIBUTE);
        bits = stored;
    }
    if ((bits_in & ZR_FEATURE_ATTRIBUTE) && (stored & ZR_FEATURE_ATTRIBUTE)) {
        ::destroy(handler(HandlerKind::Attributes), this);
        stored &= ~ZR_FEATURE_ATTRIBUTE;
        bits = stored;
    }
    if ((bits_in & ZR_FEATURE_VERIFY) && (stored & ZR_FEATURE_VERIFY)) {
        ::destroy(handler(HandlerKind::Verification), this);
        stored &= ~ZR_FEATURE_VERIFY;
        bits = stored;
    }
    if ((bits_in & ZR_FEATURE_TRACK) && (stored & ZR_FEATURE_TRACK)) {
        {
            std::lock_guard<std::mutex> model(model_mutex);
            action.free_frame_buffer();
        }
        ::destroy(handler(HandlerKind::Tracking), this);
        stored &= ~ZR_FEATURE_TRACK;
        bits = stored;
    }
    ZLOGI("face[%p]: destroy 0x%x, features now 0x%x", static_cast<void*>(this), static_cast<unsigned>(bits_in),
          static_cast<unsigned>(stored));
}

void thread_process(VisualHandler* handler, ZR_Threadparam* handle, zr_mobile_action* action, zr_image_in* slot) {
    for (;;) {
        {
            std::unique_lock<std::mutex> idle(handler->idle_mutex);
            handle->new_input.wait(idle, [&] { return handle->m_stopping || !handler->consumed.load(); });
            if (handle->m_stopping) return;
        }
        bool taken = false;
        try {
            {
                std::lock_guard<std::mutex> slots(handle->slots_mutex);
                handler->preprocess(slot);
            }
            {
                std::lock_guard<std::mutex> idle(handler->idle_mutex);
                handler->consumed = true;
            }
            taken = true;
            handle->slot_free.notify_all();
            {
                std::lock_guard<std::mutex> model(handle->model_mutex);
                handler->process(action);
            }
            {
                std::lock_guard<std::mutex> collection(handler->collection_mutex);
                handler->ready = true;
            }
            handle->results_ready.notify_all();
        } catch (const std::exception& e) {
            ZLOGE("face[%p]: detection on the worker failed: %s", static_cast<void*>(handle), e.what());
        } catch (...) {
            ZLOGE("face[%p]: detection on the worker failed", static_cast<void*>(handle));
        }
        // A frame whose copy failed counts as taken too, or the worker would
        // retry it forever; a frame handed over meanwhile stays pending.
        if (!taken) {
            {
                std::lock_guard<std::mutex> idle(handler->idle_mutex);
                handler->consumed = true;
            }
            handle->slot_free.notify_all();
        }
    }
}
