// Synthetic blend-shape face model and its file writer, for tests,
// benchmarks and the model kit tool. The model is made, never shipped.
//
// make_synthetic_bs_model() builds a deterministic face with the installed
// model's shapes: V = 330 mesh vertices on a 22 x 15 grid (vertex = row x 15
// + column, row 0 at the forehead, column 0 at the face's left, which shows
// on the image's left), I = 15 identity components (component 0 the average
// face, the others smooth shape changes), E = 19 expression components
// (0 neutral, the others local deformations such as mouth open or eye
// closed, each scaled a little per identity), 95 key vertices and one
// candidate list per landmark (the 26 contour landmarks list the vertices of
// their row from the face edge inwards; the others list their own vertex).
// Coordinates: x to the face's left-to-right, y up, z out of the face, about
// 140 units wide and 190 high. The mean mesh is the default identity's
// neutral face. The second basis is the core at the 95 key points
// ((285 x 19) x 15, landmark after landmark, x y z), second_header
// (285, 15, 19).
#ifndef ZRVK_KIT_BLENDSHAPEMODELKIT_H
#define ZRVK_KIT_BLENDSHAPEMODELKIT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace bskit {

// What a model file holds; matrices column-major, vertex numbers 0-based.
struct BlendShapeModel {
    int vertex_count = 0;      // V
    int identity_count = 0;    // I
    int expression_count = 0;  // E
    std::vector<float> mean_mesh;         // 3 x V: x, y, z of vertex 0, then of vertex 1, ...
    std::vector<float> core;              // (3 V E) x I: core[i * 3 V E + j * 3 V + axis * V + v]
    std::vector<float> default_identity;  // I
    std::vector<std::vector<int32_t>> contour_candidates;  // one list per landmark
    std::vector<int32_t> keypoint_vertices;               // 95
    std::array<int32_t, 3> second_header{};
    int second_rows = 0;  // a multiple of 19
    int second_cols = 0;
    std::vector<float> second_basis;  // second_rows x second_cols

    // Core value of identity i, expression j, vertex v, axis 0..2 (x, y, z).
    float core_value(int i, int j, int v, int axis) const;
    // The mesh of these coefficients (I and E values): sum over i and j of
    // identity[i] expression[j] core block (i, j), in double precision.
    std::vector<cv::Point3d> mesh(const std::vector<float>& identity, const std::vector<float>& expression) const;
    // The same at the 95 key vertices.
    std::vector<cv::Point3d> keypoints(const std::vector<float>& identity, const std::vector<float>& expression) const;
    // (1, 0, ..., 0): the neutral face.
    std::vector<float> neutral_expression() const;
};

BlendShapeModel make_synthetic_bs_model();

// Byte offsets of the integers in a written file, for tests that damage one.
struct BsModelFileLayout {
    size_t mean_header = 0;        // rows, columns of the mean mesh
    size_t core_sizes = 0;         // block_length, identity_count, expression_count
    size_t core_header = 0;        // rows, columns of the core
    size_t default_identity = 0;   // its count
    size_t contour_count = 0;      // K
    std::vector<size_t> contour_lists;  // length of list l
    size_t keypoint_count = 0;     // m; the vertex numbers follow
    size_t second_header = 0;
    size_t second_basis_header = 0;  // rows, columns of the second basis
    size_t size = 0;               // whole file
};

// The file image: little-endian, vertex numbers written 1-based. Counts are
// written from the vectors as they are, so a model with inconsistent sizes
// gives the matching inconsistent file.
std::vector<uint8_t> serialize_bs_model(const BlendShapeModel& model, BsModelFileLayout* layout = nullptr);
bool write_bs_model_file(const std::string& path, const BlendShapeModel& model);

}  // namespace bskit

#endif
