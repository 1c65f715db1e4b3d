// The linear face model of the shape-model fit (CHPEN): a mean shape plus
// identity and expression bases, each component with a standard deviation.
//
// One process-wide instance (getInstance) reads "Model_Shape.bin" and
// "Model_Expression.bin" from the model folder; the contour candidates come
// from a table compiled into the program. Files: little-endian 4-byte
// values; a vector is an int32 count and that many values, a matrix int32
// rows, int32 columns and the values column after column. Points are stored
// vertex after vertex (x, y, z).
//   Model_Shape.bin:      key-point vertices (95, 1-based, 1..330), mean
//                         shape (1467 values: 489 vertices), identity
//                         deviations (15), identity basis (1467 x 15)
//   Model_Expression.bin: mean expression (990 values: 330 vertices),
//                         expression deviations (19), expression basis
//                         (990 x 19)
// Any other count, a deviation not above 0, a non-finite value (in a file
// or in the neutral mean) or bytes after the last item refuse the model
// whole (one error line). The shape
// and the expression cannot be added vertex for vertex (489 and 330
// vertices): the model combines them over the first 330, the face mesh.
//
// Threads: as MeshReader_bs: the first good load happens once under a
// process-wide mutex and is published complete; failed loads are not kept.
#ifndef ZRVK_SHAPEMODEL_MESHREADER_H
#define ZRVK_SHAPEMODEL_MESHREADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

class MeshReader {
public:
    static constexpr const char* kShapeFileName = "Model_Shape.bin";
    static constexpr const char* kExpressionFileName = "Model_Expression.bin";
    static constexpr int kKeypointCount = 95;
    static constexpr int kShapeVertices = 489;
    static constexpr int kMeshVertices = 330;  // expression and combined mesh
    static constexpr int kIdentityCount = 15;
    static constexpr int kExpressionCount = 19;

    enum { kLoaded = 0, kCannotOpen = -1, kMalformed = -2 };

    // The shared model of `dir` (a separator is added when missing). Never
    // null: an empty model while no load has succeeded; the next call tries
    // again. Once loaded, later folders change nothing.
    static MeshReader* getInstance(std::string dir);

    MeshReader() = default;

    // One file into this instance: kLoaded, kCannotOpen (missing or not a
    // regular file, nothing logged) or kMalformed (logged). On failure the
    // instance keeps what it held before; the neutral mean is formed by
    // LoadParallel.
    int LoadShape(const std::string& path);
    int LoadExpression(const std::string& path);
    // Candidate lists from the compiled table; then the neutral mean, once
    // both files are in (empty until then).
    void LoadParallel();
    // Both files from memory, then LoadParallel (tools, tests, fuzzing).
    // On failure the instance keeps what it held before.
    int LoadFromBuffers(const void* shape, size_t shapeSize, const void* expression, size_t expressionSize);

    bool empty() const { return neutral_mean.size() == 0; }

    std::vector<int32_t> keypoint_vertices;  // 95, 0-based
    Eigen::MatrixXf neutral_mean;            // 3 x 330: mean shape + mean expression
    Eigen::MatrixXf mean_shape;              // 3 x 489
    Eigen::MatrixXf mean_expression;         // 3 x 330
    Eigen::VectorXf identity_deviations;     // 15
    Eigen::VectorXf expression_deviations;   // 19
    Eigen::MatrixXf identity_basis;          // 1467 x 15
    Eigen::MatrixXf expression_basis;        // 990 x 19
    std::vector<std::vector<int32_t>> contour_candidates;  // 95 lists, 0-based

    // Exact sizes of well-formed files.
    static const size_t kShapeFileBytes;
    static const size_t kExpressionFileBytes;

private:
    struct Shape;
    struct Expression;
    static int parseShape(const uint8_t* p, size_t n, const std::string& source, Shape& out);
    static int parseExpression(const uint8_t* p, size_t n, const std::string& source, Expression& out);
    void combine();
};

// The compiled candidate table: 95 entries of a count and that many 1-based
// vertex numbers, one entry per landmark. The model kit writes its source
// (ShapeModelCandidateTable.cpp), which checks it at build time with
// shape_candidate_table_valid.
extern const int32_t kShapeModelCandidateTable[];
extern const size_t kShapeModelCandidateTableSize;

// True when `table` of `size` values is exactly 95 entries, each a count of
// at least 1 and that many vertex numbers within 1..330.
constexpr bool shape_candidate_table_valid(const int32_t* table, size_t size) {
    size_t at = 0;
    int entries = 0;
    while (at < size) {
        const int32_t count = table[at++];
        if (count < 1 || size_t(count) > size - at) return false;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t v = table[at + size_t(k)];
            if (v < 1 || v > MeshReader::kMeshVertices) return false;
        }
        at += size_t(count);
        ++entries;
    }
    return entries == MeshReader::kKeypointCount;
}

#endif
