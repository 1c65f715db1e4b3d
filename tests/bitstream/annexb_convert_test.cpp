// Length-prefixed to Annex-B conversion: byte equality with Debian's ffmpeg
// bitstream filters on real MP4 input, the parameter-set insertion rules,
// refusal of truncated frames, and the framing / key-frame helpers.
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

struct AvFree {
    uint8_t* p = nullptr;
    ~AvFree() { av_free(p); }
};

// Converts every packet of an MP4 with our functions and joins the output.
bool convert_mp4(const testutil::DemuxedVideo& v, Bytes& out, std::string& why) {
    AvFree ps;
    int psSize = 0;
    int ppsOffset = -1;
    bool hevc = v.codec == "hevc";
    int lengthSize = hevc ? hevc_extradata2annexb(v.extradata.data(), int(v.extradata.size()), &ps.p, &psSize)
                          : h264_extradata2annexb(v.extradata.data(), int(v.extradata.size()), &ps.p, &psSize, &ppsOffset);
    if (lengthSize <= 0) {
        why = "record refused";
        return false;
    }
    out.clear();
    for (size_t i = 0; i < v.packets.size(); ++i) {
        const Bytes& pkt = v.packets[i].data;
        AvFree frame;
        int frameSize = 0;
        int key = 0;
        int ret = hevc ? hevc_mp42annexb_filter(pkt.data(), int(pkt.size()), &frame.p, &frameSize, lengthSize, ps.p,
                                                psSize, &key)
                       : h264_mp42annexb_filter(pkt.data(), int(pkt.size()), &frame.p, &frameSize, lengthSize, ps.p,
                                                psSize, ppsOffset);
        if (ret != 1) {
            why = "packet " + std::to_string(i) + " refused: " + std::to_string(ret);
            return false;
        }
        if (hevc && bool(key) != v.packets[i].key) {
            why = "key flag of packet " + std::to_string(i);
            return false;
        }
        out.insert(out.end(), frame.p, frame.p + frameSize);
    }
    return true;
}

TEST(AnnexbConversion, EqualsFfmpegBitstreamFilters) {
    if (!testutil::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        bool hevc;
        testutil::VideoFixture v;
    };
    auto fx = [](int gop, const char* params, const char* bsf) {
        testutil::VideoFixture v;
        v.frames = 12;
        v.gop = gop;
        v.encoderParams = params;
        v.bsf = bsf;
        return v;
    };
    // ffmpeg puts the parameter sets after a leading SEI, we put them before
    // it (a buffering-period SEI needs its SPS first), so the H.264 inputs
    // are compared without SEI; the SEI case is checked by decoding elsewhere.
    const std::vector<Case> cases = {
        {"H.264 IDR every 4", false, fx(4, "", "filter_units=remove_types=6")},
        {"H.264 four slices per picture", false, fx(5, "slices=4", "filter_units=remove_types=6")},
        {"H.264 with B-frames", false, fx(6, "bframes=2", "filter_units=remove_types=6")},
        {"H.265 IDR every 4", true, fx(4, "", "")},
        {"H.265 open GOP", true, fx(6, "open-gop=1:keyint=6:min-keyint=6", "")},
    };
    testutil::TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string mp4 = dir.file("in" + std::to_string(i) + ".mp4");
        std::string ref = dir.file("ref" + std::to_string(i) + (c.hevc ? ".h265" : ".h264"));
        ++i;
        std::string log;
        ASSERT_TRUE(c.hevc ? testutil::make_h265_fixture(mp4, c.v, &log) : testutil::make_h264_fixture(mp4, c.v, &log))
            << log;
        ASSERT_TRUE(testutil::run_ffmpeg("-i " + testutil::shell_quote(mp4) + " -c:v copy -bsf:v " +
                                             (c.hevc ? "hevc_mp4toannexb -f hevc " : "h264_mp4toannexb -f h264 ") +
                                             testutil::shell_quote(ref),
                                         &log))
            << log;
        testutil::DemuxedVideo demuxed;
        std::string why;
        ASSERT_TRUE(testutil::demux_video(mp4, demuxed, &why)) << why;
        ASSERT_EQ(demuxed.packets.size(), 12u);
        Bytes ours;
        ASSERT_TRUE(convert_mp4(demuxed, ours, why)) << why;
        Bytes theirs = testutil::read_file(ref);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
}

// Length-prefixed frame from (type, payload size) pairs; 4-byte lengths.
Bytes lp_frame(const std::vector<std::pair<uint8_t, size_t>>& units, int lengthSize = 4) {
    Bytes out;
    for (const auto& u : units) {
        for (int i = lengthSize - 1; i >= 0; --i) out.push_back(uint8_t(u.second >> (8 * i)));
        out.push_back(u.first);
        for (size_t k = 1; k < u.second; ++k) out.push_back(uint8_t(0x80 | k));
    }
    return out;
}

// Annex-B SPS + PPS as h264_extradata2annexb gives them.
const Bytes kH264Ps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
const int kH264PpsOffset = 8;

