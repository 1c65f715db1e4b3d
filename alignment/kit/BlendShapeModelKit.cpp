#include "kit/BlendShapeModelKit.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace bskit {

namespace {

constexpr int kRows = 22, kCols = 15;
constexpr int kV = kRows * kCols;  // 330
constexpr int kI = 15, kE = 19, kLandmarks = 95;

// Deterministic generator (splitmix64), the same numbers on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(next() >> 11) * 0x1.0p-53; }

private:
    uint64_t m_state;
};

int vertex(int row, int col) { return row * kCols + col; }

// Grid parameters: u across (-1 left .. 1 right), v down (-1 forehead .. 1 chin).
double grid_u(int col) { return (col - 7) / 7.0; }
double grid_v(int row) { return (row - 10.5) / 10.5; }

double gauss2(double du, double dv, double radius) { return std::exp(-(du * du + dv * dv) / (radius * radius)); }

// The average face (identity 0, neutral).
cv::Point3d base_vertex(int row, int col) {
    const double u = grid_u(col), v = grid_v(row);
    const double halfWidth = v < 0 ? 70.0 - 12.0 * v * v : 70.0 - 42.0 * v * v;
    const double theta = u * 1.35;
    double x = halfWidth * std::sin(theta);
    double y = -95.0 * v;
    double z = 0.9 * halfWidth * (std::cos(theta) - 1.0) - 18.0 * v * v;
    z += 28.0 * std::exp(-(u / 0.14) * (u / 0.14) - ((v - 0.05) / 0.22) * ((v - 0.05) / 0.22));  // nose
    z -= 5.0 * gauss2(std::fabs(u) - 0.4, v + 0.3, 0.15);                                       // eye sockets
    return {x, y, z};
}

// Identity component i >= 1: a smooth change of the face's shape.
cv::Point3d identity_delta(int i, int row, int col, const cv::Point3d& b, const std::array<double, 6>& p) {
    const double u = grid_u(col), v = grid_v(row);
    switch (i) {
    case 1: return {0.15 * b.x, 0, 0};                                    // wider face
    case 2: return {0, 0.12 * b.y, 0};                                    // longer face
    case 3: return {0, 0, 0.2 * b.z};                                     // deeper face
    case 4: return {0, 0, 14.0 * gauss2(u, v - 0.05, 0.2)};              // larger nose
    case 5: return {0.2 * b.x * (v > 0 ? v * v : 0), 0, 0};               // wider jaw
    default: {
        // Random smooth waves.
        const double s = std::sin(p[0] * u + p[1]) * std::cos(p[2] * v + p[3]);
        return {p[4] * s, p[5] * s, 0.5 * (p[4] - p[5]) * s};
    }
    }
}

// Expression component j >= 1: a local deformation (centre, radius, shift).
struct Bump {
    double u, v, radius, dx, dy, dz;
};
const Bump kExpressionBumps[kE - 1] = {
    {0.0, 0.75, 0.35, 0, -14, 0},    // mouth open
    {0.0, 0.45, 0.35, 0, 5, 2},      // smile
    {-0.4, -0.35, 0.12, 0, -4, 0},   // left eye closed
    {0.4, -0.35, 0.12, 0, -4, 0},    // right eye closed
    {0.0, -0.6, 0.5, 0, 7, 0},       // brows raised
    {-0.4, -0.6, 0.25, 0, 7, 0},     // left brow raised
    {0.4, -0.6, 0.25, 0, 7, 0},      // right brow raised
    {0.0, -0.55, 0.2, 0, -4, 2},     // frown
    {0.0, 0.5, 0.2, 0, 0, 8},        // lips pushed out
    {0.0, 0.8, 0.4, -8, 0, 0},       // jaw to the left
    {0.0, 0.8, 0.4, 8, 0, 0},        // jaw to the right
    {0.0, 0.2, 0.45, 0, 0, 6},       // cheeks puffed
    {0.0, 0.45, 0.3, 0, -3, -2},     // mouth stretched
    {0.0, 0.0, 0.15, 0, 3, 1},       // nose wrinkled
    {0.0, 0.35, 0.15, 0, 3, 0},      // upper lip raised
    {0.0, 0.62, 0.15, 0, -4, 0},     // lower lip down
    {-0.2, 0.45, 0.25, -5, 0, 0},    // mouth to the left
    {0.2, 0.45, 0.25, 5, 0, 0},      // mouth to the right
};

cv::Point3d expression_delta(int j, int row, int col) {
    const Bump& e = kExpressionBumps[j - 1];
    const double g = gauss2(grid_u(col) - e.u, grid_v(row) - e.v, e.radius);
    return {e.dx * g, e.dy * g, e.dz * g};
}

