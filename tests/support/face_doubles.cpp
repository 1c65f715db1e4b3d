#include "face_doubles.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include "engine/ModelPath.h"

namespace facetest {

namespace {

int index(HandlerKind k) { return static_cast<int>(k); }

// Stands for a loaded network: allocated by create, freed by destroy, so a
// model the engine never releases shows up in the leak check.
struct FakeModel {
    std::string folder;
};

class HandlerDouble : public VisualHandler {
public:
    HandlerDouble(HandlerKind kind, std::shared_ptr<Probe> probe, const DoubleOptions& options)
        : m_kind(kind), m_probe(std::move(probe)), m_options(options) {
        ++m_probe->handlers_alive;
    }
    ~HandlerDouble() override {
        delete m_model;
        --m_probe->handlers_alive;
    }

    int32_t create(const char* folder) override {
        m_probe->add_event(std::string("create ") + zr_face::handler_name(m_kind));
        for (const std::string& name : model_files(m_kind)) {
            std::string path;
            if (!zr_face::model_file(folder, name.c_str(), &path)) return -2;
        }
        // A model still held here leaks, and stays counted as live.
        m_model = new FakeModel{folder};
        ++m_probe->live_models[index(m_kind)];
        return 0;
    }

    void setparam(void* value) override {
        if (m_kind == HandlerKind::Tracking && value) {
            m_fov = *static_cast<float*>(value);
            m_probe->last_fov = m_fov;
        }
    }

    int32_t destroy() override {
        if (m_model) {
            m_probe->add_event(std::string("destroy ") + zr_face::handler_name(m_kind));
            delete m_model;
            m_model = nullptr;
            --m_probe->live_models[index(m_kind)];
        }
        return 0;
    }

    void preprocess(zr_image_in* in) override {
        if (m_kind == HandlerKind::Detection && m_options.take_sleep_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.take_sleep_ms));
        if (in->image.rows > 1)
            image = in->image.clone();
        else
            image.release();
        m_frameId = in->frame_id;
        m_scale = in->scale;
    }

    void process(zr_mobile_action* action) override {
        if (!m_model) return;
        ++m_probe->process_calls[index(m_kind)];
        if (m_kind == HandlerKind::Detection) {
            if (m_options.detect_sleep_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_options.detect_sleep_ms));
            if (m_options.detect_throws) throw std::runtime_error("detection double fails");
            action->detection_request = false;
            if (!image.empty()) {
                write_detections(action);
                m_probe->add_detection({m_frameId, image.cols, image.rows});
            }
            action->frame_id = m_frameId;
        } else if (m_kind == HandlerKind::Tracking) {
            if (m_options.track_throws) throw std::runtime_error("tracking double fails");
            if (++m_calls == 10) {
                m_calls = 0;
                action->detection_request = true;
            }
            if (image.empty()) ++m_probe->tracked_empty;
            write_faces(action);
            action->frame_id = m_frameId;
        }
    }

    int32_t processimg(zr_image_in* in, zr_mobile_action* action) override {
        if (!m_model) return -1;
        ++m_probe->processimg_calls[index(m_kind)];
        switch (m_kind) {
        case HandlerKind::Detection:
            if (in->image.empty()) return -1;
            image = in->image.clone();
            write_detections(action);
            action->frame_id = in->frame_id;
            return 0;
        case HandlerKind::Tracking:
            m_scale = in->scale;
            image = in->image.clone();
            write_faces(action);
            return 0;
        case HandlerKind::Attributes: {
            const cv::Mat frame = action->frame_image();
            if (frame.empty()) return -1;
            const cv::Scalar m = cv::mean(frame);
            for (int i = 0; i < action->face_count; ++i)
                action->faces[i].attributes = {int(m[0] + 0.5), int(m[1] + 0.5), int(m[2] + 0.5), frame.cols,
                                               frame.rows};
            return 0;
        }
        case HandlerKind::Verification: {
            const cv::Mat frame = action->frame_image();
            if (frame.empty()) return -1;
            const cv::Scalar m = cv::mean(frame);
            action->feature = {float(m[0]), float(m[1]), float(m[2])};
            return 0;
        }
        }
        return -1;
    }

private:
    void write_detections(zr_mobile_action* action) const {
        const int n = std::min(m_options.detections, ZR_MAX_FACES);
        for (int i = 0; i < n; ++i) {
            zr_mobile_faceinfo& d = action->detections[i];
            d.left = 10 + 40 * i;
            d.top = 10;
            d.right = 40 + 40 * i;
            d.bottom = 50;
            d.score = 0.5f + 0.1f * static_cast<float>(i);
        }
        action->detection_count = n;
    }

