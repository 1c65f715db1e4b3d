/*
 * Geometry of landmark shapes, stored one point per row: conversion between pixels and a box's own
 * frame, the similarity between two shapes, and the vector sum used in regression stages.
 * Projection into the box divides by its half sides without checking them, so BoxIsUsable states
 * what it needs.
 */
#include "landmarks/ShapeOps.h"

#include <cmath>

#include <opencv2/core/hal/intrin.hpp>

cv::Mat_<float> ProjectShape(const cv::Mat_<float>& shape, const BoundingBox& box) {
    cv::Mat_<float> out(shape.rows, 2);
    const float hw = box.width * 0.5f;
    const float hh = box.height * 0.5f;
    for (int i = 0; i < shape.rows; ++i) {
        // With side 64 and centre x = 80, pixel 96 becomes 96 / 32 - 80 / 32 = 0.5; ReProjectShape
        // takes it back as 32 * 0.5 + 80.
        out(i, 0) = shape(i, 0) / hw - box.center_x / hw;
        out(i, 1) = shape(i, 1) / hh - box.center_y / hh;
    }
    return out;
}

cv::Mat_<float> ReProjectShape(const cv::Mat_<float>& shape, const BoundingBox& box) {
    cv::Mat_<float> out(shape.rows, 2);
    const float hw = box.width * 0.5f;
    const float hh = box.height * 0.5f;
    for (int i = 0; i < shape.rows; ++i) {
        out(i, 0) = hw * shape(i, 0) + box.center_x;
        out(i, 1) = hh * shape(i, 1) + box.center_y;
    }
    return out;
}

double ShapeSpread(const cv::Mat_<float>& shape) {
    if (shape.rows < 1 || shape.cols != 2) return 0;
    double mx = 0, my = 0;
    for (int i = 0; i < shape.rows; ++i) {
        mx += shape(i, 0);
        my += shape(i, 1);
    }
    mx /= shape.rows;
    my /= shape.rows;
    double cxx = 0, cxy = 0, cyy = 0;
    for (int i = 0; i < shape.rows; ++i) {
        const double dx = shape(i, 0) - mx, dy = shape(i, 1) - my;
        cxx += dx * dx;
        cxy += dx * dy;
        cyy += dy * dy;
    }
    // The root of the Frobenius norm of the 2 x 2 scatter matrix, which is not divided by the
    // number of points. It grows in proportion to the shape and ignores rotation: (-1, 0) and (1,
    // 0) give sqrt(2), twice as far apart 2 sqrt(2).
    return std::sqrt(std::sqrt(cxx * cxx + 2 * cxy * cxy + cyy * cyy));
}

namespace {

// Copy of `shape` less the mean of its rows (mean in double, copy in float).
cv::Mat_<float> Centred(const cv::Mat_<float>& shape) {
    double mx = 0, my = 0;
    for (int i = 0; i < shape.rows; ++i) {
        mx += shape(i, 0);
        my += shape(i, 1);
    }
    const float cx = float(mx / shape.rows), cy = float(my / shape.rows);
    cv::Mat_<float> t(shape.rows, 2);
    for (int i = 0; i < shape.rows; ++i) {
        t(i, 0) = shape(i, 0) - cx;
        t(i, 1) = shape(i, 1) - cy;
    }
    return t;
}

}  // namespace

// Finds the scale and rotation that take shape2 onto shape1, both centred, with points as column
// vectors. If shape2 is (1, 0), (-1, 0) and shape1 is (0, 2), (0, -2), the scale is 2 and the
// rotation [[0, -1], [1, 0]]. Empty or mismatched shapes leave the identity and scale 0.
void SimilarityTransform(const cv::Mat_<float>& shape1, const cv::Mat_<float>& shape2, cv::Mat_<float>& rotation,
                         float& scale) {
    rotation = cv::Mat_<float>::eye(2, 2);
    scale = 0;
    const int n = shape1.rows;
    if (n < 1 || shape1.cols != 2 || shape2.cols != 2 || shape2.rows != n) return;

    cv::Mat_<float> t1 = Centred(shape1), t2 = Centred(shape2);
    const float s1 = float(ShapeSpread(t1)), s2 = float(ShapeSpread(t2));
    if (!(s2 > 0) || !std::isfinite(s1) || !std::isfinite(s2)) return;
    scale = s1 / s2;
    // A shape without spread has no orientation: keep the identity.
    if (!(s1 > 0)) return;

    double num = 0, den = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = t1(i, 0) / s1, ay = t1(i, 1) / s1;
        const float bx = t2(i, 0) / s2, by = t2(i, 1) / s2;
        num += double(ay) * bx - double(ax) * by;
        den += double(ax) * bx + double(ay) * by;
    }
    const double r = std::sqrt(num * num + den * den);
    // num and den can both cancel to zero; the scale then stands and the rotation stays the
    // identity.
    if (!(r > 0) || !std::isfinite(r)) return;
    const float sn = float(num / r), cs = float(den / r);
    rotation(0, 0) = cs;
    rotation(0, 1) = -sn;
    rotation(1, 0) = sn;
    rotation(1, 1) = cs;
}

float Distance(float x1, float y1, float x2, float y2) {
    const float dx = x2 - x1, dy = y2 - y1;
    return std::sqrt(dx * dx + dy * dy);
}

void _arraySum(float* dst, const float* src, int n) {
    // The inner loop of every regression stage: four lanes at a time where
    // the platform has 128-bit vectors (SSE, NEON).
    int i = 0;
#if CV_SIMD128
    // For n = 10 this covers 0 to 7 and the loop below adds 8 and 9; without 128-bit vectors that
    // loop does it all.
    for (; i + 4 <= n; i += 4) cv::v_store(dst + i, cv::v_load(dst + i) + cv::v_load(src + i));
#endif
    for (; i < n; ++i) dst[i] += src[i];
}

bool BoxIsUsable(const BoundingBox& box) {
    // The halves are tested as well because the smallest positive float halves to zero, and
    // ProjectShape divides by them.
    return std::isfinite(box.width) && std::isfinite(box.height) && box.width > 0 && box.height > 0 &&
           std::isfinite(box.center_x) && std::isfinite(box.center_y) && std::isfinite(box.width * 0.5f) &&
           box.width * 0.5f > 0 && box.height * 0.5f > 0;
}