// Key vertex of every landmark, as (row, column).
std::vector<std::pair<int, int>> landmark_grid() {
    std::vector<std::pair<int, int>> L(kLandmarks);
    const std::pair<int, int> leftJaw[9] = {{6, 0}, {8, 0}, {10, 0}, {12, 0}, {14, 0}, {16, 0}, {18, 0}, {20, 1}, {21, 4}};
    for (int k = 0; k < 9; ++k) {
        L[size_t(k)] = leftJaw[k];
        L[size_t(18 - k)] = {leftJaw[k].first, kCols - 1 - leftJaw[k].second};
    }
    L[9] = {21, 7};  // chin
    for (int k = 0; k < 4; ++k) {  // temples
        L[size_t(63 + k)] = {1 + k, 0};
        L[size_t(71 + k)] = {1 + k, kCols - 1};
    }
    std::vector<std::pair<int, int>> brow, eye, mouth;
    for (int c = 2; c <= 6; ++c) brow.push_back({3, c});
    for (int c = 2; c <= 5; ++c) brow.push_back({4, c});
    for (int c = 2; c <= 5; ++c) eye.push_back({6, c});
    for (int c = 1; c <= 5; ++c) eye.push_back({7, c});
    for (int c = 2; c <= 5; ++c) eye.push_back({8, c});
    for (size_t k = 0; k < brow.size(); ++k) {
        L[19 + k] = brow[k];
        L[28 + k] = {brow[k].first, kCols - 1 - brow[k].second};
    }
    for (size_t k = 0; k < eye.size(); ++k) {
        L[37 + k] = eye[k];
        L[50 + k] = {eye[k].first, kCols - 1 - eye[k].second};
    }
    for (int k = 0; k < 4; ++k) L[size_t(67 + k)] = {5 + k, 7};  // nose bridge
    for (int k = 0; k < 4; ++k) L[size_t(75 + k)] = {9 + k, 7};  // nose ridge
    const int nostrils[4] = {5, 6, 8, 9};
    for (int k = 0; k < 4; ++k) L[size_t(79 + k)] = {12, nostrils[k]};
    for (int c = 4; c <= 10; ++c) mouth.push_back({15, c});
    for (int c = 5; c <= 9; ++c) mouth.push_back({17, c});
    for (size_t k = 0; k < mouth.size(); ++k) L[83 + k] = mouth[k];
    return L;
}

bool is_left_contour(int l) { return (l >= 0 && l <= 8) || (l >= 63 && l <= 66); }
bool is_right_contour(int l) { return (l >= 10 && l <= 18) || (l >= 71 && l <= 74); }

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.insert(out.end(), b, b + 4);
}
void put_i32(std::vector<uint8_t>& out, int64_t v) { put_u32(out, uint32_t(int32_t(v))); }
void put_f32(std::vector<uint8_t>& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
}

}  // namespace

float BlendShapeModel::core_value(int i, int j, int v, int axis) const {
    const size_t blockLength = 3 * size_t(vertex_count);
    return core[size_t(i) * blockLength * size_t(expression_count) + size_t(j) * blockLength +
                size_t(axis) * size_t(vertex_count) + size_t(v)];
}

std::vector<cv::Point3d> BlendShapeModel::mesh(const std::vector<float>& identity,
                                               const std::vector<float>& expression) const {
    std::vector<cv::Point3d> out(size_t(vertex_count), cv::Point3d(0, 0, 0));
    for (int i = 0; i < identity_count; ++i) {
        for (int j = 0; j < expression_count; ++j) {
            const double w = double(identity[size_t(i)]) * double(expression[size_t(j)]);
            if (w == 0) continue;
            for (int v = 0; v < vertex_count; ++v) {
                out[size_t(v)].x += w * core_value(i, j, v, 0);
                out[size_t(v)].y += w * core_value(i, j, v, 1);
                out[size_t(v)].z += w * core_value(i, j, v, 2);
            }
        }
    }
    return out;
}

std::vector<cv::Point3d> BlendShapeModel::keypoints(const std::vector<float>& identity,
                                                    const std::vector<float>& expression) const {
    const std::vector<cv::Point3d> m = mesh(identity, expression);
    std::vector<cv::Point3d> out;
    out.reserve(keypoint_vertices.size());
    for (int32_t v : keypoint_vertices) out.push_back(m[size_t(v)]);
    return out;
}

std::vector<float> BlendShapeModel::neutral_expression() const {
    std::vector<float> e(size_t(expression_count), 0.0f);
    if (!e.empty()) e[0] = 1.0f;
    return e;
}

