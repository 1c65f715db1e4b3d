// libFuzzer target for the pose solver: point sets of any count and content
// into mySolvePnP and myProjectPoints2. The first byte picks the points: raw
// float bits (NaN, infinities, huge values included), or a synthetic face in
// front of the camera moved point by point by the input (reaches the
// refinement and its fallback).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "kit/BlendShapeModelKit.h"
#include "kit/PoseLandmarkKit.h"
#include "pose/PoseSolver.h"
#include "zrvk_log.h"

namespace {

struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    float f32() {
        uint32_t b = 0;
        for (int i = 0; i < 4; ++i) b |= uint32_t(u8()) << (8 * i);
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }
};

struct Face {
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
};

const Face& face() {
    static const Face f = [] {
        const auto model = bskit::make_synthetic_bs_model();
        Face out;
        const auto kp = model.keypoints(model.default_identity, model.neutral_expression());
        out.object = bskit::to_float(kp);
        const auto pose = bskit::head_pose(0.2, -0.4, 0.1, cv::Vec3d(10, -5, 900));
        out.image = bskit::project_landmarks(kp, pose, bskit::camera_for_frame(180, 320, 50));
        return out;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ILog4zManager::getInstance()->setStderrOutput(false);
        return true;
    }();
    (void)quiet;
    if (size < 3) return 0;
    Bytes in{data, size};
    const uint8_t mode = in.u8();
    const int nObject = in.u8() % 128;
    const int nImage = (mode & 2) ? in.u8() % 128 : nObject;

    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    if (mode & 1) {
        const Face& f = face();
        for (int i = 0; i < nObject; ++i) {
            const cv::Point3f p = f.object[size_t(i) % f.object.size()];
            const int8_t d = int8_t(in.u8());
            object.emplace_back(p.x + d * 0.5f, p.y, p.z + (d & 7));
        }
        for (int i = 0; i < nImage; ++i) {
            const cv::Point2f p = f.image[size_t(i) % f.image.size()];
            const int8_t d = int8_t(in.u8());
            image.emplace_back(p.x + d * 0.25f, p.y - (d >> 2));
        }
    } else {
        for (int i = 0; i < nObject; ++i) object.emplace_back(in.f32(), in.f32(), in.f32());
        for (int i = 0; i < nImage; ++i) image.emplace_back(in.f32(), in.f32());
    }

    cv::Matx33d K = bskit::camera_for_frame(180, 320, 50);
    if (mode & 4) {
        K(0, 0) = in.f32();
        K(1, 1) = in.f32();
        K(0, 2) = in.f32();
    }
    cv::Mat dist;
    if (mode & 8) dist = cv::Mat::zeros(1, 4 + (in.u8() % 12), CV_64F);

    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 7, 8, 9), tvec = (cv::Mat_<double>(3, 1) << 1, 2, 3);
    const bool ok = mySolvePnP(object, image, cv::Mat(K), dist, rvec, tvec, (mode & 16) != 0);
    if (ok) {
        if (rvec.total() != 3 || tvec.total() != 3) __builtin_trap();
        for (int i = 0; i < 3; ++i) {
            if (!std::isfinite(rvec.at<double>(i)) || !std::isfinite(tvec.at<double>(i))) __builtin_trap();
        }
    } else if (rvec.at<double>(0) != 7 || rvec.at<double>(2) != 9 || tvec.at<double>(1) != 2) {
        __builtin_trap();
    }

    if (!object.empty()) {
        const cv::Vec3d r(in.f32(), in.f32(), in.f32()), t(in.f32(), in.f32(), in.f32());
        cv::Mat projected, dpdr, dpdt;
        if (myProjectPoints2(cv::Mat(object), cv::Mat(r), cv::Mat(t), cv::Mat(K), projected, &dpdr, &dpdt)) {
            if (projected.total() != object.size() || dpdr.rows != int(2 * object.size())) __builtin_trap();
        }
    }
    return 0;
}
