// Raw-picture stages (NV21 to I420, scale, rotate) against ffmpeg's scale and
// transpose filters on the same input, for both input formats, every
// rotation and sizes even and odd; plus wrong lengths and refused rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "encoder/I420Layout.h"
#include "encoder/NV21ToI420Encoder.h"
#include "encoder/RotateEncoder.h"
#include "encoder/ScaleEncoder.h"
#include "stage_harness.h"
#include "test_util.h"

using namespace stagetest;
using testutil::Bytes;

namespace {

struct Size {
    int w, h;
};

struct PictureCase {
    int format;      // 4096 NV21, 4097 I420
    int rotation;
    Size in, out;
};

std::string Name(const PictureCase& c) {
    return std::string(c.format == 4096 ? "NV21" : "I420") + "_rot" + std::to_string(c.rotation) + "_" +
           std::to_string(c.in.w) + "x" + std::to_string(c.in.h) + "_to_" + std::to_string(c.out.w) + "x" +
           std::to_string(c.out.h);
}

// Per-plane PSNR in dB of two packed I420 pictures of the same layout.
void PlanePsnr(const Bytes& a, const Bytes& b, const I420Layout& l, double psnr[3]) {
    size_t offsets[3] = {0, l.ySize, l.ySize + l.chromaSize};
    size_t sizes[3] = {l.ySize, l.chromaSize, l.chromaSize};
    for (int p = 0; p < 3; ++p) {
        double se = 0;
        for (size_t i = 0; i < sizes[p]; ++i) {
            double d = double(a[offsets[p] + i]) - double(b[offsets[p] + i]);
            se += d * d;
        }
        double mse = se / double(sizes[p]);
        psnr[p] = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }
}

const char* Transpose(int rotation) {
    switch (rotation) {
        case 90: return ",transpose=clock";
        case 180: return ",transpose=clock,transpose=clock";
        case 270: return ",transpose=cclock";
        default: return "";
    }
}

class PictureStages : public ::testing::TestWithParam<PictureCase> {
protected:
    static void SetUpTestSuite() { s_dir = new testutil::TempDir("zrvk-pictures"); }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // One testsrc2 picture of the given size and raw format, made once.
    static std::string Input(int format, Size s) {
        std::string name = std::string(format == 4096 ? "in_nv21_" : "in_i420_") + std::to_string(s.w) + "x" +
                           std::to_string(s.h) + ".yuv";
        std::string path = s_dir->file(name);
        if (!std::ifstream(path).good()) {
            std::string log;
            bool ok = testutil::run_ffmpeg("-v error -f lavfi -i testsrc2=size=1280x720:rate=1 -frames:v 1 -vf scale=" +
                                               std::to_string(s.w) + ":" + std::to_string(s.h) + " -pix_fmt " +
                                               (format == 4096 ? "nv21" : "yuv420p") + " -f rawvideo -y " +
                                               testutil::shell_quote(path),
                                           &log);
            EXPECT_TRUE(ok) << log;
        }
        return path;
    }

    static std::vector<std::shared_ptr<IEncoder>> BuildChain(const PictureCase& c, bool withRotate) {
        std::vector<std::shared_ptr<IEncoder>> stages;
        if (c.format == 4096) stages.push_back(std::make_shared<NV21ToI420Encoder>());
        stages.push_back(std::make_shared<ScaleEncoder>());
        if (withRotate) stages.push_back(std::make_shared<RotateEncoder>());
        return stages;
    }

