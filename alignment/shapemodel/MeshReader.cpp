/*
 * Turns two binary model files, or two memory buffers, into Eigen matrices and shares one loaded
 * model across the process. Bytes pass through a bounds-checked Cursor into a local Shape or
 * Expression, and the loaded members are replaced only after such a part has parsed whole, so a
 * refused input leaves them as they were. LoadParallel has to follow the two loads: it builds the
 * contour lists and, through combine, the neutral mean, whose size is what empty() looks at.
 * getInstance runs that sequence under a mutex and publishes the finished object through an atomic
 * pointer.
 */
#include "shapemodel/MeshReader.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "zrvk_log.h"

namespace {

constexpr int kShapeValues = 3 * MeshReader::kShapeVertices;      // 1467
constexpr int kExpressionValues = 3 * MeshReader::kMeshVertices;  // 990

// Reads 4-byte little-endian values; every read checks the bytes left.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t n) : m_p(p), m_left(n) {}
    // A field with the top bit set comes out negative and so fails the callers' equality and range
    // checks. v is untouched on a short read.
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = int32_t(u);
        return true;
    }
    // False on a short read or a non-finite value.
    bool floats(float* dst, size_t count) {
        // Dividing the bytes left avoids the overflow that 4 * count could have. With 10 bytes
        // left, 10 / 4 = 2: two floats are accepted, three are refused before any is read.
        if (count > m_left / 4) return false;
        for (size_t i = 0; i < count; ++i) {
            uint32_t u = 0;
            u32(u);  // the count was checked above
            float f;
            // Copies the bit pattern, since reading u through a float pointer would break the
            // aliasing rules. A non-finite value ends the loop with dst partly filled, so callers
            // read into temporaries.
            std::memcpy(&f, &u, 4);
            if (!std::isfinite(f)) return false;
            dst[i] = f;
        }
        return true;
    }
    size_t left() const { return m_left; }

private:
    bool u32(uint32_t& v) {
        if (m_left < 4) return false;
        // Assembled byte by byte, so neither the host's byte order nor the alignment of m_p
        // matters: 5F 00 00 00 gives 95. The casts come before the shifts because a byte promoted
        // to int could be shifted into the sign bit.
        v = uint32_t(m_p[0]) | uint32_t(m_p[1]) << 8 | uint32_t(m_p[2]) << 16 | uint32_t(m_p[3]) << 24;
        m_p += 4;
        m_left -= 4;
        return true;
    }
    const uint8_t* m_p;
    size_t m_left;
};

// The whole file when it is a regular file of at most `limit` bytes; one
// byte more than the limit is read so that trailing data is seen.
int read_file(const std::string& path, size_t limit, std::vector<uint8_t>& out) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return MeshReader::kCannotOpen;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return MeshReader::kCannotOpen;
    out.resize(limit + 1);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is normal here; badbit alone
    // means a read error. gcount then gives the true length, and a truncated file is left for the
    // parser to refuse as kMalformed.
    if (in.bad()) return MeshReader::kCannotOpen;
    out.resize(size_t(in.gcount()));
    return MeshReader::kLoaded;
}

std::mutex g_instanceMutex;
std::atomic<MeshReader*> g_instance{nullptr};

}  // namespace

// In 4-byte items: 96 for the key points with their count, 1468 for the mean, 16 for the
// deviations and 2 + 22005 for the basis, 23587 in all or 94348 bytes. The loaders use these sizes
// as read limits, so a change of layout has to be made here and in the parser together.
const size_t MeshReader::kShapeFileBytes =
    4 * (1 + kKeypointCount + 1 + kShapeValues + 1 + kIdentityCount + 2 + size_t(kShapeValues) * kIdentityCount);
const size_t MeshReader::kExpressionFileBytes =
    4 * (1 + kExpressionValues + 1 + kExpressionCount + 2 + size_t(kExpressionValues) * kExpressionCount);

// Field names match the MeshReader members they are moved into; a field added here needs a move in
// both LoadShape and LoadFromBuffers.
struct MeshReader::Shape {
    std::vector<int32_t> keypoint_vertices;
    Eigen::MatrixXf mean_shape;
    Eigen::VectorXf identity_deviations;
    Eigen::MatrixXf identity_basis;
};

struct MeshReader::Expression {
    Eigen::MatrixXf mean_expression;
    Eigen::VectorXf expression_deviations;
    Eigen::MatrixXf expression_basis;
};