std::string convert_h264(const Bytes& frame, int lengthSize = 4, int* ret = nullptr, const Bytes& ps = kH264Ps,
                         int ppsOffset = kH264PpsOffset) {
    Bytes exact(frame);  // exact-size heap buffer: over-reads are caught
    AvFree out;
    int size = -1;
    int r = h264_mp42annexb_filter(exact.data(), int(exact.size()), &out.p, &size, lengthSize,
                                   ps.empty() ? nullptr : ps.data(), int(ps.size()), ppsOffset);
    if (ret) *ret = r;
    if (r != 1) {
        EXPECT_EQ(out.p, nullptr);
        EXPECT_EQ(size, 0);
        return "";
    }
    for (int i = 0; i < ZRVK_NAL_PADDING; ++i) EXPECT_EQ(out.p[size + i], 0);
    return testutil::hex(out.p, size_t(size));
}

TEST(AnnexbConversion, H264ParameterSetInsertion) {
    const std::string ps = "00 00 00 01 67 64 00 1f 00 00 00 01 68 ee 3c 80";
    const std::string sps = "00 00 00 01 67 64 00 1f";
    struct Case {
        const char* name;
        Bytes frame;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"IDR only: SPS and PPS in front, 3-byte code after", lp_frame({{0x65, 3}}), ps + " 00 00 01 65 81 82"},
        {"SEI before IDR: in front of the SEI", lp_frame({{0x06, 2}, {0x65, 2}}),
         ps + " 00 00 01 06 81 00 00 01 65 81"},
        {"own SPS and PPS: nothing added", lp_frame({{0x67, 2}, {0x68, 2}, {0x65, 2}}),
         "00 00 00 01 67 81 00 00 01 68 81 00 00 01 65 81"},
        {"PPS without SPS: SPS part in front of it", lp_frame({{0x68, 2}, {0x65, 2}}),
         sps + " 00 00 01 68 81 00 00 01 65 81"},
        {"non-IDR slice: unchanged", lp_frame({{0x41, 3}}), "00 00 00 01 41 81 82"},
        {"two IDR slices: inserted once", lp_frame({{0x65, 2}, {0x65, 2}}), ps + " 00 00 01 65 81 00 00 01 65 81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_h264(c.frame), c.expected);
    }
    // Other length sizes.
    EXPECT_EQ(convert_h264(lp_frame({{0x41, 2}}, 2), 2), "00 00 00 01 41 81");
    EXPECT_EQ(convert_h264(lp_frame({{0x41, 2}}, 1), 1), "00 00 00 01 41 81");
    // No parameter sets: nothing converted, result 0.
    int ret = 7;
    EXPECT_EQ(convert_h264(lp_frame({{0x65, 2}}), 4, &ret, Bytes()), "");
    EXPECT_EQ(ret, 0);
}

TEST(AnnexbConversion, TruncatedOrMisframedFramesAreRefused) {
    const Bytes good = lp_frame({{0x65, 20}, {0x65, 20}});
    struct Case {
        const char* name;
        Bytes frame;
        int lengthSize;
    };
    std::vector<Case> cases;
    for (size_t n = 1; n < good.size(); ++n) {
        if (n == 24) continue;  // a whole first unit is a valid frame
        cases.push_back({"cut", Bytes(good.begin(), good.begin() + long(n)), 4});
    }
    cases.push_back({"length past the end", lp_frame({{0x65, 5}}), 4});
    cases.back().frame[3] = 6;
    cases.push_back({"huge length", lp_frame({{0x65, 5}}), 4});
    cases.back().frame[0] = 0xFF;
    cases.push_back({"length size 0", good, 0});
    cases.push_back({"length size 5", good, 5});
    cases.push_back({"empty unit", lp_frame({{0x65, 0}}), 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.frame.size()));
        int ret = 1;
        convert_h264(c.frame, c.lengthSize, &ret);
        EXPECT_EQ(ret, AVERROR_INVALIDDATA);

        Bytes exact(c.frame);
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        int size = -1;
        int key = 1;
        EXPECT_EQ(hevc_mp42annexb_filter(exact.data(), int(exact.size()), &out, &size, c.lengthSize, kH264Ps.data(),
                                         int(kH264Ps.size()), &key),
                  AVERROR_INVALIDDATA);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(key, 0);
    }
}

