// The shape-model face fit and its model files, on the synthetic linear
// model of the shape-model kit. Landmarks are the kit's key points of known
// coefficients, the contour points at the silhouette vertices of the true
// pose, projected by cv::projectPoints. The reader must take the kit's files
// and refuse every damaged one; the fit must give back the pose, the
// coefficients of an independent double-precision solve and the mesh of
// those coefficients.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>

#include "facefit/CHPEN.h"
#include "kit/PoseLandmarkKit.h"
#include "kit/ShapeModelKit.h"
#include "shapemodel/MeshReader.h"
#include "test_util.h"

namespace {

// Test poses are written in degrees, while the kit and the fit work in radians.
constexpr double kDeg = CV_PI / 180.0;
// The landmarks whose model vertex depends on the pose: contour_rule takes the smallest projected
// x for these 13 and the largest for the 13 of kRight. Landmark 9 lies between the two runs and is
// in neither list, so it keeps the model's own vertex.
const int kLeft[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 66};
const int kRight[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 71, 72, 73, 74};

const shapekit::ShapeModel& kit() {
    // Built on first use and kept to the end of the program, so references into the model stay
    // valid and the tests compare against the same values.
    static const shapekit::ShapeModel m = shapekit::make_synthetic_shape_model();
    return m;
}
const std::vector<uint8_t>& shape_bytes() {
    static const std::vector<uint8_t> b = shapekit::serialize_shape_file(kit());
    return b;
}
const std::vector<uint8_t>& expression_bytes() {
    static const std::vector<uint8_t> b = shapekit::serialize_expression_file(kit());
    return b;
}

const MeshReader& reader() {
    // Held by a pointer that is not deleted, so fits may keep the address until the program ends.
    // A failed load is reported in whichever test calls this first. EXPECT is needed here because
    // ASSERT returns void and the lambda returns a value.
    static const MeshReader* m = [] {
        auto* r = new MeshReader;
        EXPECT_EQ(MeshReader::kLoaded, r->LoadFromBuffers(shape_bytes().data(), shape_bytes().size(),
                                                          expression_bytes().data(), expression_bytes().size()));
        return r;
    }();
    return *m;
}

std::vector<double> zeros(int n) { return std::vector<double>(size_t(n), 0.0); }

// ---------------------------------------------------------------- the files

void expect_kit_model(const MeshReader& r) {
    // The sizes are asserted before the loops, since those index the reader's raw data with the
    // kit's lengths. A failed ASSERT leaves only this function; the calling test goes on.
    const shapekit::ShapeModel& m = kit();
    EXPECT_EQ(m.keypoint_vertices, r.keypoint_vertices);
    ASSERT_EQ(3, r.mean_shape.rows());
    ASSERT_EQ(489, r.mean_shape.cols());
    ASSERT_EQ(330, r.mean_expression.cols());
    // Bases have three rows per vertex: 3 x 489 = 1467 for the identity, 3 x 330 = 990 for the
    // expression. The expression part therefore covers only the first 330 vertices of the shape.
    ASSERT_EQ(1467, r.identity_basis.rows());
    ASSERT_EQ(15, r.identity_basis.cols());
    ASSERT_EQ(990, r.expression_basis.rows());
    ASSERT_EQ(19, r.expression_basis.cols());
    // Compared without tolerance, because loading should hand the stored floats through unchanged.
    // The flat index also checks that the reader's storage order is that of the kit's arrays.
    for (size_t i = 0; i < m.mean_shape.size(); ++i) ASSERT_EQ(m.mean_shape[i], r.mean_shape.data()[i]) << i;
    for (size_t i = 0; i < m.mean_expression.size(); ++i)
        ASSERT_EQ(m.mean_expression[i], r.mean_expression.data()[i]) << i;
    for (size_t i = 0; i < m.identity_basis.size(); ++i)
        ASSERT_EQ(m.identity_basis[i], r.identity_basis.data()[i]) << i;
    for (size_t i = 0; i < m.expression_basis.size(); ++i)
        ASSERT_EQ(m.expression_basis[i], r.expression_basis.data()[i]) << i;
    for (int k = 0; k < 15; ++k) EXPECT_EQ(m.identity_deviations[size_t(k)], r.identity_deviations[k]);
    for (int k = 0; k < 19; ++k) EXPECT_EQ(m.expression_deviations[size_t(k)], r.expression_deviations[k]);
    EXPECT_EQ(m.contour_candidates, r.contour_candidates);
    // The neutral mean: shape and expression added over the 330 face vertices.
    ASSERT_EQ(3, r.neutral_mean.rows());
    ASSERT_EQ(330, r.neutral_mean.cols());
    // Coefficients of zero leave just the two means. The kit returns this mesh in double, hence
    // the small tolerance here where the copied arrays above need none.
    const std::vector<cv::Point3d> neutral = m.mesh(zeros(15), zeros(19));
    for (int v = 0; v < 330; ++v) {
        EXPECT_NEAR(neutral[size_t(v)].x, r.neutral_mean(0, v), 1e-4) << v;
        EXPECT_NEAR(neutral[size_t(v)].y, r.neutral_mean(1, v), 1e-4) << v;
        EXPECT_NEAR(neutral[size_t(v)].z, r.neutral_mean(2, v), 1e-4) << v;
    }
}

TEST(ShapeModelFiles, KitFilesLoadFromAFolder) {
    testutil::TempDir dir("shapemodel");
    ASSERT_TRUE(shapekit::write_shape_model_files(dir.path(), kit()));
    MeshReader r;
    // The two loads may each succeed while the reader still counts as empty; LoadParallel is the
    // step that completes the model, so it has to come after both.
    EXPECT_EQ(MeshReader::kLoaded, r.LoadShape(dir.file(MeshReader::kShapeFileName)));
    EXPECT_TRUE(r.empty());  // no neutral mean before both files and LoadParallel
    EXPECT_EQ(MeshReader::kLoaded, r.LoadExpression(dir.file(MeshReader::kExpressionFileName)));
    r.LoadParallel();
    ASSERT_FALSE(r.empty());
    expect_kit_model(r);
    // Ties the sizes the reader expects to what the kit really writes. If one layout changes
    // without the other, it shows here and not only as a refused load.
    EXPECT_EQ(MeshReader::kShapeFileBytes, shape_bytes().size());
    EXPECT_EQ(MeshReader::kExpressionFileBytes, expression_bytes().size());
    {
        SCOPED_TRACE("from memory");
        expect_kit_model(reader());
    }
}

TEST(ShapeModelFiles, OnlyRegularFilesOfTheirSizeAreRead) {
    testutil::TempDir dir("shapemodel");
    // One reader goes through all the failed loads below, so the last two checks also show that
    // none of them left part of a file behind.
    MeshReader r;
    EXPECT_EQ(MeshReader::kCannotOpen, r.LoadShape(dir.file("missing.bin")));
    // A folder is a separate case from a missing file: on Linux, fopen can open a folder for
    // reading, so a successful open alone does not mean there is a file to read.
    EXPECT_EQ(MeshReader::kCannotOpen, r.LoadShape(dir.path()));
    EXPECT_EQ(MeshReader::kCannotOpen, r.LoadExpression(dir.path()));
    // Longer than the layout allows: refused without reading it all.
    std::vector<uint8_t> longer = shape_bytes();
    // The first part is still a complete, valid shape file, so only the length can give the reader
    // a reason to refuse it.
    longer.resize(longer.size() + 4096, 0);
    ASSERT_TRUE(testutil::write_file(dir.file("long.bin"), longer));
    EXPECT_EQ(MeshReader::kMalformed, r.LoadShape(dir.file("long.bin")));
    std::vector<uint8_t> shorter = expression_bytes();
    // One byte less cuts into the last float of the expression basis, with the headers before it
    // left intact.
    shorter.pop_back();
    ASSERT_TRUE(testutil::write_file(dir.file("short.bin"), shorter));
    EXPECT_EQ(MeshReader::kMalformed, r.LoadExpression(dir.file("short.bin")));
    EXPECT_TRUE(r.keypoint_vertices.empty());
    EXPECT_EQ(0, r.mean_expression.size());
}

// The committed table source is the kit's: a change of the kit's lists
// that is not regenerated would fit with stale contour candidates.
TEST(ShapeModelFiles, CompiledCandidateTableIsTheKits) {
    const std::string path = std::string(ZRVK_SOURCE_DIR) + "/alignment/shapemodel/ShapeModelCandidateTable.cpp";
    const testutil::Bytes committed = testutil::read_file(path);
    const std::string expected = shapekit::candidate_table_source(kit());
    // The comparison is of the text byte by byte, so a change of spacing or of a comment in the
    // table source counts as a difference too.
    if (std::string(committed.begin(), committed.end()) != expected) {
        // The fresh version goes to the build folder, ready to be copied over; the test does not
        // write to the source tree.
        const std::string fresh = std::string(ZRVK_BINARY_DIR) + "/ShapeModelCandidateTable.cpp";
        testutil::write_file(fresh, expected.data(), expected.size());
        FAIL() << path << " differs from what the kit generates; the kit's version is in " << fresh;
    }
    // The text check above looks at the source file. This one looks at the table as linked into
    // the program and unpacked by the reader, which must give the same 95 lists.
    ASSERT_EQ(95u, kit().contour_candidates.size());
    EXPECT_EQ(kit().contour_candidates, reader().contour_candidates);
}

// The build-time check of the table, on tables of every kind of fault.
TEST(ShapeModelFiles, CandidateTableWalk) {
    EXPECT_TRUE(shape_candidate_table_valid(kShapeModelCandidateTable, kShapeModelCandidateTableSize));
    std::vector<int32_t> good;
    // The table is flat: for each landmark a count, then that many vertices numbered from 1.
    // Landmark 0 gives 2, 1, 330 and the 95 entries make 285 values. Vertex 330 is the highest
    // allowed, so the good table also tests the upper bound.
    for (int l = 0; l < 95; ++l) good.insert(good.end(), {2, l + 1, 330});
    EXPECT_TRUE(shape_candidate_table_valid(good.data(), good.size()));
    // Each case breaks one rule and leaves the rest well formed. In the good table t[1] is the
    // first vertex of entry 0 and t[5] the second vertex of entry 1. t[size - 3] is the last
    // count: raised from 2 to 3, it asks for one value more than the table has.
    const struct {
        const char* what;
        std::function<void(std::vector<int32_t>&)> damage;
    } cases[] = {
        {"94 entries", [](auto& t) { t.resize(t.size() - 3); }},
        {"96 entries", [](auto& t) { t.insert(t.end(), {1, 5}); }},
        {"vertex 0", [](auto& t) { t[1] = 0; }},
        {"vertex 331", [](auto& t) { t[5] = 331; }},
        {"count 0", [](auto& t) {
             // The three values of the first entry give way to a single 0, so there are still 95
             // entries and only the empty list is at fault.
             t.erase(t.begin(), t.begin() + 3);
             t.insert(t.begin(), 0);
         }},
        {"negative count", [](auto& t) { t[0] = -2; }},
        {"count past the end", [](auto& t) { t[t.size() - 3] = 3; }},
        {"a value after the last entry", [](auto& t) { t.push_back(7); }},
    };
    for (const auto& c : cases) {
        // Damage works on a new copy, so the cases do not add up.
        std::vector<int32_t> t = good;
        c.damage(t);
        EXPECT_FALSE(shape_candidate_table_valid(t.data(), t.size())) << c.what;
    }
}

// Offsets are in bytes and at + 4 must lie within the buffer; nothing checks it. memcpy is used
// because a byte buffer may not be read or written as an int32_t directly, and the offset need not
// be aligned.
void put_i32(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_f32(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

enum Damaged { kShapeFile, kExpressionFile, kBothFiles };
// One way to damage the model files. The name doubles as the test's name, so it may hold only
// letters, digits and underscores and must be unique.
struct Mutation {
    const char* name;
    Damaged which;
    // Changes the file `which` names (both: the shape file first).
    std::function<void(std::vector<uint8_t>&, const shapekit::ShapeFileLayout&,
                       const shapekit::ExpressionFileLayout&)>
        apply;
    // Set only where both files have to change; otherwise it stays empty and must be tested before
    // it is called.
    std::function<void(std::vector<uint8_t>&, const shapekit::ExpressionFileLayout&)> applyExpression = nullptr;
};
// GoogleTest finds this by argument lookup and prints the name; without it, a failure would show
// the raw bytes of the struct.
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
using SL = shapekit::ShapeFileLayout;
using EL = shapekit::ExpressionFileLayout;

// A count is followed by its 4-byte values, so value k, counted from 0, is at count + 4 + 4 * k.
// Thus deviation_count + 4 * 15 is the last of 15 deviations. A basis header is rows then columns,
// with the values from + 8. Vertex numbers in the file start at 1, which makes 0 and 331 the
// nearest wrong ones.
const Mutation kMutations[] = {
    {"keypoint_count_94", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.keypoint_count, 94); }},
    {"keypoint_count_96", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.keypoint_count, 96); }},
    {"keypoint_vertex_0", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.keypoint_count + 4, 0); }},
    {"keypoint_vertex_331", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_i32(b, s.keypoint_count + 4 * 95, 331); }},
    {"keypoint_vertex_negative", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_i32(b, s.keypoint_count + 40, -5); }},
    {"mean_shape_count_1466", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.mean_count, 1466); }},
    {"mean_shape_count_990", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.mean_count, 990); }},
    {"mean_shape_nan", kShapeFile, [](auto& b, const SL& s, const EL&) { put_f32(b, s.mean_count + 4 * 700, kNaN); }},
    {"identity_deviation_count_14", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_i32(b, s.deviation_count, 14); }},
    {"identity_deviation_zero", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_f32(b, s.deviation_count + 4 * 15, 0.f); }},
    {"identity_deviation_negative", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_f32(b, s.deviation_count + 4, -1.f); }},
    {"identity_deviation_nan", kShapeFile,
     [](auto& b, const SL& s, const EL&) { put_f32(b, s.deviation_count + 8, kNaN); }},
    {"identity_basis_rows_1466", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.basis_header, 1466); }},
    {"identity_basis_cols_14", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.basis_header + 4, 14); }},
    {"identity_basis_cols_16", kShapeFile, [](auto& b, const SL& s, const EL&) { put_i32(b, s.basis_header + 4, 16); }},
    {"identity_basis_infinite", kShapeFile,
     [](auto& b, const SL&, const EL&) { put_f32(b, b.size() - 4, -kInf); }},
    {"shape_trailing_byte", kShapeFile, [](auto& b, const SL&, const EL&) { b.push_back(0); }},
    {"shape_truncated", kShapeFile, [](auto& b, const SL&, const EL&) { b.resize(b.size() - 4); }},
    {"shape_empty", kShapeFile, [](auto& b, const SL&, const EL&) { b.clear(); }},
    {"mean_expression_count_989", kExpressionFile, [](auto& b, const SL&, const EL& e) { put_i32(b, e.mean_count, 989); }},
    {"mean_expression_count_1467", kExpressionFile, [](auto& b, const SL&, const EL& e) { put_i32(b, e.mean_count, 1467); }},
    {"mean_expression_infinite", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_f32(b, e.mean_count + 4 * 990, kInf); }},
    {"expression_deviation_count_18", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_i32(b, e.deviation_count, 18); }},
    {"expression_deviation_count_20", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_i32(b, e.deviation_count, 20); }},
    {"expression_deviation_zero", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_f32(b, e.deviation_count + 4, 0.f); }},
    {"expression_deviation_negative_zero", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_f32(b, e.deviation_count + 4 * 19, -0.f); }},
    {"expression_basis_rows_1467", kExpressionFile,
     [](auto& b, const SL&, const EL& e) { put_i32(b, e.basis_header, 1467); }},
    {"expression_basis_cols_15", kExpressionFile, [](auto& b, const SL&, const EL& e) { put_i32(b, e.basis_header + 4, 15); }},
    {"expression_basis_nan", kExpressionFile, [](auto& b, const SL&, const EL& e) { put_f32(b, e.basis_header + 8, kNaN); }},
    {"expression_trailing_value", kExpressionFile, [](auto& b, const SL&, const EL&) { b.insert(b.end(), 4, 0); }},
    {"expression_truncated", kExpressionFile, [](auto& b, const SL&, const EL&) { b.resize(b.size() - 1); }},
    // Each file finite, their sum not.
    {"neutral_mean_overflows", kBothFiles, [](auto& b, const SL& s, const EL&) { put_f32(b, s.mean_count + 4, 3e38f); },
     [](auto& b, const EL& e) { put_f32(b, e.mean_count + 4, 3e38f); }},
};