namespace {

// A float vector of exactly `count` values.
const char* read_vector(Cursor& cur, int32_t count, Eigen::VectorXf& out, const char* what) {
    int32_t n;
    if (!cur.i32(n)) return what;
    // Compared before the resize, so a corrupt count cannot ask for a huge allocation. The
    // returned text is the error message; null means success.
    if (n != count) return what;
    out.resize(count);
    if (!cur.floats(out.data(), size_t(count))) return what;
    return nullptr;
}

// A matrix of exactly rows x cols, values column after column.
const char* read_matrix(Cursor& cur, int32_t rows, int32_t cols, Eigen::MatrixXf& out, const char* what) {
    int32_t r, c;
    if (!cur.i32(r) || !cur.i32(c)) return what;
    if (r != rows || c != cols) return what;
    out.resize(rows, cols);
    // Eigen's default storage is column-major, the file's own order, so the values go straight
    // into data(): row r of column c is value c * rows + r.
    if (!cur.floats(out.data(), size_t(rows) * size_t(cols))) return what;
    return nullptr;
}

// Every deviation must be above 0: the fit divides by its square.
bool deviations_positive(const Eigen::VectorXf& d) { return (d.array() > 0.f).all(); }

}  // namespace

// The parts are read in file order, each from where the last one stopped. `why` keeps the first
// failure; once it is set, the later steps are skipped.
int MeshReader::parseShape(const uint8_t* p, size_t n, const std::string& source, Shape& out) {
    Cursor cur(p, n);
    Shape s;
    const char* why = nullptr;
    int32_t count;
    if (!cur.i32(count) || count != kKeypointCount) {
        why = "key-point vertex count is not 95";
    } else {
        s.keypoint_vertices.resize(size_t(count));
        for (int32_t& v : s.keypoint_vertices) {
            int32_t number;
            if (!cur.i32(number)) {
                why = "truncated key-point vertices";
                break;
            }
            // The limit is the 330-vertex mesh, not the 489 vertices of the shape, so that each
            // key point also has a column in neutral_mean. File numbers 1..330 become 0..329.
            if (number < 1 || number > kMeshVertices) {
                why = "key-point vertex outside 1..330";
                break;
            }
            v = number - 1;
        }
    }
    Eigen::VectorXf mean;
    if (!why) why = read_vector(cur, kShapeValues, mean, "mean shape is not 1467 finite values");
    if (!why)
        why = read_vector(cur, kIdentityCount, s.identity_deviations, "identity deviations are not 15 finite values");
    if (!why && !deviations_positive(s.identity_deviations)) why = "identity deviation not above 0";
    if (!why)
        why = read_matrix(cur, kShapeValues, kIdentityCount, s.identity_basis,
                          "identity basis is not 1467 x 15 finite values");
    if (!why && cur.left() != 0) why = "data after the identity basis";
    if (why) {
        ZLOGE("shape model %s refused: %s", source.c_str(), why);
        return kMalformed;
    }
    // Regroups the flat values with one vertex per column: value 3 * v + axis lands in row axis,
    // column v, so value 7 is the y of vertex 2. The assignment copies, so the result outlives
    // `mean`.
    s.mean_shape = Eigen::Map<const Eigen::MatrixXf>(mean.data(), 3, kShapeVertices);
    out = std::move(s);
    return kLoaded;
}

int MeshReader::parseExpression(const uint8_t* p, size_t n, const std::string& source, Expression& out) {
    Cursor cur(p, n);
    Expression e;
    Eigen::VectorXf mean;
    const char* why = read_vector(cur, kExpressionValues, mean, "mean expression is not 990 finite values");
    if (!why)
        why = read_vector(cur, kExpressionCount, e.expression_deviations,
                          "expression deviations are not 19 finite values");
    if (!why && !deviations_positive(e.expression_deviations)) why = "expression deviation not above 0";
    if (!why)
        why = read_matrix(cur, kExpressionValues, kExpressionCount, e.expression_basis,
                          "expression basis is not 990 x 19 finite values");
    if (!why && cur.left() != 0) why = "data after the expression basis";
    if (why) {
        ZLOGE("expression model %s refused: %s", source.c_str(), why);
        return kMalformed;
    }
    e.mean_expression = Eigen::Map<const Eigen::MatrixXf>(mean.data(), 3, kMeshVertices);
    out = std::move(e);
    return kLoaded;
}

// neutral_mean keeps its old value until LoadParallel runs, so a reload has to be followed by that
// call.
int MeshReader::LoadShape(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (const int rc = read_file(path, kShapeFileBytes, bytes); rc != kLoaded) return rc;
    Shape s;
    if (const int rc = parseShape(bytes.data(), bytes.size(), path, s); rc != kLoaded) return rc;
    keypoint_vertices = std::move(s.keypoint_vertices);
    mean_shape = std::move(s.mean_shape);
    identity_deviations = std::move(s.identity_deviations);
    identity_basis = std::move(s.identity_basis);
    return kLoaded;
}

