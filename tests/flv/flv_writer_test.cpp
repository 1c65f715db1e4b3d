// FLVWriter behaviour on real H.264/H.265 units (made by ffmpeg once per
// program) and on hand-made bad input: header order, time base, time-stamp
// units, parameter-set changes, the audio gate, audio-only sessions, H.265
// private units, and refusals with error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "bitstream/Utils.h"
#include "flv/FLVWriter.h"
#include "flv_file_sink.h"
#include "flv_reader.h"
#include "flv_test_media.h"
#include "test_util.h"
#include "zrvk_log.h"
#include "zrvk_utils.h"

using testutil::Bytes;
using testutil::Codec;
using flvtest::HevcFrame;
using testutil::private_time_unit;

namespace {

// Wall clock for every test, in milliseconds. It needs more than 32 bits, so a time unit that cut
// the value to 32 bits would not match.
constexpr uint64_t kWallMs = 0x0000018C2F3A4B5Cull;
// The server time unit must hold kWallMs + 5000, which tells it apart from the local one.
constexpr int64_t kServerDiffMs = 5000;
// The bits read 00010 0100 0010 000: object type 2, frequency index 4 (44,100 Hz), channel
// configuration 2. The ADTS tests expect the writer to build these same two bytes from a frame
// header.
const Bytes kAsc44kStereo = {0x12, 0x10};  // AAC-LC, 44.1 kHz, 2 channels

// Units of one test stream, split once.
struct Stream {
    // Runs in step with `key`: key[i] tells whether aus[i] holds a random-access picture.
    std::vector<Bytes> aus;   // Annex-B access units
    std::vector<bool> key;
    // The first set of each kind found in the stream. `vps` stays empty for H.264.
    Bytes vps, sps, pps;      // without start codes
};

// Copies the unit, because a NalUnit only points into the access unit it was split from.
Bytes unit_bytes(const testutil::NalUnit& n) { return Bytes(n.data, n.data + n.size); }

// Splits an elementary stream into access units, marks the key frames and keeps the first
// parameter sets. Returns false when there are no access units or no SPS or PPS; a missing VPS is
// not checked, since H.264 has none.
bool load_stream(const std::string& path, Codec codec, Stream& s) {
    Bytes es = testutil::read_file(path);
    s.aus = testutil::split_access_units(es, codec);
    for (const Bytes& au : s.aus) {
        bool k = false;
        for (const auto& n : testutil::split_nal_units(au)) {
            int t = testutil::nal_type(codec, n.data);
            if (codec == Codec::H264) {
                // Type 5 is an IDR slice. Or-ing over all units marks the access unit as key even
                // when SPS, PPS or SEI units come before the slice.
                k |= t == 5;
                if (t == 7 && s.sps.empty()) s.sps = unit_bytes(n);
                if (t == 8 && s.pps.empty()) s.pps = unit_bytes(n);
            } else {
                // Types 16 to 23 are the H.265 random-access range, so CRA and BLA pictures count
                // as key frames as well as IDR.
                k |= t >= 16 && t <= 23;
                if (t == 32 && s.vps.empty()) s.vps = unit_bytes(n);
                if (t == 33 && s.sps.empty()) s.sps = unit_bytes(n);
                if (t == 34 && s.pps.empty()) s.pps = unit_bytes(n);
            }
        }
        s.key.push_back(k);
    }
    return !s.aus.empty() && !s.sps.empty() && !s.pps.empty();
}

// Splits a tag payload at its 4-byte lengths and copies the units out. The check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value; after a failure
// the caller goes on with whatever was split.
std::vector<Bytes> units_of(const Bytes& payload) {
    std::vector<flvreader::NalView> v;
    EXPECT_TRUE(flvreader::split_length_prefixed(payload.data(), payload.size(), 4, v));
    std::vector<Bytes> out;
    for (auto& u : v) out.emplace_back(u.first, u.first + u.second);
    return out;
}

// One ADTS frame around `payload` bytes of filler.
Bytes adts(size_t payload, bool protection, int sfIndex = 4, int channels = 2) {
    // The header grows from 7 to 9 bytes when a CRC follows it. Those two CRC bytes keep the 0x5A
    // filler, so the frame holds no computed checksum.
    const size_t header = protection ? 9 : 7;
    const size_t len = header + payload;
    Bytes f(len, 0x5A);
    f[0] = 0xFF;
    // The lowest bit means "protection absent", so it is the inverse of the argument: 0xF1 without
    // CRC, 0xF0 with it.
    f[1] = uint8_t(0xF0 | (protection ? 0 : 1));
    f[2] = uint8_t((1 << 6) | (sfIndex << 2) | (channels >> 2));  // profile 1 = AAC-LC
    // The 13-bit frame length counts the header too and is spread over three bytes as 2 + 8 + 3
    // bits. For 100 payload bytes without CRC, len is 107: the low bits here are 0, f[4] is 13 and
    // the top three bits of f[5] are 3.
    f[3] = uint8_t(((channels & 3) << 6) | ((len >> 11) & 3));
    f[4] = uint8_t(len >> 3);
    f[5] = uint8_t(((len & 7) << 5) | 0x1F);
    // With the low five bits of f[5] this sets the 11-bit buffer fullness to all ones; the last
    // two bits, 0, mean one raw data block in the frame.
    f[6] = 0xFC;
    return f;
}

struct Frame {
    const uint8_t* data;
    size_t size;
};

}  // namespace

