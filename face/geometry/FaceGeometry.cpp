#include "geometry/FaceGeometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace {

/* Truncates towards zero; false when v is not finite or has no int value. */
bool trunc_int(double v, int& out) {
    if (!std::isfinite(v)) return false;
    const double t = std::trunc(v);
    if (t < double(INT_MIN) || t > double(INT_MAX)) return false;
    out = int(t);
    return true;
}

/* A box from truncated values whose right and bottom edges fit an int too,
 * so nobody downstream overflows x + width. Empty and false otherwise. */
bool make_box(double x, double y, double w, double h, cv::Rect& box) {
    int ix = 0, iy = 0, iw = 0, ih = 0;
    if (trunc_int(x, ix) && trunc_int(y, iy) && trunc_int(w, iw) && trunc_int(h, ih)) {
        const int64_t right = int64_t(ix) + iw, bottom = int64_t(iy) + ih;
        if (right >= INT_MIN && right <= INT_MAX && bottom >= INT_MIN && bottom <= INT_MAX) {
            box = cv::Rect(ix, iy, iw, ih);
            return true;
        }
    }
    box = cv::Rect();
    return false;
}

bool has_rows(const cv::Mat_<float>& points, int rows) {
    return points.dims == 2 && points.rows >= rows && points.cols >= 2;
}

cv::Point2f row(const cv::Mat_<float>& points, int r) {
    return cv::Point2f(points(r, 0), points(r, 1));
}

bool finite(const cv::Point2f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

float length(const cv::Point2f& v) {
    return std::sqrt(v.x * v.x + v.y * v.y);
}

}  // namespace

float calc_iou(const cv::Rect& a, const cv::Rect& b) {
    const int64_t ax1 = int64_t(a.x) + a.width, ay1 = int64_t(a.y) + a.height;
    const int64_t bx1 = int64_t(b.x) + b.width, by1 = int64_t(b.y) + b.height;
    const int64_t enclosing_w = std::max(ax1, bx1) - std::min<int64_t>(a.x, b.x);
    const int64_t enclosing_h = std::max(ay1, by1) - std::min<int64_t>(a.y, b.y);
    if (enclosing_w < 1 || enclosing_h < 1) return 0.0f;
    const int64_t inter_w = std::min(ax1, bx1) - std::max<int64_t>(a.x, b.x);
    const int64_t inter_h = std::min(ay1, by1) - std::max<int64_t>(a.y, b.y);
    // Sides of up to 33 bits: the products in double, exact below 2^53.
    const double inter = inter_w < 1 || inter_h < 1 ? 0.0 : double(inter_w) * double(inter_h);
    return float(inter) / float(double(enclosing_w) * double(enclosing_h));
}

void modify_det_bb(std::vector<cv::Rect>& boxes) {
    for (cv::Rect& b : boxes) {
        const float side = float(double(std::max(b.width, b.height)) * 1.2);
        const float x = float(int64_t(b.x) + b.width / 2) - side * 0.5f;
        const float y = float(int64_t(b.y) + b.height / 2) - side * 0.5f;
        make_box(x, y, side, side, b);
    }
}

int estimate_box_from_95p(const cv::Mat_<float>& landmarks, cv::Rect& box, float scale) {
    if (!has_rows(landmarks, 92)) {
        box = cv::Rect();
        return -1;
    }
    const cv::Point2f eye = (row(landmarks, 45) + row(landmarks, 51) + row(landmarks, 39) + row(landmarks, 57)) * 0.25f;
    const cv::Point2f mouth = (row(landmarks, 87) + row(landmarks, 91)) * 0.5f;
    const float side = length(mouth - eye) * scale;
    const cv::Point2f centre = (eye + mouth) * 0.5f;
    if (!finite(centre)) {
        box = cv::Rect();
        return -1;
    }
    return make_box(double(centre.x) - double(side) * 0.5, double(centre.y) - double(side) * 0.5, side, side, box)
               ? 0
               : -1;
}

