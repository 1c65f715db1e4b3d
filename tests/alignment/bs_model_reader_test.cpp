// Blend-shape model reader: a file written by the model kit reads back field
// for field, and damaged files are refused whole without harm.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "blendshape/MeshReader_bs.h"
#include "kit/BlendShapeModelKit.h"
#include "test_util.h"
#include "zrvk_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

const bskit::BlendShapeModel& kit() {
    static const bskit::BlendShapeModel m = bskit::make_synthetic_bs_model();
    return m;
}

int32_t get_i32(const Bytes& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void set_i32(Bytes& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void set_f32(Bytes& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

void expect_same_model(const MeshReader_bs& r, const bskit::BlendShapeModel& m) {
    const int V = m.vertex_count, bl = 3 * V;
    ASSERT_EQ(r.vertex_count(), V);
    EXPECT_EQ(r.block_length, bl);
    EXPECT_EQ(r.identity_count, m.identity_count);
    EXPECT_EQ(r.expression_count, m.expression_count);
    EXPECT_EQ(r.second_header, m.second_header);
    EXPECT_EQ(r.keypoint_vertices, m.keypoint_vertices);
    EXPECT_EQ(r.contour_candidates, m.contour_candidates);
    ASSERT_EQ(r.mean_mesh.rows(), 3);
    for (int v = 0; v < V; ++v) {
        for (int a = 0; a < 3; ++a) ASSERT_EQ(r.mean_mesh(a, v), m.mean_mesh[size_t(3 * v + a)]) << v << " " << a;
    }
    ASSERT_EQ(r.default_identity.size(), Eigen::Index(m.identity_count));
    for (int i = 0; i < m.identity_count; ++i) EXPECT_EQ(r.default_identity(i), m.default_identity[size_t(i)]);
    ASSERT_EQ(r.core_by_identity.rows(), Eigen::Index(bl) * m.expression_count);
    ASSERT_EQ(r.core_by_identity.cols(), m.identity_count);
    ASSERT_EQ(r.core_by_expression.rows(), Eigen::Index(bl) * m.identity_count);
    ASSERT_EQ(r.core_by_expression.cols(), m.expression_count);
    for (int i = 0; i < m.identity_count; ++i) {
        for (int j = 0; j < m.expression_count; ++j) {
            for (int a = 0; a < 3; ++a) {
                for (int v = 0; v < V; ++v) {
                    const float want = m.core_value(i, j, v, a);
                    // Column i: block j; column j: block i; inside: x..., y..., z...
                    ASSERT_EQ(r.core_by_identity(j * bl + a * V + v, i), want);
                    ASSERT_EQ(r.core_by_expression(i * bl + a * V + v, j), want);
                }
            }
        }
    }
    ASSERT_EQ(r.second_basis.rows(), m.second_rows);
    ASSERT_EQ(r.second_basis.cols(), m.second_cols);
    const int a2 = m.second_rows / 19;
    ASSERT_EQ(r.second_basis_19.rows(), Eigen::Index(a2) * m.second_cols);
    ASSERT_EQ(r.second_basis_19.cols(), 19);
    for (int c = 0; c < m.second_cols; ++c) {
        for (int row = 0; row < m.second_rows; ++row) {
            const float want = m.second_basis[size_t(c) * size_t(m.second_rows) + size_t(row)];
            ASSERT_EQ(r.second_basis(row, c), want);
            ASSERT_EQ(r.second_basis_19(a2 * c + row % a2, row / a2), want);
        }
    }
}

TEST(BsModelReader, KitFileReadsBackFieldForField) {
    testutil::TempDir dir("bsmodel");
    // Vertex 0 (1 in the file) as a key vertex and a contour candidate.
    bskit::BlendShapeModel m = kit();
    m.keypoint_vertices[20] = 0;
    m.contour_candidates[2].push_back(0);
    const std::string path = dir.file(MeshReader_bs::kModelFileName);
    ASSERT_TRUE(bskit::write_bs_model_file(path, m));

    bskit::BsModelFileLayout lay;
    const Bytes bytes = bskit::serialize_bs_model(m, &lay);
    EXPECT_EQ(get_i32(bytes, lay.keypoint_count + 4 * (1 + 20)), 1);

    MeshReader_bs r;
    EXPECT_TRUE(r.empty());
    ASSERT_EQ(r.LoadModel(path), MeshReader_bs::kLoaded);
    expect_same_model(r, m);
    EXPECT_EQ(r.keypoint_vertices[20], 0);
    EXPECT_EQ(r.contour_candidates[2].back(), 0);

    // The kit's own promises the fit relies on.
    EXPECT_EQ(r.vertex_count(), 330);
    EXPECT_EQ(r.identity_count, 15);
    EXPECT_EQ(r.expression_count, 19);
    EXPECT_EQ(r.keypoint_vertices.size(), 95u);
}

// The mean mesh of the kit is the default identity's neutral face.
TEST(BsModelReader, KitMeanMeshIsTheDefaultNeutralFace) {
    MeshReader_bs r;
    const Bytes bytes = bskit::serialize_bs_model(kit());
    ASSERT_EQ(r.LoadModelFromBuffer(bytes.data(), bytes.size()), MeshReader_bs::kLoaded);
    const int V = r.vertex_count();
    // core_by_identity x default identity: (3V x 19) values, block 0 neutral.
    const Eigen::VectorXf byExpression = r.core_by_identity * r.default_identity;
    for (int a = 0; a < 3; ++a) {
        for (int v = 0; v < V; ++v) {
            EXPECT_NEAR(byExpression(a * V + v), r.mean_mesh(a, v), 1e-3f * (1 + std::fabs(r.mean_mesh(a, v))));
        }
    }
}

TEST(BsModelReader, RearrangementStepAlone) {
    // 38 x 2: a = 2. Value (r, c) = 100 c + r.
    std::ostringstream file;
    for (int c = 0; c < 2; ++c) {
        for (int r = 0; r < 38; ++r) {
            const float v = float(100 * c + r);
            file.write(reinterpret_cast<const char*>(&v), 4);
        }
    }
    std::istringstream in(file.str());
    Eigen::MatrixXf m(38, 2), m19;
    ASSERT_TRUE(MeshReader_bs::ReadMatHPforIDEXP(in, m, m19));
    ASSERT_EQ(m19.rows(), 4);
    ASSERT_EQ(m19.cols(), 19);
    EXPECT_EQ(m(37, 1), 137);
    EXPECT_EQ(m19(0, 0), 0);     // (0, 0)
    EXPECT_EQ(m19(1, 0), 1);     // (1, 0)
    EXPECT_EQ(m19(0, 1), 2);     // (2, 0)
    EXPECT_EQ(m19(2, 0), 100);   // (0, 1)
    EXPECT_EQ(m19(3, 18), 137);  // (37, 1)

    // Rows that are not a positive multiple of 19 read nothing.
    for (int rows : {0, 18, 20}) {
        std::istringstream again(file.str());
        Eigen::MatrixXf bad(rows, 2), bad19;
        EXPECT_FALSE(MeshReader_bs::ReadMatHPforIDEXP(again, bad, bad19)) << rows;
        EXPECT_EQ(again.tellg(), 0);
    }
    // A short stream.
    std::istringstream shortIn(file.str().substr(0, 100));
    EXPECT_FALSE(MeshReader_bs::ReadMatHPforIDEXP(shortIn, m, m19));
}

// One damaged file image: a name and what to do to the bytes or the model.
struct Damage {
    std::string name;
    std::function<void(Bytes&, const bskit::BsModelFileLayout&)> bytes;
    std::function<void(bskit::BlendShapeModel&)> model;
};

std::vector<Damage> damages() {
    using L = bskit::BsModelFileLayout;
    std::vector<Damage> d;
    auto patch = [&d](std::string name, std::function<size_t(const L&)> at, int32_t value) {
        d.push_back({std::move(name), [at, value](Bytes& b, const L& l) { set_i32(b, at(l), value); }, nullptr});
    };
    auto truncate = [&d](std::string name, std::function<size_t(const L&)> at) {
        d.push_back({std::move(name), [at](Bytes& b, const L& l) { b.resize(at(l)); }, nullptr});
    };
    auto change = [&d](std::string name, std::function<void(bskit::BlendShapeModel&)> f) {
        d.push_back({std::move(name), nullptr, std::move(f)});
    };
    const int V = 330;
    const int32_t kMax = INT32_MAX;

    truncate("empty file", [](const L&) { return size_t(0); });
    truncate("cut in the mean header", [](const L&) { return size_t(6); });
    truncate("cut in the mean mesh", [](const L& l) { return l.core_sizes - 4; });
    truncate("cut in the core sizes", [](const L& l) { return l.core_sizes + 8; });
    truncate("cut in the core", [](const L& l) { return l.default_identity - 2; });
    truncate("cut in the contour lists", [](const L& l) { return l.contour_lists[40] + 4; });
    truncate("cut in the key points", [](const L& l) { return l.keypoint_count + 200; });
    truncate("cut in the second header", [](const L& l) { return l.second_header + 8; });
    truncate("last value missing", [](const L& l) { return l.size - 4; });
    truncate("last byte missing", [](const L& l) { return l.size - 1; });
    d.push_back({"a trailing value", [](Bytes& b, const L&) { b.insert(b.end(), 4, 0); }, nullptr});
    d.push_back({"a trailing byte", [](Bytes& b, const L&) { b.push_back(0); }, nullptr});

    patch("mean rows 2", [](const L& l) { return l.mean_header; }, 2);
    patch("mean rows 4", [](const L& l) { return l.mean_header; }, 4);
    patch("mean columns V + 1", [](const L& l) { return l.mean_header + 4; }, V + 1);
    patch("mean columns V - 1", [](const L& l) { return l.mean_header + 4; }, V - 1);
    patch("mean columns 0", [](const L& l) { return l.mean_header + 4; }, 0);
    patch("mean columns negative", [](const L& l) { return l.mean_header + 4; }, -1);
    patch("mean columns 2^31-1", [](const L& l) { return l.mean_header + 4; }, kMax);
    patch("block length 3V + 1", [](const L& l) { return l.core_sizes; }, 3 * V + 1);
    patch("block length 2^31-1", [](const L& l) { return l.core_sizes; }, kMax);
    patch("identity count 14", [](const L& l) { return l.core_sizes + 4; }, 14);
    patch("identity count 16", [](const L& l) { return l.core_sizes + 4; }, 16);
    patch("identity count negative", [](const L& l) { return l.core_sizes + 4; }, -15);
    patch("expression count 18", [](const L& l) { return l.core_sizes + 8; }, 18);
    patch("expression count 20", [](const L& l) { return l.core_sizes + 8; }, 20);
    patch("core rows - 1", [](const L& l) { return l.core_header; }, 3 * V * 19 - 1);
    patch("core rows 2^31-1", [](const L& l) { return l.core_header; }, kMax);
    patch("core columns 16", [](const L& l) { return l.core_header + 4; }, 16);
    patch("core columns negative", [](const L& l) { return l.core_header + 4; }, -1);
    patch("core columns 2^31-1", [](const L& l) { return l.core_header + 4; }, kMax);
    patch("default identity 14", [](const L& l) { return l.default_identity; }, 14);
    patch("default identity 16", [](const L& l) { return l.default_identity; }, 16);
    patch("default identity 2^31-1", [](const L& l) { return l.default_identity; }, kMax);
    patch("74 contour lists", [](const L& l) { return l.contour_count; }, 74);
    patch("96 contour lists", [](const L& l) { return l.contour_count; }, 96);
    patch("contour lists negative", [](const L& l) { return l.contour_count; }, -1);
    patch("contour lists 2^31-1", [](const L& l) { return l.contour_count; }, kMax);
    patch("contour list one longer", [](const L& l) { return l.contour_lists[3]; }, 7);
    patch("contour list one shorter", [](const L& l) { return l.contour_lists[3]; }, 5);
    patch("contour list 101 values", [](const L& l) { return l.contour_lists[3]; }, 101);
    patch("contour list negative", [](const L& l) { return l.contour_lists[3]; }, -1);
    patch("contour list 2^31-1", [](const L& l) { return l.contour_lists[3]; }, kMax);
    patch("contour vertex 0", [](const L& l) { return l.contour_lists[3] + 4; }, 0);
    patch("contour vertex V + 1", [](const L& l) { return l.contour_lists[3] + 8; }, V + 1);
    patch("contour vertex negative", [](const L& l) { return l.contour_lists[3] + 8; }, -5);
    patch("94 key points", [](const L& l) { return l.keypoint_count; }, 94);
    patch("96 key points", [](const L& l) { return l.keypoint_count; }, 96);
    patch("key points 2^31-1", [](const L& l) { return l.keypoint_count; }, kMax);
    patch("key vertex 0", [](const L& l) { return l.keypoint_count + 4; }, 0);
    patch("key vertex V + 1", [](const L& l) { return l.keypoint_count + 4 * 95; }, V + 1);
    patch("second rows 0", [](const L& l) { return l.second_basis_header; }, 0);
    patch("second rows negative", [](const L& l) { return l.second_basis_header; }, -19);
    patch("second rows 2^31-1", [](const L& l) { return l.second_basis_header; }, kMax);
    patch("second columns negative", [](const L& l) { return l.second_basis_header + 4; }, -1);
    patch("second columns 2^31-1", [](const L& l) { return l.second_basis_header + 4; }, kMax);

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    d.push_back({"NaN in the mean mesh", [nan](Bytes& b, const L& l) { set_f32(b, l.mean_header + 8 + 40, nan); }, nullptr});
    d.push_back({"infinity in the core", [inf](Bytes& b, const L& l) { set_f32(b, l.core_header + 8 + 4000, -inf); }, nullptr});
    d.push_back({"NaN in the default identity", [nan](Bytes& b, const L& l) { set_f32(b, l.default_identity + 8, nan); }, nullptr});
    d.push_back({"NaN in the second basis", [nan](Bytes& b, const L& l) { set_f32(b, l.size - 4, nan); }, nullptr});

    // Consistent files that break one rule.
    change("second rows 18", [](bskit::BlendShapeModel& m) {
        m.second_rows = 18;
        m.second_basis.resize(size_t(18 * m.second_cols));
    });
    change("second rows 20", [](bskit::BlendShapeModel& m) {
        m.second_rows = 20;
        m.second_basis.resize(size_t(20 * m.second_cols));
    });
    change("empty list of contour landmark 63", [](bskit::BlendShapeModel& m) { m.contour_candidates[63].clear(); });
    change("empty list of contour landmark 0", [](bskit::BlendShapeModel& m) { m.contour_candidates[0].clear(); });
    change("74 contour lists in all", [](bskit::BlendShapeModel& m) { m.contour_candidates.resize(74); });
    return d;
}

TEST(BsModelReader, DamagedFilesAreRefusedWhole) {
    bskit::BsModelFileLayout layout;
    const Bytes good = bskit::serialize_bs_model(kit(), &layout);
    MeshReader_bs loaded;
    ASSERT_EQ(loaded.LoadModelFromBuffer(good.data(), good.size()), MeshReader_bs::kLoaded);

    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        Bytes bytes;
        if (d.model) {
            bskit::BlendShapeModel m = kit();
            d.model(m);
            bytes = bskit::serialize_bs_model(m);
        } else {
            bytes = good;
            d.bytes(bytes, layout);
        }
        zrvk::LogCapture log(ZLOG_LEVEL_ERROR);
        MeshReader_bs fresh;
        EXPECT_EQ(fresh.LoadModelFromBuffer(bytes.data(), bytes.size()), MeshReader_bs::kMalformed);
        EXPECT_TRUE(fresh.empty());
        EXPECT_EQ(fresh.identity_count, 0);
        EXPECT_TRUE(fresh.keypoint_vertices.empty());
        EXPECT_TRUE(fresh.contour_candidates.empty());
        EXPECT_EQ(fresh.core_by_identity.size(), 0);
        EXPECT_EQ(log.Count("blend-shape model (memory) refused"), 1u);

        // A loaded instance keeps its model.
        MeshReader_bs again = loaded;
        EXPECT_EQ(again.LoadModelFromBuffer(bytes.data(), bytes.size()), MeshReader_bs::kMalformed);
        EXPECT_EQ(again.keypoint_vertices, loaded.keypoint_vertices);
        EXPECT_EQ(again.core_by_identity, loaded.core_by_identity);
    }
}

TEST(BsModelReader, FilesThatCannotBeOpened) {
    testutil::TempDir dir("bsmodel");
    MeshReader_bs r;
    zrvk::LogCapture log(ZLOG_LEVEL_TRACE);
    EXPECT_EQ(r.LoadModel(dir.file("missing.bin")), MeshReader_bs::kCannotOpen);
    EXPECT_EQ(r.LoadModel(dir.path()), MeshReader_bs::kCannotOpen);  // a folder
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(log.Lines().empty());

    // A damaged file on disk is named in the line.
    const std::string path = dir.file("cut.bin");
    Bytes bytes = bskit::serialize_bs_model(kit());
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(testutil::write_file(path, bytes));
    EXPECT_EQ(r.LoadModel(path), MeshReader_bs::kMalformed);
    EXPECT_TRUE(log.Contains(path + " refused"));
}

}  // namespace