TEST(AnnexbConversion, H265ParameterSetsBeforeFirstIrap) {
    const Bytes ps = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01};
    const std::string psHex = testutil::hex(ps);
    struct Case {
        const char* name;
        Bytes frame;
        std::string expected;
        int key;
    };
    // NAL headers: 0x26 = IDR_W_RADL (19), 0x2A = CRA (21), 0x02 = TRAIL_R (1),
    // 0x4E = prefix SEI (39), 0x42 = SPS (33).
    const std::vector<Case> cases = {
        {"IDR", lp_frame({{0x26, 2}}), psHex + " 00 00 00 01 26 81", 1},
        {"SEI then CRA", lp_frame({{0x4E, 2}, {0x2A, 2}}), "00 00 00 01 4e 81 " + psHex + " 00 00 00 01 2a 81", 1},
        {"two IRAP slices: once", lp_frame({{0x26, 2}, {0x26, 2}}), psHex + " 00 00 00 01 26 81 00 00 00 01 26 81", 1},
        {"own SPS first: nothing added", lp_frame({{0x42, 2}, {0x26, 2}}), "00 00 00 01 42 81 00 00 00 01 26 81", 1},
        {"trailing picture", lp_frame({{0x02, 3}}), "00 00 00 01 02 81 82", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.frame);
        AvFree out;
        int size = 0;
        int key = -1;
        ASSERT_EQ(hevc_mp42annexb_filter(exact.data(), int(exact.size()), &out.p, &size, 4, ps.data(), int(ps.size()),
                                         &key),
                  1);
        EXPECT_EQ(testutil::hex(out.p, size_t(size)), c.expected);
        EXPECT_EQ(key, c.key);
    }
    // Without parameter sets the units are still converted.
    Bytes idr = lp_frame({{0x26, 2}});
    AvFree out;
    int size = 0;
    ASSERT_EQ(hevc_mp42annexb_filter(idr.data(), int(idr.size()), &out.p, &size, 4, nullptr, 0, nullptr), 1);
    EXPECT_EQ(testutil::hex(out.p, size_t(size)), "00 00 00 01 26 81");
}

TEST(AnnexbConversion, AnnexbToLengthPrefixed) {
    struct Case {
        const char* name;
        Bytes in;
        int dropPs;
        std::string expected;
        int dropped;
    };
    const std::vector<Case> cases = {
        {"mixed start codes", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01, 0xAA}, 0,
         "00 00 00 02 40 01 00 00 00 03 26 01 aa", 0},
        {"drop parameter sets", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01}, 1,
         "00 00 00 02 26 01", 3},
        {"trailing zero bytes are not part of a unit", {0, 0, 1, 0x26, 0x01, 0, 0, 0, 0, 1, 0x02, 0x01, 0}, 0,
         "00 00 00 02 26 01 00 00 00 02 02 01", 0},
        {"no start code", {0x26, 0x01, 0x02}, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.in);
        AvFree out;
        int size = int(exact.size());
        int dropped = -1;
        ASSERT_EQ(my_hevc_annexb2mp4_buf(exact.data(), &out.p, &size, c.dropPs, &dropped), 0);
        EXPECT_EQ(testutil::hex(out.p, size_t(size)), c.expected);
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(FramingHelpers, KeyFramesAndStartCodesStayInsideTheFrame) {
    struct Case {
        const char* name;
        Bytes frame;
        int hevc;
        int annexbKey;
        int startCode;
    };
    const std::vector<Case> cases = {
        {"H.264 IDR behind a 3-byte code", {0, 0, 1, 0x65}, 0, 1, 3},
        {"H.264 IDR behind a 4-byte code", {0, 0, 0, 1, 0x65}, 0, 1, 4},
        {"H.264 AUD, SEI, IDR", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88}, 0, 1, 4},
        {"H.264 SEI then non-IDR slice", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A}, 0, 0, 4},
        {"H.264 start code only", {0, 0, 0, 1}, 0, 0, 4},
        {"H.264 truncated start code", {0, 0}, 0, 0, 0},
        {"H.265 VPS SPS PPS IDR", {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
         1, 1, 4},
        {"H.265 CRA behind a 3-byte code", {0, 0, 1, 0x2A, 0x01}, 1, 1, 3},
        {"H.265 SPS then trailing picture", {0, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x02, 0x01}, 1, 0, 4},
        {"H.265 BLA", {0, 0, 0, 1, 0x20, 0x01}, 1, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.frame);
        EXPECT_EQ(annexb_frame_is_key(exact.data(), exact.size(), c.hevc), c.annexbKey);
        EXPECT_EQ(annexb_startcode_len(exact.data(), exact.size()), c.startCode);
    }
    Bytes lp = lp_frame({{0x06, 3}, {0x65, 3}});
    EXPECT_EQ(length_prefixed_frame_is_key(lp.data(), lp.size(), 4, 0), 1);
    EXPECT_EQ(nal_is_length_prefixed(lp.data(), lp.size(), 4), 1);
    EXPECT_EQ(nal_is_length_prefixed(lp.data(), lp.size() - 1, 4), 0);
    Bytes lpCut(lp.begin(), lp.begin() + 9);  // second length cut off
    EXPECT_EQ(length_prefixed_frame_is_key(lpCut.data(), lpCut.size(), 4, 0), 0);
    // A length-prefixed unit of 256..511 bytes starts like a 3-byte start code.
    Bytes ambiguous = lp_frame({{0x41, 300}});
    EXPECT_EQ(annexb_startcode_len(ambiguous.data(), ambiguous.size()), 3);
    EXPECT_EQ(nal_is_length_prefixed(ambiguous.data(), ambiguous.size(), 4), 1);
}

}  // namespace
