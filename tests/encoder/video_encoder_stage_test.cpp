// The encoder stages that end a raw-picture chain (X264Encoder for H.264,
// ZX265Encoder for H.265): what they report per access unit, that ffmpeg
// decodes the result, the key-frame interval, bitrate changes, resolution
// changes, odd sizes and refused input.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <string>

#include "encoder/I420Layout.h"
#include "encoder/NV21ToI420Encoder.h"
#include "encoder/ScaleEncoder.h"
#include "encoder/X264Encoder.h"
#include "encoder/ZX265Encoder.h"
#include "stage_harness.h"
#include "test_util.h"

// libx265 3.5 keeps one parameter block per encoder open (x265_encoder_open
// never frees its zone copy); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

using namespace stagetest;
using testutil::Bytes;
using testutil::Codec;

namespace {

// Feed() steps its timestamps by a literal 40 ms, which is 1000 / kFps, and the rate test takes 50
// pictures as 2 seconds. A new frame rate has to be carried into both places.
constexpr int kFps = 25;
constexpr int kKeyint = 25;

// Raw I420 frames of testsrc2 with temporal noise, so that the encoder needs
// every bit it is given.
class Frames {
public:
    // The cache is keyed by size and count, for example "640x360_100", so ffmpeg runs once per
    // combination and the tests of both codecs see identical pictures. The map owns its entries
    // through unique_ptr until the process ends, so a returned reference stays valid when later
    // calls add other sizes.
    static const Frames& Get(int w, int h, int count) {
        static std::map<std::string, std::unique_ptr<Frames>> cache;
        static testutil::TempDir dir("zrvk-venc");
        std::string key = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(count);
        auto& slot = cache[key];
        if (!slot) {
            slot.reset(new Frames());
            std::string path = dir.file(key + ".yuv");
            std::string log;
            bool ok = testutil::run_ffmpeg(
                "-v error -f lavfi -i testsrc2=size=1280x720:rate=" + std::to_string(kFps) +
                    " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                    ",noise=alls=24:allf=t -frames:v " + std::to_string(count) +
                    " -pix_fmt yuv420p -f rawvideo -y " + testutil::shell_quote(path),
                &log);
            // EXPECT rather than ASSERT, because a fatal assertion can only return from a void
            // function and this one returns a reference.
            EXPECT_TRUE(ok) << log;
            slot->data = testutil::read_file(path);
            // The layout has to describe exactly what ffmpeg wrote for this size, odd sizes
            // included, because frame() finds a picture purely by multiples of layout.total.
            slot->layout.set(w, h);
        }
        return *slot;
    }
    // There is no range check: callers keep i below count(). At 640x360 a picture takes 345600
    // bytes, so picture 2 starts at byte 691200.
    const uint8_t* frame(int i) const { return data.data() + size_t(i) * layout.total; }
    // Integer division leaves out an incomplete last picture, and the test for zero avoids
    // dividing by an unset layout.
    int count() const { return layout.total ? int(data.size() / layout.total) : 0; }
    Bytes data;
    I420Layout layout;
};

// The name becomes the test suffix and the extension of the written streams, while the demuxer is
// what ffmpeg is told with -f. They differ for H.265: "h265" against "hevc".
struct CodecCase {
    Codec codec;
    const char* name;
    const char* demuxer;    // ffmpeg input format of the raw stream
};

// GoogleTest builds a new fixture for each test, so the session starts with no frames. The output
// callback receives its context as a weak_ptr, so the fixture's shared_ptr is what keeps the
// session reachable while a test runs.
class VideoEncoderStage : public ::testing::TestWithParam<CodecCase> {
protected:
    // The H.265 stage takes the session in its constructor, the H.264 stage does not. Tests
    // therefore pass the session to set_output_cb() as well, whichever stage they got.
    std::shared_ptr<RawVideoEncoder> Make() {
        if (GetParam().codec == Codec::H265) {
            return std::make_shared<ZX265Encoder>(session);
        }
        return std::make_shared<X264Encoder>();
    }
    // Input and output size are equal, so the encoder is tested without scaling. The peak is a
    // fifth above the average, 960000 for 800000; multiplying before dividing keeps the integer
    // result from losing the fraction.
    media_settings_t Settings(int w, int h, int bitrate) {
        media_settings_t s = VideoSettings(4097, w, h, w, h, 0);
        s.outputVideoFormat = GetParam().codec == Codec::H265 ? 16 : 0;
        s.fps = kFps;
        s.IDRInterval = kKeyint;
        s.bitrate = bitrate;
        s.peekBitrate = bitrate * 6 / 5;
        return s;
    }
    // Feeds frames [from, to) of `frames` with pts i x 40 ms.
    void Feed(IEncoder& enc, const Frames& frames, int from, int to) {
        // Only the picture index wraps, not the timestamp: with 100 pictures, i = 110 sends
        // picture 10 with pts 4400. Consecutive calls with adjoining ranges thus give one rising
        // timeline. A failed assertion leaves Feed() only, and the calling test goes on.
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(enc.add(const_cast<uint8_t*>(frames.frame(i % frames.count())), int(frames.layout.total),
                                uint64_t(i) * 40, uint64_t(i) * 40))
                << "frame " << i;
        }
    }
    // Joins the Annex-B bytes for both codecs, which is the raw stream form ffmpeg's h264 and hevc
    // demuxers read. An end beyond the last frame is cut off here.
    std::string WriteStream(const std::vector<Frame>& fs, size_t from, size_t to, const std::string& name) {
        Bytes all;
        for (size_t i = from; i < to && i < fs.size(); ++i) all.insert(all.end(), fs[i].data.begin(), fs[i].data.end());
        std::string path = dir.file(name);
        EXPECT_TRUE(testutil::write_file(path, all));
        return path;
    }
    // Unlike WriteStream() this does not limit the range to the frames present, so callers assert
    // the frame count first.
    static size_t SizeOf(const std::vector<Frame>& fs, size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) n += fs[i].data.size();
        return n;
    }

    testutil::TempDir dir{"zrvk-venc-case"};
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

