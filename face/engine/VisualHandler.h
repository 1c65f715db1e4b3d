/* The base of the four analysis handlers (detection, attributes, tracking,
 * verification). A handle owns one of each for its whole life, made by the
 * handler factory (engine/HandlerFactory.h).
 *
 * Threads and locks: the engine calls create, setparam, destroy, process and
 * processimg under the handle's model lock, and preprocess under its slots
 * lock. The detection handler's preprocess and process run on the handle's
 * worker thread; every other call runs in the caller's thread.
 *
 * What an implementation must do:
 *  - create(folder) builds its model from the folder (paths through
 *    zr_face::model_path): 0, -1 when a file cannot be loaded, -2 when a
 *    file is missing or not readable. The engine calls destroy before every
 *    create, so a second initialisation releases the first model.
 *  - destroy releases the model, returns 0 and is harmless without one;
 *    without a model every step does nothing (processimg returns -1).
 *  - preprocess copies what it needs from the slot (a deep copy of the
 *    image): the slot is overwritten by the next frame.
 *  - an empty slot image means the frame gave no usable image: skip it.
 *  - the colour image of the frame is in the action's frame buffer
 *    (zr_mobile_action::frame_image()); the engine fills it before the
 *    handlers run.
 *  - the destructor releases everything; the engine calls destroy first.
 * Exceptions leaving a step are caught and logged by the engine. */
#ifndef ZRVK_FACE_VISUALHANDLER_H
#define ZRVK_FACE_VISUALHANDLER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include <opencv2/core/mat.hpp>

#include "engine/ActionRecord.h"

class VisualHandler {
public:
    virtual int32_t create(const char* model_folder) = 0;                       /* 0, -1 or -2 */
    virtual void setparam(void* value) = 0;
    virtual int32_t destroy() = 0;                                              /* always 0 */
    virtual void preprocess(zr_image_in* in) = 0;
    virtual void process(zr_mobile_action* action) = 0;
    virtual int32_t processimg(zr_image_in* in, zr_mobile_action* action) = 0;  /* 0 or -1 */
    virtual ~VisualHandler() = default;

    /* The handler has taken its last input (true at creation). Changed under
     * idle_mutex, so the worker's wait cannot miss it. */
    std::atomic<bool> consumed{true};
    /* Results produced and not yet collected. */
    std::atomic<bool> ready{false};
    std::mutex idle_mutex;        /* the worker's waits for new input; guards consumed */
    std::mutex collection_mutex;  /* guards ready */
    cv::Mat image;                /* the handler's own copy of its input image */
};

#endif
