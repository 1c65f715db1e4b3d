// libFuzzer target for the blend-shape model reader, on a plain instance
// (the same parse as the shared model). The first byte picks the form: raw
// bytes as a whole file, or patches of 32-bit values and a cut applied to a
// small valid model (4 vertices, 2 identities), which reaches every item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blendshape/MeshReader_bs.h"
#include "kit/BlendShapeModelKit.h"
#include "zrvk_log.h"

namespace {

std::vector<uint8_t> small_model() {
    bskit::BlendShapeModel m;
    m.vertex_count = 4;
    m.identity_count = 2;
    m.expression_count = 19;
    for (int i = 0; i < 12; ++i) m.mean_mesh.push_back(float(i) - 5.5f);
    for (int i = 0; i < 12 * 19 * 2; ++i) m.core.push_back(float(i % 17) * 0.25f);
    m.default_identity = {1.0f, 0.25f};
    for (int l = 0; l < 75; ++l) m.contour_candidates.push_back({l % 4, (l + 1) % 4});
    for (int l = 0; l < 95; ++l) m.keypoint_vertices.push_back(l % 4);
    m.second_header = {3, 2, 19};
    m.second_rows = 38;
    m.second_cols = 2;
    for (int i = 0; i < 76; ++i) m.second_basis.push_back(float(i));
    return bskit::serialize_bs_model(m);
}

void check(const MeshReader_bs& m) {
    const int V = m.vertex_count();
    if (m.mean_mesh.rows() != 3 || m.block_length != 3 * V || m.expression_count != 19) __builtin_trap();
    if (m.core_by_identity.rows() != Eigen::Index(m.block_length) * 19 || m.core_by_identity.cols() != m.identity_count)
        __builtin_trap();
    if (m.core_by_expression.size() != m.core_by_identity.size()) __builtin_trap();
    if (m.default_identity.size() != m.identity_count || m.keypoint_vertices.size() != 95) __builtin_trap();
    for (int v : m.keypoint_vertices) {
        if (v < 0 || v >= V) __builtin_trap();
    }
    for (const auto& list : m.contour_candidates) {
        for (int v : list) {
            if (v < 0 || v >= V) __builtin_trap();
        }
    }
    for (int l : MeshReader_bs::kContourLandmarks) {
        if (m.contour_candidates[size_t(l)].empty()) __builtin_trap();
    }
    if (m.second_basis_19.size() != m.second_basis.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> base = [] {
        ILog4zManager::getInstance()->setStderrOutput(false);
        return small_model();
    }();
    if (size < 1) return 0;
    std::vector<uint8_t> file;
    if (data[0] & 1) {
        file.assign(data + 1, data + size);
    } else {
        // Records of 6 bytes: a 16-bit value index and a 32-bit value; a
        // last short record cuts the file at its value.
        file = base;
        size_t i = 1;
        for (; i + 6 <= size; i += 6) {
            const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) % (file.size() / 4) * 4;
            std::memcpy(file.data() + at, data + i + 2, 4);
        }
        if (i + 2 <= size) file.resize((size_t(data[i]) | size_t(data[i + 1]) << 8) % (file.size() + 1));
    }
    MeshReader_bs m;
    const int rc = m.LoadModelFromBuffer(file.data(), file.size());
    if (rc == MeshReader_bs::kLoaded) {
        check(m);
    } else if (rc != MeshReader_bs::kMalformed || !m.empty()) {
        __builtin_trap();
    }
    return 0;
}
