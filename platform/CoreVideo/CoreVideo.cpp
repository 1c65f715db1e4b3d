/*
 * Allocates 4:2:0 pictures in memory and reads them through C-style calls. CVPixelBufferCreate
 * checks size and format before it builds a CVPixelBuffer, whose constructor fixes the planes and
 * strides. The accessors forward to that object and turn a null reference into zero or a null
 * pointer.
 */
#include "CoreVideo/CoreVideo.h"

namespace {
bool is_biplanar(OSType f) {
    return f == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || f == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}
}  // namespace

CVPixelBuffer::CVPixelBuffer(size_t width, size_t height, OSType format)
    : m_width(width), m_height(height), m_format(format) {
    // Rounding up keeps a chroma sample for an odd last column or row: 5x3 gives cw 3 and ch 2, so
    // 15 luma bytes, then one 12-byte plane with stride 6 or two 6-byte planes with stride 3.
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    m_strides.push_back(width);
    m_planes.emplace_back(width * height);
    if (is_biplanar(format)) {
        m_strides.push_back(cw * 2);
        m_planes.emplace_back(cw * 2 * ch);
    } else {
        for (int i = 0; i < 2; ++i) {
            m_strides.push_back(cw);
            m_planes.emplace_back(cw * ch);
        }
    }
}

size_t CVPixelBuffer::plane_width(size_t i) const {
    if (i >= m_planes.size()) return 0;
    // Counts samples, not bytes: a bi-planar chroma sample is a Cb/Cr pair, so width 5 gives 3
    // here while the stride is 6.
    return i == 0 ? m_width : (m_width + 1) / 2;
}

size_t CVPixelBuffer::plane_height(size_t i) const {
    if (i >= m_planes.size()) return 0;
    return i == 0 ? m_height : (m_height + 1) / 2;
}

CVReturn CVPixelBufferCreate(const void*, size_t width, size_t height, OSType format, const void*,
                             CVPixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    out->reset();
    if (width == 0 || height == 0 || width > CVPixelBuffer::kMaxSide || height > CVPixelBuffer::kMaxSide) {
        return kCVReturnInvalidSize;
    }
    // The constructor lays out whatever is not bi-planar as three planes, so other formats must be
    // refused here.
    if (!is_biplanar(format) && format != kCVPixelFormatType_420YpCbCr8Planar) return kCVReturnInvalidPixelFormat;
    *out = std::make_shared<CVPixelBuffer>(width, height, format);
    return kCVReturnSuccess;
}

size_t CVPixelBufferGetWidth(const CVPixelBufferRef& b) { return b ? b->width() : 0; }
size_t CVPixelBufferGetHeight(const CVPixelBufferRef& b) { return b ? b->height() : 0; }
OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& b) { return b ? b->format() : 0; }
size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& b) { return b ? b->plane_count() : 0; }
void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->plane(plane) : nullptr;
}
size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& b, size_t plane) { return b ? b->stride(plane) : 0; }
size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& b, size_t plane) { return b ? b->plane_width(plane) : 0; }
size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->plane_height(plane) : 0;
}
CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& b, uint64_t) {
    return b ? kCVReturnSuccess : kCVReturnInvalidArgument;
}
CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& b, uint64_t) {
    return b ? kCVReturnSuccess : kCVReturnInvalidArgument;
}