    void write_faces(zr_mobile_action* action) const {
        const float s = m_scale > 0 ? m_scale : 1.0f;
        const int n = std::max(0, std::min(action->detection_count, ZR_MAX_FACES));
        for (int i = 0; i < n; ++i) {
            const zr_mobile_faceinfo& d = action->detections[i];
            zr_mobile_faceinfo& f = action->faces[i];
            const float v = static_cast<float>(i + 1);
            f.face_id = i + 1;
            f.left = static_cast<int32_t>(d.left / s);
            f.top = static_cast<int32_t>(d.top / s);
            f.right = static_cast<int32_t>(d.right / s);
            f.bottom = static_cast<int32_t>(d.bottom / s);
            f.keypoints.assign(10, v);
            f.landmarks.assign(190, v);
            f.pose.assign(9, v);
            f.vertices.assign(990, v);
            f.identity.assign(15, v);
            f.expression.assign(19, v);
            f.actions.assign(5, i + 1);
        }
        action->face_count = n;
        action->image_width = image.cols;
        action->image_height = image.rows;
    }

    const HandlerKind m_kind;
    std::shared_ptr<Probe> m_probe;
    const DoubleOptions m_options;
    FakeModel* m_model = nullptr;
    uint64_t m_frameId = 0;
    float m_scale = 0.0f;
    float m_fov = -1.0f;
    int m_calls = 0;
};

}  // namespace

void Probe::add_event(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
}

std::vector<std::string> Probe::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

void Probe::clear_events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

void Probe::add_detection(const Detection& d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_detections.push_back(d);
}

std::vector<Probe::Detection> Probe::detections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_detections;
}

bool Probe::wait_detections(size_t n, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_detections.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FaceDoubles::FaceDoubles(DoubleOptions options) : m_probe(std::make_shared<Probe>()) {
    std::shared_ptr<Probe> probe = m_probe;
    m_previous = zr_face::install_handler_factory(
        [probe, options](HandlerKind kind) -> std::unique_ptr<VisualHandler> {
            if (options.missing.count(kind)) return nullptr;
            return std::make_unique<HandlerDouble>(kind, probe, options);
        });
}

FaceDoubles::~FaceDoubles() { zr_face::install_handler_factory(m_previous); }

std::vector<std::string> model_files(HandlerKind kind) {
    switch (kind) {
    case HandlerKind::Detection: return {zr_face::kDetectionModel};
    case HandlerKind::Attributes: return {zr_face::kAttributeModel};
    case HandlerKind::Tracking:
        return {zr_face::kTrackingModel, zr_face::kTrackingModel95, zr_face::kLandmarkModel};
    case HandlerKind::Verification: return {zr_face::kVerificationModel};
    }
    return {};
}

bool write_model_folder(const std::string& folder, const std::string& skip) {
    for (int k = 0; k < zr_face::kHandlerKinds; ++k) {
        for (const std::string& name : model_files(static_cast<HandlerKind>(k))) {
            if (name == skip) continue;
            FILE* f = std::fopen((folder + name).c_str(), "wb");
            if (!f) return false;
            const bool ok = std::fputs("model", f) >= 0;
            if (std::fclose(f) != 0 || !ok) return false;
        }
    }
    return true;
}

}  // namespace facetest
