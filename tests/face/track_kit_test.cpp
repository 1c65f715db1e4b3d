// The face engine end to end on the kit: its generated bundles, regressor
// and blend-shape model, the built-in detection and tracking handlers, and
// the kit's rendered 640x480 clip of one face handed over as NV12 through
// the C interface, checked against the clip's truth. Sanitizer builds run
// the first 60 frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "kit/FaceKit.h"
#include "model_kit.h"
#include "test_util.h"
#include "zr_human_action.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFrames = 60;
#else
constexpr int kFrames = 300;
#endif

std::vector<uint8_t> nv12(const cv::Mat& bgr) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t luma = bgr.total(), quarter = luma / 4;
    std::vector<uint8_t> out(luma * 3 / 2);
    std::memcpy(out.data(), i420.data, luma);
    for (size_t i = 0; i < quarter; ++i) {
        out[luma + 2 * i] = i420.data[luma + i];
        out[luma + 2 * i + 1] = i420.data[luma + quarter + i];
    }
    return out;
}

double iou(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area(), uni = double(a.area()) + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
    double sxy = 0, sx = 0, sy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sx += (x[i] - mx) * (x[i] - mx);
        sy += (y[i] - my) * (y[i] - my);
    }
    return sx > 0 && sy > 0 ? sxy / std::sqrt(sx * sy) : 0.0;
}

TEST(TrackKit, ARenderedFaceIsTrackedThroughTheCInterface) {
    modeltest::ScopedKey key;
    testutil::TempDir dir("zrvk-track-kit");
    const std::vector<unsigned char> bytes = modeltest::key_bytes();
    facekit::KitReport report;
    ASSERT_TRUE(facekit::WriteModelFolder(dir.path(), bytes.data(), 1, &report)) << report.error;

    ZR_Threadparam* h = nullptr;
    ASSERT_EQ(zr_mobile_human_action_create(&h), 0);
    ASSERT_EQ(zr_mobile_human_action_init(h, dir.path().c_str(), ZR_FEATURE_DETECT | ZR_FEATURE_TRACK), 0);

    facekit::ClipScript script;
    script.frames = 300;
    const facekit::FaceRenderer renderer(1);
    zr_mobile_result result;
    int first_found = -1, returned = -1, good = 0, judged = 0, while_away = 0;
    std::set<int> first_ids, later_ids;
    std::vector<double> truth_roll, our_roll;
    int mouth_flags = 0, mouth_flags_on_opening = 0;
    for (int i = 0; i < kFrames; ++i) {
        const facekit::FaceState state = facekit::ClipFace(script, i);
        std::vector<facekit::FaceTruth> truth;
        const std::vector<uint8_t> pixels = nv12(renderer.Render(script.size, {state}, &truth));
        zr_detect_config c{};
        c.frame_id = uint64_t(i);
        c.fov = 50.0f;
        ASSERT_EQ(zr_mobile_human_action_detect(h, pixels.data(), ZR_PIX_FMT_NV12, 640, 480, 0, 0, &c, &result), 0);
        ASSERT_LE(result.face_count, 1) << "frame " << i;
        const bool first_stretch = i < script.absent_from;
        if (!state.visible) {
            if (i >= script.absent_from + 5 && result.face_count) ++while_away;
            continue;
        }
        if (result.face_count == 0) {
            if ((first_stretch && first_found >= 0) || (!first_stretch && returned >= 0)) ++judged;
            continue;
        }
        const zr_mobile_faceinfo& f = result.faces[0];
        for (const std::vector<float>* v : {&f.keypoints, &f.landmarks, &f.pose, &f.vertices})
            for (float x : *v) ASSERT_TRUE(std::isfinite(x)) << "frame " << i;
        (first_stretch ? first_ids : later_ids).insert(f.face_id);
        if (first_stretch && first_found < 0) first_found = i;
        if (!first_stretch && returned < 0) returned = i;
        ++judged;
        if (iou(cv::Rect(f.left, f.top, f.right - f.left, f.bottom - f.top), truth[0].box) >= 0.5) ++good;
        truth_roll.push_back(truth[0].roll);
        our_roll.push_back(f.pose[2]);
        if (f.actions[0]) {
            ++mouth_flags;
            // The check reads the last frames: a flag may come a few late.
            for (int g = std::max(0, i - 6); g <= i; ++g)
                if (facekit::ClipFace(script, g).mouth_open > 0.5f) {
                    ++mouth_flags_on_opening;
                    break;
                }
        }
    }
    zr_mobile_human_action_release(h);

    // Found with the first detection, one id while visible.
    ASSERT_GE(first_found, 0);
    EXPECT_LE(first_found, 3);
    EXPECT_EQ(first_ids.size(), 1u);
    EXPECT_GE(good, judged * 95 / 100) << good << " of " << judged << " boxes with IoU >= 0.5";
    if (kFrames < script.frames) return;
    EXPECT_GT(std::fabs(correlation(truth_roll, our_roll)), 0.8);
    EXPECT_GT(mouth_flags, 0);
    EXPECT_GE(mouth_flags_on_opening, mouth_flags * 8 / 10);
    EXPECT_EQ(while_away, 0);
    ASSERT_GE(returned, script.absent_to);
    EXPECT_LE(returned, script.absent_to + 12);
    ASSERT_EQ(later_ids.size(), 1u);
    EXPECT_GT(*later_ids.begin(), *first_ids.begin());
}

}  // namespace