TEST_P(VideoEncoderStage, AccessUnitsDecodeWithKeyFramesAtTheInterval) {
    const Frames& frames = Frames::Get(640, 360, 100);
    auto enc = Make();
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(640, 360, 800000);
    ASSERT_TRUE(enc->initialize(&s));
    EXPECT_EQ(enc->get_extra(nullptr, 0), -1);
    Feed(*enc, frames, 0, 100);
    enc->finish();

    const auto& out = session->frames;
    // This has to be fatal: the loops below pair output i with input i, which holds only if no
    // picture was dropped or split.
    ASSERT_EQ(out.size(), 100u) << "one access unit per picture";
    const Codec codec = GetParam().codec;
    for (size_t i = 0; i < out.size(); ++i) {
        const Frame& f = out[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(f.hasVideoContext);
        EXPECT_TRUE(f.sessionAlive);
        EXPECT_EQ(f.hevc, codec == Codec::H265);
        EXPECT_EQ(f.pts, uint64_t(i) * 40);
        // Equal timestamps mean that pictures leave in the order they came in, so no frame may be
        // coded with reordering.
        EXPECT_EQ(f.dts, f.pts);
        // Four start-code bytes and at least one byte of the unit, which holds its type.
        ASSERT_GE(f.data.size(), 5u);
        EXPECT_EQ(testutil::hex(f.data.data(), 4), "00 00 00 01");
        EXPECT_EQ(f.key, i % kKeyint == 0);
        auto nals = testutil::split_nal_units(f.data);
        ASSERT_FALSE(nals.empty());
        // Annex B also allows three-byte start codes, so each unit is checked, not just the first
        // one.
        for (const auto& n : nals) EXPECT_EQ(n.startCodeLen, 4u);
        int first = testutil::nal_type(codec, nals[0].data);
        if (codec == Codec::H264) {
            EXPECT_EQ(f.paramSetLength, 0);
            if (f.key) {
                // SPS and PPS open every key frame, where the FLV writer finds them.
                ASSERT_GE(nals.size(), 3u);
                // In H.264, type 7 is an SPS and 8 a PPS; below, type 1 is a non-IDR slice. An
                // inter frame must therefore begin with its slice, with nothing in front of it.
                EXPECT_EQ(first, 7);
                EXPECT_EQ(testutil::nal_type(codec, nals[1].data), 8);
            } else {
                EXPECT_EQ(first, 1);
            }
        } else {
            // Both forms of the descriptor carry the same units.
            EXPECT_EQ(f.lengthPrefixed, testutil::annexb_to_length_prefixed(f.data));
            if (f.key) {
                // VPS, SPS and PPS (types 32, 33 and 34) plus at least one slice, which makes
                // index 3 valid below.
                ASSERT_GE(nals.size(), 4u);
                EXPECT_EQ(first, 32);
                EXPECT_EQ(testutil::nal_type(codec, nals[1].data), 33);
                EXPECT_EQ(testutil::nal_type(codec, nals[2].data), 34);
                // The parameter-set length covers exactly VPS, SPS and PPS.
                EXPECT_EQ(size_t(f.paramSetLength), nals[3].offset);
                EXPECT_TRUE(ZX265Encoder::is_keyframe(testutil::nal_type(codec, nals[3].data)));
            } else {
                // The length stays set on inter frames although their data holds no parameter
                // sets, so a reader must look at the key flag before skipping that many bytes.
                EXPECT_GT(f.paramSetLength, 0) << "the last key frame's parameter sets";
                EXPECT_FALSE(ZX265Encoder::is_keyframe(first));
            }
        }
    }

    std::string path = WriteStream(out, 0, out.size(), std::string("all.") + GetParam().name);
    std::string log;
    auto md5 = testutil::framemd5(path, std::string("-f ") + GetParam().demuxer, &log);
    EXPECT_EQ(md5.size(), 100u) << log;
    // The stage's own key flag was checked above; here ffprobe derives it from the bytes, so a
    // wrong flag and a wrong stream cannot hide each other.
    auto keys = testutil::ffprobe_key_flags(path, std::string("-f ") + GetParam().demuxer);
    ASSERT_EQ(keys.size(), 100u);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i % kKeyint == 0) << "packet " << i;
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(path, w, h, std::string("-f ") + GetParam().demuxer));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
}