int MeshReader::LoadExpression(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (const int rc = read_file(path, kExpressionFileBytes, bytes); rc != kLoaded) return rc;
    Expression e;
    if (const int rc = parseExpression(bytes.data(), bytes.size(), path, e); rc != kLoaded) return rc;
    mean_expression = std::move(e.mean_expression);
    expression_deviations = std::move(e.expression_deviations);
    expression_basis = std::move(e.expression_basis);
    return kLoaded;
}

void MeshReader::LoadParallel() {
    // The table was checked when the program was built.
    contour_candidates.clear();
    size_t at = 0;
    while (at < kShapeModelCandidateTableSize) {
        // `at` moves entry by entry: the values 2, 5, 9 give the list {4, 8} and advance it by 3.
        // Nothing checks the bounds inside an entry, so the loop depends on the build-time check.
        const int32_t count = kShapeModelCandidateTable[at++];
        std::vector<int32_t> list;
        for (int32_t k = 0; k < count; ++k) list.push_back(kShapeModelCandidateTable[at++] - 1);
        contour_candidates.push_back(std::move(list));
    }
    combine();
}

void MeshReader::combine() {
    // The face mesh is the first 330 vertices of the shape; the vertices
    // after them have no expression.
    if (mean_shape.cols() != kShapeVertices || mean_expression.cols() != kMeshVertices) {
        neutral_mean.resize(0, 0);
        return;
    }
    neutral_mean = mean_shape.leftCols(kMeshVertices) + mean_expression;
    // Two finite terms can still overflow: 3e38f + 3e38f is infinite. Clearing the mean makes
    // empty() true, which getInstance treats as a failed load.
    if (!neutral_mean.allFinite()) {
        ZLOGE("shape model refused: mean shape plus mean expression is not finite");
        neutral_mean.resize(0, 0);
    }
}

int MeshReader::LoadFromBuffers(const void* shape, size_t shapeSize, const void* expression, size_t expressionSize) {
    // A null pointer with size 0 passes this test; the parser then refuses it because the first
    // count is missing.
    if ((!shape && shapeSize != 0) || (!expression && expressionSize != 0)) return kMalformed;
    Shape s;
    Expression e;
    if (parseShape(static_cast<const uint8_t*>(shape), shapeSize, "(memory)", s) != kLoaded) return kMalformed;
    if (parseExpression(static_cast<const uint8_t*>(expression), expressionSize, "(memory)", e) != kLoaded)
        return kMalformed;
    // combine makes the same test, but only after the members have been replaced; testing here
    // first is what keeps the old model on failure.
    if (!(s.mean_shape.leftCols(kMeshVertices) + e.mean_expression).allFinite()) {
        ZLOGE("shape model (memory) refused: mean shape plus mean expression is not finite");
        return kMalformed;
    }
    keypoint_vertices = std::move(s.keypoint_vertices);
    mean_shape = std::move(s.mean_shape);
    identity_deviations = std::move(s.identity_deviations);
    identity_basis = std::move(s.identity_basis);
    mean_expression = std::move(e.mean_expression);
    expression_deviations = std::move(e.expression_deviations);
    expression_basis = std::move(e.expression_basis);
    LoadParallel();
    return kLoaded;
}

MeshReader* MeshReader::getInstance(std::string dir) {
    // The acquire load pairs with the release store at the end, so a thread that sees the pointer
    // also sees the filled matrices.
    if (MeshReader* p = g_instance.load(std::memory_order_acquire)) return p;

    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // Another thread may have finished loading while this one waited. The mutex already orders the
    // memory, so a relaxed load is enough.
    if (MeshReader* p = g_instance.load(std::memory_order_relaxed)) return p;

    // An empty dir gets no separator; with one, the file names would resolve against the root
    // instead of the current directory.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    auto model = std::make_unique<MeshReader>();
    const std::string shapePath = dir + kShapeFileName;
    const std::string expressionPath = dir + kExpressionFileName;
    int rc = model->LoadShape(shapePath);
    // Only kCannotOpen is reported here, because the parser has already logged a malformed file.
    if (rc == kCannotOpen) ZLOGW("shape model %s cannot be opened", shapePath.c_str());
    if (rc == kLoaded) {
        rc = model->LoadExpression(expressionPath);
        if (rc == kCannotOpen) ZLOGW("expression model %s cannot be opened", expressionPath.c_str());
    }
    if (rc != kLoaded) {
        // Nothing is kept: the next call tries again.
        static MeshReader s_empty;
        return &s_empty;
    }
    model->LoadParallel();
    // Reached when both files are well formed but the sum of their means is not finite.
    if (model->empty()) {
        static MeshReader s_empty;
        return &s_empty;
    }
    // Lives until the process ends; fits keep pointers to it.
    MeshReader* loaded = model.release();
    g_instance.store(loaded, std::memory_order_release);
    return loaded;
}