class FlvWriterTest : public ::testing::Test {
protected:
    // Encodes and splits the three streams once, since running the encoder for each test would be
    // slow. Tests only read the results. A failed ASSERT here leaves the later streams empty.
    static void SetUpTestSuite() {
        s_tmp = new testutil::TempDir("flvw");
        testutil::VideoFixture v;
        v.width = 320;
        v.height = 240;
        v.frames = 10;
        // Key frames fall on indexes 0 and 5. Several tests rely on this, for example by using
        // frame 5 to reopen a stream and frame 2 as an inter frame.
        v.gop = 5;
        // Without B-frames decode order equals display order, so video() and hevc() can pass the
        // same value for dts and pts.
        v.encoderParams = "bframes=0";
        ASSERT_TRUE(testutil::make_h264_fixture(s_tmp->file("a.h264"), v));
        ASSERT_TRUE(load_stream(s_tmp->file("a.h264"), Codec::H264, s_h264));
        // Another picture size gives an SPS that differs from the first stream's, as the
        // parameter-set change test needs. The GOP stays 5 because `v` is reused.
        v.width = 640;
        v.height = 360;
        v.frames = 5;
        ASSERT_TRUE(testutil::make_h264_fixture(s_tmp->file("b.h264"), v));
        ASSERT_TRUE(load_stream(s_tmp->file("b.h264"), Codec::H264, s_h264b));
        v.width = 320;
        v.height = 240;
        v.frames = 6;
        // Key frames at indexes 0 and 3; indexes 1 and 2 are inter frames.
        v.gop = 3;
        v.encoderParams = "bframes=0";
        ASSERT_TRUE(testutil::make_h265_fixture(s_tmp->file("a.hevc"), v));
        ASSERT_TRUE(load_stream(s_tmp->file("a.hevc"), Codec::H265, s_h265));
    }
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    void SetUp() override {
        // The writer puts the current time into key frames, so the clock must stand still for a
        // byte-exact comparison.
        zrvk_test_clock_freeze(kWallMs, 1000000);
        zrvk_test_set_server_time_diff(true, kServerDiffMs);
        // 25 is the frame rate that the metadata test later reads back.
        sink = std::make_unique<FlvFileSink>(25);
    }
    // The clock and the server offset are shared by the whole process, so both are put back for
    // tests outside this fixture.
    void TearDown() override {
        zrvk_test_set_server_time_diff(false, 0);
        zrvk_test_clock_release();
    }

    // Sends access unit `i` as an Annex-B H.264 frame with pts equal to dts. Width and height are
    // passed as 0, so the size in the metadata has to come from the SPS. An index past the end
    // throws in at() before key[i] is read.
    int video(size_t i, uint64_t dts, const Stream& s = s_h264) {
        const Bytes& au = s.aus.at(i);
        return sink->write_h264_annexb(au.data(), au.size(), dts, dts, s.key[i], false, 0, 0, 0, nullptr, false);
    }
    // Sends an H.265 frame with its unit descriptor and the length of its leading parameter sets.
    // Unlike in video(), the picture size is given by the caller.
    int hevc(const HevcFrame& f, uint64_t dts, bool key) {
        return sink->write_h264_annexb(f.annexb.data(), f.annexb.size(), dts, dts, key, true, f.paramLength, 320, 240,
                                       &f.desc, false);
    }
    // Picks the media tags of one type and leaves out sequence headers. The pointers refer to the
    // sink's own tags, so fetch them again after a write or clear().
    std::vector<const FlvFileSink::Tag*> frames(uint8_t type) const {
        std::vector<const FlvFileSink::Tag*> out;
        for (const auto& t : sink->tags())
            if (t.type == type && !t.sequenceHeader) out.push_back(&t);
        return out;
    }

    static testutil::TempDir* s_tmp;
    static Stream s_h264, s_h264b, s_h265;
    std::unique_ptr<FlvFileSink> sink;
};

testutil::TempDir* FlvWriterTest::s_tmp = nullptr;
Stream FlvWriterTest::s_h264;
Stream FlvWriterTest::s_h264b;
Stream FlvWriterTest::s_h265;

TEST_F(FlvWriterTest, FirstKeyFrameSendsMetadataThenSequenceHeadersThenFrame) {
    // Set before the first frame, because a key frame is held back for a while when the audio
    // configuration is unknown.
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 1000), FLV_OK);

    const auto& tags = sink->tags();
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].type, 18);
    // The size with both video and audio fields; the audio-only form is 141 bytes.
    EXPECT_EQ(tags[0].payload.size(), 264u);
    EXPECT_EQ(tags[1].type, 9);
    EXPECT_TRUE(tags[1].sequenceHeader && tags[1].key);
    EXPECT_EQ(tags[1].timestamp, 0u);
    EXPECT_EQ(tags[2].type, 8);
    EXPECT_TRUE(tags[2].sequenceHeader);
    EXPECT_EQ(tags[2].payload, kAsc44kStereo);
    EXPECT_EQ(tags[3].type, 9);
    EXPECT_FALSE(tags[3].sequenceHeader);
    EXPECT_TRUE(tags[3].key);
    // 1000 - 400 gives a base of 600, so the frame carries 1000 - 600 = 400.
    EXPECT_EQ(tags[3].timestamp, 400u) << "the time base is the first dts minus 400";
    // High nibble 1 is a key frame, low nibble 7 is AVC.
    EXPECT_EQ(tags[3].body[0], 0x17);

    // avcC: version 1, profile bytes of the SPS, 4-byte lengths, one SPS, one PPS.
    const Bytes& rec = tags[1].payload;
    // 0xFF is six reserved one bits plus 3, the length size minus one. 0xE1 is three reserved one
    // bits plus a count of one SPS. The SPS length follows as 16 bits, high byte first.
    Bytes expect = {0x01, s_h264.sps[1], s_h264.sps[2], s_h264.sps[3], 0xFF, 0xE1,
                    uint8_t(s_h264.sps.size() >> 8), uint8_t(s_h264.sps.size())};
    expect.insert(expect.end(), s_h264.sps.begin(), s_h264.sps.end());
    expect.insert(expect.end(), {0x01, uint8_t(s_h264.pps.size() >> 8), uint8_t(s_h264.pps.size())});
    expect.insert(expect.end(), s_h264.pps.begin(), s_h264.pps.end());
    EXPECT_EQ(testutil::hex(rec), testutil::hex(expect));

    // The key frame keeps every unit in order, with the two time units just before the IDR slice.
    std::vector<Bytes> got = units_of(tags[3].payload);
    std::vector<Bytes> want;
    bool timeUnits = false;
    for (const auto& n : testutil::split_nal_units(s_h264.aus[0])) {
        // The flag places the time units before the first IDR slice only, so a picture cut into
        // several slices still gets one pair.
        if ((n.data[0] & 0x1F) == 5 && !timeUnits) {
            want.push_back(private_time_unit(kWallMs, false, false));
            // The second unit carries the server time, the local clock plus the 5000 ms offset,
            // and has its server flag set.
            want.push_back(private_time_unit(kWallMs + kServerDiffMs, true, false));
            timeUnits = true;
        }
        // Annex-B may pad a unit with zero bytes that are not part of it, and the writer is
        // expected to drop them. A NAL unit itself cannot end in a zero byte, so stripping loses
        // nothing.
        Bytes u = unit_bytes(n);
        while (!u.empty() && u.back() == 0) u.pop_back();
        want.push_back(u);
    }
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(testutil::hex(got[i]), testutil::hex(want[i])) << "unit " << i;

    // An inter frame carries no time units.
    ASSERT_EQ(video(1, 1040), FLV_OK);
    for (const Bytes& u : units_of(sink->tags().back().payload)) {
        // 21 is the unit type of the local time and 18 that of the server time.
        EXPECT_NE(u[0] & 0x1F, 21);
        EXPECT_NE(u[0] & 0x1F, 18);
    }
    EXPECT_EQ(sink->tags().back().timestamp, 440u);
    // High nibble 2 is an inter frame; the codec nibble stays 7.
    EXPECT_EQ(sink->tags().back().body[0], 0x27);
}

