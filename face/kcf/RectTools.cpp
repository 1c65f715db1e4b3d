#include "kcf/RectTools.h"

#include <climits>
#include <cstdint>

namespace RectTools {

cv::Mat subwindow(const cv::Mat& in, const cv::Rect& window, int border_type) {
    // The window clipped to the image, in 64 bits so that no edge overflows.
    int64_t x = window.x, y = window.y, w = window.width, h = window.height;
    if (x + w > in.cols) w = in.cols - x;
    if (y + h > in.rows) h = in.rows - y;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (w <= 0 || h <= 0) return cv::Mat();  // nothing of the image to extend

    cv::Mat res = in(cv::Rect(int(x), int(y), int(w), int(h)));
    const int64_t left = x - window.x, top = y - window.y;
    const int64_t right = (int64_t(window.x) + window.width) - (x + w);
    const int64_t bottom = (int64_t(window.y) + window.height) - (y + h);
    if (left > INT_MAX || top > INT_MAX || right > INT_MAX || bottom > INT_MAX) return cv::Mat();
    if (left != 0 || top != 0 || right != 0 || bottom != 0) {
        // Isolated: an image that is itself part of a larger one is extended
        // from its own edge, not with its parent's pixels.
        cv::copyMakeBorder(res, res, int(top), int(bottom), int(left), int(right), border_type | cv::BORDER_ISOLATED,
                           cv::Scalar::all(0));
    }
    return res;
}

}  // namespace RectTools
