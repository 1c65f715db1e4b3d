/* Pixel buffers: the camera pictures handed to the hardware video encoder.
 * Two formats: bi-planar 4:2:0 (NV12: a Y plane, then one plane of
 * interleaved Cb/Cr pairs, Cb first) in video or full range, and planar
 * 4:2:0 (I420: Y, Cb, Cr). Chroma planes are (width + 1) / 2 by
 * (height + 1) / 2 samples. A buffer owns its planes; shared ownership
 * stands for the platform's retain and release. */
#ifndef ZRVK_COREVIDEO_H
#define ZRVK_COREVIDEO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using OSType = uint32_t;
using CVReturn = int32_t;

enum : OSType {
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076, /* '420v' */
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,  /* '420f' */
    kCVPixelFormatType_420YpCbCr8Planar = 0x79343230,             /* 'y420' */
};

enum : CVReturn {
    kCVReturnSuccess = 0,
    kCVReturnInvalidArgument = -6661,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
};

class CVPixelBuffer {
public:
    /* Largest side accepted. */
    static constexpr size_t kMaxSide = 16384;

    CVPixelBuffer(size_t width, size_t height, OSType format);
    size_t width() const { return m_width; }
    size_t height() const { return m_height; }
    OSType format() const { return m_format; }
    size_t plane_count() const { return m_planes.size(); }
    uint8_t* plane(size_t i) { return i < m_planes.size() ? m_planes[i].data() : nullptr; }
    const uint8_t* plane(size_t i) const { return i < m_planes.size() ? m_planes[i].data() : nullptr; }
    size_t stride(size_t i) const { return i < m_strides.size() ? m_strides[i] : 0; }
    size_t plane_width(size_t i) const;
    size_t plane_height(size_t i) const;

private:
    size_t m_width, m_height;
    OSType m_format;
    std::vector<std::vector<uint8_t>> m_planes;
    std::vector<size_t> m_strides;
};

using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;

/* A new buffer of one of the formats above (attributes are not taken). */
CVReturn CVPixelBufferCreate(const void* allocator, size_t width, size_t height, OSType pixelFormatType,
                             const void* pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
size_t CVPixelBufferGetWidth(const CVPixelBufferRef& buffer);
size_t CVPixelBufferGetHeight(const CVPixelBufferRef& buffer);
OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& buffer);
size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& buffer);
void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& buffer, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& buffer, size_t plane);
size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& buffer, size_t plane);
size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& buffer, size_t plane);
/* Memory is always addressable here; kept for the call's shape. */
CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& buffer, uint64_t lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& buffer, uint64_t lockFlags);

#endif