BlendShapeModel make_synthetic_bs_model() {
    BlendShapeModel m;
    m.vertex_count = kV;
    m.identity_count = kI;
    m.expression_count = kE;

    Rng rng(20240601);
    std::array<std::array<double, 6>, kI> waves{};
    for (auto& w : waves) {
        w = {rng.uniform(1, 4), rng.uniform(0, 6.3), rng.uniform(1, 4), rng.uniform(0, 6.3), rng.uniform(-4, 4),
             rng.uniform(-4, 4)};
    }
    // How strongly each identity shows each expression (identity 0: fully).
    std::array<std::array<double, kE>, kI> exprScale{};
    for (int i = 0; i < kI; ++i) {
        for (int j = 0; j < kE; ++j) exprScale[size_t(i)][size_t(j)] = i == 0 ? 1.0 : rng.uniform(-0.15, 0.15);
    }

    const size_t blockLength = 3 * size_t(kV);
    m.core.assign(blockLength * kE * kI, 0.0f);
    for (int i = 0; i < kI; ++i) {
        for (int j = 0; j < kE; ++j) {
            float* block = m.core.data() + size_t(i) * blockLength * kE + size_t(j) * blockLength;
            for (int row = 0; row < kRows; ++row) {
                for (int col = 0; col < kCols; ++col) {
                    const int v = vertex(row, col);
                    const cv::Point3d b = base_vertex(row, col);
                    cv::Point3d d;
                    if (j == 0) {
                        d = i == 0 ? b : identity_delta(i, row, col, b, waves[size_t(i)]);
                    } else {
                        d = exprScale[size_t(i)][size_t(j)] * expression_delta(j, row, col);
                    }
                    block[v] = float(d.x);
                    block[kV + v] = float(d.y);
                    block[2 * kV + v] = float(d.z);
                }
            }
        }
    }

    m.default_identity.resize(kI);
    m.default_identity[0] = 1.0f;
    for (int i = 1; i < kI; ++i) m.default_identity[size_t(i)] = float(rng.uniform(-0.3, 0.3));

    const std::vector<cv::Point3d> mean = m.mesh(m.default_identity, m.neutral_expression());
    m.mean_mesh.resize(3 * size_t(kV));
    for (int v = 0; v < kV; ++v) {
        m.mean_mesh[3 * size_t(v)] = float(mean[size_t(v)].x);
        m.mean_mesh[3 * size_t(v) + 1] = float(mean[size_t(v)].y);
        m.mean_mesh[3 * size_t(v) + 2] = float(mean[size_t(v)].z);
    }

    const auto grid = landmark_grid();
    m.keypoint_vertices.resize(kLandmarks);
    m.contour_candidates.resize(kLandmarks);
    for (int l = 0; l < kLandmarks; ++l) {
        const int row = grid[size_t(l)].first, col = grid[size_t(l)].second;
        m.keypoint_vertices[size_t(l)] = vertex(row, col);
        auto& list = m.contour_candidates[size_t(l)];
        if (is_left_contour(l)) {
            for (int c = col; c <= col + 5 && c <= 6; ++c) list.push_back(vertex(row, c));
        } else if (is_right_contour(l)) {
            for (int c = col; c >= col - 5 && c >= kCols - 7; --c) list.push_back(vertex(row, c));
        } else {
            list.push_back(vertex(row, col));
        }
    }

    // The core at the key points, landmark after landmark (x, y, z).
    const int kp = 3 * kLandmarks;
    m.second_header = {kp, kI, kE};
    m.second_rows = kp * kE;
    m.second_cols = kI;
    m.second_basis.resize(size_t(m.second_rows) * size_t(m.second_cols));
    for (int i = 0; i < kI; ++i) {
        for (int j = 0; j < kE; ++j) {
            for (int l = 0; l < kLandmarks; ++l) {
                for (int a = 0; a < 3; ++a) {
                    m.second_basis[size_t(i) * size_t(m.second_rows) + size_t(j) * kp + size_t(3 * l + a)] =
                        m.core_value(i, j, m.keypoint_vertices[size_t(l)], a);
                }
            }
        }
    }
    return m;
}

std::vector<uint8_t> serialize_bs_model(const BlendShapeModel& m, BsModelFileLayout* layout) {
    BsModelFileLayout lay;
    std::vector<uint8_t> out;
    const int64_t V = m.vertex_count;

    lay.mean_header = out.size();
    put_i32(out, 3);
    put_i32(out, V);
    for (float f : m.mean_mesh) put_f32(out, f);

    lay.core_sizes = out.size();
    put_i32(out, 3 * V);
    put_i32(out, m.identity_count);
    put_i32(out, m.expression_count);

    lay.core_header = out.size();
    put_i32(out, 3 * V * m.expression_count);
    put_i32(out, m.identity_count);
    for (float f : m.core) put_f32(out, f);

    lay.default_identity = out.size();
    put_i32(out, int64_t(m.default_identity.size()));
    for (float f : m.default_identity) put_f32(out, f);

    lay.contour_count = out.size();
    put_i32(out, int64_t(m.contour_candidates.size()));
    for (const auto& list : m.contour_candidates) {
        lay.contour_lists.push_back(out.size());
        put_i32(out, int64_t(list.size()));
        for (int32_t v : list) put_i32(out, int64_t(v) + 1);
    }

    lay.keypoint_count = out.size();
    put_i32(out, int64_t(m.keypoint_vertices.size()));
    for (int32_t v : m.keypoint_vertices) put_i32(out, int64_t(v) + 1);

    lay.second_header = out.size();
    for (int32_t h : m.second_header) put_i32(out, h);

    lay.second_basis_header = out.size();
    put_i32(out, m.second_rows);
    put_i32(out, m.second_cols);
    for (float f : m.second_basis) put_f32(out, f);

    lay.size = out.size();
    if (layout) *layout = lay;
    return out;
}

bool write_bs_model_file(const std::string& path, const BlendShapeModel& model) {
    const std::vector<uint8_t> bytes = serialize_bs_model(model);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    return std::fflush(f.get()) == 0;
}

}  // namespace bskit
