#include "facefit/FitSteps.h"

#include <cmath>

namespace facefit {

bool landmarks_2xN(const cv::Mat& in, int count, Eigen::MatrixXf& out) {
    if (in.empty() || in.depth() != CV_32F) return false;
    if (in.cols * in.channels() != 2 || in.rows < count) return false;
    out.resize(2, count);
    for (int k = 0; k < count; ++k) {
        const float* row = in.ptr<float>(k);
        if (!std::isfinite(row[0]) || !std::isfinite(row[1])) return false;
        out(0, k) = row[0];
        out(1, k) = row[1];
    }
    return true;
}

bool camera_changes(float f, float fov, int width, int height, int cameraWidth, int cameraHeight) {
    return std::isfinite(f) && f > 0.f && f < 180.f &&
           (f != fov || width != cameraWidth || height != cameraHeight);
}

void pick_silhouette(const Eigen::MatrixXf& projected, const std::vector<std::vector<int32_t>>& candidates,
                     const std::vector<int32_t>& leftmost, const std::vector<int32_t>& rightmost,
                     std::vector<int32_t>& vertices) {
    auto pick = [&](int l, bool smallest) {
        const std::vector<int32_t>& list = candidates[size_t(l)];
        int best = list.front();
        float bestX = projected(0, best);
        for (int v : list) {
            const float x = projected(0, v);
            if (smallest ? x < bestX : x > bestX) {
                best = v;
                bestX = x;
            }
        }
        vertices[size_t(l)] = best;
    };
    for (int l : leftmost) pick(l, true);
    for (int l : rightmost) pick(l, false);
}

}  // namespace facefit
