/* Geometry of a tightly packed planar 4:2:0 picture (Y plane, then U, then V)
 * and of its NV21 counterpart (Y plane, then interleaved V/U pairs).
 *
 * Chroma planes are (width + 1) / 2 by (height + 1) / 2, so pictures of odd
 * size keep their last column and row of chroma and no stage reads past the
 * end of a buffer. For even sizes the total is width x height x 3 / 2. */
#ifndef ZRVK_I420_LAYOUT_H
#define ZRVK_I420_LAYOUT_H

#include <cstddef>
#include <cstdint>

struct I420Layout {
    /* Largest side accepted: keeps every size computation inside int, which
     * is the length type of the stage interface. */
    static constexpr int kMaxSide = 16384;

    int width = 0;
    int height = 0;
    int chromaWidth = 0;    /* also the chroma stride of the packed layout */
    int chromaHeight = 0;
    size_t ySize = 0;
    size_t chromaSize = 0;  /* one chroma plane */
    size_t total = 0;       /* I420 and NV21 alike */

    /* Fills the layout for width x height; false (layout left empty) for a
     * side below 1 or above kMaxSide. */
    bool set(int w, int h);
    bool valid() const { return total != 0; }

    /* Plane starts inside a packed buffer of this layout. */
    uint8_t* y(uint8_t* base) const { return base; }
    uint8_t* u(uint8_t* base) const { return base + ySize; }
    uint8_t* v(uint8_t* base) const { return base + ySize + chromaSize; }
    const uint8_t* y(const uint8_t* base) const { return base; }
    const uint8_t* u(const uint8_t* base) const { return base + ySize; }
    const uint8_t* v(const uint8_t* base) const { return base + ySize + chromaSize; }
    /* NV21: the interleaved chroma plane and its stride. */
    const uint8_t* vu(const uint8_t* base) const { return base + ySize; }
    int vuStride() const { return chromaWidth * 2; }
};

#endif
