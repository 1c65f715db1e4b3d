// hvcC record: byte equality with the box Debian's ffmpeg writes into MP4
// for the same x265 stream, the count rules, bounded output, and the hvcC /
// avcC readers on malformed records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "bitstream/hevc_utils.h"
#include "media_demux.h"
#include "test_util.h"

using testutil::Bytes;

namespace {

// VPS, SPS and PPS of the first access unit, each behind 00 00 00 01.
Bytes parameter_sets(const Bytes& stream) {
    Bytes out;
    for (const auto& n : testutil::split_nal_units(stream)) {
        // H.265 keeps its non-slice units at type 32 and above, with VPS, SPS and PPS at 32, 33
        // and 34. A unit above 34, such as SEI at 39, is skipped without ending the loop, so it
        // may sit between the parameter sets.
        int type = testutil::nal_type(testutil::Codec::H265, n.data);
        if (type >= 32 && type <= 34) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), n.data, n.data + n.size);
        } else if (type < 32) {
            break;  // first slice: the parameter sets are behind us
        }
    }
    return out;
}

// Builds the record in a 4096-byte buffer and trims it to the length reported. Any non-zero return
// gives an empty result, so callers can test emptiness as well as ret.
Bytes our_hvcc(const Bytes& annexb, int* ret = nullptr) {
    Bytes out(4096);
    // Starts at a value no real record here would have, so a call that returns 0 without setting
    // the length shows up as a wrong size.
    uint64_t len = 12345;
    int r = hevc_get_hvcc(out.data(), out.size(), &len, annexb.data(), int(annexb.size()));
    if (ret) *ret = r;
    out.resize(r == 0 ? size_t(len) : 0);
    return out;
}

TEST(Hvcc, EqualsTheBoxFfmpegWritesForX265Streams) {
    if (!testutil::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        const char* pixFmt;
        const char* params;
    };
    // The record takes chroma format, bit depth, sub-layer count and parallelism from the
    // parameter sets. Its minimum spatial segmentation comes from near the end of the VUI, so a
    // parser must first step bit-exactly over scaling lists, aspect ratio, colour description and
    // HRD.
    const std::vector<Case> cases = {
        {"main 4:2:0", "", ""},
        {"main10", "yuv420p10le", ""},
        {"4:4:4 range extensions", "yuv444p", ""},
        {"4:2:2 10-bit", "yuv422p10le", ""},
        {"two temporal sub-layers", "", "temporal-layers=1:bframes=3:b-pyramid=0"},
        {"no wavefront", "", "wpp=0"},
        {"HRD in the VUI", "", "hrd=1:vbv-bufsize=1000:vbv-maxrate=1000"},
        {"sample aspect ratio and colour description", "", "sar=4:3:colorprim=bt709:transfer=bt709:colormatrix=bt709"},
        {"scaling lists", "", "scaling-list=default"},
    };
    testutil::TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::VideoFixture v;
        v.frames = 3;
        v.pixFmt = c.pixFmt;
        v.encoderParams = c.params;
        // The index gives each case its own pair of files, because all cases share one temporary
        // directory.
        std::string raw = dir.file("s" + std::to_string(i) + ".h265");
        std::string mp4 = dir.file("s" + std::to_string(i) + ".mp4");
        ++i;
        std::string log;
        ASSERT_TRUE(testutil::make_h265_fixture(raw, v, &log)) << log;
        // Stream copy remuxes without encoding again, so both records describe the same parameter
        // sets.
        ASSERT_TRUE(testutil::run_ffmpeg("-i " + testutil::shell_quote(raw) + " -c copy " + testutil::shell_quote(mp4), &log))
            << log;
        Bytes theirs;
        ASSERT_TRUE(testutil::find_mp4_box(testutil::read_file(mp4), "hvcC", theirs));
        Bytes ps = parameter_sets(testutil::read_file(raw));
        ASSERT_FALSE(ps.empty());
        int ret = 0;
        Bytes ours = our_hvcc(ps, &ret);
        ASSERT_EQ(ret, 0);
        // Comparing as hex text makes a mismatch readable in the failure output.
        EXPECT_EQ(testutil::hex(ours), testutil::hex(theirs));

        // The state form used by the MP4 box writer agrees with the record.
        HEVCDecoderConfigurationRecord state;
        // The state must be initialised before it is filled and closed afterwards; closing also
        // puts the array count back to 0, as checked below.
        hvcc_init(&state);
        ASSERT_EQ(hevc_get_hvcc2(&state, ps.data(), int(ps.size()), nullptr), 0);
        // The fixed part of a record is 23 bytes, ending with the array count at offset 22, so
        // this guards the indexed reads that follow.
        ASSERT_GE(theirs.size(), 23u);
        // Byte 1 packs two bits of profile space, one tier bit and five bits of profile, hence the
        // 0x1F mask.
        EXPECT_EQ(state.general_profile_idc, theirs[1] & 0x1F);
        EXPECT_EQ(state.general_level_idc, theirs[12]);
        // Reserved one bits fill the upper part of bytes 16 and 17. For 10-bit 4:2:0 they hold
        // 0xFD and 0xFA, which mask to chroma format 1 and depth 2, meaning 8 + 2 bits.
        EXPECT_EQ(state.chromaFormat, theirs[16] & 3);
        EXPECT_EQ(state.bitDepthLumaMinus8, theirs[17] & 7);
        EXPECT_EQ(state.numOfArrays, theirs[22]);
        hvcc_close(&state);
        EXPECT_EQ(state.numOfArrays, 0);

        // And the record reads back into the same parameter sets.
        uint8_t* annexb = nullptr;
        int annexbSize = 0;
        // The return value is the size of the NAL length field, not a status of 0. The output
        // buffer is allocated by the reader and must be released with av_free.
        EXPECT_EQ(hevc_extradata2annexb(ours.data(), int(ours.size()), &annexb, &annexbSize), 4);
        // Equality holds byte for byte because parameter_sets uses the same 4-byte start codes
        // that the reader writes.
        EXPECT_EQ(testutil::hex(annexb, size_t(annexbSize)), testutil::hex(ps));
        av_free(annexb);
    }
}