int estimate_rect_from_95p(const cv::Mat_<float>& landmarks, cv::Rect& box, float scale) {
    if (!has_rows(landmarks, 95)) {
        box = cv::Rect();
        return -1;
    }
    double min_x = landmarks(0, 0), max_x = min_x, min_y = landmarks(0, 1), max_y = min_y;
    for (int r = 0; r < 95; ++r) {
        const double x = landmarks(r, 0), y = landmarks(r, 1);
        if (!std::isfinite(x) || !std::isfinite(y)) {
            box = cv::Rect();
            return -1;
        }
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    int side = 0;
    if (!trunc_int(double(scale) * std::sqrt((max_x - min_x) * (max_y - min_y)), side)) {
        box = cv::Rect();
        return -1;
    }
    const int half = side / 2;
    const float x = float((min_x + max_x) * 0.5) - float(half);
    const float y = float((min_y + max_y) * 0.5) - float(half);
    return make_box(x, y, side, side, box) ? 0 : -1;
}

void handle_boundary_crop(const cv::Rect& box, const cv::Mat& frame, cv::Mat& crop) {
    const int64_t limit = int64_t(kMaxCropFrameSides) * std::max(frame.cols, frame.rows);
    if (frame.type() != CV_8UC1 || frame.dims != 2 || box.width <= 0 || box.height <= 0 || box.width > limit ||
        box.height > limit) {
        crop.release();
        return;
    }
    const int64_t x0 = box.x, y0 = box.y, x1 = x0 + box.width, y1 = y0 + box.height;
    if (x0 >= 0 && y0 >= 0 && x1 <= frame.cols && y1 <= frame.rows) {
        crop = frame(box).clone();
        return;
    }
    // The pixels a canvas padded with 1 would give under the box, without
    // building the canvas: its size would follow the box's distance.
    cv::Mat out(box.height, box.width, CV_8UC1, cv::Scalar(1));
    const int64_t ix0 = std::max<int64_t>(x0, 0), iy0 = std::max<int64_t>(y0, 0);
    const int64_t ix1 = std::min<int64_t>(x1, frame.cols), iy1 = std::min<int64_t>(y1, frame.rows);
    if (ix1 > ix0 && iy1 > iy0) {
        const cv::Rect inside(int(ix0), int(iy0), int(ix1 - ix0), int(iy1 - iy0));
        frame(inside).copyTo(out(cv::Rect(int(ix0 - x0), int(iy0 - y0), inside.width, inside.height)));
    }
    crop = out;
}

int crop_image(const cv::Mat& frame, const cv::Mat_<float>& key_points, cv::Mat& crop, cv::Mat& transform) {
    crop.release();
    transform.release();
    if (frame.empty() || frame.dims != 2 || frame.channels() > 4 || frame.depth() == CV_8S ||
        frame.depth() == CV_32S || frame.depth() > CV_64F || !has_rows(key_points, 5)) {
        return -1;
    }
    const cv::Point2f eye = (row(key_points, 0) + row(key_points, 1)) / 2.0f;
    const cv::Point2f mouth = (row(key_points, 3) + row(key_points, 4)) / 2.0f;
    const cv::Point2f d = mouth - eye;
    const float u = length(d);
    if (!finite(eye) || !finite(mouth) || !std::isfinite(u) || u == 0.0f) return -1;
    const float theta = std::atan2(d.x, d.y);
    const cv::Point2f third(mouth.x + u * std::cos(theta), mouth.y - u * std::sin(theta));
    const cv::Point2f src[3] = {eye, mouth, third};
    const cv::Point2f dst[3] = {cv::Point2f(30, 14), cv::Point2f(30, 38), cv::Point2f(54, 38)};
    cv::Mat m = cv::getAffineTransform(src, dst);
    // Points too close for the solver give an all-zero matrix, which would
    // map every landmark to (0, 0).
    if (!cv::checkRange(m) || cv::countNonZero(m) == 0) return -1;
    cv::warpAffine(frame, crop, m, cv::Size(kAlignedCropSide, kAlignedCropSide), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    transform = m;
    return 0;
}

void normax_2_worldax(const cv::Mat_<float>& points, const cv::Mat_<float>& m, cv::Mat_<float>& out) {
    if (points.dims != 2 || points.cols < 2 || m.rows != 3 || m.cols != 3) {
        out.release();
        return;
    }
    // (x, y, 1) x m for each row, by hand: a matrix product would wake the
    // BLAS threads for a few hundred values.
    cv::Mat_<float> world(points.rows, 2);
    for (int i = 0; i < points.rows; ++i) {
        const float x = points(i, 0) * float(kAlignedCropSide) / 2.0f + float(kAlignedCropSide / 2);
        const float y = points(i, 1) * float(kAlignedCropSide) / 2.0f + float(kAlignedCropSide / 2);
        world(i, 0) = x * m(0, 0) + y * m(1, 0) + m(2, 0);
        world(i, 1) = x * m(0, 1) + y * m(1, 1) + m(2, 1);
    }
    out = world;
}

int estimate_5p_from_95p(const cv::Mat_<float>& landmarks, cv::Mat_<float>& key_points) {
    if (!has_rows(landmarks, 92)) return -1;
    const cv::Point2f p0 = (row(landmarks, 45) + row(landmarks, 39)) * 0.5f;
    const cv::Point2f p1 = (row(landmarks, 51) + row(landmarks, 57)) * 0.5f;
    const cv::Point2f p2 = (row(landmarks, 65) + row(landmarks, 72)) * 0.5f;
    const cv::Point2f p3 = row(landmarks, 87), p4 = row(landmarks, 91);
    key_points.create(5, 2);  // keeps the matrix (and whoever shares it) when it is 5 x 2
    const cv::Point2f points[5] = {p0, p1, p2, p3, p4};
    for (int r = 0; r < 5; ++r) {
        key_points(r, 0) = points[r].x;
        key_points(r, 1) = points[r].y;
    }
    return 0;
}

int estimate_box_from_5p(const cv::Mat_<float>& key_points, cv::Rect& box) {
    if (!has_rows(key_points, 5)) {
        box = cv::Rect();
        return -1;
    }
    const cv::Point2f eye = (row(key_points, 0) + row(key_points, 1)) * 0.5f;
    const cv::Point2f mouth = (row(key_points, 3) + row(key_points, 4)) * 0.5f;
    const float d = length(mouth - eye);
    const float x = float(double(eye.x) - double(d));
    const float y = float(double(eye.y) + double(d) * -0.4);
    const float side = 2.0f * d;
    return make_box(x, y, side, side, box) ? 0 : -1;
}