TEST_P(VideoEncoderStage, SetBitrateChangesTheOutputRate) {
    const Frames& frames = Frames::Get(640, 360, 100);
    auto enc = Make();
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(640, 360, 2000000);
    ASSERT_TRUE(enc->initialize(&s));
    // Down at frame 110, up again at frame 210.
    Feed(*enc, frames, 0, 110);
    // The first argument is the pts of the next picture to be fed, 4400 ms for frame 110.
    enc->set_bitrate(110 * 40, 300000);
    EXPECT_EQ(enc->bitrate(), 300000);
    Feed(*enc, frames, 110, 210);
    enc->set_bitrate(210 * 40, 1500000);
    Feed(*enc, frames, 210, 310);
    enc->finish();
    const auto& out = session->frames;
    ASSERT_EQ(out.size(), 310u);
    // Whole key-frame intervals after the rate control settled (bit/s over 2 s).
    auto rate = [&](size_t from) { return double(SizeOf(out, from, from + 50)) * 8 / 2.0; };
    // Each window starts 50 frames in, or 50 frames after a change: 110 to 160 and 210 to 260.
    // With an interval of 25 a window of 50 holds two key frames for either codec, so their cost
    // weighs equally. At 300000 bit/s, two seconds should come to about 75000 bytes.
    const double high = rate(50), low = rate(160), back = rate(260);
    EXPECT_GT(high, 2000000 * 0.7) << "bit/s at the start";
    EXPECT_LT(high, 2000000 * 1.3);
    EXPECT_GT(low, 300000 * 0.7) << "bit/s after lowering";
    EXPECT_LT(low, 300000 * 1.3);
    EXPECT_GT(back, 1500000 * 0.7) << "bit/s after raising";
    EXPECT_LT(back, 1500000 * 1.3);
    // x264 changes its rate in place; x265 restarts with a key frame, from
    // which the interval counts again.
    for (size_t i = 0; i < out.size(); ++i) {
        // Frame 125 shows the difference: for H.264 it is a key frame, 5 x 25, while for H.265 it
        // is only 15 frames after the restart at 110, whose next key frame is 135.
        size_t since = i;
        if (GetParam().codec == Codec::H265) since = i < 110 ? i : i < 210 ? i - 110 : i - 210;
        EXPECT_EQ(out[i].key, since % kKeyint == 0) << i;
    }
    std::string path = WriteStream(out, 0, out.size(), std::string("rate.") + GetParam().name);
    EXPECT_EQ(testutil::framemd5(path, std::string("-f ") + GetParam().demuxer).size(), 310u);

    // Rates the encoder cannot use are ignored.
    enc->set_bitrate(0, -5);
    EXPECT_EQ(enc->bitrate(), 1500000);
}