// A VPS, SPS and PPS taken from a real stream, for the hand-built cases.
class HvccUnits : public ::testing::Test {
protected:
    // Runs once for the whole suite. An early return leaves the units empty, and SetUp then turns
    // that into a skip for each test.
    static void SetUpTestSuite() {
        if (!testutil::have_tool("ffmpeg")) return;
        testutil::TempDir dir;
        testutil::VideoFixture v;
        v.frames = 1;
        if (!testutil::make_h265_fixture(dir.file("a.h265"), v)) return;
        const Bytes stream = testutil::read_file(dir.file("a.h265"));
        for (const auto& n : testutil::split_nal_units(stream)) {
            int type = testutil::nal_type(testutil::Codec::H265, n.data);
            // Types 32 to 34 map to slots 0 to 2. A repeated parameter set replaces the earlier
            // one.
            if (type >= 32 && type <= 34) s_units[type - 32].assign(n.data, n.data + n.size);
        }
    }
    void SetUp() override {
        if (s_units[0].empty() || s_units[1].empty() || s_units[2].empty()) GTEST_SKIP() << "no x265 fixture";
    }
    // Joins stored units in the order given; types may repeat or be left out, but each must be 32
    // to 34 because it indexes s_units. With startCode other than 4, the leading zero is dropped.
    static Bytes annexb(const std::vector<int>& types, int startCode = 4) {
        Bytes out;
        for (int t : types) {
            if (startCode == 4) out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), s_units[t - 32].begin(), s_units[t - 32].end());
        }
        return out;
    }
    // Static because gtest creates a new fixture object for each test, while the encoded units are
    // made only once.
    static Bytes s_units[3];
};
Bytes HvccUnits::s_units[3];

