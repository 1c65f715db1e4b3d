// The process-wide blend-shape model: failed loads are not kept, the first
// good one happens once however many threads ask, and later folders change
// nothing. The whole life of the instance is one test, in this order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "blendshape/MeshReader_bs.h"
#include "kit/BlendShapeModelKit.h"
#include "test_util.h"
#include "zrvk_log.h"

namespace {

// Everything written to file descriptor 1 while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = dup(1);
        dup2(fileno(m_file), 1);
    }
    ~StdoutCapture() { finish(); }
    std::string finish() {
        if (m_saved < 0) return m_text;
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
        std::rewind(m_file);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) m_text.append(buf, n);
        std::fclose(m_file);
        return m_text;
    }

private:
    FILE* m_file = nullptr;
    int m_saved = -1;
    std::string m_text;
};

TEST(BsModelInstance, FailedLoadsRetryAndTheFirstGoodLoadStays) {
    testutil::TempDir dir("bsinstance");
    const std::string file = dir.file(MeshReader_bs::kModelFileName);
    const bskit::BlendShapeModel model = bskit::make_synthetic_bs_model();

    // No file yet: an empty model, nothing printed.
    MeshReader_bs* missing;
    {
        StdoutCapture out;
        missing = MeshReader_bs::getInstance(dir.path() + "/");
        EXPECT_EQ(out.finish(), "");
    }
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(missing->identity_count, 0);
    EXPECT_EQ(missing->expression_count, 0);
    EXPECT_TRUE(missing->keypoint_vertices.empty());

    // A damaged file: refused, still empty.
    testutil::Bytes damaged = bskit::serialize_bs_model(model);
    damaged.resize(damaged.size() - 4);
    ASSERT_TRUE(testutil::write_file(file, damaged));
    {
        zrvk::LogCapture log(ZLOG_LEVEL_ERROR);
        StdoutCapture out;
        MeshReader_bs* again = MeshReader_bs::getInstance(dir.path() + "/");
        EXPECT_EQ(out.finish(), "");
        EXPECT_TRUE(again->empty());
        EXPECT_TRUE(log.Contains("refused"));
    }

    // The good file, asked for by eight threads at once through the folder
    // without its trailing separator: one load, one pointer.
    ASSERT_TRUE(bskit::write_bs_model_file(file, model));
    std::vector<MeshReader_bs*> got(8, nullptr);
    std::string printed;
    {
        StdoutCapture out;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < int(got.size())) std::this_thread::yield();
                got[i] = MeshReader_bs::getInstance(dir.path());
            });
        }
        for (auto& t : threads) t.join();
        printed = out.finish();
    }
    EXPECT_EQ(printed, "------------------load bs model suc");
    MeshReader_bs* shared = got[0];
    ASSERT_NE(shared, nullptr);
    for (MeshReader_bs* p : got) EXPECT_EQ(p, shared);
    EXPECT_NE(shared, missing);
    ASSERT_FALSE(shared->empty());
    EXPECT_EQ(shared->vertex_count(), model.vertex_count);
    EXPECT_EQ(shared->keypoint_vertices, model.keypoint_vertices);
    EXPECT_TRUE(missing->empty());  // what the early callers hold stays empty

    // Another folder with another model, or none: the first model, unchanged.
    testutil::TempDir other("bsinstance");
    bskit::BlendShapeModel second = model;
    for (float& v : second.default_identity) v = 0.5f;
    ASSERT_TRUE(bskit::write_bs_model_file(other.file(MeshReader_bs::kModelFileName), second));
    {
        StdoutCapture out;
        EXPECT_EQ(MeshReader_bs::getInstance(other.path() + "/"), shared);
        EXPECT_EQ(MeshReader_bs::getInstance(""), shared);
        EXPECT_EQ(out.finish(), "");
    }
    for (int i = 0; i < model.identity_count; ++i) {
        EXPECT_EQ(shared->default_identity(i), model.default_identity[size_t(i)]);
    }
}

}  // namespace
