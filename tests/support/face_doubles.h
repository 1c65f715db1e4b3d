// Doubles of the four face-analysis handlers, installed as the handle
// factory while a FaceDoubles object lives, and a probe that records what
// the engine made them do. The doubles follow the handler contract
// (engine/VisualHandler.h): create checks the kind's model files in the
// folder (-2 when one is missing), every step is a no-op without a model,
// empty images are skipped. Their results are simple functions of their
// input, so tests can tell which frame reached which handler:
//  - detection: `detections` boxes (10 + 40 i, 10, 40 + 40 i, 50) in image
//    pixels with score 0.5 + i / 10, after `detect_sleep_ms`;
//  - tracking: sets the detection request every 10th process call; one face
//    per detection, id i + 1, box divided by the slot's scale, and
//    vectors of the record's sizes filled with i + 1;
//  - attributes: the mean B, G, R of the frame buffer's image and its width
//    and height as the five attribute values of every face;
//  - verification: the mean B, G, R of the frame buffer's image as feature.
// Nothing here uses GoogleTest.
#ifndef ZRVK_FACE_DOUBLES_H
#define ZRVK_FACE_DOUBLES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/HandlerFactory.h"

namespace facetest {

using zr_face::HandlerKind;

struct DoubleOptions {
    int detect_sleep_ms = 0;        // time the detection double's process takes
    int take_sleep_ms = 0;          // time its preprocess (the copy from the slot) takes
    int detections = 1;             // boxes per detected image (at most 5 are written)
    bool detect_throws = false;     // the detection double's process throws
    bool track_throws = false;      // the tracking double's process throws
    std::set<HandlerKind> missing;  // kinds the factory makes no handler for
};

// What the doubles made under one FaceDoubles did (all handles together).
class Probe {
public:
    // Frame id and image size of each detection the worker ran, in order.
    struct Detection {
        uint64_t frame_id;
        int width, height;
    };
    void add_event(const std::string& event);
    std::vector<std::string> events() const;  // "create detection", "destroy tracking", ...
    void clear_events();
    void add_detection(const Detection& d);
    std::vector<Detection> detections() const;
    // Waits until at least `n` detections ran; false after `timeout_ms`.
    bool wait_detections(size_t n, int timeout_ms) const;

    std::atomic<int> live_models[zr_face::kHandlerKinds] = {};  // created and not destroyed
    std::atomic<int> process_calls[zr_face::kHandlerKinds] = {};
    std::atomic<int> processimg_calls[zr_face::kHandlerKinds] = {};
    std::atomic<int> handlers_alive{0};  // doubles constructed and not yet deleted
    std::atomic<float> last_fov{0.0f};
    std::atomic<int> tracked_empty{0};  // tracking steps that got no image

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<Detection> m_detections;
};

// Installs the doubles' factory for its lifetime (restoring the one before).
class FaceDoubles {
public:
    explicit FaceDoubles(DoubleOptions options = {});
    ~FaceDoubles();
    FaceDoubles(const FaceDoubles&) = delete;
    FaceDoubles& operator=(const FaceDoubles&) = delete;

    Probe& probe() { return *m_probe; }
    std::shared_ptr<Probe> shared_probe() const { return m_probe; }

private:
    std::shared_ptr<Probe> m_probe;
    zr_face::HandlerFactory m_previous;
};

// The model files of one kind, as the doubles (and the real handlers) name them.
std::vector<std::string> model_files(HandlerKind kind);
// Writes every model file into `folder` (small placeholder files), except `skip`.
bool write_model_folder(const std::string& folder, const std::string& skip = "");

}  // namespace facetest

#endif