TEST_P(VideoEncoderStage, UpdateResolutionRestartsWithAKeyFrame) {
    const Frames& big = Frames::Get(640, 360, 100);
    const Frames& small = Frames::Get(320, 180, 100);
    auto enc = Make();
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(640, 360, 800000);
    ASSERT_TRUE(enc->initialize(&s));
    Feed(*enc, big, 0, 10);
    ASSERT_EQ(enc->update_resolution(320, 180), 0);
    // Pictures of the old size no longer fit.
    EXPECT_FALSE(enc->add(const_cast<uint8_t*>(big.frame(10)), int(big.layout.total), 400, 400));
    // Picture 10 at the new size reuses pts 400 of the refused one. The refusal leaves no output,
    // so 10 large and 30 small pictures give 40 frames, and out[10] is the first small one.
    Feed(*enc, small, 10, 40);
    enc->finish();
    const auto& out = session->frames;
    ASSERT_EQ(out.size(), 40u);
    EXPECT_TRUE(out[10].key) << "the first picture at the new size is a key frame";
    // Cutting the stream at frame 10 proves that the new key frame carries its own parameter sets;
    // otherwise ffmpeg could not decode this part alone.
    std::string path = WriteStream(out, 10, 40, std::string("small.") + GetParam().name);
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(path, w, h, std::string("-f ") + GetParam().demuxer));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_EQ(testutil::framemd5(path, std::string("-f ") + GetParam().demuxer).size(), 30u);
    EXPECT_EQ(enc->update_resolution(0, 180), -1);
}

// An odd output size is encoded one pixel smaller instead of failing or
// reading past the chroma planes.
TEST_P(VideoEncoderStage, OddSizeEncodes) {
    const Frames& frames = Frames::Get(641, 361, 10);
    auto enc = Make();
    enc->set_output_cb(Collector::Callback, session);
    media_settings_t s = Settings(641, 361, 500000);
    ASSERT_TRUE(enc->initialize(&s));
    // The stage is still given whole 641x361 pictures; only the coded size drops to 640x360, since
    // 4:2:0 chroma is halved in both directions.
    Feed(*enc, frames, 0, 10);
    enc->finish();
    ASSERT_EQ(session->frames.size(), 10u);
    std::string path = WriteStream(session->frames, 0, 10, std::string("odd.") + GetParam().name);
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(path, w, h, std::string("-f ") + GetParam().demuxer));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(testutil::framemd5(path, std::string("-f ") + GetParam().demuxer).size(), 10u);
}