TEST_F(FlvWriterTest, ServerTimeUnitOnlyWhenTheOffsetIsKnown) {
    // Undoes what SetUp() switched on, before the key frame is built. The local time needs no
    // offset, so that unit must still appear.
    zrvk_test_set_server_time_diff(false, 0);
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 1000), FLV_OK);
    size_t local = 0, server = 0;
    for (const Bytes& u : units_of(sink->tags().back().payload)) {
        // The comparison adds 0 or 1, so each sum is the number of units of that type.
        local += (u[0] & 0x1F) == 21;
        server += (u[0] & 0x1F) == 18;
    }
    EXPECT_EQ(local, 1u);
    EXPECT_EQ(server, 0u);
}

TEST_F(FlvWriterTest, MetadataCarriesTheStreamDescription) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 1000), FLV_OK);
    std::vector<flvreader::AmfValue> values;
    const Bytes& m = sink->tags()[0].payload;
    ASSERT_TRUE(flvreader::parse_amf(m.data(), m.size(), values));
    // The command name, the event name, and the object with the properties.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].string, "@setDataFrame");
    EXPECT_EQ(values[1].string, "onMetaData");
    std::vector<std::string> keys;
    for (const auto& p : values[2].properties) keys.push_back(p.first);
    // The whole list is compared, so a property that is added, dropped or moved fails here even if
    // its value is right.
    EXPECT_EQ(keys, (std::vector<std::string>{"copyright", "hasVideo", "hasAudio", "width", "displayWidth", "framerate",
                                              "height", "displayHeight", "videocodecid", "audiocodecid", "stereo",
                                              "audiosamplerate"}));
    const auto& o = values[2];
    EXPECT_EQ(o.find("copyright")->string, "pmxo");
    EXPECT_TRUE(o.find("hasVideo")->boolean);
    // video() passed a width and height of 0, so 320 x 240 can only come from decoding the SPS.
    EXPECT_EQ(o.find("width")->number, 320);
    EXPECT_EQ(o.find("height")->number, 240);
    EXPECT_EQ(o.find("displayHeight")->number, 240);
    EXPECT_EQ(o.find("framerate")->number, 25);
    // 7 is the FLV codec id of AVC, and 10 on the audio side that of AAC.
    EXPECT_EQ(o.find("videocodecid")->number, 7);
    EXPECT_EQ(o.find("audiocodecid")->number, 10);
    EXPECT_EQ(o.find("stereo")->number, 1);
    // Decoded from frequency index 4 in the two configuration bytes.
    EXPECT_EQ(o.find("audiosamplerate")->number, 44100);

    // A buffer that is too small must give a negative result.
    uint8_t small[100];
    EXPECT_LT(Utils::get_meta_info(small, sizeof small, 1, 1, 44100, 2, 25, true, false), 0);
    // Exactly the size of the audio-only metadata, so a bounds check that is off by one would
    // refuse it.
    uint8_t exact[141];
    EXPECT_EQ(Utils::get_meta_info(exact, sizeof exact, 0, 0, 48000, 1, 25, false, false), 141);
}

TEST_F(FlvWriterTest, TimeBaseFollowsTheEarliestFrame) {
    // Audio at 900 (dropped while the headers are out) sets the base; video at 1000 then carries 100.
    Bytes a = adts(100, false);
    // The frame is not sent, but it still leaves two things behind: the time base of 900 and an
    // audio configuration taken from its header.
    EXPECT_EQ(sink->write_adts(a.data(), a.size(), 900), FLV_SKIPPED);
    EXPECT_EQ(sink->count(8), 0u);
    ASSERT_EQ(video(0, 1000), FLV_OK);
    auto v = frames(9);
    ASSERT_EQ(v.size(), 1u);
    // 1000 - 900 = 100. The 400 ms margin is not taken off when audio sets the base.
    EXPECT_EQ(v[0]->timestamp, 100u);
    // The ADTS header gave the AudioSpecificConfig: AAC-LC, 44.1 kHz, stereo.
    ASSERT_EQ(sink->count(8), 1u);
    // Index 2 because the order is metadata, video sequence header, audio sequence header, frame.
    EXPECT_EQ(sink->tags()[2].payload, kAsc44kStereo);
    EXPECT_EQ(sink->write_adts(a.data(), a.size(), 1020), FLV_OK);
    auto au = frames(8);
    ASSERT_EQ(au.size(), 1u);
    EXPECT_EQ(au[0]->timestamp, 120u);
}

// The base would be 100 - 400, which is below zero. The margin must hold all the same: a base
// clamped to 0 would give 100, 140 and 180 in place of 400, 440 and 480.
TEST_F(FlvWriterTest, FirstDtsBelow400KeepsRisingTimestamps) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 100), FLV_OK);
    ASSERT_EQ(video(1, 140), FLV_OK);
    ASSERT_EQ(video(2, 180), FLV_OK);
    auto v = frames(9);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->timestamp, 400u);
    EXPECT_EQ(v[1]->timestamp, 440u);
    EXPECT_EQ(v[2]->timestamp, 480u);
}