class ShapeModelDamage : public ::testing::TestWithParam<Mutation> {};

// A damaged file refuses the model whole: a reader that held the kit's
// model keeps it, a fresh one stays empty.
TEST_P(ShapeModelDamage, IsRefusedAndChangesNothing) {
    shapekit::ShapeFileLayout sl;
    shapekit::ExpressionFileLayout el;
    // Serialized anew for each case, so the damage does not reach the bytes shared through
    // shape_bytes and expression_bytes. The calls also fill in the offsets that the mutations
    // write to.
    std::vector<uint8_t> shape = shapekit::serialize_shape_file(kit(), &sl);
    std::vector<uint8_t> expression = shapekit::serialize_expression_file(kit(), &el);
    const Mutation& mu = GetParam();
    // The undamaged file is still passed along with the damaged one, so the load has one reason to
    // fail. For kBothFiles this call takes the shape file, and applyExpression then changes the
    // other.
    mu.apply(mu.which == kExpressionFile ? expression : shape, sl, el);
    if (mu.applyExpression) mu.applyExpression(expression, el);

    MeshReader fresh;
    EXPECT_EQ(MeshReader::kMalformed,
              fresh.LoadFromBuffers(shape.data(), shape.size(), expression.data(), expression.size()));
    EXPECT_TRUE(fresh.empty());
    EXPECT_TRUE(fresh.keypoint_vertices.empty());

    // A copy, because the shared reader is const and serves the other tests. The refused load is
    // run on a reader that already holds a model, which would reveal fields overwritten before the
    // fault was found.
    MeshReader loaded = reader();
    EXPECT_EQ(MeshReader::kMalformed,
              loaded.LoadFromBuffers(shape.data(), shape.size(), expression.data(), expression.size()));
    expect_kit_model(loaded);

    // The same through the files.
    testutil::TempDir dir("shapemodel");
    const std::string path = dir.file("model.bin");
    // Only the damaged file is loaded by itself. The reader still holds the model from before, and
    // the full comparison at the end shows whether the failed load touched it.
    if (mu.which == kExpressionFile) {
        ASSERT_TRUE(testutil::write_file(path, expression));
        EXPECT_EQ(MeshReader::kMalformed, loaded.LoadExpression(path));
    } else if (mu.which == kShapeFile) {
        ASSERT_TRUE(testutil::write_file(path, shape));
        EXPECT_EQ(MeshReader::kMalformed, loaded.LoadShape(path));
    } else {
        // Each file alone is sound; the model they make together is not.
        ASSERT_TRUE(testutil::write_file(dir.file(MeshReader::kShapeFileName), shape));
        ASSERT_TRUE(testutil::write_file(dir.file(MeshReader::kExpressionFileName), expression));
        MeshReader both;
        EXPECT_EQ(MeshReader::kLoaded, both.LoadShape(dir.file(MeshReader::kShapeFileName)));
        EXPECT_EQ(MeshReader::kLoaded, both.LoadExpression(dir.file(MeshReader::kExpressionFileName)));
        // The sum is first formed here. 3e38 + 3e38 is 6e38, beyond the largest float of about
        // 3.4e38, so one value of the neutral mean becomes infinite and the reader has to stay
        // empty although both loads succeeded.
        both.LoadParallel();
        EXPECT_TRUE(both.empty());
        // The fit relies on the same state: init must turn down a reader that is still empty after
        // LoadParallel.
        CHPEN fit;
        EXPECT_EQ(-1, fit.init(&both));
        return;
    }
    expect_kit_model(loaded);
}

