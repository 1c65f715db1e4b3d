/* Face alignment for the still-image handlers.
 *
 * The verification handler turns a face upright by its eyes and mouth
 * (rotate) and cuts a fixed 144 x 144 crop around it (get_010). The points
 * are a 4 x 2 float matrix: the two eyes, the middle key point and the
 * mouth centre, in pixels of the image.
 *
 * Both return false, leaving the outputs empty, for a face they cannot
 * align: points that are not finite or lie far outside any image, a mouth
 * on the eyes' row, a mouth above the eyes after the turn. The crop's
 * resize is capped so that a tiny face cannot ask for a huge image. */
#ifndef ZRVK_FACE_STILLS_FACEALIGN_H
#define ZRVK_FACE_STILLS_FACEALIGN_H

#include <opencv2/core/mat.hpp>

namespace zr_face {

/* Crop of the verification network: 144 x 144, the face window 122 wide and
 * 144 high from column 11. */
constexpr int kVerifyCrop = 144;
constexpr int kVerifyWindowWidth = 122;
constexpr int kVerifyWindowLeft = 11;
/* Largest factor by which get_010 enlarges the image, and the largest side
 * of the enlarged image. */
constexpr double kMaxAlignScale = 8.0;
constexpr int kMaxAlignSide = 4096;
/* Key points beyond this many pixels from the origin are not a face. */
constexpr float kMaxPointMagnitude = 1 << 20;

/* Turns `image` about the (truncated) eye centre so that the mouth centre
 * lies straight below it: bilinear, black border, same size. `out_points`
 * gets the points turned the same way. */
bool rotate(const cv::Mat& image, cv::Mat& out_image, cv::Mat& out_points, const cv::Mat& points);

/* The 144 x 144 BGR crop of a turned face: black outside the face window;
 * a window reaching past the image leaves the uncovered pixels black. */
bool get_010(const cv::Mat& rotated_image, const cv::Mat& rotated_points, cv::Mat& crop);

}  // namespace zr_face

#endif
