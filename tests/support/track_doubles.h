// A landmark-network double for the tracker's tests, benchmarks and fuzz
// targets, and the scenes it reads.
//
// The double answers a crop with the schematic face of the model kit
// (lbfkit::FaceShape95), upright, placed on the bright region of the crop
// (pixels of at least 140, what scenes draw faces with), turned to the
// region's major axis: the midpoint of its eye and mouth centres 0.08
// region heights above the region's centroid (along that axis), their
// distance half that height. The height is that of an ellipse of the
// region's spread (4 standard deviations along the major axis), or from its
// width at the scenes' 10:13 aspect, whichever is larger: a crop that clips
// the face at its top or bottom still shows its whole width. So, like a
// real landmark network, it finds the face, its size and its roll
// in whatever crop it gets. A double made with locate = false, and a crop
// without a bright pixel, give the face as
// it lies in a crop aligned on its own key points (eye centre at (30, 14),
// mouth centre at (30, 38)). The face score reads the crop too: the share of
// bright pixels decides it, so a crop on the background scores low. A
// script may rewrite any answer.
//
// Scenes: a dark smooth-textured background (20 ... 100) and faces drawn as
// bright textured ellipses (170 ... 250) whose texture moves with them, so
// optical flow can follow them. Header-only.
#ifndef ZRVK_TEST_TRACK_DOUBLES_H
#define ZRVK_TEST_TRACK_DOUBLES_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "blendshape/MeshReader_bs.h"
#include "geometry/FaceGeometry.h"
#include "kit/BlendShapeModelKit.h"
#include "kit/LbfModelKit.h"
#include "tracker/TrackNetwork.h"

namespace tracktest {

using Output = std::vector<std::vector<float>>;

// The double's face, normalised to its aligned crop (-1 ... 1), 95 x 2.
inline cv::Mat_<float> canonical_face() {
    const cv::Mat_<float> shape = lbfkit::FaceShape95(100, 100, 40);
    cv::Mat_<float> kp;
    estimate_5p_from_95p(shape, kp);
    cv::Mat crop, t;
    crop_image(cv::Mat(200, 200, CV_8UC1, cv::Scalar(0)), kp, crop, t);
    cv::Mat_<float> out(95, 2);
    for (int i = 0; i < 95; ++i) {
        const double x = shape(i, 0), y = shape(i, 1);
        out(i, 0) = float((t.at<double>(0, 0) * x + t.at<double>(0, 1) * y + t.at<double>(0, 2) - 30.0) / 30.0);
        out(i, 1) = float((t.at<double>(1, 0) * x + t.at<double>(1, 1) * y + t.at<double>(1, 2) - 30.0) / 30.0);
    }
    return out;
}

// Share of crop pixels of at least 140.
inline double bright_share(const cv::Mat& crop) {
    if (crop.empty()) return 0.0;
    cv::Mat mask = crop >= 140;
    return double(cv::countNonZero(mask)) / double(crop.total());
}

// The "fc6_face" pair the double gives for a bright share: face above 0.25.
inline std::vector<float> score_pair(double share) { return {0.0f, float(12.0 * (share - 0.25))}; }

struct NetStats {
    std::atomic<int> calls{0};
    std::atomic<int> loads{0};
};

class FaceNetDouble : public zr_face::TrackNetwork {
public:
    // Rewrites the answer to the call'th crop (numbered from 0 per network).
    using Script = std::function<void(Output& out, const cv::Mat& crop, int call)>;

    explicit FaceNetDouble(Script script = nullptr, std::shared_ptr<NetStats> stats = nullptr, bool locate = true)
        : m_script(std::move(script)), m_stats(std::move(stats)), m_face(canonical_face()), m_locate(locate) {}

    // Loads "a bundle": any readable file.
    int init(const std::string& path) override {
        std::ifstream f(path, std::ios::binary);
        if (!f) return -1;
        if (m_stats) ++m_stats->loads;
        return 0;
    }

