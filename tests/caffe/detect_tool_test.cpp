// zrvk-detect through the tools a user runs: the bright-square network from
// zrvk-detect fixture, packed by zrvk-model-pack, found in an ffmpeg-made
// picture and clip; bad pictures, frames and bundles exit non-zero.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "model_kit.h"
#include "test_util.h"

namespace {

const std::string kDetect = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-detect/zrvk-detect";
const std::string kPack = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-model-pack/zrvk-model-pack";

std::string Q(const std::string& s) { return testutil::shell_quote(s); }

class DetectTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testutil::have_tool("ffmpeg")) << "ffmpeg makes this test's pictures";
        ASSERT_TRUE(testutil::write_text(dir.file("key"), std::string(modeltest::kKeyText) + "\n"));
        // Exported, not set for one command, so that it also reaches the detector at the end of a
        // pipe. run() puts env in front of each command, so it has to be filled before the first
        // one.
        env = "export ZRVK_MODEL_KEY_FILE=" + Q(dir.file("key")) + "; ";
        auto r = run(Q(kDetect) + " fixture " + Q(dir.file("net.prototxt")) + " " + Q(dir.file("w.caffemodel")));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = run(Q(kPack) + " pack --key-file " + Q(dir.file("key")) + " " + Q(dir.file("net.prototxt")) + " " +
                Q(dir.file("w.caffemodel")) + " " + Q(dir.file("face.bin")));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    testutil::CommandResult run(const std::string& command) { return testutil::run_command(env + command, 120000); }

    testutil::TempDir dir{"detect"};
    std::string env;
};

TEST_F(DetectTool, MarksTheSquareOfAPicture) {
    ASSERT_TRUE(testutil::run_ffmpeg("-f lavfi -i color=black:s=280x280 -f lavfi -i color=white:s=128x128 "
                                     "-filter_complex '[0][1]overlay=24:24' -frames:v 1 " +
                                     Q(dir.file("in.png"))));
    auto r = run(Q(kDetect) + " image " + Q(dir.file("face.bin")) + " " + Q(dir.file("in.png")) + " " +
                 Q(dir.file("out.png")));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The fields are x, y, width, height, score and class. The anchor at cell 5 spans 5 * 16 - 56
    // = 24 to 5 * 16 + 72 = 152, and decoding moves the far corner one further, so the width is
    // 153 - 24 = 129.
    EXPECT_EQ(r.out, "24 24 129 129 0.9933 1\n");
    const cv::Mat out = cv::imread(dir.file("out.png"));
    ASSERT_FALSE(out.empty());
    // at() takes the row first: row 24 is the top edge, and column 80 lies well between the
    // corners. PNG is lossless, so the colour can be compared exactly.
    const cv::Vec3b mark = out.at<cv::Vec3b>(24, 80);
    EXPECT_EQ(mark, cv::Vec3b(0, 0, 255));  // the box's top edge, drawn in red
}

TEST_F(DetectTool, FindsTheSquareInEveryFrameOfAClip) {
    // Raw video has no header, so the frame size goes on the detector's command line. The last
    // frame has n = 9 and the square at 154 to 373, still inside the 640 columns. The shell
    // reports the exit code of the pipe's last command, here the detector.
    auto r = run("ffmpeg -v error -f lavfi -i color=black:s=640x480:r=25 -f lavfi -i color=white:s=220x220:r=25 "
                 "-filter_complex '[0][1]overlay=x=10+16*n:y=41' -frames:v 10 -pix_fmt bgr24 -f rawvideo - | " +
                 Q(kDetect) + " raw " + Q(dir.file("face.bin")) + " 640x480 " + Q(dir.file("last.png")));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("10 frames, 10 with detections"), std::string::npos) << r.err;
    EXPECT_FALSE(cv::imread(dir.file("last.png")).empty());
}

TEST_F(DetectTool, FailuresExitNonZero) {
    ASSERT_TRUE(testutil::write_text(dir.file("junk.png"), "not a picture"));
    // A 640x480 frame needs 640 * 480 * 3 = 921600 bytes, so the input ends inside the first one.
    ASSERT_TRUE(testutil::write_text(dir.file("short.bgr"), std::string(1000, '\0')));
    // 64 bytes are four whole cipher blocks, so the length alone does not give this file away.
    ASSERT_TRUE(testutil::write_text(dir.file("bad.bin"), std::string(64, 'x')));
    struct Case {
        const char* what;
        std::string args;
    } cases[] = {
        {"a file that is no picture", "image " + Q(dir.file("face.bin")) + " " + Q(dir.file("junk.png")) + " " + Q(dir.file("o.png"))},
        {"a truncated frame", "raw " + Q(dir.file("face.bin")) + " 640x480 < " + Q(dir.file("short.bgr"))},
        {"a bundle that does not decipher", "image " + Q(dir.file("bad.bin")) + " " + Q(dir.file("junk.png")) + " " + Q(dir.file("o.png"))},
        {"no frames", "raw " + Q(dir.file("face.bin")) + " 64x64 < /dev/null"},
    };
    for (const Case& c : cases) {
        // The arguments are quoted one by one, which leaves the "<" of two cases to the shell as a
        // redirection.
        auto r = run(Q(kDetect) + " " + c.args);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("FAILED"), std::string::npos) << c.what;
    }
    // Exit code 2 keeps a bad command line apart from the 1 of a run that failed.
    EXPECT_EQ(run(Q(kDetect) + " raw x 0x0").exitCode, 2);
}

}  // namespace
