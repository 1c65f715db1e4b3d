/* Face geometry: boxes and key points from landmark sets, box overlap, the
 * squaring of detector boxes, and the two crops the landmark networks read
 * (a box crop padded where it leaves the frame, and a 60 x 60 crop aligned on
 * five key points) with the mapping of network coordinates back to the frame.
 *
 * Boxes are cv::Rect (x, y, width, height); point sets are cv::Mat_<float>
 * with one (x, y) row per point, rows numbered from 0; frames are 8-bit
 * single-channel. Landmark sets have 95 rows (a 101-row set works the same,
 * only its first 95 rows are read). Rows used: 39, 45 and 51, 57 (the eye
 * corners), 65, 72 (the nose), 87 and 91 (the mouth corners).
 *
 * Key points, rows 0 ... 4: the centres of the two eyes, the nose, the two
 * mouth corners.
 *
 * The functions are plain and reentrant. Those returning int return 0, or -1
 * for input they refuse (a point set of the wrong shape, a non-finite point,
 * a box whose edges do not fit an int); a refused box comes back empty
 * (0, 0, 0, 0). */
#ifndef ZRVK_FACE_GEOMETRY_H
#define ZRVK_FACE_GEOMETRY_H

#include <vector>

#include <opencv2/core.hpp>

/* A box crop may be at most this many times the frame's larger side across
 * and down; larger boxes only come from landmarks that have diverged. */
constexpr int kMaxCropFrameSides = 3;

/* Side of the aligned crop. */
constexpr int kAlignedCropSide = 60;

/* Overlap of two boxes: the intersection area divided by the area of the
 * smallest rectangle containing both (not their union), so the value never
 * exceeds the usual intersection over union. 0 when either area is below one
 * pixel. Sides are computed in 64 bits, areas in double. */
float calc_iou(const cv::Rect& a, const cv::Rect& b);

/* Makes every detection a square of side 1.2 x max(width, height) around
 * the same centre. A box whose new edges do not fit an int becomes empty. */
void modify_det_bb(std::vector<cv::Rect>& boxes);

/* A square of side scale x |mouth centre - eye centre| centred between the
 * two centres. Needs at least 92 rows of two columns. */
int estimate_box_from_95p(const cv::Mat_<float>& landmarks, cv::Rect& box, float scale);

/* A square of side scale x sqrt(width x height) of the first 95 points'
 * extent, centred on the extent's centre. Needs at least 95 rows. */
int estimate_rect_from_95p(const cv::Mat_<float>& landmarks, cv::Rect& box, float scale);

/* The frame's pixels under `box`, of the box's size, with the value 1
 * wherever the box leaves the frame. The crop is empty for a box without
 * area, a box wider or taller than kMaxCropFrameSides frame sides, or a
 * frame that is not 8-bit single-channel. */
void handle_boundary_crop(const cv::Rect& box, const cv::Mat& frame, cv::Mat& crop);

/* The 60 x 60 crop in which the centre of key points 0 and 1 lies at
 * (30, 14), the centre of key points 3 and 4 at (30, 38), and the face is
 * upright; `transform` is the 2 x 3 affine matrix (double) from frame to
 * crop. -1 (crop and transform empty) for coincident or non-finite eye and
 * mouth centres, fewer than five points, or an empty frame. */
int crop_image(const cv::Mat& frame, const cv::Mat_<float>& key_points, cv::Mat& crop, cv::Mat& transform);

/* Network coordinates (-1 ... 1 spans the crop) to frame coordinates: each
 * value v becomes v x 30 + 30, a 1 is appended to each row, the rows are
 * multiplied by `m` (3 x 3) on the right and the first two columns kept.
 * With m the inverse of the transpose of the crop transform completed by the
 * row (0, 0, 1), this undoes crop_image. `out` is empty when `points` has
 * fewer than two columns or `m` is not 3 x 3. */
void normax_2_worldax(const cv::Mat_<float>& points, const cv::Mat_<float>& m, cv::Mat_<float>& out);

/* The five key points of a landmark set: the means of rows 45 and 39, of
 * rows 51 and 57 and of rows 65 and 72, then rows 87 and 91. `key_points` is
 * written in place when it is 5 x 2 already, otherwise made so. Needs at
 * least 92 rows of two columns (-1 leaves `key_points` untouched). */
int estimate_5p_from_95p(const cv::Mat_<float>& landmarks, cv::Mat_<float>& key_points);

/* A 2d square (d the eye-to-mouth distance), centred across on the eyes and
 * starting 0.4 d above them. Needs at least five rows of two columns. */
int estimate_box_from_5p(const cv::Mat_<float>& key_points, cv::Rect& box);

#endif
