// libFuzzer target for the shape-model reader and fit: the input becomes the
// two model files, either raw (split at an offset the input gives) or the
// kit's files with 32-bit patches and a cut; a model the reader accepts is
// prepared by init and fitted twice (the second fit uses the contour the
// first chose) to fixed landmarks in a frame size and fov taken from the
// input. A fit either is refused and changes nothing or gives finite pose,
// coefficients and mesh.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "facefit/CHPEN.h"
#include "kit/PoseLandmarkKit.h"
#include "kit/ShapeModelKit.h"
#include "shapemodel/MeshReader.h"
#include "zrvk_log.h"

namespace {

struct Fixture {
    std::vector<uint8_t> shape, expression;
    cv::Mat landmarks;
};

Fixture make_fixture() {
    ILog4zManager::getInstance()->setStderrOutput(false);
    const shapekit::ShapeModel m = shapekit::make_synthetic_shape_model();
    Fixture f;
    f.shape = shapekit::serialize_shape_file(m);
    f.expression = shapekit::serialize_expression_file(m);
    const std::vector<cv::Point3d> mesh = m.mesh(std::vector<double>(15, 0.0), std::vector<double>(19, 0.0));
    std::vector<cv::Point3d> points;
    for (int v : m.keypoint_vertices) points.push_back(mesh[size_t(v)]);
    const cv::Matx33d K(229.5, 0, 90, 0, 229.5, 160, 0, 0, 1);
    const std::vector<cv::Point2f> image =
        bskit::project_landmarks(points, bskit::head_pose(0.1, 0.4, -0.05, {5, -10, 600}), K);
    f.landmarks = cv::Mat(image, true).reshape(1);
    return f;
}

void patch(std::vector<uint8_t>& file, const uint8_t* p) {
    if (file.size() < 4) return;
    const size_t at = (size_t(p[0]) | size_t(p[1]) << 8) * 97 % (file.size() / 4) * 4;
    std::memcpy(file.data() + at, p + 2, 4);
}

struct Snapshot {
    float pitch, yaw, roll;
    Eigen::Vector3f t;
    Eigen::VectorXf id, exp;
    Eigen::MatrixXf mesh;
    int frames;
    bool operator==(const Snapshot& o) const {
        auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; };
        return same(pitch, o.pitch) && same(yaw, o.yaw) && same(roll, o.roll) && t == o.t && id == o.id &&
               exp == o.exp && mesh.size() == o.mesh.size() && (mesh.size() == 0 || mesh == o.mesh) &&
               frames == o.frames;
    }
};
Snapshot snapshot(const CHPEN& f) {
    return {f.pitch, f.yaw, f.roll, f.translation, f.identity_coeffs, f.expression_coeffs, f.mesh, f.frame_count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Fixture fx = make_fixture();
    if (size < 7) return 0;
    const int width = int(data[1]) * 4 - 64;
    const int height = int(data[2]) * 4 - 64;
    int16_t fov16;
    std::memcpy(&fov16, data + 3, 2);
    const float fov = float(fov16) / 64.f;
    const size_t split = size_t(data[5]) | size_t(data[6]) << 8;

    std::vector<uint8_t> shape, expression;
    if (data[0] & 1) {
        const size_t n = size - 7, cut = n == 0 ? 0 : split % (n + 1);
        shape.assign(data + 7, data + 7 + cut);
        expression.assign(data + 7 + cut, data + size);
    } else {
        shape = fx.shape;
        expression = fx.expression;
        size_t i = 7;
        for (; i + 6 <= size; i += 6) patch(data[i] & 0x80 ? expression : shape, data + i);
        if (data[0] & 2) (data[0] & 4 ? expression : shape).resize(split % (fx.shape.size() + 1));
    }

    MeshReader m;
    if (m.LoadFromBuffers(shape.data(), shape.size(), expression.data(), expression.size()) != MeshReader::kLoaded)
        return 0;
    CHPEN fit;
    if (fit.init(&m) != 0) return 0;
    for (int round = 1; round <= 2; ++round) {
        const Snapshot before = snapshot(fit);
        fit.fittingModel(fx.landmarks, width, height, fov);
        if (fit.frame_count == before.frames) {
            if (!(snapshot(fit) == before)) __builtin_trap();  // a refusal changed a result
        } else if (fit.frame_count != before.frames + 1 || !std::isfinite(fit.pitch) || !std::isfinite(fit.yaw) ||
                   !std::isfinite(fit.roll) || !fit.translation.allFinite() || !fit.identity_coeffs.allFinite() ||
                   !fit.expression_coeffs.allFinite() || !fit.mesh.allFinite()) {
            __builtin_trap();
        }
    }
    CHPEN copy = fit;
    copy.clear();
    return 0;
}
