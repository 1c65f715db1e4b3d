/*
 * Computes plane sizes, resetting first so that a refused size leaves total at 0 and valid()
 * false.
 */
#include "encoder/I420Layout.h"

bool I420Layout::set(int w, int h) {
    *this = I420Layout();
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        return false;
    }
    width = w;
    height = h;
    // Rounds up: 5 x 3 gives 3 x 2 chroma, 27 bytes in total.
    chromaWidth = (w + 1) / 2;
    chromaHeight = (h + 1) / 2;
    ySize = static_cast<size_t>(w) * static_cast<size_t>(h);
    chromaSize = static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight);
    total = ySize + 2 * chromaSize;
    return true;
}
