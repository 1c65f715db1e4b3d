// A generated grey sequence for box trackers: a textured ellipse moving over
// a faint textured background at 0 ... 8 px per frame (speed and heading
// drift smoothly, the ellipse bounces off the borders), with per-frame
// Gaussian noise, and the true box of every frame. Deterministic for a seed.
// Header-only so benchmarks can use it without the test libraries.
#ifndef ZRVK_TEST_MOVING_TARGET_H
#define ZRVK_TEST_MOVING_TARGET_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace testutil {

struct MovingTargetOptions {
    int width = 320;
    int height = 180;
    int frames = 300;
    int target_width = 56;   // ellipse axes (box size)
    int target_height = 64;
    double max_speed = 8.0;  // px per frame
    double noise_sigma = 4.0;
    uint64_t seed = 1;
};

struct MovingTarget {
    std::vector<cv::Mat> frames;      // CV_8UC1
    std::vector<cv::Rect2d> truth;    // exact box of the ellipse in each frame
    std::vector<cv::Point2d> centre;  // its centre
};

namespace moving_target_detail {

// Smoothed noise of the given contrast around `mean`.
inline cv::Mat texture(cv::Size size, cv::RNG& rng, double blur, double mean, double contrast) {
    cv::Mat noise(size, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), blur);
    cv::Scalar m, sd;
    cv::meanStdDev(noise, m, sd);
    cv::Mat out;
    noise.convertTo(out, CV_8U, contrast / std::max(sd[0], 1e-9), mean - m[0] * contrast / std::max(sd[0], 1e-9));
    return out;
}

}  // namespace moving_target_detail

inline MovingTarget make_moving_target(const MovingTargetOptions& o = {}) {
    namespace d = moving_target_detail;
    cv::RNG rng(o.seed);
    MovingTarget seq;
    const cv::Mat background = d::texture(cv::Size(o.width, o.height), rng, 6.0, 110.0, 12.0);
    const cv::Mat sprite = d::texture(cv::Size(o.target_width, o.target_height), rng, 2.5, 140.0, 55.0);
    cv::Mat mask = cv::Mat::zeros(sprite.size(), CV_8U);
    cv::ellipse(mask, cv::Point(o.target_width / 2, o.target_height / 2),
                cv::Size(o.target_width / 2 - 1, o.target_height / 2 - 1), 0, 0, 360, cv::Scalar(255), cv::FILLED,
                cv::LINE_AA);

    double x = (o.width - o.target_width) * 0.5, y = (o.height - o.target_height) * 0.5;
    double heading = rng.uniform(0.0, 2 * CV_PI);
    double speed = 0;
    for (int f = 0; f < o.frames; ++f) {
        if (f > 0) {
            // Speed sweeps 0 ... max and back; heading wanders.
            speed = o.max_speed * 0.5 * (1.0 - std::cos(2 * CV_PI * f / 75.0));
            heading += rng.gaussian(0.25);
            x += speed * std::cos(heading);
            y += speed * std::sin(heading);
            const double max_x = o.width - o.target_width - 1, max_y = o.height - o.target_height - 1;
            if (x < 1 || x > max_x) {
                heading = CV_PI - heading;
                x = std::clamp(x, 1.0, max_x);
            }
            if (y < 1 || y > max_y) {
                heading = -heading;
                y = std::clamp(y, 1.0, max_y);
            }
        }
        // The sprite and its mask moved to (x, y) with sub-pixel accuracy.
        const cv::Matx23d shift(1, 0, x, 0, 1, y);
        cv::Mat placed, alpha;
        cv::warpAffine(sprite, placed, shift, background.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpAffine(mask, alpha, shift, background.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat frame;
        cv::Mat a, bg, fg;
        alpha.convertTo(a, CV_32F, 1.0 / 255);
        background.convertTo(bg, CV_32F);
        placed.convertTo(fg, CV_32F);
        cv::Mat blended = bg.mul(1.0 - a) + fg.mul(a);
        cv::Mat noise(background.size(), CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, o.noise_sigma);
        blended += noise;
        blended.convertTo(frame, CV_8U);
        seq.frames.push_back(frame);
        seq.truth.emplace_back(x, y, o.target_width, o.target_height);
        seq.centre.emplace_back(x + o.target_width * 0.5, y + o.target_height * 0.5);
    }
    return seq;
}

}  // namespace testutil

#endif