INSTANTIATE_TEST_SUITE_P(Files, ShapeModelDamage, ::testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the fit

cv::Matx33d default_camera() { return cv::Matx33d(229.5, 0, 90, 0, 229.5, 160, 0, 0, 1); }

// The input of one fit together with the vertices that a correct contour choice should arrive at.
struct Scene {
    std::vector<int> vertices;  // key vertex of each landmark, contour by the rule at the true pose
    cv::Mat landmarks;          // 95 x 2 float
};

// The rule, written here with cv::projectPoints: under the pose with roll
// left out, the candidate of smallest (left) or largest (right) projected x
// of the mean shape.
std::vector<int> contour_rule(double rawPitch, double yaw, const cv::Vec3d& t, const cv::Matx33d& K) {
    cv::Vec3d rv;
    // projectPoints takes a rotation vector, so the matrix is converted first. The roll is passed
    // as 0 to follow the rule.
    cv::Rodrigues(bskit::rotation_matrix(rawPitch, yaw, 0), rv);
    std::vector<cv::Point2d> x;
    cv::projectPoints(kit().mean_shape_points(), rv, t, K, cv::noArray(), x);
    // Starts from the model's own vertices, so landmarks outside the two contour lists pass
    // through unchanged.
    std::vector<int> vertices(kit().keypoint_vertices.begin(), kit().keypoint_vertices.end());
    auto pick = [&](int l, bool leftmost) {
        const std::vector<int32_t>& c = kit().contour_candidates[size_t(l)];
        // The candidate list must not be empty. The comparison below is strict, so of two
        // candidates with equal x the earlier one in the list wins.
        int best = c.front();
        for (int v : c)
            if (leftmost ? x[size_t(v)].x < x[size_t(best)].x : x[size_t(v)].x > x[size_t(best)].x) best = v;
        vertices[size_t(l)] = best;
    };
    for (int l : kLeft) pick(l, true);
    for (int l : kRight) pick(l, false);
    return vertices;
}

Scene make_scene(double pitch, double yaw, double roll, const cv::Vec3d& t, const cv::Matx33d& K,
                 const std::vector<double>& identity, const std::vector<double>& expression) {
    Scene s;
    // contour_rule wants the raw pitch, half a turn away from the pitch the fit reports: a
    // reported pitch of 0 goes in as pi. The choice is made on the mean shape even when the face
    // has coefficients; only the positions of the chosen vertices come from the changed mesh.
    s.vertices = contour_rule(pitch + CV_PI, yaw, t, K);
    const std::vector<cv::Point3d> mesh = kit().mesh(identity, expression);
    std::vector<cv::Point3d> points;
    for (int v : s.vertices) points.push_back(mesh[size_t(v)]);
    const std::vector<cv::Point2f> image = bskit::project_landmarks(points, bskit::head_pose(pitch, yaw, roll, t), K);
    // The points form a 95 x 1 matrix of two channels, and reshape(1) makes it 95 x 2 with one
    // channel. The data is copied because image is gone once this function returns.
    s.landmarks = cv::Mat(image, true).reshape(1);
    return s;
}

CHPEN ready_fit() {
    CHPEN fit;
    // The reader is a static object, so its address outlives the fits made here.
    EXPECT_EQ(0, fit.init(&reader()));
    return fit;
}

// The first fit poses with the model's key vertices; the contour it then
// chooses serves the next. Fits until the choice holds still and returns
// the vertices the last fit used.
std::vector<int> fit_until_settled(CHPEN& fit, const cv::Mat& landmarks, int w, int h, float fov) {
    for (int round = 0; round < 6; ++round) {
        // Copied before the call, because fittingModel replaces the list with its choice for the
        // next frame. If the choice equals what was used, a further fit would work with the same
        // vertices. The limit of six rounds ends a choice that swaps back and forth.
        const std::vector<int> used(fit.keypoint_vertices.begin(), fit.keypoint_vertices.end());
        fit.fittingModel(landmarks, w, h, fov);
        if (std::vector<int>(fit.keypoint_vertices.begin(), fit.keypoint_vertices.end()) == used) return used;
    }
    // ADD_FAILURE and not FAIL, since FAIL returns void and this function returns a vector. The
    // empty result then also fails a comparison with the expected vertices.
    ADD_FAILURE() << "the contour choice does not settle";
    return {};
}

struct PoseCase {
    const char* name;
    double pitchDeg, yawDeg, rollDeg;
    cv::Vec3d t;
};
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

const PoseCase kPoses[] = {
    {"frontal", 0, 0, 0, {0, 0, 600}},
    {"yaw_plus30", 0, 30, 0, {10, -20, 600}},
    {"yaw_minus30", 0, -30, 0, {-10, 20, 600}},
    {"yaw_plus60", 5, 60, 0, {0, 0, 700}},
    {"yaw_minus60_roll15", -5, -60, 15, {20, 10, 700}},
    {"pitch_plus25_roll_minus20", 25, 10, -20, {0, 30, 800}},
    {"pitch_minus25_far", -25, -15, 10, {-30, -40, 1400}},
};

class ShapeFitPose : public ::testing::TestWithParam<PoseCase> {};

// The mean face comes back with its pose, its contour and coefficients of 0.
TEST_P(ShapeFitPose, MeanFaceGivesItsPoseAndSilhouette) {
    const PoseCase& c = GetParam();
    const Scene s = make_scene(c.pitchDeg * kDeg, c.yawDeg * kDeg, c.rollDeg * kDeg, c.t, default_camera(),
                               zeros(15), zeros(19));
    CHPEN fit = ready_fit();
    // Width 180, height 320 and fov 50 keep the camera set by init, which is default_camera, so
    // the fit sees the same camera that projected the landmarks.
    const std::vector<int> used = fit_until_settled(fit, s.landmarks, 180, 320, 50.f);
    // Checked before the pose, which depends on it: with another contour vertex, the model point
    // would not be the one the landmark was projected from.
    EXPECT_EQ(s.vertices, used);
    EXPECT_NEAR(c.pitchDeg * kDeg, fit.pitch, 1e-4);
    EXPECT_NEAR(c.yawDeg * kDeg, fit.yaw, 1e-4);
    EXPECT_NEAR(c.rollDeg * kDeg, fit.roll, 1e-4);
    // The tolerance grows with the distance: 0.6 for a face at 600, about 1.4 for the one at 1400.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(c.t[a], fit.translation[a], 1e-3 * cv::norm(c.t)) << "axis " << a;
    // The landmarks leave no residual for the mean face, and the regularisation pulls towards
    // zero, so both sets of coefficients have to vanish.
    EXPECT_LT(fit.identity_coeffs.cwiseAbs().maxCoeff(), 1e-3f);
    EXPECT_LT(fit.expression_coeffs.cwiseAbs().maxCoeff(), 1e-3f);
    // The fitted key points land on the landmarks.
    ASSERT_EQ(95u, fit.projected_keypoints.size());
    for (int k = 0; k < 95; ++k) {
        EXPECT_NEAR(s.landmarks.at<float>(k, 0), fit.projected_keypoints[size_t(k)].x, 1e-2) << k;
        EXPECT_NEAR(s.landmarks.at<float>(k, 1), fit.projected_keypoints[size_t(k)].y, 1e-2) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Poses, ShapeFitPose, ::testing::ValuesIn(kPoses),
                         [](const auto& info) { return std::string(info.param.name); });

// The two solves in double precision from the kit's own values: key-point
// bases at the vertices the fit used, the fit's pose and camera, the
// regularised normal equations (lambda / deviation^2 on the diagonal)
// solved by LDLT.
struct Reference {
    Eigen::VectorXd identity, expression;
};

// `used` must be the vertices that went into the last fit. They have to be saved beforehand, as
// fit.keypoint_vertices already holds the choice for the next one.
Reference reference_solve(const CHPEN& fit, const std::vector<int>& used, const cv::Mat& landmarks) {
    const shapekit::ShapeModel& m = kit();
    const int N = 95;
    // Camera and pose are taken over from the fit, so an error in the pose does not enter the
    // comparison; it tests the two coefficient solves alone.
    const Eigen::Matrix3d K = fit.camera_intrinsics.cast<double>();
    const Eigen::Matrix3d R = fit.rotation.cast<double>();
    const Eigen::Vector3d t = fit.translation.cast<double>();
    const std::vector<cv::Point3d> neutralMesh = m.mesh(zeros(15), zeros(19));

    Eigen::MatrixXd neutral(3, N), idBasis(3 * N, 15), expBasis(3 * N, 19);
    for (int k = 0; k < N; ++k) {
        const int v = used[size_t(k)];
        neutral.col(k) << neutralMesh[size_t(v)].x, neutralMesh[size_t(v)].y, neutralMesh[size_t(v)].z;
        for (int a = 0; a < 3; ++a) {
            // Row 3 * v + a is axis a of vertex v in the whole model, row 3 * k + a the same for
            // landmark k. If landmark 4 sits at vertex 10, its z goes from row 32 to row 14.
            for (int c = 0; c < 15; ++c) idBasis(3 * k + a, c) = m.identity_value(3 * v + a, c);
            for (int c = 0; c < 19; ++c) expBasis(3 * k + a, c) = m.expression_value(3 * v + a, c);
        }
    }
    // The condition u = (q.x + T.x w) / (q.z + T.z w) is multiplied by its depth and so becomes
    // linear in w: (u T.z - T.x) w = q.x - u q.z. Each landmark gives two such rows, one for u and
    // one for v. With u = 100 and q = (60000, ..., 590), the right side is 60000 - 59000 = 1000.
    auto solve = [&](const Eigen::MatrixXd& mean, const Eigen::MatrixXd& basis, const std::vector<float>& sigma,
                     double lambda) {
        const int C = int(basis.cols());
        Eigen::MatrixXd A(2 * N, C);
        Eigen::VectorXd b(2 * N);
        for (int i = 0; i < N; ++i) {
            const double u = landmarks.at<float>(i, 0), v = landmarks.at<float>(i, 1);
            const Eigen::Vector3d q = K * (R * mean.col(i) + t);
            b(2 * i) = q.x() - u * q.z();
            b(2 * i + 1) = q.y() - v * q.z();
            for (int c = 0; c < C; ++c) {
                // A basis column is a displacement and not a point, so it is rotated but gets no
                // translation.
                const Eigen::Vector3d T = K * R * basis.block<3, 1>(3 * i, c);
                A(2 * i, c) = u * T.z() - T.x();
                A(2 * i + 1, c) = v * T.z() - T.y();
            }
        }
        Eigen::MatrixXd normal = A.transpose() * A;
        // The added term holds coefficients with a small deviation closer to zero: with lambda
        // 1000, a deviation of 0.5 adds 4000, one of 1 adds 1000. It also makes the matrix
        // positive definite when the landmarks alone do not determine every coefficient.
        for (int c = 0; c < C; ++c) normal(c, c) += lambda / (double(sigma[size_t(c)]) * sigma[size_t(c)]);
        // The explicit VectorXd forces the evaluation here. Returned as an Eigen expression, the
        // result would refer to locals that no longer exist.
        return Eigen::VectorXd(normal.ldlt().solve(A.transpose() * b));
    };
    Reference r;
    // The order matters: the identity is solved with no expression, then the expression on the
    // mean already moved by that identity. A joint solve or the reverse order would give other
    // coefficients.
    r.identity = solve(neutral, idBasis, m.identity_deviations, 1000.0);
    const Eigen::VectorXd withId = idBasis * r.identity;
    // Views the 3N displacements as 3 x N, one column per landmark. The map does not own its data,
    // so withId has to be a named variable that lives through the call.
    r.expression = solve(neutral + Eigen::Map<const Eigen::MatrixXd>(withId.data(), 3, N), expBasis,
                         m.expression_deviations, 100.0);
    return r;
}

double reprojection_error(const CHPEN& fit, const Eigen::VectorXf& identity, const Eigen::VectorXf& expression,
                          const cv::Mat& landmarks) {
    // The pose is the fit's own whichever coefficients are passed in, so two results differ only
    // by what the coefficients do. The return value is the mean distance in pixels.
    const Eigen::MatrixXf p = fit.PnP_ProjectPts(fit.Keypoints(identity, expression), fit.rotation);
    double sum = 0;
    for (int i = 0; i < 95; ++i)
        sum += std::hypot(p(0, i) - landmarks.at<float>(i, 0), p(1, i) - landmarks.at<float>(i, 1));
    return sum / 95;
}

// `changed` selects a face with identity and expression coefficients; without it, the mean face is
// fitted.
struct FaceCase {
    const char* name;
    double yawDeg;
    bool changed;
};
void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class ShapeFitCoefficients : public ::testing::TestWithParam<FaceCase> {};

TEST_P(ShapeFitCoefficients, MatchAnIndependentSolveAndGiveTheirMesh) {
    const FaceCase& c = GetParam();
    std::vector<double> identity = zeros(15), expression = zeros(19);
    if (c.changed) {
        // The factor runs through -1, 0 and 1, so the coefficients are -0.8, 0 and +0.8 deviations
        // in turn and both signs occur.
        for (int k = 0; k < 15; ++k)
            identity[size_t(k)] = 0.8 * kit().identity_deviations[size_t(k)] * ((k % 3) - 1.0);
        expression[0] = 0.5;  // mouth open
        expression[4] = 0.4;  // brows raised
        expression[18] = 0.6;  // eyes wide
    }
    const Scene s = make_scene(4 * kDeg, c.yawDeg * kDeg, -3 * kDeg, {5, -10, 600}, default_camera(), identity,
                               expression);
    CHPEN fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);  // the model's contour
    // Saved between the two fits: this is the contour the second fit works with and then replaces.
    const std::vector<int> used(fit.keypoint_vertices.begin(), fit.keypoint_vertices.end());
    fit.fittingModel(s.landmarks, 180, 320, 50.f);  // the contour the first fit chose
    // A refused fit would leave the count and the earlier results in place, so this makes sure the
    // values below come from the second fit.
    ASSERT_EQ(2, fit.frame_count);

    // The contour need not have settled, because the reference is solved for the very vertices the
    // second fit used.
    const Reference ref = reference_solve(fit, used, s.landmarks);
    const Eigen::VectorXd gotId = fit.identity_coeffs.cast<double>();
    const Eigen::VectorXd gotExp = fit.expression_coeffs.cast<double>();
    // The mean face's coefficients are 0 up to rounding.
    const double floor = 1e-5;
    // The allowed error is 0.1 % of the reference. Once the reference's norm drops below 0.01, the
    // fixed floor is the larger limit and takes over.
    EXPECT_LE((gotId - ref.identity).norm(), std::max(floor, 1e-3 * ref.identity.norm()))
        << gotId.transpose() << "\n" << ref.identity.transpose();
    EXPECT_LE((gotExp - ref.expression).norm(), std::max(floor, 1e-3 * ref.expression.norm()))
        << gotExp.transpose() << "\n" << ref.expression.transpose();
    if (c.changed) {
        // Keeps the comparison above from passing just because both solves return almost nothing.
        EXPECT_GT(ref.identity.norm(), 0.1);
        // The second error is that of the mean face under the same pose. The fitted coefficients
        // must at least halve it, which shows that their signs and scale help the projection.
        EXPECT_LT(reprojection_error(fit, fit.identity_coeffs, fit.expression_coeffs, s.landmarks),
                  0.5 * reprojection_error(fit, Eigen::VectorXf::Zero(15), Eigen::VectorXf::Zero(19), s.landmarks));
    }

    // mesh = (neutral mean + bases x coefficients) / 100, vertex after vertex.
    std::vector<double> id(15), ex(19);
    // The mesh is rebuilt from the fitted coefficients and not from those of the scene, since the
    // regularisation keeps the two from being equal.
    for (int k = 0; k < 15; ++k) id[size_t(k)] = fit.identity_coeffs[k];
    for (int k = 0; k < 19; ++k) ex[size_t(k)] = fit.expression_coeffs[k];
    const std::vector<cv::Point3d> mesh = kit().mesh(id, ex);
    ASSERT_EQ(990, fit.mesh.size());
    for (int v = 0; v < 330; ++v) {
        EXPECT_NEAR(mesh[size_t(v)].x / 100, fit.mesh.data()[3 * v], 1e-5) << v;
        EXPECT_NEAR(mesh[size_t(v)].y / 100, fit.mesh.data()[3 * v + 1], 1e-5) << v;
        EXPECT_NEAR(mesh[size_t(v)].z / 100, fit.mesh.data()[3 * v + 2], 1e-5) << v;
    }
    // The projected key points are those of the fitted coefficients.
    const std::vector<cv::Point2f> projected = fit.get3dPoints();
    ASSERT_EQ(projected.size(), fit.projected_keypoints.size());
    for (size_t k = 0; k < projected.size(); ++k) EXPECT_EQ(projected[k], fit.projected_keypoints[k]) << k;
}

INSTANTIATE_TEST_SUITE_P(Faces, ShapeFitCoefficients,
                         ::testing::Values(FaceCase{"mean_frontal", 3, false}, FaceCase{"changed_frontal", 3, true},
                                           FaceCase{"changed_yaw20", 20, true},
                                           FaceCase{"changed_yaw_minus45", -45, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShapeFit, InitGivesTheNeutralMeshAndDefaults) {
    CHPEN fit = ready_fit();
    const std::vector<cv::Point3d> neutral = kit().mesh(zeros(15), zeros(19));
    ASSERT_EQ(990, fit.mesh.size());
    for (int v = 0; v < 330; ++v) EXPECT_NEAR(neutral[size_t(v)].y / 100, fit.mesh.data()[3 * v + 1], 1e-6) << v;
    // The camera has to be in place straight after init, before a first frame has brought a size
    // or a fov.
    EXPECT_EQ(cv::Matx33f(229.5f, 0, 90, 0, 229.5f, 160, 0, 0, 1), fit.camera_matrix);
    EXPECT_EQ(0, fit.frame_count);
    EXPECT_EQ(Eigen::VectorXf::Zero(15), fit.identity_coeffs);
    EXPECT_EQ(Eigen::VectorXf::Zero(19), fit.expression_coeffs);
    EXPECT_EQ(kit().keypoint_vertices, fit.keypoint_vertices);
}

TEST(ShapeFit, CameraFollowsFovAndFrameSize) {
    const Scene s = make_scene(0, 10 * kDeg, 0, {0, 0, 600}, default_camera(), zeros(15), zeros(19));
    CHPEN fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);  // the same fov keeps init's camera
    EXPECT_EQ(cv::Matx33f(229.5f, 0, 90, 0, 229.5f, 160, 0, 0, 1), fit.camera_matrix);

    const float f60 = CHPEN_BS::PnP_getFocalLength(180, 320, 60.f);
    // Copied before the fov changes, so both fits start from the same state and differ only in the
    // sign of the fov. Equal results show that the sign does not matter.
    CHPEN minus = fit;
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    minus.fittingModel(s.landmarks, 180, 320, -60.f);
    EXPECT_EQ(cv::Matx33f(f60, 0, 90, 0, f60, 160, 0, 0, 1), fit.camera_matrix);
    EXPECT_EQ(fit.camera_matrix, minus.camera_matrix);
    EXPECT_EQ(fit.identity_coeffs, minus.identity_coeffs);

    // None of these gives a usable focal length; at 180 degrees, for example, the half angle is 90
    // and its tangent has no finite value. The fit keeps the camera and fov of the last usable
    // value, here 60.
    for (float bad : {0.f, -0.f, 180.f, 400.f, std::numeric_limits<float>::quiet_NaN(),
                      -std::numeric_limits<float>::infinity()}) {
        fit.fittingModel(s.landmarks, 180, 320, bad);
        EXPECT_EQ(cv::Matx33f(f60, 0, 90, 0, f60, 160, 0, 0, 1), fit.camera_matrix) << bad;
        EXPECT_EQ(60.f, fit.fov);
    }

    // A new frame size with the same fov moves the principal point; on that
    // frame the pose is found again.
    const float fWide = CHPEN_BS::PnP_getFocalLength(320, 180, 60.f);
    // Built from the same float focal length the fit computes, so the scene and the fit do not
    // differ by a rounding. The centre is half of each side: (160, 90) for 320 x 180.
    const cv::Matx33d K(fWide, 0, 160, 0, fWide, 90, 0, 0, 1);
    const Scene wide = make_scene(10 * kDeg, -20 * kDeg, 5 * kDeg, {0, 0, 500}, K, zeros(15), zeros(19));
    // The fit still holds the contour chosen for the earlier face at yaw 10, so it may take
    // several rounds to reach the one for yaw -20.
    fit_until_settled(fit, wide.landmarks, 320, 180, 60.f);
    EXPECT_EQ(cv::Matx33f(fWide, 0, 160, 0, fWide, 90, 0, 0, 1), fit.camera_matrix);
    EXPECT_NEAR(10 * kDeg, fit.pitch, 1e-4);
    EXPECT_NEAR(-20 * kDeg, fit.yaw, 1e-4);
    EXPECT_NEAR(5 * kDeg, fit.roll, 1e-4);
}

// A copy of the results that a refused frame must leave alone. Camera and fov are not part of it.
struct State {
    float pitch, yaw, roll;
    Eigen::Vector3f t;
    Eigen::VectorXf id, exp;
    std::vector<int32_t> vertices;
    Eigen::MatrixXf keypoints, mesh;
    int frames;
};
State state_of(const CHPEN& f) {
    return {f.pitch, f.yaw, f.roll, f.translation, f.identity_coeffs, f.expression_coeffs,
            f.keypoint_vertices, f.current_keypoints, f.mesh, f.frame_count};
}
// The comparison is exact. A NaN is not equal to itself, so one that slipped into a result would
// fail here too.
void expect_same(const State& a, const State& b, const char* what) {
    EXPECT_EQ(a.pitch, b.pitch) << what;
    EXPECT_EQ(a.yaw, b.yaw) << what;
    EXPECT_EQ(a.roll, b.roll) << what;
    EXPECT_EQ(a.t, b.t) << what;
    EXPECT_EQ(a.id, b.id) << what;
    EXPECT_EQ(a.exp, b.exp) << what;
    EXPECT_EQ(a.vertices, b.vertices) << what;
    EXPECT_EQ(a.keypoints, b.keypoints) << what;
    EXPECT_EQ(a.mesh, b.mesh) << what;
    EXPECT_EQ(a.frames, b.frames) << what;
}

TEST(ShapeFit, RefusedInputsChangeNoResult) {
    std::vector<double> identity = zeros(15);
    // A turned face with an identity of its own gives results that differ from the state after
    // init, so a fit that reset itself would not pass for unchanged.
    identity[3] = 0.5;
    const Scene s = make_scene(0, 35 * kDeg, 0, {0, 0, 600}, default_camera(), identity, zeros(19));
    CHPEN fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 50.f);
    const State before = state_of(fit);

    // cv::Mat copies share their pixels; without clone, the bad value would end up in the
    // landmarks of the other cases.
    cv::Mat nan = s.landmarks.clone();
    nan.at<float>(40, 1) = std::numeric_limits<float>::quiet_NaN();
    cv::Mat inf = s.landmarks.clone();
    // Row 94 is the last one the fit reads, so this catches a check that stops too early.
    inf.at<float>(94, 0) = std::numeric_limits<float>::infinity();
    cv::Mat doubles;
    s.landmarks.convertTo(doubles, CV_64F);
    // Most cases fail on type, size or value. The last is well formed, 95 x 2 finite floats, but
    // its points all coincide at (50, 50) and so fix no pose.
    const struct {
        const char* what;
        cv::Mat landmarks;
        int w, h;
    } cases[] = {
        {"94 rows", s.landmarks.rowRange(0, 94).clone(), 180, 320},
        {"empty", cv::Mat(), 180, 320},
        {"NaN", nan, 180, 320},
        {"infinity", inf, 180, 320},
        {"double", doubles, 180, 320},
        {"three columns", cv::Mat(95, 3, CV_32F, cv::Scalar(1)), 180, 320},
        {"width 0", s.landmarks, 0, 320},
        {"height 0", s.landmarks, 180, 0},
        {"negative height", s.landmarks, 180, -320},
        {"degenerate points", cv::Mat(95, 2, CV_32F, cv::Scalar(50)), 180, 320},
    };
    // The cases run on the same fit one after another, each compared with the state before the
    // first of them.
    for (const auto& c : cases) {
        fit.fittingModel(c.landmarks, c.w, c.h, 50.f);
        expect_same(before, state_of(fit), c.what);
    }

    // Only the first 95 rows count.
    cv::Mat tall(101, 2, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    // The target has the size and type of the source, so copyTo writes into tall itself. Rows 95
    // to 100 stay NaN and would spoil the result if they were read.
    s.landmarks.copyTo(tall.rowRange(0, 95));
    CHPEN a = fit, b = fit;
    a.fittingModel(s.landmarks, 180, 320, 50.f);
    b.fittingModel(tall, 180, 320, 50.f);
    expect_same(state_of(a), state_of(b), "101 rows");
}

TEST(ShapeFit, NoUsableModelMeansNoFit) {
    const Scene s = make_scene(0, 0, 0, {0, 0, 600}, default_camera(), zeros(15), zeros(19));
    MeshReader empty;
    MeshReader badVertex = reader();
    // Vertices in memory count from 0, so 330 is the first one past the face, although the same
    // number is valid in the files.
    badVertex.keypoint_vertices[7] = 330;
    MeshReader badDeviation = reader();
    badDeviation.expression_deviations[3] = 0.f;
    MeshReader shortList = reader();
    // Landmark 66 is on the left contour, so the fit needs at least one candidate to choose from.
    shortList.contour_candidates[66].clear();
    const struct {
        const char* what;
        const MeshReader* model;
    } cases[] = {{"null", nullptr}, {"empty", &empty}, {"vertex 330", &badVertex},
                 {"deviation 0", &badDeviation}, {"empty contour list", &shortList}};
    for (const auto& c : cases) {
        // A fit that has had no usable model keeps coefficient vectors of length 0, not vectors of
        // zeros.
        CHPEN fit;
        EXPECT_EQ(-1, fit.init(c.model)) << c.what;
        fit.fittingModel(s.landmarks, 180, 320, 50.f);
        EXPECT_EQ(0, fit.frame_count) << c.what;
        EXPECT_EQ(0, fit.identity_coeffs.size()) << c.what;

        // The same failure after a good init: the earlier model must be dropped, or the following
        // call would still fit and count a frame.
        CHPEN again = ready_fit();
        EXPECT_EQ(-1, again.init(c.model)) << c.what;
        again.fittingModel(s.landmarks, 180, 320, 50.f);
        EXPECT_EQ(0, again.frame_count) << c.what;
    }
}

TEST(ShapeFit, ClearForgetsTheFaceAndCopiesAreIndependent) {
    std::vector<double> identity = zeros(15);
    identity[1] = 0.6;
    const Scene s = make_scene(0, 40 * kDeg, 0, {0, 0, 600}, default_camera(), identity, zeros(19));
    CHPEN fit = ready_fit();
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    ASSERT_NE(kit().keypoint_vertices, fit.keypoint_vertices);  // a turned face moves the contour
    // On the heap so that it can be destroyed in the middle of the test, while a fit assigned from
    // it lives on.
    auto* copy = new CHPEN(fit);
    const cv::Matx33f camera = fit.camera_matrix;
    const Eigen::MatrixXf mesh = fit.mesh;

    // Forgets what belongs to the face, including the contour choice. The camera and the last mesh
    // stay, as the checks against the saved values below show.
    fit.clear();
    EXPECT_EQ(0, fit.frame_count);
    EXPECT_EQ(0.f, fit.pitch);
    EXPECT_EQ(0.f, fit.yaw);
    EXPECT_EQ(0.f, fit.roll);
    EXPECT_EQ(Eigen::Vector3f::Zero(), fit.translation);
    EXPECT_EQ(cv::Vec3d(0, 0, 0), fit.rvec);
    EXPECT_EQ(cv::Vec3d(0, 0, 0), fit.tvec);
    EXPECT_EQ(Eigen::VectorXf::Zero(15), fit.identity_coeffs);
    EXPECT_EQ(Eigen::VectorXf::Zero(19), fit.expression_coeffs);
    EXPECT_EQ(kit().keypoint_vertices, fit.keypoint_vertices);
    EXPECT_EQ(camera, fit.camera_matrix);
    EXPECT_EQ(mesh, fit.mesh);

    // The copy kept the face; assigned and fitted, it matches a fresh fit.
    EXPECT_EQ(1, copy->frame_count);
    EXPECT_NE(kit().keypoint_vertices, copy->keypoint_vertices);
    CHPEN assigned;
    assigned = *copy;
    // Deleted before the assigned fit is used, so memory shared between the two would be gone by
    // the next call.
    delete copy;
    assigned.fittingModel(s.landmarks, 180, 320, 60.f);
    CHPEN fresh = ready_fit();
    fresh.fittingModel(s.landmarks, 180, 320, 60.f);
    // The second fit is needed for a fair comparison: the assigned one has the fit made before the
    // copy behind it and one more after it.
    fresh.fittingModel(s.landmarks, 180, 320, 60.f);
    expect_same(state_of(fresh), state_of(assigned), "assigned copy");

    // After clear, the fit starts from the model's own contour, which is wrong for a face turned
    // by 40 degrees, and only one round is made. Hence the wide tolerance of 0.02 radians, about
    // 1.1 degrees.
    fit.fittingModel(s.landmarks, 180, 320, 60.f);
    EXPECT_EQ(1, fit.frame_count);
    EXPECT_NEAR(40 * kDeg, fit.yaw, 2e-2);
}

// The shared model: read once from a folder (no separator needed), a
// failed load not kept.
TEST(ShapeFit, SharedModelFromAFolder) {
    // The shared model belongs to the whole process and the first good load stays. The failures
    // expected below therefore need that no earlier test in the same process has loaded it.
    testutil::TempDir dir("shapemodel");
    CHPEN fit;
    EXPECT_EQ(-1, fit.init(dir.path()));  // no files yet
    ASSERT_TRUE(testutil::write_file(dir.file(MeshReader::kShapeFileName), shape_bytes()));
    EXPECT_EQ(-1, fit.init(dir.path()));  // the expression file is missing
    // A failed load still yields a valid pointer, to an empty reader, so callers test empty() and
    // not for null.
    EXPECT_TRUE(MeshReader::getInstance(dir.path())->empty());
    ASSERT_TRUE(testutil::write_file(dir.file(MeshReader::kExpressionFileName), expression_bytes()));
    // Asked for by eight threads at once: one load, one pointer.
    std::vector<const MeshReader*> got(8, nullptr);
    {
        // A starting gate: each thread counts itself in and waits for the other seven, so that the
        // calls overlap and do not run one by one.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < int(got.size())) std::this_thread::yield();
                // Each thread writes its own slot of a vector that does not change size, so no
                // lock is needed, and join makes the values visible to the checks.
                got[i] = MeshReader::getInstance(dir.path());
            });
        for (auto& t : threads) t.join();
    }
    for (const MeshReader* p : got) EXPECT_EQ(got[0], p);
    EXPECT_EQ(0, fit.init(dir.path()));
    // The fit refers to the shared reader and does not make a copy of it.
    EXPECT_EQ(got[0], fit.model);
    EXPECT_EQ(MeshReader::getInstance("/nowhere"), fit.model);  // later folders change nothing
    expect_kit_model(*fit.model);
    const Scene s = make_scene(0, -20 * kDeg, 0, {0, 0, 600}, default_camera(), zeros(15), zeros(19));
    fit_until_settled(fit, s.landmarks, 180, 320, 50.f);
    EXPECT_NEAR(-20 * kDeg, fit.yaw, 1e-4);
}

}  // namespace