    Output forwardtrack(const cv::Mat& crop, int, int, int) override {
        Output out(2);
        out[0].assign(202, 0.0f);
        // Canonical eye centre (0, -16/30) and mouth centre (0, 8/30), so
        // their midpoint is (0, -4/30).
        float k = 1.0f, tx = 0.0f, ty = -4.0f / 30.0f, c = 1.0f, sn = 0.0f;
        if (m_locate && !crop.empty()) {
            const cv::Mat mask = crop >= 140;
            const cv::Moments m = cv::moments(mask, true);
            if (m.m00 > 0) {
                const double a = m.mu20 / m.m00, b = m.mu11 / m.m00, d = m.mu02 / m.m00;
                const double root = std::sqrt((a - d) * (a - d) / 4.0 + b * b);
                const double major = (a + d) / 2.0 + root, minor = std::max((a + d) / 2.0 - root, 0.0);
                double roll = 0.5 * std::atan2(2.0 * b, a - d) - CV_PI / 2.0;
                if (roll < -CV_PI / 2.0) roll += CV_PI;
                if (major - minor < 1e-3 * major) roll = 0.0;  // round: no axis to read
                const double height = 4.0 * std::sqrt(std::max(major, minor * 1.3 * 1.3));
                k = float(0.5 * height / 30.0) / (24.0f / 30.0f);
                c = float(std::cos(roll));
                sn = float(std::sin(roll));
                // 0.08 heights towards the top of the face, along its axis.
                const double up = 0.08 * height;
                tx = float((m.m10 / m.m00 + up * std::sin(roll) - 30.0) / 30.0);
                ty = float((m.m01 / m.m00 - up * std::cos(roll) - 30.0) / 30.0);
            }
        }
        for (int i = 0; i < 95; ++i) {
            const float px = m_face(i, 0) * k, py = (m_face(i, 1) + 4.0f / 30.0f) * k;
            out[0][size_t(2 * i)] = c * px - sn * py + tx;
            out[0][size_t(2 * i + 1)] = sn * px + c * py + ty;
        }
        out[1] = score_pair(bright_share(crop));
        if (m_script) m_script(out, crop, m_calls);
        ++m_calls;
        if (m_stats) ++m_stats->calls;
        return out;
    }

private:
    Script m_script;
    std::shared_ptr<NetStats> m_stats;
    cv::Mat_<float> m_face;
    bool m_locate;
    int m_calls = 0;
};

// A maker of doubles that share one script and one set of counts.
inline zr_face::TrackNetworkMaker double_maker(FaceNetDouble::Script script = nullptr,
                                               std::shared_ptr<NetStats> stats = nullptr) {
    return [script, stats] { return std::unique_ptr<zr_face::TrackNetwork>(new FaceNetDouble(script, stats)); };
}

// Installs a maker for its lifetime.
class ScopedNetMaker {
public:
    explicit ScopedNetMaker(zr_face::TrackNetworkMaker maker)
        : m_previous(zr_face::install_track_network_maker(std::move(maker))) {}
    ~ScopedNetMaker() { zr_face::install_track_network_maker(m_previous); }
    ScopedNetMaker(const ScopedNetMaker&) = delete;
    ScopedNetMaker& operator=(const ScopedNetMaker&) = delete;

private:
    zr_face::TrackNetworkMaker m_previous;
};

// ---- Model folder

// A regressor that refines gently (or not at all with weight_scale 0).
inline lbfkit::RandomOptions small_regressor(float weight_scale = 0.0f) {
    lbfkit::RandomOptions o;
    o.stages = 6;
    o.trees = 8;
    o.max_depth = 3;
    o.weight_scale = weight_scale;
    return o;
}

// The tracker's model files in `folder`: placeholder network bundles (the
// double loads any readable file), the regressor and the synthetic
// blend-shape model. False when a file cannot be written.
inline bool write_track_models(const std::string& folder, const lbfkit::RandomOptions& lbf = small_regressor()) {
    for (const char* name : {"/facetrack.bin", "/facetrackcdcn95.bin"}) {
        std::ofstream f(folder + name, std::ios::binary);
        f << "network";
        if (!f) return false;
    }
    return lbfkit::WriteModelFile(folder + "/model95_lbf_403.bin", lbfkit::RandomRegressor(lbf)) &&
           bskit::write_bs_model_file(folder + "/" + MeshReader_bs::kModelFileName, bskit::make_synthetic_bs_model());
}

// ---- Scenes

struct SceneFace {
    cv::Point2f centre;    // of the ellipse
    cv::Size2f axes;       // half-axes
    uint32_t texture = 7;  // seed of its texture
};

// Smooth texture in lo ... hi.
inline cv::Mat texture(cv::Size size, uint32_t seed, double blur, int lo, int hi) {
    cv::Mat_<float> noise(size);
    cv::RNG rng(seed ? seed : 1);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), blur);
    double a = 0, b = 1;
    cv::minMaxLoc(noise, &a, &b);
    cv::Mat out;
    noise.convertTo(out, CV_8U, (hi - lo) / std::max(b - a, 1e-9), lo - a * (hi - lo) / std::max(b - a, 1e-9));
    return out;
}

// One grey frame with the faces drawn (texture fixed to each face).
inline cv::Mat render(cv::Size size, const std::vector<SceneFace>& faces, uint32_t background_seed = 3) {
    cv::Mat frame = texture(size, background_seed, 3.0, 20, 100);
    for (const SceneFace& f : faces) {
        const int w = int(std::ceil(f.axes.width)) * 2 + 3, h = int(std::ceil(f.axes.height)) * 2 + 3;
        const cv::Mat skin = texture(cv::Size(w, h), f.texture, 1.5, 170, 250);
        cv::Mat mask = cv::Mat::zeros(h, w, CV_8U);
        const cv::Point2f local(f.axes.width + 1.5f, f.axes.height + 1.5f);
        cv::ellipse(mask, cv::RotatedRect(local, cv::Size2f(f.axes.width * 2, f.axes.height * 2), 0),
                    cv::Scalar(255), cv::FILLED);
        // Whole-pixel placement keeps the texture exactly where the face is.
        const int x0 = int(std::lround(f.centre.x - local.x)), y0 = int(std::lround(f.centre.y - local.y));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int fx = x0 + x, fy = y0 + y;
                if (fx < 0 || fy < 0 || fx >= size.width || fy >= size.height || !mask.at<uint8_t>(y, x)) continue;
                frame.at<uint8_t>(fy, fx) = skin.at<uint8_t>(y, x);
            }
    }
    return frame;
}

// The ellipse's box.
inline cv::Rect face_rect(const SceneFace& f) {
    return cv::Rect(int(std::lround(f.centre.x - f.axes.width)), int(std::lround(f.centre.y - f.axes.height)),
                    int(std::lround(2 * f.axes.width)), int(std::lround(2 * f.axes.height)));
}

// Ordinary intersection over union.
inline double iou(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area(), uni = double(a.area()) + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

}  // namespace tracktest

#endif
