// The bilinear blend-shape face model: mean mesh, the core that combines
// identity and expression components into mesh vertices, the mesh vertex of
// each of the 95 landmarks and, for the contour landmarks, the candidate
// vertices among which the fit picks the silhouette for the current pose.
//
// One process-wide instance (getInstance) is loaded from
// "bs_model_separate_cutBS.bin" in the model folder and shared read-only by
// every tracked face. Other instances (plain construction + LoadModel) are
// for tools and tests; LoadModel must not be called on the shared instance.
//
// The file: flat little-endian 4-byte values without magic or version.
// Matrices are int32 rows R, int32 columns C, then R x C float32 column after
// column; lists are an int32 count and that many int32. In order:
//   1. mean mesh, R = 3, C = V (at most 50,000 values), x y z per vertex
//   2. block_length (3 V), identity_count I (1..100), expression_count (19)
//   3. core, R = block_length x 19, C = I (core_by_identity)
//   4. default identity: n = I float32
//   5. contour candidates: K >= 75 lists of at most 100 vertex numbers; the
//      lists of the 26 contour landmarks (0-8, 10-18, 63-66, 71-74) non-empty
//   6. key-point vertices: 95 vertex numbers
//   7. second_header: three int32
//   8. second basis, R a positive multiple of 19
// Vertex numbers are 1..V in the file and 0-based in memory. Nothing may
// follow item 8 and every float must be finite. A file that breaks any of
// these rules is refused whole (one error line) and loads nothing.
//
// Threads: getInstance may be called from any thread; the first successful
// load happens once under a process-wide mutex and the model is published
// only when complete. Afterwards the model is only read, without locking.
#ifndef ZRVK_BLENDSHAPE_MESHREADER_BS_H
#define ZRVK_BLENDSHAPE_MESHREADER_BS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <Eigen/Core>

class MeshReader_bs {
public:
    static constexpr const char* kModelFileName = "bs_model_separate_cutBS.bin";
    static constexpr int kExpressionCount = 19;
    static constexpr int kKeypointCount = 95;
    static constexpr int kMinContourLists = 75;
    static constexpr int kMaxMeanMeshValues = 50000;
    static constexpr int kMaxListValues = 100;  // default identity, each contour list, key-point list

    // LoadModel results.
    enum { kLoaded = 0, kCannotOpen = -1, kMalformed = -2 };

    // The 0-based contour landmarks whose candidate lists the fit reads.
    static const std::array<int, 26> kContourLandmarks;

    // The shared model, loaded from `dir` followed by kModelFileName (a
    // separator is added when `dir` is not empty and lacks one). Never null:
    // while no load has succeeded it returns an empty model (all counts 0)
    // and the next call tries again; once loaded, every call returns that
    // model whatever `dir` it passes. Prints "------------------load bs model
    // suc" (no line end) to the standard output at the successful load.
    static MeshReader_bs* getInstance(std::string dir);

    MeshReader_bs() = default;

    // Reads the model file into this instance: kLoaded, kCannotOpen (file
    // missing or unreadable, nothing logged) or kMalformed (logged). On
    // failure the instance keeps what it held before.
    int LoadModel(std::string path);
    // The same from a file image in memory.
    int LoadModelFromBuffer(const void* data, size_t size);

    // Reads the values of the already sized matrix m column by column and
    // stores each also in the 19-column rearrangement m19 ((R / 19 x C) x 19:
    // value (r, c) also at row (R / 19) c + r mod (R / 19), column
    // r / (R / 19)). False, reading nothing, when m's rows are not a positive
    // multiple of 19; false on a short read or a non-finite value.
    static bool ReadMatHPforIDEXP(std::istream& in, Eigen::MatrixXf& m, Eigen::MatrixXf& m19);

    // --- The model, in file order of meaning (see the header comment).
    int32_t block_length = 0;      // values of one identity-expression block: 3 x V
    int32_t identity_count = 0;    // I
    int32_t expression_count = 0;  // E (19)
    std::array<int32_t, 3> second_header{};
    std::vector<int32_t> keypoint_vertices;  // 95 mesh vertices, 0-based
    Eigen::MatrixXf mean_mesh;               // 3 x V, column v = vertex v (x, y, z)
    Eigen::VectorXf default_identity;        // I identity coefficients every fit starts from
    // (block_length x E) x I: column i = E blocks (expression j at rows
    // j block_length ..), each V x values, V y values, V z values.
    Eigen::MatrixXf core_by_identity;
    // (block_length x I) x E: the same numbers, column j = I blocks (identity i).
    Eigen::MatrixXf core_by_expression;
    Eigen::MatrixXf second_basis;     // last matrix of the file, R2 x C2; not used by the fit
    Eigen::MatrixXf second_basis_19;  // its rearrangement, (R2 / 19 x C2) x 19
    std::vector<std::vector<int32_t>> contour_candidates;  // list l: candidate vertices of landmark l, 0-based

    int vertex_count() const { return int(mean_mesh.cols()); }  // V
    bool empty() const { return mean_mesh.size() == 0; }

private:
    int parse(std::istream& in, uint64_t size, const std::string& source);
};

#endif
