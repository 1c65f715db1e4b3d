/* Window extraction for the correlation-filter box tracker. */
#ifndef ZRVK_RECT_TOOLS_H
#define ZRVK_RECT_TOOLS_H

#include <opencv2/core.hpp>

namespace RectTools {

/* The image's pixels under `window`, of the window's size: the part inside
 * the image shares the image's data; where the window leaves the image the
 * result is extended with `border_type` (border value 0), which copies.
 * Empty when the window does not overlap the image. The result has the
 * window's size, so callers bound the window. */
cv::Mat subwindow(const cv::Mat& in, const cv::Rect& window, int border_type = cv::BORDER_CONSTANT);

}  // namespace RectTools

#endif
