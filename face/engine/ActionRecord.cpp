#include "engine/ActionRecord.h"

#include <cstring>
#include <new>

zr_mobile_action::zr_mobile_action() {
    for (zr_mobile_faceinfo& f : faces) f.face_id = -1;
}

bool zr_mobile_action::alloc_frame_buffer() {
    if (frame_buffer) return true;
    frame_buffer.reset(new (std::nothrow) uint8_t[kFrameBufferBytes]());
    frame_width = frame_height = 0;
    return frame_buffer != nullptr;
}

void zr_mobile_action::free_frame_buffer() {
    frame_buffer.reset();
    frame_width = frame_height = 0;
}

bool zr_mobile_action::fill_frame(const cv::Mat& bgr) {
    frame_width = frame_height = 0;
    if (!frame_buffer || bgr.empty() || bgr.type() != CV_8UC3 || bgr.dims != 2) return false;
    const size_t row = static_cast<size_t>(bgr.cols) * 3;
    if (row * static_cast<size_t>(bgr.rows) > kFrameBufferBytes) return false;
    for (int y = 0; y < bgr.rows; ++y) std::memcpy(frame_buffer.get() + row * static_cast<size_t>(y), bgr.ptr(y), row);
    frame_width = bgr.cols;
    frame_height = bgr.rows;
    return true;
}

cv::Mat zr_mobile_action::frame_image() const {
    if (!frame_buffer || frame_width <= 0 || frame_height <= 0) return cv::Mat();
    return cv::Mat(frame_height, frame_width, CV_8UC3, frame_buffer.get());
}