TEST_F(FlvWriterTest, CompositionTimeIsPtsMinusDts) {
    // Frames whose pts run ahead of their dts (as with B-frames): every frame
    // tag carries pts - dts, its own time stamp stays the dts, sequence headers 0.
    struct Frame {
        // A local type that hides the Frame declared at the top of the file.
        uint64_t dts, pts;
        bool key;
    };
    // The offsets are 80, 0 and 120 ms, so a composition time that is always zero or always the
    // same would fail.
    const Frame order[] = {{1000, 1080, true}, {1040, 1040, false}, {1080, 1200, false}};
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        // A new sink for each codec, so that the time base and the headers start afresh.
        sink = std::make_unique<FlvFileSink>(25);
        sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
        const Stream& st = h265 ? s_h265 : s_h264;
        for (size_t i = 0; i < std::size(order); ++i) {
            const Frame& f = order[i];
            // Checks that the encoder put its key frames where the table expects them.
            ASSERT_EQ(st.key[i], f.key);
            if (h265) {
                // Must outlive the call below, which gets pointers to its bytes and its
                // descriptor.
                HevcFrame hf(st.aus[i]);
                ASSERT_EQ(sink->write_h264_annexb(hf.annexb.data(), hf.annexb.size(), f.dts, f.pts, f.key, true,
                                                  hf.paramLength, 320, 240, &hf.desc, false),
                          FLV_OK);
            } else {
                ASSERT_EQ(sink->write_h264_annexb(st.aus[i].data(), st.aus[i].size(), f.dts, f.pts, f.key, false, 0,
                                                  0, 0, nullptr, false),
                          FLV_OK);
            }
        }
        // Counts frame tags only; sequence headers are skipped, so `n` stays in step with `order`.
        size_t n = 0;
        for (const auto& t : sink->tags()) {
            if (t.type != 9) continue;
            flvreader::VideoTag v;
            ASSERT_TRUE(flvreader::parse_video(t.body.data(), t.body.size(), v));
            // 12 is the codec id used for H.265.
            EXPECT_EQ(v.codecId, h265 ? 12 : 7);
            if (t.sequenceHeader) {
                EXPECT_EQ(v.packetType, 0);
                EXPECT_EQ(v.compositionTime, 0);
                continue;
            }
            ASSERT_LT(n, std::size(order));
            const Frame& f = order[n++];
            EXPECT_EQ(v.packetType, 1);
            EXPECT_EQ(v.frameType, f.key ? 1 : 2);
            EXPECT_EQ(v.compositionTime, int32_t(f.pts - f.dts)) << "frame " << n - 1;
            // The base is 1000 - 400 = 600, which gives 400, 440 and 480 whatever the pts is.
            EXPECT_EQ(t.timestamp, uint32_t(f.dts - 600)) << "frame " << n - 1;
        }
        // The loop checks only tags that are there; this catches a frame that was lost.
        EXPECT_EQ(n, std::size(order));
    }
}

TEST_F(FlvWriterTest, AdtsHeaderIsStripped) {
    struct Case {
        const char* name;
        Bytes frame;
        int result;
        size_t payload;  // bytes in the audio tag, 0 for none
    };
    // 57 + 67 = 124 bytes. The second frame can be found only through the length in the first
    // header.
    Bytes twoFrames = adts(50, false);
    Bytes second = adts(60, false);
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    Bytes cut = adts(50, false);
    // The header still announces 57 bytes while 30 are left.
    cut.resize(30);
    Bytes shortFrame = adts(0, true);
    // A header with CRC takes 9 bytes. With 8 there is no whole header to judge, so the result is
    // a skip and not an error.
    shortFrame.resize(8);
    Bytes noSync = adts(50, false);
    // The sync word is twelve one bits; this clears the last four of them.
    noSync[1] = 0x0F;
    const Case cases[] = {
        {"7-byte header", adts(50, false), FLV_OK, 50},
        {"9-byte header with CRC", adts(50, true), FLV_OK, 50},
        {"shorter than its header", shortFrame, FLV_SKIPPED, 0},
        {"frame length beyond the data", cut, FLV_ERR_BAD_INPUT, 0},
        {"no sync word", noSync, FLV_ERR_BAD_INPUT, 0},
    };
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    // The key frame sends the headers and so opens the way for audio. Otherwise every case would
    // come back as skipped.
    ASSERT_EQ(video(0, 1000), FLV_OK);
    for (const Case& c : cases) {
        // Empties the recorded tags only. The writer keeps its state, so audio stays open.
        sink->clear();
        EXPECT_EQ(sink->write_adts(c.frame.data(), c.frame.size(), 1100), c.result) << c.name;
        auto a = frames(8);
        if (c.payload) {
            ASSERT_EQ(a.size(), 1u) << c.name;
            EXPECT_EQ(a[0]->payload.size(), c.payload) << c.name;
            // 0xA is AAC; the low nibble 0xF stands for 44 kHz, 16 bits, stereo. The next byte is
            // 1 for audio data and 0 for a configuration.
            EXPECT_EQ(a[0]->body[0], 0xAF);
            EXPECT_EQ(a[0]->body[1], 1);
        } else {
            EXPECT_TRUE(a.empty()) << c.name;
        }
    }
    // Two whole frames in one buffer: two tags, 1,024 samples apart.
    sink->clear();
    EXPECT_EQ(sink->write_adts(twoFrames.data(), twoFrames.size(), 1100), FLV_OK);
    auto a = frames(8);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->payload.size(), 50u);
    EXPECT_EQ(a[1]->payload.size(), 60u);
    // 1,024 samples at 44,100 Hz last 23.2 ms, which is 23 in whole milliseconds.
    EXPECT_EQ(a[1]->timestamp - a[0]->timestamp, 23u);
}