// Refusals are reported: a raw path must never look healthy while nothing
// goes out.
TEST_P(VideoEncoderStage, RefusalsAreReported) {
    const Frames& frames = Frames::Get(320, 180, 100);
    uint8_t* pic = const_cast<uint8_t*>(frames.frame(0));
    const int len = int(frames.layout.total);
    auto enc = Make();
    media_settings_t s = Settings(320, 180, 500000);
    ASSERT_TRUE(enc->initialize(&s));
    // This must come before set_output_cb(), as the picture itself is valid and only the receiver
    // is absent.
    EXPECT_FALSE(enc->add(pic, len, 0, 0)) << "no output callback";
    enc->set_output_cb(Collector::Callback, session);
    EXPECT_FALSE(enc->add(pic, len - 1, 0, 0));
    EXPECT_FALSE(enc->add(pic, len + 1, 0, 0));
    EXPECT_FALSE(enc->add(nullptr, len, 0, 0));
    EXPECT_TRUE(session->frames.empty());
    // The collector stores a frame before it returns `accept`, so the refused access unit still
    // lands in session->frames. That is why the check for an empty list stands above.
    session->accept = false;
    EXPECT_FALSE(enc->add(pic, len, 0, 0)) << "the receiver refused the access unit";
    session->accept = true;
    // One refusal by the receiver does not stop the stage: the next picture goes through.
    EXPECT_TRUE(enc->add(pic, len, 40, 40));
    enc->finish();
    EXPECT_FALSE(enc->add(pic, len, 80, 80)) << "after finish";

    // A second encoder is needed because the first was initialized successfully, and
    // update_resolution() is to be tested on one that never was.
    auto bad = Make();
    bad->set_output_cb(Collector::Callback, session);
    media_settings_t noRate = Settings(320, 180, 0);
    EXPECT_FALSE(bad->initialize(&noRate));
    EXPECT_FALSE(bad->add(pic, len, 0, 0));
    media_settings_t noSize = Settings(0, 180, 500000);
    EXPECT_FALSE(bad->initialize(&noSize));
    EXPECT_EQ(bad->update_resolution(320, 180), -1) << "never set up";
}

// The whole NV21 path of the session: conversion, scaling, encoding.
TEST_P(VideoEncoderStage, Nv21ChainEndsInAccessUnits) {
    std::string path = dir.file("in.nv21");
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 30 -pix_fmt nv21 "
                                     "-f rawvideo -y " + testutil::shell_quote(path)));
    Bytes nv21 = testutil::read_file(path);
    media_settings_t s = Settings(320, 180, 400000);
    s.inputVideoFormat = 4096;
    s.inputWidth = 640;
    s.inputHeight = 360;
    std::vector<std::shared_ptr<IEncoder>> stages = {std::make_shared<NV21ToI420Encoder>(),
                                                     std::make_shared<ScaleEncoder>(), Make()};
    // Chain() passes each following stage as a weak callback context, so `stages` must hold the
    // shared pointers until the last picture is through.
    Chain(stages, session);
    for (auto& st : stages) ASSERT_TRUE(st->initialize(&s));
    const size_t pic = 640 * 360 * 3 / 2;
    // Guards the pointer arithmetic below: 30 pictures of 345600 bytes must really be there.
    ASSERT_EQ(nv21.size(), 30 * pic);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(stages[0]->add(nv21.data() + i * pic, int(pic), i * 40, i * 40));
    // Finishing runs from the front, so anything a stage might hand on at its end still meets an
    // open successor.
    for (auto& st : stages) st->finish();
    ASSERT_EQ(session->frames.size(), 30u);
    // The collector sets this flag only when a frame arrives with the encoder's per-frame record.
    // A picture passed on unencoded would come with the bare session as context and leave it
    // false.
    for (const auto& f : session->frames) EXPECT_TRUE(f.hasVideoContext) << "no raw picture reaches the session";
    std::string out = WriteStream(session->frames, 0, 30, std::string("nv21.") + GetParam().name);
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(out, w, h, std::string("-f ") + GetParam().demuxer));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_EQ(testutil::framemd5(out, std::string("-f ") + GetParam().demuxer).size(), 30u);
}

