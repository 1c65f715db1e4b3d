/* Fourier transforms and complex arithmetic on two-channel matrices (real,
 * imaginary; float), for the correlation-filter box tracker. Inputs are
 * never changed except by the two in-place operations. */
#ifndef ZRVK_FFT_TOOLS_H
#define ZRVK_FFT_TOOLS_H

#include <opencv2/core.hpp>

namespace FFTTools {

/* The discrete Fourier transform: forward, or inverse scaled by 1/N when
 * `backwards`. A one-channel input is first made complex (float, zero
 * imaginary part). */
cv::Mat fftd(cv::Mat img, bool backwards = false);

/* Channel 0 and channel 1. */
cv::Mat real(cv::Mat img);
cv::Mat imag(cv::Mat img);

/* |v| of a one-channel input, the complex magnitude of a two-channel one. */
cv::Mat magnitude(cv::Mat img);

/* a x b and a / b, element by element. */
cv::Mat complexMultiplication(cv::Mat a, cv::Mat b);
cv::Mat complexDivision(cv::Mat a, cv::Mat b);

/* Swaps the quadrants of size (columns / 2, rows / 2): top-left with
 * bottom-right, top-right with bottom-left. For even sizes this moves the
 * zero shift to the centre. */
void rearrange(cv::Mat& img);

/* v becomes log(|v| + 1). */
void normalizedLogTransform(cv::Mat& img);

}  // namespace FFTTools

#endif