TEST_F(FlvWriterTest, ChangedParameterSetsSendANewSequenceHeader) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 1000), FLV_OK);
    ASSERT_EQ(video(1, 1040), FLV_OK);
    sink->clear();
    // A key frame of another resolution: new SPS (and PPS) in band.
    ASSERT_EQ(video(0, 1080, s_h264b), FLV_OK);
    // Just the sequence header and the frame: metadata and audio header are not repeated when only
    // the parameter sets change.
    ASSERT_EQ(sink->tags().size(), 2u);
    const auto& seq = sink->tags()[0];
    EXPECT_TRUE(seq.sequenceHeader);
    // The frame before went out at 1040 - 600 = 440. With 441 the header lies between it and the
    // new frame at 480, so time stamps keep rising.
    EXPECT_EQ(seq.timestamp, 441u) << "last video tag time + 1";
    flvreader::AvcConfig c;
    ASSERT_TRUE(flvreader::parse_avcc(seq.payload.data(), seq.payload.size(), c));
    ASSERT_EQ(c.sps.size(), 1u);
    EXPECT_EQ(c.sps[0], s_h264b.sps);
    EXPECT_EQ(c.pps[0], s_h264b.pps);
    EXPECT_EQ(sink->tags()[1].timestamp, 480u);

    // The same parameter sets again: no further sequence header.
    sink->clear();
    ASSERT_EQ(video(0, 1120, s_h264b), FLV_OK);
    EXPECT_EQ(sink->tags().size(), 1u);
}

TEST_F(FlvWriterTest, AudioOnlySessionSendsHeadersOnTheFakeKeyFrame) {
    // A start code and an IDR header byte with no slice data. It stands for "there is no video"
    // when the last argument of write_h264_annexb is true.
    static const uint8_t fake[] = {0, 0, 0, 1, 0x65};
    Bytes a = adts(80, false, 3, 1);  // 48 kHz mono
    // Skipped as the headers are not out yet, but its ADTS header supplies the 48 kHz mono
    // configuration checked below.
    EXPECT_EQ(sink->write_adts(a.data(), a.size(), 1000), FLV_SKIPPED);
    EXPECT_FALSE(sink->no_video_notified());
    sink->write_h264_annexb(fake, sizeof fake, 1000, 1000, true, false, 0, 1, 1, nullptr, true);
    EXPECT_TRUE(sink->no_video_notified());
    ASSERT_EQ(sink->tags().size(), 2u);
    EXPECT_EQ(sink->tags()[0].type, 18);
    EXPECT_EQ(sink->tags()[0].payload.size(), 141u);
    // parse_metadata() takes a reader tag, so the recorded payload is wrapped in one with the
    // script type 18.
    flvreader::Tag meta;
    meta.type = 18;
    meta.body = sink->tags()[0].payload;
    flvreader::AmfValue o;
    ASSERT_TRUE(flvreader::parse_metadata(meta, o));
    EXPECT_FALSE(o.find("hasVideo")->boolean);
    // find() gives a null pointer for a key that is absent. Without video, the size and the codec
    // id are left out and not set to 0.
    EXPECT_EQ(o.find("width"), nullptr);
    EXPECT_EQ(o.find("videocodecid"), nullptr);
    EXPECT_EQ(o.find("audiosamplerate")->number, 48000);
    EXPECT_EQ(o.find("stereo")->number, 0);
    EXPECT_EQ(sink->tags()[1].type, 8);
    EXPECT_TRUE(sink->tags()[1].sequenceHeader);
    // Neither a video sequence header nor the fake frame itself may reach the stream.
    EXPECT_EQ(sink->count(9), 0u);

    EXPECT_EQ(sink->write_adts(a.data(), a.size(), 1021), FLV_OK);
    EXPECT_EQ(frames(8).size(), 1u);

    // A new connection needs the headers again.
    sink->reset();
    EXPECT_FALSE(sink->no_video_notified());
}

TEST_F(FlvWriterTest, VideoStartsAfterABoundedWaitForTheAudioConfig) {
    // No AudioSpecificConfig ever (an Opus session): video must not be held back for good.
    sink->set_audio_config_wait_ms(300);
    uint64_t dts = 1000;
    size_t sent = 0;
    // Ten frames from 1000 to 1360. The inter frames after 1300 are past the wait but cannot start
    // the video, and there is no third key frame, so nothing is sent.
    for (size_t i = 0; i < s_h264.aus.size(); ++i, dts += 40) sent += video(i, dts) == FLV_OK;
    EXPECT_EQ(sent, 0u) << "key frames at 1000 and 1200 are both inside a 300 ms wait";

    // The first sink already has a wait running, so the second run needs its own.
    sink = std::make_unique<FlvFileSink>(25);
    sink->set_audio_config_wait_ms(150);
    dts = 1000;
    sent = 0;
    for (size_t i = 0; i < s_h264.aus.size(); ++i, dts += 40) sent += video(i, dts) == FLV_OK;
    // Frame 5 at 1200 is past 1000 + 150, so frames 5 to 9 go out.
    EXPECT_EQ(sent, 5u) << "the second key frame (200 ms after the first) starts the video";
    EXPECT_EQ(sink->count(8), 0u);
    ASSERT_GE(sink->tags().size(), 2u);
    EXPECT_EQ(sink->tags()[0].type, 18);
    EXPECT_TRUE(sink->tags()[1].sequenceHeader);

    // The configuration arrives late: its sequence header goes out at once, audio flows.
    static const uint8_t raw[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    // Raw AAC has no header to take a configuration from, unlike ADTS, so it is dropped until
    // set_audio_extra() is called.
    EXPECT_EQ(sink->write_raw_aac(raw, sizeof raw, 1500), FLV_SKIPPED);
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    // The tag appears from the setter itself, without waiting for another frame, because the
    // stream is already running.
    EXPECT_EQ(sink->tags().back().type, 8);
    EXPECT_TRUE(sink->tags().back().sequenceHeader);
    EXPECT_EQ(sink->write_raw_aac(raw, sizeof raw, 1523), FLV_OK);
    EXPECT_EQ(frames(8).back()->payload, Bytes(raw, raw + sizeof raw));
}

TEST_F(FlvWriterTest, LengthPrefixedFramesOpenTheAudioGateToo) {
    // avcC through set_video_extra, frames in length-prefixed form, raw AAC.
    Bytes rec = {0x01, s_h264.sps[1], s_h264.sps[2], s_h264.sps[3], 0xFF, 0xE1, 0, uint8_t(s_h264.sps.size())};
    rec.insert(rec.end(), s_h264.sps.begin(), s_h264.sps.end());
    rec.insert(rec.end(), {0x01, 0, uint8_t(s_h264.pps.size())});
    rec.insert(rec.end(), s_h264.pps.begin(), s_h264.pps.end());
    sink->set_video_extra(rec.data(), rec.size());
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    Bytes lp = testutil::annexb_to_length_prefixed(s_h264.aus[0]);
    ASSERT_EQ(sink->write_h264(lp.data(), lp.size(), 1000, 1000, true, false, 0, 0, 0, nullptr, false), FLV_OK);
    // The same four tags in the same order as on the Annex-B path.
    ASSERT_EQ(sink->tags().size(), 4u);
    EXPECT_EQ(sink->tags()[2].type, 8);
    EXPECT_TRUE(sink->tags()[2].sequenceHeader);
    static const uint8_t raw[] = {0x21, 0x10, 0x04, 0x60};
    EXPECT_EQ(sink->write_raw_aac(raw, sizeof raw, 1010), FLV_OK);
    EXPECT_EQ(frames(8).size(), 1u);
    // Metadata size from the record's SPS.
    flvreader::Tag meta;
    meta.type = 18;
    meta.body = sink->tags()[0].payload;
    flvreader::AmfValue o;
    ASSERT_TRUE(flvreader::parse_metadata(meta, o));
    // The call passed a width of 0, so the value comes from the SPS inside the record.
    EXPECT_EQ(o.find("width")->number, 320);
}

TEST_F(FlvWriterTest, ResetRepeatsHeadersAndKeepsTheTimeBase) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    ASSERT_EQ(video(0, 1000), FLV_OK);
    ASSERT_EQ(video(1, 1040), FLV_OK);
    // reset() makes the writer start a new connection, while clear() only empties the list of
    // recorded tags. Both are needed to see just what follows.
    sink->reset();
    sink->clear();
    EXPECT_EQ(video(2, 1080), FLV_SKIPPED) << "an inter frame cannot open a connection";
    EXPECT_TRUE(sink->tags().empty());
    // Index 5 is the second key frame of the stream. The audio configuration survives the reset,
    // since four tags come out without setting it again.
    ASSERT_EQ(video(5, 1200), FLV_OK);
    ASSERT_EQ(sink->tags().size(), 4u);
    EXPECT_EQ(sink->tags()[0].type, 18);
    // 1200 - 600 = 600. A time base set anew would give 400.
    EXPECT_EQ(sink->tags()[3].timestamp, 600u);
}

