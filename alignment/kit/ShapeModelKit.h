// Synthetic linear face model of the shape-model fit (CHPEN) and its two
// file writers, for tests, the fuzz target and the compiled candidate
// table. The model is made, never shipped.
//
// make_synthetic_shape_model() reuses the blend-shape kit's grid face
// (330 vertices on a 22 x 15 grid, its key vertices and candidate lists):
// the mean shape is the average face followed by 159 vertices of the back
// of the head (489 in all), the mean expression a slight smile; the 15
// identity components are the grid face's identity changes (14) and a
// longer chin, the 19 expression components its expression deformations
// (18) and wide-open eyes. Each component has a standard deviation, from
// broad (about 1) to nearly fixed (about 0.001) along the list. Same
// units as the blend-shape kit (the face about 140 wide); the fit reports
// its mesh in hundredths of them.
#ifndef ZRVK_KIT_SHAPEMODELKIT_H
#define ZRVK_KIT_SHAPEMODELKIT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace shapekit {

constexpr int kShapeVertices = 489;
constexpr int kMeshVertices = 330;
constexpr int kIdentityCount = 15;
constexpr int kExpressionCount = 19;
constexpr int kLandmarks = 95;

// What the two files hold. Point vectors vertex after vertex (x, y, z);
// bases column-major (row 3 v + axis, one column per component); vertex
// numbers 0-based.
struct ShapeModel {
    std::vector<int32_t> keypoint_vertices;  // 95
    std::vector<float> mean_shape;           // 3 x 489
    std::vector<float> identity_deviations;  // 15
    std::vector<float> identity_basis;       // 1467 x 15
    std::vector<float> mean_expression;      // 3 x 330
    std::vector<float> expression_deviations;  // 19
    std::vector<float> expression_basis;       // 990 x 19
    std::vector<std::vector<int32_t>> contour_candidates;  // 95 lists

    float identity_value(int row, int k) const { return identity_basis[size_t(k) * 3 * kShapeVertices + size_t(row)]; }
    float expression_value(int row, int k) const {
        return expression_basis[size_t(k) * 3 * kMeshVertices + size_t(row)];
    }
    // Mean shape plus mean expression over the 330 face vertices plus the
    // bases times these coefficients (15 and 19 values), in double
    // precision, in file units.
    std::vector<cv::Point3d> mesh(const std::vector<double>& identity, const std::vector<double>& expression) const;
    // The first 330 vertices of the mean shape alone.
    std::vector<cv::Point3d> mean_shape_points() const;
};

ShapeModel make_synthetic_shape_model();

// Byte offsets of the integers in a written file, for tests that damage one.
struct ShapeFileLayout {
    size_t keypoint_count = 0;  // the vertex numbers follow
    size_t mean_count = 0;
    size_t deviation_count = 0;  // the deviations follow
    size_t basis_header = 0;     // rows, columns; the values follow
    size_t size = 0;
};
struct ExpressionFileLayout {
    size_t mean_count = 0;
    size_t deviation_count = 0;
    size_t basis_header = 0;
    size_t size = 0;
};

// File images: little-endian; vertex numbers written 1-based; counts from
// the vectors as they are (an inconsistent model gives the matching
// inconsistent file).
std::vector<uint8_t> serialize_shape_file(const ShapeModel& model, ShapeFileLayout* layout = nullptr);
std::vector<uint8_t> serialize_expression_file(const ShapeModel& model, ExpressionFileLayout* layout = nullptr);
// "Model_Shape.bin" and "Model_Expression.bin" in `dir`.
bool write_shape_model_files(const std::string& dir, const ShapeModel& model);

// The C++ source of the compiled candidate table for these lists, as
// committed in alignment/shapemodel/ShapeModelCandidateTable.cpp.
std::string candidate_table_source(const ShapeModel& model);

}  // namespace shapekit

#endif