    static testutil::TempDir* s_dir;
};

testutil::TempDir* PictureStages::s_dir = nullptr;

TEST_P(PictureStages, MatchesFfmpegScaleAndTranspose) {
    const PictureCase c = GetParam();
    media_settings_t s = VideoSettings(c.format, c.in.w, c.in.h, c.out.w, c.out.h, c.rotation);
    // The session adds the rotation stage only for a rotation other than 0.
    auto stages = BuildChain(c, c.rotation != 0);
    auto sink = std::make_shared<Collector>();
    Chain(stages, sink);

    if (c.rotation % 90 != 0) {
        for (auto& st : stages) {
            bool ok = st->initialize(&s);
            if (dynamic_cast<NV21ToI420Encoder*>(st.get())) {
                EXPECT_TRUE(ok);
            } else {
                EXPECT_FALSE(ok) << "a rotation of " << c.rotation << " must be refused";
            }
        }
        RotateEncoder rot;
        EXPECT_FALSE(rot.initialize(&s));
        return;
    }
    for (auto& st : stages) ASSERT_TRUE(st->initialize(&s));

    Bytes in = testutil::read_file(Input(c.format, c.in));
    I420Layout inLayout, outLayout;
    ASSERT_TRUE(inLayout.set(c.in.w, c.in.h));
    ASSERT_TRUE(outLayout.set(c.out.w, c.out.h));
    ASSERT_EQ(in.size(), inLayout.total);

    // Wrong lengths pass no stage. The buffer is one byte longer so that the
    // longer length is readable memory.
    Bytes padded = in;
    padded.push_back(0);
    EXPECT_FALSE(stages[0]->add(padded.data(), int(in.size()) - 1, 1, 1));
    EXPECT_FALSE(stages[0]->add(padded.data(), int(in.size()) + 1, 1, 1));
    EXPECT_FALSE(stages[0]->add(padded.data(), 0, 1, 1));
    EXPECT_TRUE(sink->frames.empty());

    ASSERT_TRUE(stages[0]->add(in.data(), int(in.size()), 1234, 1200));
    ASSERT_EQ(sink->frames.size(), 1u);
    const Frame& f = sink->frames[0];
    EXPECT_EQ(f.pts, 1234u);
    EXPECT_EQ(f.dts, 1200u);
    ASSERT_EQ(f.data.size(), outLayout.total);

    // ffmpeg: scale to the pre-rotation size, then turn clockwise.
    bool swap = c.rotation == 90 || c.rotation == 270;
    int tw = swap ? c.out.h : c.out.w, th = swap ? c.out.w : c.out.h;
    std::string ref = s_dir->file("ref_" + Name(c) + ".yuv");
    std::string log;
    ASSERT_TRUE(testutil::run_ffmpeg(
        "-v error -f rawvideo -pix_fmt " + std::string(c.format == 4096 ? "nv21" : "yuv420p") + " -s " +
            std::to_string(c.in.w) + "x" + std::to_string(c.in.h) + " -i " +
            testutil::shell_quote(Input(c.format, c.in)) + " -vf scale=" + std::to_string(tw) + ":" +
            std::to_string(th) + ":flags=bilinear" + Transpose(c.rotation) +
            " -pix_fmt yuv420p -f rawvideo -y " + testutil::shell_quote(ref),
        &log))
        << log;
    Bytes expected = testutil::read_file(ref);
    ASSERT_EQ(expected.size(), outLayout.total);
    double psnr[3];
    PlanePsnr(f.data, expected, outLayout, psnr);
    // Interpolation differs from ffmpeg's; a wrong turn, a mirror or
    // exchanged chroma planes fall far below these bounds.
    EXPECT_GT(psnr[0], 28.0) << "Y";
    EXPECT_GT(psnr[1], 28.0) << "U";
    EXPECT_GT(psnr[2], 28.0) << "V";

    // After finish no stage has a buffer: pictures are refused, not read.
    for (auto& st : stages) st->finish();
    EXPECT_FALSE(stages[0]->add(in.data(), int(in.size()), 1, 1));
    EXPECT_EQ(sink->frames.size(), 1u);
}

const Size kLandscape{1280, 720}, kPortrait{720, 1280}, kOdd{641, 361}, kOddTurned{361, 641}, kOddSmall{239, 427};

std::vector<PictureCase> Cases() {
    std::vector<PictureCase> v;
    for (int format : {4096, 4097}) {
        for (int rotation : {0, 90, 180, 270, 45}) {
            v.push_back({format, rotation, kLandscape, kPortrait});
            v.push_back({format, rotation, kOdd, kOddTurned});
            v.push_back({format, rotation, kOdd, kOddSmall});
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, PictureStages, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PictureCase>& i) { return Name(i.param); });

// The new output size reaches the scaler and the rotator: the chain then
// produces pictures of that size, still matching the reference.
TEST(PictureStagesResize, UpdateResolutionChangesOutputSize) {
    testutil::TempDir dir("zrvk-resize");
    std::string in = dir.file("in.yuv");
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i testsrc2=size=1280x720:rate=1 -frames:v 1 -pix_fmt "
                                     "yuv420p -f rawvideo -y " + testutil::shell_quote(in)));
    Bytes pic = testutil::read_file(in);
    media_settings_t s = VideoSettings(4097, 1280, 720, 720, 1280, 90);
    std::vector<std::shared_ptr<IEncoder>> stages = {std::make_shared<ScaleEncoder>(),
                                                     std::make_shared<RotateEncoder>()};
    auto sink = std::make_shared<Collector>();
    Chain(stages, sink);
    for (auto& st : stages) ASSERT_TRUE(st->initialize(&s));
    for (auto& st : stages) EXPECT_EQ(st->update_resolution(361, 641), 0);
    ASSERT_TRUE(stages[0]->add(pic.data(), int(pic.size()), 0, 0));
    ASSERT_EQ(sink->frames.size(), 1u);
    I420Layout l;
    ASSERT_TRUE(l.set(361, 641));
    ASSERT_EQ(sink->frames[0].data.size(), l.total);

    std::string ref = dir.file("ref.yuv");
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " +
                                     testutil::shell_quote(in) +
                                     " -vf scale=641:361:flags=bilinear,transpose=clock -pix_fmt yuv420p -f rawvideo -y " +
                                     testutil::shell_quote(ref)));
    double psnr[3];
    PlanePsnr(sink->frames[0].data, testutil::read_file(ref), l, psnr);
    EXPECT_GT(psnr[0], 28.0);
    EXPECT_GT(psnr[1], 28.0);
    EXPECT_GT(psnr[2], 28.0);

    // A size that is no picture is refused and leaves the stage unchanged.
    EXPECT_EQ(stages[0]->update_resolution(0, 640), -1);
    EXPECT_EQ(stages[1]->update_resolution(361, -1), -1);
    ASSERT_TRUE(stages[0]->add(pic.data(), int(pic.size()), 0, 0));
    EXPECT_EQ(sink->frames.back().data.size(), l.total);
}

// A stage without output callback refuses pictures instead of dropping them silently.
TEST(PictureStagesResize, NoOutputCallbackRefuses) {
    media_settings_t s = VideoSettings(4096, 64, 48, 64, 48, 0);
    NV21ToI420Encoder conv;
    ASSERT_TRUE(conv.initialize(&s));
    Bytes pic(64 * 48 * 3 / 2, 128);
    EXPECT_FALSE(conv.add(pic.data(), int(pic.size()), 0, 0));
    media_settings_t bad = VideoSettings(4096, 0, 48, 64, 48, 0);
    EXPECT_FALSE(conv.initialize(&bad));
}

}  // namespace