TEST_F(FlvWriterTest, NothingGoesOutWithoutALink) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    // Each pair lacks the link, the handshake or both; either one missing is enough to refuse a
    // frame.
    for (auto [link, hs] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
        sink->set_link(link, hs);
        EXPECT_EQ(video(0, 1000), FLV_SKIPPED);
        Bytes a = adts(20, false);
        EXPECT_EQ(sink->write_adts(a.data(), a.size(), 1000), FLV_SKIPPED);
    }
    EXPECT_TRUE(sink->tags().empty());
    sink->set_link(true, true);
    ASSERT_EQ(video(0, 5000), FLV_OK);
    // The base is 5000 - 400 = 4600. Had a refused frame at 1000 set it to 600, the tag would
    // carry 4400.
    EXPECT_EQ(frames(9)[0]->timestamp, 400u) << "refused frames do not set the time base";
}

TEST_F(FlvWriterTest, HevcKeyFrameCarriesParameterSetsThenTimeUnitsThenSlices) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    HevcFrame f(s_h265.aus[0]);
    // Guards the test itself: without leading parameter sets the checks on the record would prove
    // nothing.
    ASSERT_GT(f.paramLength, 0);
    ASSERT_EQ(hevc(f, 1000, true), FLV_OK);
    // Kept as a reference, so tags.back() further down sees the inter frame that is written later.
    const auto& tags = sink->tags();
    ASSERT_EQ(tags.size(), 4u);
    // Frame type 1 (key) with codec id 12.
    EXPECT_EQ(tags[1].body[0], 0x1C);
    EXPECT_EQ(tags[1].hevc, 1);
    flvreader::HvccConfig c;
    ASSERT_TRUE(flvreader::parse_hvcc(tags[1].payload.data(), tags[1].payload.size(), c));
    std::vector<int> types;
    for (auto& n : c.nalus) types.push_back(n.first);
    EXPECT_EQ(types, (std::vector<int>{32, 33, 34}));
    EXPECT_EQ(tags[3].body[0], 0x1C);

    std::vector<Bytes> units = units_of(tags[3].payload);
    // Three parameter sets, two time units and at least one slice. This also keeps the indexes and
    // the `begin() + 5` below in range.
    ASSERT_GE(units.size(), 6u);
    EXPECT_EQ(units[0], s_h265.vps);
    EXPECT_EQ(units[1], s_h265.sps);
    EXPECT_EQ(units[2], s_h265.pps);
    EXPECT_EQ(testutil::hex(units[3]), testutil::hex(private_time_unit(kWallMs, false, true)));
    EXPECT_EQ(testutil::hex(units[4]), testutil::hex(private_time_unit(kWallMs + kServerDiffMs, true, true)));
    std::vector<Bytes> rest;
    for (const auto& n : testutil::split_nal_units(s_h265.aus[0]))
        if (testutil::nal_type(Codec::H265, n.data) < 32 || testutil::nal_type(Codec::H265, n.data) > 34)
            rest.push_back(unit_bytes(n));
    // Everything that is not a parameter set must follow the time units unchanged and in its first
    // order.
    EXPECT_EQ(std::vector<Bytes>(units.begin() + 5, units.end()), rest);

    flvreader::Tag meta;
    meta.type = 18;
    meta.body = tags[0].payload;
    flvreader::AmfValue o;
    ASSERT_TRUE(flvreader::parse_metadata(meta, o));
    EXPECT_EQ(o.find("videocodecid")->number, 12);
    EXPECT_EQ(o.find("width")->number, 320);

    HevcFrame p(s_h265.aus[1]);
    ASSERT_EQ(hevc(p, 1040, false), FLV_OK);
    EXPECT_EQ(tags.back().body[0], 0x2C);
    // An inter frame gains no units and loses none.
    EXPECT_EQ(units_of(tags.back().payload).size(), testutil::split_nal_units(s_h265.aus[1]).size());
}

