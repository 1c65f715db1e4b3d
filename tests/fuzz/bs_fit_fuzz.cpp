// libFuzzer target for the blend-shape face fit: model bytes (raw, or
// 32-bit patches and a cut of a small valid model of 12 vertices) go to a
// plain reader; a model it accepts is prepared by init and fitted once to
// fixed landmarks (the small model's key points seen from a fixed pose), in
// a frame size and fov taken from the input. Every result must be finite or
// the fit refused.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "blendshape/MeshReader_bs.h"
#include "facefit/CHPEN_BS.h"
#include "kit/BlendShapeModelKit.h"
#include "zrvk_log.h"

namespace {

constexpr int kV = 12;

bskit::BlendShapeModel small_model() {
    bskit::BlendShapeModel m;
    m.vertex_count = kV;
    m.identity_count = 2;
    m.expression_count = 19;
    // A rough face: three rows of four points, the middle ones forward.
    m.mean_mesh.resize(3 * kV);
    for (int v = 0; v < kV; ++v) {
        m.mean_mesh[size_t(3 * v)] = float(v % 4) * 40.f - 60.f;
        m.mean_mesh[size_t(3 * v + 1)] = float(v / 4) * 50.f - 50.f;
        m.mean_mesh[size_t(3 * v + 2)] = (v % 4 == 1 || v % 4 == 2) ? 30.f : 0.f;
    }
    m.core.assign(size_t(3 * kV) * 19 * 2, 0.f);
    for (int v = 0; v < kV; ++v)
        for (int a = 0; a < 3; ++a) {
            m.core[size_t(a * kV + v)] = m.mean_mesh[size_t(3 * v + a)];  // identity 0, neutral: the mean
            for (int j = 1; j < 19; ++j) m.core[size_t(j * 3 * kV + a * kV + v)] = float((v + j + a) % 5) - 2.f;
            for (int j = 0; j < 19; ++j)
                m.core[size_t(3 * kV * 19 + j * 3 * kV + a * kV + v)] = float((v * 3 + j + a) % 7) - 3.f;
        }
    m.default_identity = {1.0f, 0.f};
    for (int l = 0; l < 95; ++l) m.contour_candidates.push_back({l % kV, (l + 5) % kV, (l + 7) % kV});
    for (int l = 0; l < 95; ++l) m.keypoint_vertices.push_back(l % kV);
    m.second_header = {3, 2, 19};
    m.second_rows = 38;
    m.second_cols = 2;
    for (int i = 0; i < 76; ++i) m.second_basis.push_back(float(i));
    return m;
}

cv::Mat fixed_landmarks(const bskit::BlendShapeModel& m) {
    std::vector<cv::Point3f> points;
    for (int v : m.keypoint_vertices)
        points.emplace_back(m.mean_mesh[size_t(3 * v)], m.mean_mesh[size_t(3 * v + 1)],
                            m.mean_mesh[size_t(3 * v + 2)]);
    std::vector<cv::Point2f> image;
    const cv::Matx33d K(229.5, 0, 90, 0, 229.5, 160, 0, 0, 1);
    cv::projectPoints(points, cv::Vec3d(3.0, 0.3, 0.1), cv::Vec3d(5, -10, 600), K, cv::noArray(), image);
    return cv::Mat(image, true).reshape(1);
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bskit::BlendShapeModel model = [] {
        ILog4zManager::getInstance()->setStderrOutput(false);
        return small_model();
    }();
    static const std::vector<uint8_t> base = bskit::serialize_bs_model(model);
    static const cv::Mat landmarks = fixed_landmarks(model);
    if (size < 6) return 0;
    // Frame and fov from the first bytes.
    const int width = int(data[1]) * 4 - 64;
    const int height = int(data[2]) * 4 - 64;
    int16_t fov16;
    std::memcpy(&fov16, data + 3, 2);
    const float fov = float(fov16) / 64.f;
    std::vector<uint8_t> file;
    if (data[0] & 1) {
        file.assign(data + 5, data + size);
    } else {
        file = base;
        size_t i = 5;
        for (; i + 6 <= size; i += 6) {
            const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) % (file.size() / 4) * 4;
            std::memcpy(file.data() + at, data + i + 2, 4);
        }
        if (i + 2 <= size) file.resize((size_t(data[i]) | size_t(data[i + 1]) << 8) % (file.size() + 1));
    }
    MeshReader_bs m;
    if (m.LoadModelFromBuffer(file.data(), file.size()) != MeshReader_bs::kLoaded) return 0;
    CHPEN_BS fit;
    if (fit.init(&m) != 0) return 0;
    fit.fittingModel(landmarks, width, height, fov);
    if (fit.frame_count == 1) {
        if (!finite(fit.pitch) || !finite(fit.yaw) || !finite(fit.roll) || !fit.translation.allFinite() ||
            !fit.identity_coeffs.allFinite() || !fit.expression_coeffs.allFinite())
            __builtin_trap();
    } else if (fit.frame_count != 0 || fit.pitch != 0.f || fit.yaw != 0.f) {
        __builtin_trap();
    }
    CHPEN_BS copy = fit;
    copy.clear();
    return 0;
}
