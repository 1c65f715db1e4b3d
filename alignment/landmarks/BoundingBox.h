// The box frame of the landmark regressor. A face box maps its centre to
// (0, 0) and its edges to -1 and +1 (the normalised frame); only width,
// height and the centre take part in the transforms, left and top are kept
// consistent with them by whoever fills the box.
#ifndef ZRVK_LANDMARKS_BOUNDINGBOX_H
#define ZRVK_LANDMARKS_BOUNDINGBOX_H

struct BoundingBox {
    float left = 0;      // x of the top-left corner
    float top = 0;       // y of the top-left corner
    float width = 0;     // in pixels
    float height = 0;    // in pixels
    float center_x = 0;  // x of the centre
    float center_y = 0;  // y of the centre
};

#endif