TEST_F(HvccUnits, ArraysAndCountRules) {
    // Two SPS units: one array with two entries.
    {
        HEVCDecoderConfigurationRecord state;
        hvcc_init(&state);
        // The two SPS units are identical copies, and both must be kept: units are grouped by type
        // into three arrays, with no removal of duplicates.
        Bytes in = annexb({32, 33, 33, 34});
        ASSERT_EQ(hevc_get_hvcc2(&state, in.data(), int(in.size()), nullptr), 0);
        ASSERT_EQ(state.numOfArrays, 3);
        EXPECT_EQ(state.array[1].NAL_unit_type, 33);
        EXPECT_EQ(state.array[1].numNalus, 2);
        EXPECT_EQ(state.array[1].nalUnitLength[1], s_units[1].size());
        hvcc_close(&state);
    }
    struct Case {
        const char* name;
        std::vector<int> types;
        bool written;
    };
    // H.265 allows VPS ids 0 to 15 and PPS ids 0 to 63, which gives the limits of 16 and 64. The
    // rows with an empty list are filled in by the loop below.
    std::vector<Case> cases = {
        {"VPS SPS PPS", {32, 33, 34}, true},
        {"3-byte start codes", {32, 33, 34}, true},
        {"no VPS", {33, 34}, false},
        {"no SPS", {32, 34}, false},
        {"no PPS", {32, 33}, false},
        {"16 VPS", {}, true},
        {"17 VPS", {}, false},
        {"64 PPS", {}, true},
        {"65 PPS", {}, false},
    };
    // Expands the count cases by name, so renaming one here means changing the comparison too. For
    // example, "17 VPS" becomes seventeen entries of 32 followed by 33 and 34.
    for (Case& c : cases) {
        std::string name = c.name;
        if (name == "16 VPS" || name == "17 VPS") {
            c.types.assign(name == "16 VPS" ? 16 : 17, 32);
            c.types.insert(c.types.end(), {33, 34});
        } else if (name == "64 PPS" || name == "65 PPS") {
            c.types = {32, 33};
            c.types.insert(c.types.end(), name == "64 PPS" ? 64 : 65, 34);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = annexb(c.types, std::string(c.name) == "3-byte start codes" ? 3 : 4);
        int ret = 0;
        Bytes rec = our_hvcc(in, &ret);
        if (c.written) {
            EXPECT_EQ(ret, 0);
            ASSERT_GE(rec.size(), 23u);
            EXPECT_EQ(rec[0], 1);
            EXPECT_EQ(rec[21] & 3, 3);  // 4-byte lengths
        } else {
            EXPECT_LT(ret, 0);
            EXPECT_TRUE(rec.empty());
        }
    }
}

TEST_F(HvccUnits, BoundedOutputAndPassThrough) {
    Bytes in = annexb({32, 33, 34});
    Bytes full = our_hvcc(in);
    ASSERT_FALSE(full.empty());

    // Too small by one byte: fails, and writes nothing past the capacity.
    Bytes out(full.size() + 16, 0xAA);
    uint64_t len = 99;
    int ret = hevc_get_hvcc(out.data(), full.size() - 1, &len, in.data(), int(in.size()));
    EXPECT_EQ(ret, AVERROR(ENOSPC));
    EXPECT_EQ(len, 0u);
    // Starts at the first byte beyond the stated capacity, which is still inside the real
    // allocation.
    for (size_t i = full.size() - 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
    // Exactly large enough: fine.
    ret = hevc_get_hvcc(out.data(), full.size(), &len, in.data(), int(in.size()));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(len, full.size());

    // A record is written unchanged; junk without a start code is refused.
    Bytes again = our_hvcc(full);
    EXPECT_EQ(again, full);
    Bytes junk(32, 0x42);
    EXPECT_LT(hevc_get_hvcc(out.data(), out.size(), &len, junk.data(), int(junk.size())), 0);
    // Five bytes hold the start code and half of the two-byte NAL header, so there is no usable
    // unit.
    EXPECT_LT(hevc_get_hvcc(out.data(), out.size(), &len, in.data(), 5), 0);
    EXPECT_LT(hevc_get_hvcc(nullptr, 10, &len, in.data(), int(in.size())), 0);
    EXPECT_LT(hevc_get_hvcc(out.data(), 0, &len, in.data(), int(in.size())), 0);
}

TEST_F(HvccUnits, CorruptParameterSetsAreRefused) {
    // A VPS/SPS/PPS cut short of the fields the record needs.
    for (int t = 32; t <= 34; ++t) {
        SCOPED_TRACE(t);
        Bytes cut = s_units[t - 32];
        // After the two-byte NAL header this leaves four payload bytes of a VPS or SPS, and one of
        // a PPS. The other two units stay whole in each round.
        cut.resize(t == 34 ? 3 : 6);
        Bytes in;
        for (int u = 32; u <= 34; ++u) {
            in.insert(in.end(), {0, 0, 0, 1});
            const Bytes& unit = (u == t) ? cut : s_units[u - 32];
            in.insert(in.end(), unit.begin(), unit.end());
        }
        int ret = 0;
        Bytes rec = our_hvcc(in, &ret);
        EXPECT_LT(ret, 0);
    }
}

TEST(RecordReaders, TruncatedAndOversizedRecordsFailCleanly) {
    // avcC: profile 100, one 4-byte SPS, one 2-byte PPS.
    const Bytes avcc = {1, 100, 0, 31, 0xFF, 0xE1, 0, 4, 0x67, 100, 0, 31, 1, 0, 2, 0x68, 0xEE};
    uint8_t* out = nullptr;
    int size = 0;
    // Starts at 7, which is neither expected result, so both 8 and -1 prove that the reader wrote
    // it.
    int ppsOffset = 7;
    ASSERT_EQ(h264_extradata2annexb(avcc.data(), int(avcc.size()), &out, &size, &ppsOffset), 4);
    EXPECT_EQ(testutil::hex(out, size_t(size)), "00 00 00 01 67 64 00 1f 00 00 00 01 68 ee");
    // The PPS start code follows 4 start code bytes and 4 SPS bytes, so the offset is 8.
    EXPECT_EQ(ppsOffset, 8);
    // FFmpeg expects zeroed padding behind extradata. It is allocated in addition to the reported
    // size.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[size + i], 0);  // padding
    av_free(out);

    for (size_t n = 0; n < avcc.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(avcc.begin(), avcc.begin() + long(n));
        out = nullptr;
        int ret = h264_extradata2annexb(cut.data(), int(cut.size()), &out, &size, &ppsOffset);
        // Bytes 0 to 5 are the header, 6 and 7 the SPS length, 8 to 11 the SPS, and byte 12 the
        // PPS count. One byte more announces a PPS that is not there, which is an error.
        if (n == 12) {
            // Ends right after the SPS: no PPS, which is only a warning.
            EXPECT_EQ(ret, 4);
            EXPECT_EQ(ppsOffset, -1);
        } else {
            // -22 is AVERROR(EINVAL) on Linux.
            EXPECT_EQ(ret, -22);
            EXPECT_EQ(out, nullptr);
        }
        av_free(out);
    }
    // A unit length running past the record.
    Bytes bad = avcc;
    // Changes the low byte of the SPS length from 4 to 200 in a 17-byte record.
    bad[7] = 200;
    EXPECT_EQ(h264_extradata2annexb(bad.data(), int(bad.size()), &out, &size, &ppsOffset), -22);

    // hvcC: 23-byte header, one array with one 3-byte unit.
    Bytes hvcc(23, 0);
    hvcc[0] = 1;
    hvcc[21] = 0xF3;
    hvcc[22] = 1;
    // In order: array type 32, a two-byte unit count of 1, a two-byte length of 3, then the unit
    // itself.
    hvcc.insert(hvcc.end(), {0x20, 0, 1, 0, 3, 0x40, 0x01, 0x0C});
    ASSERT_EQ(hevc_extradata2annexb(hvcc.data(), int(hvcc.size()), &out, &size), 4);
    EXPECT_EQ(testutil::hex(out, size_t(size)), "00 00 00 01 40 01 0c");
    av_free(out);
    for (size_t n = 0; n < hvcc.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(hvcc.begin(), hvcc.begin() + long(n));
        out = nullptr;
        // No cut is accepted here, not even at 23 bytes, because the header already promises one
        // array.
        EXPECT_EQ(hevc_extradata2annexb(cut.data(), int(cut.size()), &out, &size), -22);
        EXPECT_EQ(out, nullptr);
    }
    // An array count far beyond the data.
    hvcc[22] = 255;
    EXPECT_EQ(hevc_extradata2annexb(hvcc.data(), int(hvcc.size()), &out, &size), -22);
}

}  // namespace
