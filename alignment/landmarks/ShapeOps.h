// Point helpers of the landmark regressor. Shapes are float matrices of one
// row per landmark and two columns (x, y); image shapes are in pixels (x to
// the right, y downwards), normalised shapes in the box frame of
// BoundingBox. Every function allocates its result and changes nothing but
// its output arguments, so any thread may call them on its own data.
#ifndef ZRVK_LANDMARKS_SHAPEOPS_H
#define ZRVK_LANDMARKS_SHAPEOPS_H

#include <opencv2/core.hpp>

#include "landmarks/BoundingBox.h"

// Image shape to the normalised frame of `box`: a new matrix with the same
// rows. A box of zero width or height gives infinite values; callers that
// must not produce them check the box first (BoxIsUsable).
cv::Mat_<float> ProjectShape(const cv::Mat_<float>& shape, const BoundingBox& box);

// The inverse of ProjectShape.
cv::Mat_<float> ReProjectShape(const cv::Mat_<float>& shape, const BoundingBox& box);

// Rotation (2 x 2) and scale that take shape2 onto shape1 (shapes of equal
// size, two columns). When the two shapes have different sizes, no rows, or
// one of them has no spread (all points equal), or the rotation is undefined,
// `rotation` is the identity; `scale` is then s1 / s2 where both spreads are
// defined and non-zero in s2, else 0. Never NaN for finite input.
void SimilarityTransform(const cv::Mat_<float>& shape1, const cv::Mat_<float>& shape2, cv::Mat_<float>& rotation,
                         float& scale);

// Euclidean distance in float.
float Distance(float x1, float y1, float x2, float y2);

// dst[i] += src[i] for i in 0 .. n - 1; nothing for n below 1. The two
// arrays must not overlap.
void _arraySum(float* dst, const float* src, int n);

// True when the box's width and height are finite and above 0 and its centre
// is finite: the box frame is then invertible.
bool BoxIsUsable(const BoundingBox& box);

// Spread of a shape as SimilarityTransform measures it: the square root of
// the Frobenius norm of the unscaled 2 x 2 covariance of its rows, in double.
double ShapeSpread(const cv::Mat_<float>& shape);

#endif