TEST_F(FlvWriterTest, HevcPrivateUnitsStayWhole) {
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    HevcFrame f(s_h265.aus[0]);
    ASSERT_EQ(hevc(f, 1000, true), FLV_OK);

    // User data alone: one unit, not split at what looks like a unit inside.
    Bytes ud = {0, 0, 0, 1, 0x58, 0x01, 0x00, 0x00, 0x03, 0x01, 0x42, 0x99};
    sink->clear();
    // No parameter-set length and no descriptor: the writer has only the bytes to go by.
    ASSERT_EQ(sink->write_h264_annexb(ud.data(), ud.size(), 1041, 1041, false, true, 0, 320, 240, nullptr, false),
              FLV_OK);
    ASSERT_EQ(sink->tags().size(), 1u);
    std::vector<Bytes> u = units_of(sink->tags()[0].payload);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0], Bytes(ud.begin() + 4, ud.end()));

    // Deferred user data in front of a frame: the unit, then the frame's own units.
    HevcFrame p(s_h265.aus[1]);
    Bytes joined = ud;
    joined.insert(joined.end(), p.annexb.begin(), p.annexb.end());
    sink->clear();
    // The descriptor covers the frame alone and not the 12 bytes in front of it, so the writer has
    // to account for the leading unit itself.
    ASSERT_EQ(sink->write_h264_annexb(joined.data(), joined.size(), 1080, 1080, false, true, 0, 320, 240, &p.desc,
                                      false),
              FLV_OK);
    u = units_of(sink->tags()[0].payload);
    std::vector<Bytes> want = {Bytes(ud.begin() + 4, ud.end())};
    for (const Bytes& b : units_of(p.lp)) want.push_back(b);
    EXPECT_EQ(u, want);

    // Deferred user data in front of the very first key frame: the parameter-set
    // length counts from the frame, so the record still holds all three sets.
    auto first = std::make_unique<FlvFileSink>(25);
    first->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    Bytes keyJoined = ud;
    keyJoined.insert(keyJoined.end(), f.annexb.begin(), f.annexb.end());
    ASSERT_EQ(first->write_h264_annexb(keyJoined.data(), keyJoined.size(), 1000, 1000, true, true, f.paramLength, 320,
                                       240, &f.desc, false),
              FLV_OK);
    ASSERT_EQ(first->tags().size(), 4u);
    flvreader::HvccConfig c;
    ASSERT_TRUE(flvreader::parse_hvcc(first->tags()[1].payload.data(), first->tags()[1].payload.size(), c));
    ASSERT_EQ(c.nalus.size(), 3u);
    // The PPS is the last of the three sets. A length counted from the start of the buffer would
    // end 12 bytes early and cut it.
    EXPECT_EQ(c.nalus[2].second, s_h265.pps);
    EXPECT_EQ(units_of(first->tags()[3].payload)[0], Bytes(ud.begin() + 4, ud.end()));

    // The pause unit (6 bytes with its start code).
    static const uint8_t pause[] = {0, 0, 0, 1, 0x52, 0x01};
    sink->clear();
    ASSERT_EQ(sink->write_h264_annexb(pause, sizeof pause, 1081, 1081, false, true, 0, 320, 240, nullptr, false),
              FLV_OK);
    u = units_of(sink->tags()[0].payload);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0], Bytes({0x52, 0x01}));
}

TEST_F(FlvWriterTest, HevcParameterSetsInBandWithoutALength) {
    // Annex-B input with VPS/SPS/PPS in the key frame but no stored parameter sets.
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    HevcFrame f(s_h265.aus[0]);
    // The parameter-set length is 0, so the writer has to find the sets by looking through the
    // frame.
    ASSERT_EQ(sink->write_h264_annexb(f.annexb.data(), f.annexb.size(), 1000, 1000, true, true, 0, 320, 240, &f.desc,
                                      false),
              FLV_OK);
    // One sequence header and one frame.
    EXPECT_EQ(sink->count(9), 2u);
    EXPECT_TRUE(sink->tags()[1].sequenceHeader);
}

