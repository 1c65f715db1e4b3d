/*
 * Builds a linear face model in memory from the blend-shape kit's grid face and turns it into two
 * binary files and a C++ table. The means and bases share one row numbering, 3 v + axis, on which
 * mesh evaluation relies. Vertices are counted from 0 in memory and from 1 in everything written
 * out.
 */
#include "kit/ShapeModelKit.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kit/BlendShapeModelKit.h"

namespace shapekit {

namespace {

constexpr int kGridCols = 15;
constexpr int kBackVertices = kShapeVertices - kMeshVertices;  // 159

// Grid parameters of a face vertex: u across (-1 left .. 1 right), v down.
double grid_u(int v) { return (v % kGridCols - 7) / 7.0; }
// Vertex 322 is column 7 of row 21, so it has u = 0 and v = 1, the middle of the bottom edge.
double grid_v(int v) { return (v / kGridCols - 10.5) / 10.5; }
// A Gaussian weight over the grid: 1 at (u0, v0), falling to 1/e at distance `radius` in grid
// units.
double bump(int v, double u0, double v0, double radius) {
    const double du = grid_u(v) - u0, dv = grid_v(v) - v0;
    return std::exp(-(du * du + dv * dv) / (radius * radius));
}

// Vertices of the back of the head: rings behind the face, not fitted.
cv::Point3d back_vertex(int k) {
    // Sixteen vertices to a ring make nine full rings and a tenth of 15, as k runs from 0 to 158.
    // Each ring is 4 smaller in radius and 19 lower than the one before, so the last lies at y =
    // -76 with radius 24.
    const int ring = k / 16, step = k % 16;
    const double a = (step + 0.5) / 16.0 * 2 * CV_PI;
    const double r = 60.0 - 4.0 * ring;
    return {r * std::cos(a), 95.0 - 19.0 * ring, -90.0 + r * 0.5 * std::sin(a)};
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Shifting the value out byte by byte gives little-endian files whatever the byte order of the
    // host.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.insert(out.end(), b, b + 4);
}
void put_i32(std::vector<uint8_t>& out, int64_t v) { put_u32(out, uint32_t(int32_t(v))); }
void put_f32(std::vector<uint8_t>& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
}
void put_floats(std::vector<uint8_t>& out, const std::vector<float>& v) {
    put_i32(out, int64_t(v.size()));
    for (float f : v) put_f32(out, f);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    // Flushing here brings a late write error into the result, since the value fclose returns in
    // the deleter is dropped.
    return std::fflush(f.get()) == 0;
}

}  // namespace

// Evaluates the linear model coordinate by coordinate. One row index serves the 489-vertex
// identity basis and the 330-vertex expression basis because the face vertices come first in both.
// The coefficient vectors are indexed unchecked and need at least 15 and 19 values.
std::vector<cv::Point3d> ShapeModel::mesh(const std::vector<double>& identity,
                                          const std::vector<double>& expression) const {
    std::vector<cv::Point3d> out(kMeshVertices);
    for (int v = 0; v < kMeshVertices; ++v) {
        double p[3];
        for (int a = 0; a < 3; ++a) {
            const int row = 3 * v + a;
            double x = double(mean_shape[size_t(row)]) + double(mean_expression[size_t(row)]);
            for (int k = 0; k < kIdentityCount; ++k) x += identity[size_t(k)] * double(identity_value(row, k));
            for (int k = 0; k < kExpressionCount; ++k) x += expression[size_t(k)] * double(expression_value(row, k));
            p[a] = x;
        }
        out[size_t(v)] = {p[0], p[1], p[2]};
    }
    return out;
}

std::vector<cv::Point3d> ShapeModel::mean_shape_points() const {
    std::vector<cv::Point3d> out(kMeshVertices);
    for (int v = 0; v < kMeshVertices; ++v)
        out[size_t(v)] = {mean_shape[size_t(3 * v)], mean_shape[size_t(3 * v + 1)], mean_shape[size_t(3 * v + 2)]};
    return out;
}

ShapeModel make_synthetic_shape_model() {
    const bskit::BlendShapeModel bs = bskit::make_synthetic_bs_model();
    ShapeModel m;
    m.keypoint_vertices = bs.keypoint_vertices;
    m.contour_candidates = bs.contour_candidates;

    const size_t shapeRows = 3 * size_t(kShapeVertices), meshRows = 3 * size_t(kMeshVertices);
    m.mean_shape.resize(shapeRows);
    m.mean_expression.resize(meshRows);
    for (int v = 0; v < kMeshVertices; ++v)
        for (int a = 0; a < 3; ++a) {
            m.mean_shape[size_t(3 * v + a)] = bs.core_value(0, 0, v, a);
            m.mean_expression[size_t(3 * v + a)] = 0.3f * bs.core_value(0, 2, v, a);  // a slight smile
        }
    for (int k = 0; k < kBackVertices; ++k) {
        const cv::Point3d p = back_vertex(k);
        const size_t at = 3 * size_t(kMeshVertices + k);
        m.mean_shape[at] = float(p.x);
        m.mean_shape[at + 1] = float(p.y);
        m.mean_shape[at + 2] = float(p.z);
    }

    // The zero fill matters: for the back vertices the loop writes x alone, so their y and z
    // entries keep this value.
    m.identity_basis.assign(shapeRows * kIdentityCount, 0.f);
    // The deviations fall geometrically, by a factor of 10 every four components: 1.2 at k = 0,
    // 0.12 at k = 4 and about 0.00038 at k = 14.
    m.identity_deviations.resize(kIdentityCount);
    for (int k = 0; k < kIdentityCount; ++k) {
        float* col = m.identity_basis.data() + size_t(k) * shapeRows;
        for (int v = 0; v < kMeshVertices; ++v)
            for (int a = 0; a < 3; ++a) {
                // Components 0 to 13 take identity changes 1 to 14, index 0 being the average
                // face. The last one moves y alone, downwards around the chin: vertex 322 gets -8
                // exp(-0.05^2 / 0.35^2), about -7.84.
                col[3 * v + a] = k < kIdentityCount - 1 ? bs.core_value(k + 1, 0, v, a)
                                                        : float(a == 1 ? -8.0 * bump(v, 0.0, 0.95, 0.35) : 0.0);
            }
        // The back of the head widens a little with every component.
        for (int b = 0; b < kBackVertices; ++b)
            col[3 * (kMeshVertices + b)] = float(0.01 * (k + 1) * back_vertex(b).x);
        // Deviations from broad to nearly fixed components, so that the
        // regularisation shows in the solution of some of them.
        m.identity_deviations[size_t(k)] = float(1.2 * std::pow(10.0, -3.5 * k / (kIdentityCount - 1)));
    }

    m.expression_basis.assign(meshRows * kExpressionCount, 0.f);
    m.expression_deviations.resize(kExpressionCount);
    for (int j = 0; j < kExpressionCount; ++j) {
        float* col = m.expression_basis.data() + size_t(j) * meshRows;
        for (int v = 0; v < kMeshVertices; ++v)
            for (int a = 0; a < 3; ++a) {
                col[3 * v + a] =
                    j < kExpressionCount - 1
                        ? bs.core_value(0, j + 1, v, a)
                        : float(a == 1 ? 3.0 * (bump(v, -0.4, -0.4, 0.15) + bump(v, 0.4, -0.4, 0.15)) : 0.0);
            }
        // Here a factor of 10 takes six components: 0.8 at j = 0, 0.08 at j = 6, 0.0008 at j = 18.
        m.expression_deviations[size_t(j)] = float(0.8 * std::pow(10.0, -3.0 * j / (kExpressionCount - 1)));
    }
    return m;
}

// Each offset is taken just before its integer is appended, so the append order is the file
// format. With 95 key points the synthetic model gives mean_count 384, deviation_count 6256,
// basis_header 6320 and size 94348.
std::vector<uint8_t> serialize_shape_file(const ShapeModel& m, ShapeFileLayout* layout) {
    ShapeFileLayout lay;
    std::vector<uint8_t> out;
    lay.keypoint_count = out.size();
    put_i32(out, int64_t(m.keypoint_vertices.size()));
    for (int32_t v : m.keypoint_vertices) put_i32(out, int64_t(v) + 1);
    lay.mean_count = out.size();
    put_floats(out, m.mean_shape);
    lay.deviation_count = out.size();
    put_floats(out, m.identity_deviations);
    lay.basis_header = out.size();
    put_i32(out, int64_t(m.mean_shape.size()));
    put_i32(out, int64_t(m.identity_deviations.size()));
    // The basis has no count of its own in front; its length follows from the rows and columns
    // just written, and its values go out in memory order, a whole column at a time.
    for (float f : m.identity_basis) put_f32(out, f);
    lay.size = out.size();
    if (layout) *layout = lay;
    return out;
}

std::vector<uint8_t> serialize_expression_file(const ShapeModel& m, ExpressionFileLayout* layout) {
    ExpressionFileLayout lay;
    std::vector<uint8_t> out;
    lay.mean_count = out.size();
    put_floats(out, m.mean_expression);
    lay.deviation_count = out.size();
    put_floats(out, m.expression_deviations);
    lay.basis_header = out.size();
    put_i32(out, int64_t(m.mean_expression.size()));
    put_i32(out, int64_t(m.expression_deviations.size()));
    for (float f : m.expression_basis) put_f32(out, f);
    lay.size = out.size();
    if (layout) *layout = lay;
    return out;
}

bool write_shape_model_files(const std::string& dir, const ShapeModel& model) {
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // The expression file is attempted only after the shape file succeeded. An empty `dir` means
    // the current directory.
    return write_file(base + "Model_Shape.bin", serialize_shape_file(model)) &&
           write_file(base + "Model_Expression.bin", serialize_expression_file(model));
}

std::string candidate_table_source(const ShapeModel& model) {
    std::string s =
        "// Contour candidates of the shape-model fit, one entry per landmark: a\n"
        "// count, then that many 1-based mesh vertex numbers. Written by the model\n"
        "// kit (shapekit::candidate_table_source) with its model files; regenerate\n"
        "// rather than edit (the shape fit tests compare the two).\n"
        "#include <iterator>\n"
        "\n"
        "#include \"shapemodel/MeshReader.h\"\n"
        "\n"
        "constexpr int32_t kShapeModelCandidateTable[] = {\n";
    char buf[32];
    for (size_t l = 0; l < model.contour_candidates.size(); ++l) {
        // A list {4, 19} for landmark 0 comes out as "2, 5, 20,  // 0": the count, the vertices
        // plus one, then the landmark as a comment.
        const auto& list = model.contour_candidates[l];
        std::snprintf(buf, sizeof buf, "    %zu,", list.size());
        std::string line = buf;
        for (int32_t v : list) {
            std::snprintf(buf, sizeof buf, " %d,", int(v) + 1);
            line += buf;
        }
        std::snprintf(buf, sizeof buf, "  // %zu\n", l);
        s += line + buf;
    }
    // The static_assert goes into the generated source, so a table it rejects stops the build that
    // compiles it.
    s += "};\n"
         "const size_t kShapeModelCandidateTableSize = std::size(kShapeModelCandidateTable);\n"
         "\n"
         "static_assert(shape_candidate_table_valid(kShapeModelCandidateTable, std::size(kShapeModelCandidateTable)),\n"
         "              \"the candidate table must hold 95 entries of vertices 1..330\");\n";
    return s;
}

}  // namespace shapekit