// The encoder wrapper on its own (as the hardware-encoder stand-in uses it):
// forced key frames, the parameter sets, and a rate change with a peak above
// the average, which x264 can only follow by restarting.
TEST_P(VideoEncoderStage, CodecWrapperOnItsOwn) {
    const Frames& frames = Frames::Get(640, 360, 100);
    auto codec = SoftVideoCodec::create(GetParam().codec == Codec::H265 ? SoftVideoCodec::Kind::H265
                                                                         : SoftVideoCodec::Kind::H264);
    SoftVideoConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.fps = kFps;
    cfg.keyint = 50;
    cfg.bitrate = 300000;
    cfg.peakBitrate = 450000;
    ASSERT_TRUE(codec->open(cfg));
    std::vector<uint8_t> ps;
    ASSERT_TRUE(codec->parameter_sets(&ps));
    auto psNals = testutil::split_nal_units(ps);
    // H.265 has VPS, SPS and PPS, H.264 only the last two.
    ASSERT_EQ(psNals.size(), GetParam().codec == Codec::H265 ? 3u : 2u);

    const I420Layout& l = frames.layout;
    Bytes stream;
    std::vector<bool> keys;
    std::vector<size_t> sizes;
    auto encode = [&](int i, bool forceKey) {
        SoftVideoFrame f;
        const uint8_t* p = frames.frame(i % frames.count());
        // A result of 1 means that this call delivered a frame; further down, 0 stands for nothing
        // left and -1 for failure. The pictures are tightly packed, so the strides equal the plane
        // widths.
        ASSERT_EQ(codec->encode(l.y(p), l.width, l.u(p), l.chromaWidth, l.v(p), l.chromaWidth, i * 40, forceKey, &f), 1);
        EXPECT_EQ(f.pts, i * 40);
        EXPECT_EQ(f.dts, f.pts);
        if (f.key) {
            // A key frame opens with the same parameter sets the codec reports.
            ASSERT_GE(f.size, f.paramSetSize);
            // `ps` was read once, before the rate change, so the key frame of the restart at frame
            // 60 must repeat the same bytes too.
            EXPECT_EQ(Bytes(f.data, f.data + f.paramSetSize), ps);
        }
        keys.push_back(f.key);
        sizes.push_back(f.size);
        stream.insert(stream.end(), f.data, f.data + f.size);
    };
    for (int i = 0; i < 60; ++i) encode(i, i == 30);
    ASSERT_TRUE(codec->set_bitrate(1500000, 1800000));
    for (int i = 60; i < 120; ++i) encode(i, false);
    SoftVideoFrame rest;
    EXPECT_EQ(codec->flush(&rest), 0) << "nothing is held back";

    // Key frames: the first, the forced one (from which the interval counts),
    // the restart at the new rate, and the interval after it.
    for (size_t i = 0; i < keys.size(); ++i) {
        // Frame 50 must not be a key frame, as the forced one at 30 moved the next to 80; the
        // restart at 60 moves it again, to 110.
        EXPECT_EQ(keys[i], i == 0 || i == 30 || i == 60 || i == 110) << "frame " << i;
    }
    // Both windows span 25 frames without a key frame, 35 to 59 and 85 to 109, so only the rate
    // differs. The target rises fivefold, and asking for three leaves room for rate control. The
    // size_t(0) makes accumulate() add in size_t rather than int.
    size_t before = std::accumulate(sizes.begin() + 35, sizes.begin() + 60, size_t(0));
    size_t after = std::accumulate(sizes.begin() + 85, sizes.begin() + 110, size_t(0));
    EXPECT_GT(after, before * 3) << "the rate rose";
    std::string path = dir.file(std::string("codec.") + GetParam().name);
    ASSERT_TRUE(testutil::write_file(path, stream));
    EXPECT_EQ(testutil::framemd5(path, std::string("-f ") + GetParam().demuxer).size(), 120u);
    codec->close();
    EXPECT_FALSE(codec->is_open());
    SoftVideoFrame f;
    const uint8_t* p = frames.frame(0);
    EXPECT_EQ(codec->encode(l.y(p), l.width, l.u(p), l.chromaWidth, l.v(p), l.chromaWidth, 0, false, &f), -1);
    SoftVideoConfig bad = cfg;
    // The rest of the configuration is the one that opened above, so the width alone causes the
    // refusal.
    bad.width = 1;
    EXPECT_FALSE(codec->open(bad));
}

// The last argument names the cases, giving for example
// Codecs/VideoEncoderStage.OddSizeEncodes/h264. GoogleTest accepts only letters, digits and
// underscores there. Another codec needs more than a line here, since the fixture treats whatever
// is not H265 as H.264.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderStage,
                         ::testing::Values(CodecCase{Codec::H264, "h264", "h264"},
                                           CodecCase{Codec::H265, "h265", "hevc"}),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

}  // namespace