TEST_F(FlvWriterTest, BadInputGetsAnErrorCodeAndALogLine) {
    zrvk::LogCapture log(ZLOG_LEVEL_WARN);
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    // Opens the stream first, so that each refusal below comes from the input and not from missing
    // headers.
    ASSERT_EQ(video(0, 1000), FLV_OK);
    sink->clear();

    Bytes bigSps = {0, 0, 0, 1, 0x67};
    // The unit is 301 bytes without its start code: the header byte and 300 bytes of filler.
    bigSps.resize(5 + 300, 0x42);
    Bytes huge = {0, 0, 0, 1, 0x41};
    // Without the 4-byte start code the unit is still 12 bytes larger than the whole tag buffer.
    huge.resize(FLVWriter::kTagBufferSize + 16, 0x55);
    Bytes lpCut = testutil::annexb_to_length_prefixed(s_h264.aus[1]);
    // The last unit is now 3 bytes shorter than its length prefix says.
    lpCut.resize(lpCut.size() - 3);
    Bytes noStart = {0x12, 0x34, 0x56, 0x78, 0x9A};

    struct Case {
        const char* name;
        // The lambdas hold references and run later in the loop, so the buffers above must stay
        // alive and unchanged until then.
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"Annex-B frame of 3 bytes",
         [&] { return sink->write_h264_annexb(huge.data(), 3, 1100, 1100, false, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_BAD_INPUT},
        {"no start code", [&] { return sink->write_h264_annexb(noStart.data(), noStart.size(), 1100, 1100, false, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_BAD_INPUT},
        {"SPS over 256 bytes", [&] { return sink->write_h264_annexb(bigSps.data(), bigSps.size(), 1100, 1100, true, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_PARAM_SET},
        {"unit larger than the tag buffer", [&] { return sink->write_h264_annexb(huge.data(), huge.size(), 1100, 1100, false, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_TOO_BIG},
        {"truncated length-prefixed unit", [&] { return sink->write_h264(lpCut.data(), lpCut.size(), 1100, 1100, false, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_BAD_INPUT},
        {"length-prefixed frame of 4 bytes", [&] { return sink->write_h264(lpCut.data(), 4, 1100, 1100, false, false, 0, 0, 0, nullptr, false); },
         FLV_ERR_BAD_INPUT},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a log line from an earlier one cannot satisfy the check.
        log.Clear();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_GE(log.Count("FLVWriter"), 1u) << c.name;
    }
    // The truncated frame still sends the units that were whole; nothing else reached the sink.
    EXPECT_LE(sink->count(9), 1u);

    // H.265 with lengths that lie.
    auto hsink = std::make_unique<FlvFileSink>(25);
    hsink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    HevcFrame f(s_h265.aus[0]);
    log.Clear();
    // The parameter-set length points 100 bytes past the end of the frame.
    EXPECT_EQ(hsink->write_h264_annexb(f.annexb.data(), f.annexb.size(), 1000, 1000, true, true,
                                       int(f.annexb.size()) + 100, 320, 240, &f.desc, false),
              FLV_ERR_PARAM_SET);
    EXPECT_TRUE(log.Contains("parameter-set length"));
    HevcFrame g(s_h265.aus[0]);
    // Two bytes less than the units need, so the length of the last unit runs over the end.
    g.desc.lengthPrefixedLength -= 2;
    EXPECT_EQ(hsink->write_h264_annexb(g.annexb.data(), g.annexb.size(), 1000, 1000, true, true, g.paramLength, 320,
                                       240, &g.desc, false),
              FLV_ERR_BAD_INPUT);
    // A one-entry list that points into another frame's buffer takes the place of the real unit
    // list of `h`.
    hevc_nalu_t bad[1] = {{19, 2, g.annexb.data()}};
    HevcFrame h(s_h265.aus[1]);
    h.desc.nalus = bad;
    h.desc.naluCount = 1;
    EXPECT_EQ(hsink->write_h264_annexb(h.annexb.data(), h.annexb.size(), 1040, 1040, false, true, 0, 320, 240, &h.desc,
                                       false),
              FLV_ERR_BAD_INPUT);
}

TEST_F(FlvWriterTest, MalformedRecordsAreNotTrusted) {
    zrvk::LogCapture log(ZLOG_LEVEL_WARN);
    Bytes rec = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x01, 0x00, 0x67, 0x64};  // SPS length 256, 2 bytes there
    sink->set_video_extra(rec.data(), rec.size());
    EXPECT_TRUE(log.Contains("set_video_extra"));
    // One byte cannot hold the object type, the frequency index and the channels, which together
    // need 13 bits.
    sink->set_audio_extra(kAsc44kStereo.data(), 1);
    EXPECT_TRUE(log.Contains("set_audio_extra"));
    // Without parameter sets nothing can start: a length-prefixed slice is dropped.
    Bytes lp = testutil::annexb_to_length_prefixed(s_h264.aus[1]);
    // Skipped, not an error: the frame is well formed, and only the configuration is missing.
    EXPECT_EQ(sink->write_h264(lp.data(), lp.size(), 1000, 1000, false, false, 0, 0, 0, nullptr, false), FLV_SKIPPED);
    EXPECT_TRUE(sink->tags().empty());

    // A good record after the broken one is still taken.
    Bytes good = {0x01, s_h264.sps[1], s_h264.sps[2], s_h264.sps[3], 0xFF, 0xE1, 0, uint8_t(s_h264.sps.size())};
    good.insert(good.end(), s_h264.sps.begin(), s_h264.sps.end());
    good.insert(good.end(), {0x01, 0, uint8_t(s_h264.pps.size())});
    good.insert(good.end(), s_h264.pps.begin(), s_h264.pps.end());
    sink->set_video_extra(good.data(), good.size());
    sink->set_audio_extra(kAsc44kStereo.data(), kAsc44kStereo.size());
    // The same inter frame as in the skipped call above. Only the two records have changed, which
    // shows that the broken ones left nothing behind that blocks the start.
    EXPECT_EQ(sink->write_h264(lp.data(), lp.size(), 1040, 1040, false, false, 0, 0, 0, nullptr, false), FLV_OK);
    EXPECT_EQ(sink->count(9), 2u) << "sequence header and the frame";
}

TEST(FlvWriterHelpers, FindNalUnitAndTagHeaders) {
    struct Case {
        Bytes data;
        long offset;
    };
    // The result is the offset of the three bytes 0, 0, 1, or -1 if they are not there. A 4-byte
    // start code therefore gives 1, and 0, 0, 2 does not count as a match.
    const Case cases[] = {
        {{0, 0, 1, 0x65}, 0},
        {{0, 0, 0, 1, 0x65}, 1},
        {{0x11, 0, 0, 2, 0, 0, 1}, 4},
        {{0, 0}, -1},
        {{}, -1},
        {{0, 1, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(FLVWriter::find_nal_unit(c.data.data(), c.data.size()), c.offset) << testutil::hex(c.data);

    uint8_t h[5];
    // The composition time is a signed 24-bit number: -40 is 0xFFFFD8. The second byte is 1 for
    // frame data.
    flv::put_video_tag_header(h, true, false, false, -40);
    EXPECT_EQ(testutil::hex(h, 5), testutil::hex(Bytes{0x17, 0x01, 0xFF, 0xFF, 0xD8}));
    // 1 << 30 does not fit into 24 bits and must stop at the largest positive value, 0x7FFFFF.
    // Keeping just the low 24 bits would give 0. The second byte is 0 for a sequence header.
    flv::put_video_tag_header(h, false, true, true, 1 << 30);
    EXPECT_EQ(testutil::hex(h, 5), testutil::hex(Bytes{0x2C, 0x00, 0x7F, 0xFF, 0xFF}));
    uint8_t a[2];
    // With `true` the header announces a configuration, so the second byte is 0; audio frames
    // carry 1 there.
    flv::put_audio_tag_header(a, true);
    EXPECT_EQ(a[0], 0xAF);
    EXPECT_EQ(a[1], 0);
}
