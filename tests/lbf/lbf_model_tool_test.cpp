// zrvk-lbf-model: the model file it installs loads as the tracker loads it,
// and its exit status tells the truth.
#include <string>

#include <gtest/gtest.h>

#include "lbf/ShapeRegressor.h"
#include "test_util.h"

namespace {

const std::string kTool = std::string(ZRVK_BINARY_DIR) + "/examples/lbf-model/zrvk-lbf-model";

testutil::CommandResult RunTool(const std::string& args) {
    return testutil::run_command(testutil::shell_quote(kTool) + " " + args, 120000);
}

TEST(LbfModelTool, InstallsALoadableModelInTheModelFolder) {
    testutil::TempDir dir("lbf-tool");
    const std::string folder = dir.file("models/face");  // created by the tool
    const testutil::CommandResult r = RunTool(testutil::shell_quote(folder));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("model95_lbf_403.bin"), std::string::npos) << r.out;

    ShapeRegressor m;
    ASSERT_TRUE(m.LoadB(folder + "/model95_lbf_403.bin")) << m.load_error();
    EXPECT_TRUE(m.IsUsable101());
    EXPECT_EQ(m.stage_count, 6);
    EXPECT_EQ(m.cascades[0].tree_count, 303);
    EXPECT_TRUE(m.cascades[0].weights_half);

    // Options change what is written; the file is replaced.
    const testutil::CommandResult f =
        RunTool("--float --stages 2 --trees 5 --depth 3 --seed 9 " + testutil::shell_quote(folder));
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
    ShapeRegressor small;
    ASSERT_TRUE(small.LoadB(folder + "/model95_lbf_403.bin")) << small.load_error();
    EXPECT_EQ(small.stage_count, 2);
    EXPECT_EQ(small.cascades[1].trees.size(), 5u);
    EXPECT_FALSE(small.cascades[1].weights_half);
    EXPECT_EQ(small.cascades[1].weight_rows, 5 * 8);
}

TEST(LbfModelTool, FailuresExitNonZero) {
    testutil::TempDir dir("lbf-tool");
    ASSERT_TRUE(testutil::write_text(dir.file("plain"), "not a folder"));
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"", 2},                                                            // no folder
        {"--depth 9 " + testutil::shell_quote(dir.path()), 2},             // 255 nodes at most
        {"--stages -1 " + testutil::shell_quote(dir.path()), 2},
        {"--bogus " + testutil::shell_quote(dir.path()), 2},
        {"--trees 3 " + testutil::shell_quote(dir.file("plain")), 1},     // a file where the folder goes
        {"--trees 3 " + testutil::shell_quote(dir.file("plain/sub")), 1},
    };
    for (const Case& c : cases) {
        const testutil::CommandResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, c.status) << c.args << "\n" << r.out << r.err;
    }
}

}  // namespace
