#include "stills/FaceAlign.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace zr_face {

namespace {

bool usable_points(const cv::Mat& points) {
    if (points.rows != 4 || points.cols != 2 || points.type() != CV_32F) return false;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c) {
            const float v = points.at<float>(r, c);
            if (!std::isfinite(v) || std::fabs(v) > kMaxPointMagnitude) return false;
        }
    return true;
}

}  // namespace

bool rotate(const cv::Mat& image, cv::Mat& out_image, cv::Mat& out_points, const cv::Mat& points) {
    out_image.release();
    out_points.release();
    if (image.empty() || !usable_points(points)) return false;
    const cv::Point2f c((points.at<float>(0, 0) + points.at<float>(1, 0)) / 2,
                        (points.at<float>(0, 1) + points.at<float>(1, 1)) / 2);
    const cv::Point2f d(points.at<float>(3, 0) - c.x, points.at<float>(3, 1) - c.y);
    // A mouth on the eyes' row has no upright turn (and 0 / 0 is no angle).
    if (d.y == 0.0f) return false;
    const double angle = std::atan(-d.x / d.y) * 180.0 / CV_PI;
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(std::trunc(c.x), std::trunc(c.y)), angle, 1.0);
    cv::warpAffine(image, out_image, m, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));

    const double a = angle * CV_PI / 180.0, cs = std::cos(a), sn = std::sin(a);
    out_points.create(4, 2, CV_32F);
    for (int r = 0; r < 4; ++r) {
        const double px = points.at<float>(r, 0) - c.x, py = points.at<float>(r, 1) - c.y;
        // The row vector (px, py) times [[cos, -sin], [sin, cos]].
        out_points.at<float>(r, 0) = static_cast<float>(px * cs + py * sn + c.x);
        out_points.at<float>(r, 1) = static_cast<float>(-px * sn + py * cs + c.y);
    }
    return true;
}

bool get_010(const cv::Mat& rotated_image, const cv::Mat& rotated_points, cv::Mat& crop) {
    crop.release();
    if (rotated_image.empty() || !usable_points(rotated_points)) return false;
    const float e = (rotated_points.at<float>(0, 1) + rotated_points.at<float>(1, 1)) / 2;
    const float eye_x = (rotated_points.at<float>(0, 0) + rotated_points.at<float>(1, 0)) / 2;
    const float mx = rotated_points.at<float>(3, 0), my = rotated_points.at<float>(3, 1);
    const float span = my - e;  // eye row to mouth
    // A mouth on or above the eyes' row gives no window.
    if (!(span > 0.0f)) return false;

    const float l = span * 1.3555555555555556f;  // 122 / 90
    const float cx = (mx + eye_x) / 2;
    const float t = span * 1.0888888888888888f;  // 98 / 90
    const float top = e - t, bottom = my + t;
    double sx = kVerifyWindowWidth / static_cast<double>((cx + l) - (cx - l));
    double sy = kVerifyCrop / static_cast<double>(bottom - top);
    if (!std::isfinite(sx) || !std::isfinite(sy) || sx <= 0 || sy <= 0) return false;
    // Cap the enlargement: a face a few pixels tall would otherwise ask for
    // an image of gigabytes.
    const double cap_x = std::min(kMaxAlignScale, static_cast<double>(kMaxAlignSide) / rotated_image.cols);
    const double cap_y = std::min(kMaxAlignScale, static_cast<double>(kMaxAlignSide) / rotated_image.rows);
    sx = std::min(sx, cap_x);
    sy = std::min(sy, cap_y);

    crop = cv::Mat::zeros(kVerifyCrop, kVerifyCrop, rotated_image.type());
    // A face larger than the image may shrink it to nothing: the crop stays black.
    if (cv::saturate_cast<int>(rotated_image.cols * sx) < 1 || cv::saturate_cast<int>(rotated_image.rows * sy) < 1)
        return true;
    cv::Mat resized;
    cv::resize(rotated_image, resized, cv::Size(), sx, sy, cv::INTER_LINEAR);
    const int W = resized.cols, H = resized.rows;

    // The window's corner in the resized image; crop pixel (11 + i, j) takes
    // resized pixel (x0 + i, y0 + j) where that lies inside the image.
    const double xl = (cx - l) * sx, yt = top * sy;
    if (std::fabs(xl) > 1e9 || std::fabs(yt) > 1e9) return true;
    const int x0 = static_cast<int>(xl), y0 = static_cast<int>(yt);
    const int i0 = std::max(0, -x0), i1 = std::min(kVerifyWindowWidth, W - x0);
    const int j0 = std::max(0, -y0), j1 = std::min(kVerifyCrop, H - y0);
    if (i0 < i1 && j0 < j1) {
        const cv::Rect src(x0 + i0, y0 + j0, i1 - i0, j1 - j0);
        const cv::Rect dst(kVerifyWindowLeft + i0, j0, i1 - i0, j1 - j0);
        resized(src).copyTo(crop(dst));
    }
    return true;
}

}  // namespace zr_face
