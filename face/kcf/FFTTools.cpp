/*
 * Runs OpenCV's DFT on float matrices and does complex arithmetic by splitting two-channel inputs
 * into real and imaginary planes, combining the planes element by element and merging the results.
 */
#include "kcf/FFTTools.h"

#include <opencv2/core.hpp>

namespace FFTTools {

cv::Mat fftd(cv::Mat img, bool backwards) {
    if (img.empty()) return cv::Mat();
    cv::Mat complex;
    if (img.channels() == 1) {
        cv::Mat planes[2];
        img.convertTo(planes[0], CV_32F);
        planes[1] = cv::Mat::zeros(img.size(), CV_32F);
        cv::merge(planes, 2, complex);
    } else {
        complex = img;
    }
    cv::Mat out;
    // Scaling is applied on the inverse alone, so a forward and then an inverse transform give
    // back the input.
    cv::dft(complex, out, backwards ? (cv::DFT_INVERSE | cv::DFT_SCALE) : 0);
    return out;
}

cv::Mat real(cv::Mat img) {
    cv::Mat out;
    cv::extractChannel(img, out, 0);
    return out;
}

cv::Mat imag(cv::Mat img) {
    cv::Mat out;
    cv::extractChannel(img, out, 1);
    return out;
}

cv::Mat magnitude(cv::Mat img) {
    cv::Mat out;
    if (img.channels() == 1) {
        out = cv::abs(img);
    } else {
        cv::Mat planes[2];
        cv::split(img, planes);
        cv::magnitude(planes[0], planes[1], out);
    }
    return out;
}

cv::Mat complexMultiplication(cv::Mat a, cv::Mat b) {
    cv::Mat pa[2], pb[2];
    cv::split(a, pa);
    cv::split(b, pb);
    cv::Mat planes[2];
    planes[0] = pa[0].mul(pb[0]) - pa[1].mul(pb[1]);
    planes[1] = pa[0].mul(pb[1]) + pa[1].mul(pb[0]);
    cv::Mat out;
    cv::merge(planes, 2, out);
    return out;
}

cv::Mat complexDivision(cv::Mat a, cv::Mat b) {
    cv::Mat pa[2], pb[2];
    cv::split(a, pa);
    cv::split(b, pb);
    // Multiplying by the conjugate of b leaves its squared magnitude as a real divisor. For (1 +
    // 2i) / (3 + 4i) the divisor is 1 / 25, giving 11 / 25 = 0.44 and (6 - 4) / 25 = 0.08.
    const cv::Mat divisor = 1.0 / (pb[0].mul(pb[0]) + pb[1].mul(pb[1]));
    cv::Mat planes[2];
    planes[0] = (pa[0].mul(pb[0]) + pa[1].mul(pb[1])).mul(divisor);
    planes[1] = (pa[1].mul(pb[0]) - pa[0].mul(pb[1])).mul(divisor);
    cv::Mat out;
    cv::merge(planes, 2, out);
    return out;
}

void rearrange(cv::Mat& img) {
    const int cx = img.cols / 2, cy = img.rows / 2;
    if (cx == 0 || cy == 0) return;
    // The quadrants are headers on img's own pixels, so copies of equal size write into img
    // itself. With 5 columns cx is 2 and the last column stays where it is.
    cv::Mat q0(img, cv::Rect(0, 0, cx, cy));
    cv::Mat q1(img, cv::Rect(cx, 0, cx, cy));
    cv::Mat q2(img, cv::Rect(0, cy, cx, cy));
    cv::Mat q3(img, cv::Rect(cx, cy, cx, cy));
    cv::Mat tmp;
    q0.copyTo(tmp);
    q3.copyTo(q0);
    tmp.copyTo(q3);
    q1.copyTo(tmp);
    q2.copyTo(q1);
    tmp.copyTo(q2);
}

void normalizedLogTransform(cv::Mat& img) {
    img = cv::abs(img);
    img += cv::Scalar::all(1);
    cv::log(img, img);
}

}  // namespace FFTTools
