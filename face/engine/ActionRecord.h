/* The records the engine hands its handlers: one converted image of a frame
 * (zr_image_in) and the working per-frame record shared by the four
 * handlers (zr_mobile_action).
 *
 * Both belong to one handle. Slots are written by detect under the handle's
 * slots lock; the action record is read and written by handlers under the
 * handle's model lock, except its atomic detection request. */
#ifndef ZRVK_FACE_ACTIONRECORD_H
#define ZRVK_FACE_ACTIONRECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "preprocess/IPreprocess.h"
#include "zr_human_action.h"

/* One converted image. An empty image means the frame gave none: handlers
 * skip it. */
struct zr_image_in {
    cv::Mat image;               /* 8-bit BGR (3 channels) or grey (1 channel) */
    float scale = 0.0f;          /* pixels of this image per pixel of the input */
    zr_preprocess_param request; /* rotation, output format, resize mode, target side */
    uint64_t frame_id = 0;       /* the host's frame id */
};

/* The working record of a handle. */
struct zr_mobile_action {
    /* Bytes of the frame buffer: a 1280 x 1280 BGR image. */
    static constexpr size_t kFrameBufferBytes = 1280 * 1280 * 3;

    uint64_t frame_id = 0;       /* of the last detection or tracking step; all ones after tracking init */
    int32_t face_count = 0;      /* tracked faces, 0 to ZR_MAX_FACES */
    zr_mobile_faceinfo faces[ZR_MAX_FACES];
    /* Colour image of the frame, rows packed, at frame_width x frame_height;
     * made by detection init, freed by destroy. Read it through frame_image(). */
    std::unique_ptr<uint8_t[]> frame_buffer;
    int32_t image_width = 0;     /* size of the tracking image (set by the tracking handler) */
    int32_t image_height = 0;
    std::vector<float> feature;  /* verification feature */
    int32_t detection_count = 0; /* detections held, 0 to ZR_MAX_FACES */
    /* Set at creation and by the tracker every 10th call; cleared when a
     * frame is handed to the detector. */
    std::atomic<bool> detection_request{true};
    zr_mobile_faceinfo detections[ZR_MAX_FACES];  /* box and score of each detection */
    /* Size of the image held in the frame buffer; 0 x 0 when it holds none. */
    int32_t frame_width = 0;
    int32_t frame_height = 0;

    zr_mobile_action();  /* face ids -1, no frame buffer */
    zr_mobile_action(const zr_mobile_action&) = delete;
    zr_mobile_action& operator=(const zr_mobile_action&) = delete;

    /* Makes the frame buffer (zero-filled) unless there is one; false when
     * it cannot be allocated. */
    bool alloc_frame_buffer();
    /* Frees the frame buffer; harmless without one. */
    void free_frame_buffer();
    /* Copies an 8-bit BGR image into the frame buffer and keeps its size.
     * An empty or other image, one larger than the buffer, or no buffer:
     * false, and the buffer then holds no frame. */
    bool fill_frame(const cv::Mat& bgr);
    /* The held frame as a BGR matrix over the buffer (no copy), empty when
     * there is none; valid until the next fill or free. */
    cv::Mat frame_image() const;
};

#endif
