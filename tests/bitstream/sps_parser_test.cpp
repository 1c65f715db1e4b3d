// H.264 SPS readers: picture size against ffprobe on real x264 streams, the
// hand-made corner cases, and bounded behaviour on truncated or crafted
// input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitstream/sps_parser.h"
#include "bitstream/Utils.h"
#include "test_util.h"

using testutil::Bytes;

namespace {

// Big-endian bit writer for hand-made SPS payloads.
class BitWriter {
public:
    // Writes the low n bits of v, highest first. The loop tests before it decrements, so n = 0
    // writes nothing, which ue relies on when its prefix is empty.
    void u(unsigned n, uint64_t v) {
        for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    }
    // Unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than its bit count.
    // For v = 3, x is 4 and len is 2, giving 00 100. The 64-bit type keeps v + 1 from wrapping for
    // 32-bit maximum values.
    void ue(uint64_t v) {
        uint64_t x = v + 1;
        unsigned len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        u(len + 1, x);
    }
    // Maps signed values onto the unsigned code in the order 0, 1, -1, 2, -2, so 1 becomes 1 and
    // -1 becomes 2.
    void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
    void bit(unsigned b) {
        // A fresh zero byte is added at each byte boundary, so only one bits have to be stored.
        if (m_bits % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    // rbsp_trailing_bits
    Bytes finish() {
        // The stop bit is written even when the data is already byte-aligned, which then adds a
        // whole 0x80 byte.
        bit(1);
        while (m_bits % 8) bit(0);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    size_t m_bits = 0;
};

// Inserts emulation-prevention bytes as an encoder would.
Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes a value of 0 to 3 could be taken for a start code or an escape.
        // Four zero bytes become 00 00 03 00 00: the count restarts at the inserted 3, and the
        // byte behind it counts again.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe a 1280x720 progressive picture: (79 + 1) x 16 columns and (44 + 1) x 16
// rows, with no crop and no VUI. Tests change only the fields they need.
struct SpsFields {
    unsigned profile = 66;
    unsigned level = 31;
    unsigned chromaFormat = 1;  // only written for high profiles
    uint64_t widthMbsMinus1 = 79;
    uint64_t heightUnitsMinus1 = 44;
    bool frameMbsOnly = true;
    bool crop = false;
    unsigned cropL = 0, cropR = 0, cropT = 0, cropB = 0;
    int aspectIdc = -1;  // -1: no VUI
    unsigned sarW = 0, sarH = 0;
    // Type 2 carries no further fields and type 0 carries one. make_sps does not write the fields
    // of type 1, so that case is built by hand further down.
    unsigned pocType = 2;
};

// Payload after the NAL header byte.
Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.u(8, f.profile);
    w.u(8, 0);
    w.u(8, f.level);
    w.ue(0);  // seq_parameter_set_id
    // Only high profiles carry the chroma and bit depth fields; for profile 66 a reader must
    // assume 4:2:0. Writing them for other profiles would shift everything behind them.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        w.ue(f.chromaFormat);
        // The separate colour plane flag exists only for 4:4:4.
        if (f.chromaFormat == 3) w.u(1, 0);
        // Luma and chroma bit depth, both as an offset from 8, followed by the transform bypass
        // flag.
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, 0);  // no scaling matrix
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.pocType);
    if (f.pocType == 0) w.ue(2);
    w.ue(1);  // max_num_ref_frames
    w.u(1, 0);
    w.ue(f.widthMbsMinus1);
    w.ue(f.heightUnitsMinus1);
    w.u(1, f.frameMbsOnly);
    // The macroblock-adaptive frame/field flag is present only when field coding is allowed.
    if (!f.frameMbsOnly) w.u(1, 0);
    w.u(1, 1);  // direct_8x8_inference_flag
    w.u(1, f.crop);
    if (f.crop) {
        w.ue(f.cropL);
        w.ue(f.cropR);
        w.ue(f.cropT);
        w.ue(f.cropB);
    }
    w.u(1, f.aspectIdc >= 0);
    if (f.aspectIdc >= 0) {
        w.u(1, 1);
        w.u(8, unsigned(f.aspectIdc));
        // The value 255 means that the ratio follows as two 16-bit numbers; lower values refer to
        // a fixed table.
        if (f.aspectIdc == 255) {
            w.u(16, f.sarW);
            w.u(16, f.sarH);
        }
        // Exactly eight one-bit flags remain in the VUI when each of them is zero, so a single
        // zero byte covers them.
        w.u(8, 0);  // the remaining VUI flags, all absent
    }
    // Escaping comes last because it works on whole bytes, including the one that holds the stop
    // bit.
    return escape(w.finish());
}

// 4095 macroblocks wide, cropped by 2 x (16383 + 8191) columns.
SpsFields escaped_fields() {
    // The width is 4095 x 16 = 65520, less 2 x 24574 = 49148, which leaves 16372. The codes for
    // 16383 and 8191 are powers of two after adding 1, so 14 zeros from the first and 13 from the
    // second meet in one run of 27.
    SpsFields f;
    f.widthMbsMinus1 = 4094;
    f.crop = true;
    f.cropL = 16383;
    f.cropR = 8191;
    return f;
}

// Holds the results of both readers for the same bytes. w and h start at 99 so that a failing call
// must be seen to set them to 0.
struct Parsed {
    int ok = 0;
    h264_sps_info_t info{};
    bool utilsOk = false;
    uint32_t w = 99, h = 99;
};

Parsed parse(const Bytes& sps) {
    Parsed p;
    // Exact-size heap copy so any over-read is caught by the sanitizers.
    std::vector<uint8_t> copy(sps);
    // Both readers take the payload without the NAL header byte and with its escape bytes still in
    // place.
    p.ok = h264_parse_sps(copy.data(), int(copy.size()), &p.info);
    p.utilsOk = Utils::get_width_and_heigth_from_sps(copy.data(), int(copy.size()), &p.w, &p.h);
    return p;
}

TEST(SpsParser, HandMadeSizesAndAspectRatios) {
    struct Case {
        const char* name;
        SpsFields f;
        unsigned width, height, sarNum, sarDen;
    };
    std::vector<Case> cases;
    {
        Case c{"1280x720", {}, 1280, 720, 0, 0};
        cases.push_back(c);
    }
    {
        Case c{"1920x1080 from 68 rows, bottom crop 4", {}, 1920, 1080, 0, 0};
        // 120 x 16 gives 1920 columns and 68 x 16 gives 1088 rows. In progressive 4:2:0 a crop
        // unit is two rows, so 4 units remove 8 and leave 1080.
        c.f.widthMbsMinus1 = 119;
        c.f.heightUnitsMinus1 = 67;
        c.f.crop = true;
        c.f.cropB = 4;
        cases.push_back(c);
    }
    {
        Case c{"aspect_ratio_idc 1", {}, 1280, 720, 1, 1};
        c.f.aspectIdc = 1;
        cases.push_back(c);
    }
    {
        Case c{"aspect_ratio_idc 255, 4:3", {}, 1280, 720, 4, 3};
        c.f.aspectIdc = 255;
        c.f.sarW = 4;
        c.f.sarH = 3;
        cases.push_back(c);
    }
    {
        Case c{"aspect_ratio_idc 16", {}, 1280, 720, 2, 1};
        // Entry 16 is the last one in the standard's table and stands for 2:1.
        c.f.aspectIdc = 16;
        cases.push_back(c);
    }
    {
        Case c{"reserved aspect_ratio_idc leaves 0:0", {}, 1280, 720, 0, 0};
        c.f.aspectIdc = 17;
        cases.push_back(c);
    }
    {
        // Field coding: map units are field MB rows, crop units two lines.
        Case c{"interlaced 720x576, crop in field units", {}, 720, 572, 0, 0};
        c.f.widthMbsMinus1 = 44;
        // 18 map units x 16 rows x 2 fields make 576 lines. One crop unit is 2 for 4:2:0 chroma
        // times 2 for fields, so 4 lines go and 572 remain.
        c.f.heightUnitsMinus1 = 17;
        c.f.frameMbsOnly = false;
        c.f.crop = true;
        c.f.cropB = 1;  // 4 lines
        c.f.cropT = 0;
        // Also covers the extra field that picture order count type 0 puts before the size.
        c.f.pocType = 0;
        cases.push_back(c);
    }
    {
        // 4:4:4 crops in single samples.
        Case c{"High 4:4:4 odd crop", {}, 321, 241, 0, 0};
        c.f.profile = 244;
        c.f.chromaFormat = 3;
        c.f.widthMbsMinus1 = 20;   // 336
        c.f.heightUnitsMinus1 = 15; // 256
        // Without chroma subsampling the unit is one sample, so 336 - 15 = 321 and 256 - 15 = 241.
        // Odd sizes like these cannot result from 4:2:0 cropping.
        c.f.crop = true;
        c.f.cropR = 15;
        c.f.cropB = 15;
        cases.push_back(c);
    }
    {
        // Long runs of zero bits in the crop offsets force emulation-
        // prevention bytes; read as they stand they would shift the syntax.
        Case c{"escaped payload", escaped_fields(), 16372, 720, 0, 0};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sps = make_sps(c.f);
        Parsed p = parse(sps);
        ASSERT_EQ(p.ok, 1) << testutil::hex(sps);
        EXPECT_EQ(p.info.width, c.width);
        EXPECT_EQ(p.info.height, c.height);
        EXPECT_EQ(p.info.sar_num, c.sarNum);
        EXPECT_EQ(p.info.sar_den, c.sarDen);
        EXPECT_EQ(p.info.profile_idc, c.f.profile);
        EXPECT_EQ(p.info.level_idc, c.f.level);
        // The Utils reader must agree with the struct reader on each of these sizes.
        EXPECT_TRUE(p.utilsOk);
        EXPECT_EQ(p.w, c.width);
        EXPECT_EQ(p.h, c.height);
    }
}

// Guards the "escaped payload" case above: if the payload held no escape byte, that case would
// pass without testing their removal.
TEST(SpsParser, EscapedPayloadReallyContainsEmulationPrevention) {
    Bytes sps = make_sps(escaped_fields());
    bool found = false;
    for (size_t i = 2; i < sps.size(); ++i) {
        found = found || (sps[i - 2] == 0 && sps[i - 1] == 0 && sps[i] == 3);
    }
    EXPECT_TRUE(found) << testutil::hex(sps);
}

TEST(SpsParser, MalformedInputIsRejectedWithoutHangOrOverread) {
    SpsFields f;
    f.widthMbsMinus1 = 119;
    f.heightUnitsMinus1 = 67;
    f.crop = true;
    f.cropB = 4;
    f.aspectIdc = 255;
    f.sarW = 4;
    f.sarH = 3;
    const Bytes good = make_sps(f);

    // Every truncation: the size is either complete and right, or refused.
    for (size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + long(n));
        Parsed p = parse(cut);
        // A cut inside the VUI may still succeed, because the size fields come before it. A cut
        // before the end of the crop fields must not yield the uncropped 1088 rows.
        if (p.ok) {
            EXPECT_EQ(p.info.width, 1920) << n;
            EXPECT_EQ(p.info.height, 1080) << n;
        } else {
            EXPECT_EQ(p.info.width, 0) << n;
            EXPECT_FALSE(p.utilsOk) << n;
            // These began at 99, so the reader itself has to clear them on failure.
            EXPECT_EQ(p.w, 0u) << n;
            EXPECT_EQ(p.h, 0u) << n;
        }
    }

    struct Bad {
        const char* name;
        Bytes sps;
    };
    std::vector<Bad> bad;
    // Without a single one bit the prefix of an Exp-Golomb code never ends, so the reader must
    // stop at the end of the data or at a length limit.
    bad.push_back({"all zero bits (endless Exp-Golomb prefix)", Bytes(200, 0)});
    {
        Bytes b = {66, 0, 31};
        b.insert(b.end(), 40, 0);  // 320 zero bits where a ue(v) starts
        bad.push_back({"zero run longer than 32 bits", b});
    }
    {
        SpsFields w;
        // The code itself is valid, with 31 leading zeros. The product (0xFFFFFFFE + 1) x 16 does
        // not fit in 32 bits and would otherwise wrap to a wrong width.
        w.widthMbsMinus1 = 0xFFFFFFFEull;  // 32-bit maximum
        bad.push_back({"width overflow", make_sps(w)});
    }
    {
        SpsFields c;
        c.crop = true;
        // 700 units of two columns are 1400, so an unsigned subtraction from 1280 would wrap to a
        // huge width.
        c.cropR = 700;  // more than the 1280 columns
        bad.push_back({"crop larger than the picture", make_sps(c)});
    }
    {
        // Written by hand up to the cycle count, because SpsFields has no members for this type.
        // The count says how many offsets follow, so an unchecked value would drive a long loop.
        BitWriter w;
        w.u(8, 66);
        w.u(8, 0);
        w.u(8, 31);
        w.ue(0);
        w.ue(0);
        w.ue(1);        // poc type 1
        w.u(1, 0);
        w.se(0);
        w.se(0);
        w.ue(100000);   // cycle far beyond 255
        bad.push_back({"picture-order cycle out of range", escape(w.finish())});
    }
    {
        BitWriter w;
        // The chroma format is read only for high profiles, so profile 66 would not reach this
        // check.
        w.u(8, 100);
        w.u(8, 0);
        w.u(8, 31);
        w.ue(0);
        w.ue(7);  // chroma_format_idc beyond 3
        bad.push_back({"chroma_format_idc out of range", escape(w.finish())});
    }
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Parsed p = parse(b.sps);
        EXPECT_EQ(p.ok, 0);
        EXPECT_EQ(p.info.width, 0);
        EXPECT_FALSE(p.utilsOk);
    }
    h264_sps_info_t info;
    // Null data, a negative size and a null result pointer are reported as an ordinary failure.
    EXPECT_EQ(h264_parse_sps(nullptr, 10, &info), 0);
    EXPECT_EQ(h264_parse_sps(good.data(), -1, &info), 0);
    EXPECT_EQ(h264_parse_sps(good.data(), int(good.size()), nullptr), 0);
    EXPECT_FALSE(Utils::get_width_and_heigth_from_sps(good.data(), int(good.size()), nullptr, nullptr));
}

// First SPS of an Annex-B stream, without its header byte.
Bytes first_sps_payload(const Bytes& stream) {
    for (const auto& n : testutil::split_nal_units(stream)) {
        // The low five bits of the header are the H.264 unit type, and 7 is an SPS. The size test
        // ensures that at least one byte is left behind the header.
        if (n.size > 1 && (n.data[0] & 0x1F) == 7) {
            return Bytes(n.data + 1, n.data + n.size);
        }
    }
    return {};
}

TEST(SpsParser, MatchesFfprobeOnX264Streams) {
    if (!testutil::have_tool("ffmpeg") || !testutil::have_tool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
    struct Case {
        const char* name;
        testutil::VideoFixture v;
    };
    auto fx = [](int w, int h, const char* pix, const char* profile, const char* params) {
        testutil::VideoFixture v;
        v.width = w;
        v.height = h;
        v.frames = 2;
        v.pixFmt = pix;
        v.profile = profile;
        v.encoderParams = params;
        return v;
    };
    // Sizes that are not whole macroblocks make the encoder write a crop. For 330x186 the coded
    // size is 336x192, so 6 columns and 6 rows are removed. Interlaced streams round the height up
    // to 32, so 360 becomes 384.
    const std::vector<Case> cases = {
        {"1280x720 default", fx(1280, 720, "", "", "")},
        {"1920x1080", fx(1920, 1080, "", "", "")},
        {"odd crop 4:2:0 330x186", fx(330, 186, "", "", "")},
        {"baseline 176x144", fx(176, 144, "", "baseline", "")},
        {"interlaced 720x576", fx(720, 576, "", "", "interlaced=1")},
        {"interlaced with crop 640x360", fx(640, 360, "", "", "interlaced=1")},
        {"High 4:4:4 odd size 321x241", fx(321, 241, "yuv444p", "high444", "")},
        {"High 4:2:2 interlaced 322x242", fx(322, 242, "yuv422p", "high422", "interlaced=1")},
        {"High 10 352x200", fx(352, 200, "yuv420p10le", "high10", "")},
        {"JVT scaling matrices 4:4:4", fx(200, 120, "yuv444p", "high444", "cqm=jvt")},
        {"sample aspect ratio 4:3", fx(320, 240, "", "", "")},
        {"sample aspect ratio 40:33", fx(352, 288, "", "", "")},
    };
    testutil::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("s" + std::to_string(index++) + ".h264");
        std::string log;
        testutil::VideoFixture v = c.v;
        std::string name = c.name;
        // Names containing "aspect ratio" must end in a space and W:H, since the ratio is cut from
        // the text after the last space. "4:3" becomes setsar=4/3.
        if (name.find("aspect ratio") != std::string::npos) {
            std::string ratio = name.substr(name.rfind(' ') + 1);
            ratio[ratio.find(':')] = '/';  // filter options are colon-separated
            v.extraArgs = "-vf setsar=" + ratio;
        }
        ASSERT_TRUE(testutil::make_h264_fixture(path, v, &log)) << log;
        int w = 0, h = 0;
        ASSERT_TRUE(testutil::ffprobe_video_size(path, w, h));
        Bytes sps = first_sps_payload(testutil::read_file(path));
        ASSERT_FALSE(sps.empty());
        Parsed p = parse(sps);
        ASSERT_EQ(p.ok, 1) << testutil::hex(sps);
        EXPECT_EQ(int(p.info.width), w);
        EXPECT_EQ(int(p.info.height), h);
        EXPECT_EQ(int(p.w), w);
        EXPECT_EQ(int(p.h), h);
        // The payload starts with the profile byte, then the constraint flags, then the level.
        EXPECT_EQ(p.info.profile_idc, sps[0]);
        EXPECT_EQ(p.info.level_idc, sps[2]);
        auto sar = testutil::run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=sample_aspect_ratio -of csv=p=0 " + testutil::shell_quote(path));
        unsigned num = 0, den = 0;
        // For a stream without a known ratio ffprobe prints N/A or a zero numerator, and the
        // comparison is left out.
        if (std::sscanf(sar.out.c_str(), "%u:%u", &num, &den) == 2 && num != 0) {
            EXPECT_EQ(p.info.sar_num, num) << sar.out;
            EXPECT_EQ(p.info.sar_den, den) << sar.out;
        }
        // Here the ratio is also compared with the one requested, so these cases do not depend on
        // what ffprobe printed.
        if (name.find("aspect ratio") != std::string::npos) {
            EXPECT_EQ(std::to_string(p.info.sar_num) + ":" + std::to_string(p.info.sar_den),
                      name.substr(name.rfind(' ') + 1));
        }
    }
}

TEST(Utils, Base64DecodeStopsAtFirstForeignCharacter) {
    struct Case {
        const char* in;
        std::string out;
    };
    // Covers no, one and two padding characters. The last row needs an explicit length because its
    // output contains zero bytes, at which a plain C string would end.
    const std::vector<Case> cases = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"TWFu!TWFu", "Man"},
        {"AP8A", std::string("\0\xff\0", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The length function has to leave room for a terminator, even for empty input, since
        // out[n] is read below. The 'x' fill shows whether that terminator was written.
        std::vector<char> out(size_t(Utils::Base64decode_len(c.in)), 'x');
        int n = Utils::Base64decode(out.data(), c.in);
        // The returned count leaves out the terminator.
        ASSERT_EQ(n, int(c.out.size()));
        EXPECT_EQ(std::string(out.data(), size_t(n)), c.out);
        EXPECT_EQ(out[size_t(n)], '\0');
    }
}

TEST(Utils, RandomStringAndHexDump) {
    char buf[33];
    // Upper-case X is outside the accepted characters, so a position left unwritten fails the
    // check below.
    std::memset(buf, 'X', sizeof(buf));
    Utils::gen_randrom_str(buf, 32);
    EXPECT_EQ(buf[32], '\0');
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'z')) << buf[i];
    }

    // 33 bytes are one more than a full row of 32, so both the row break and a partly filled row
    // are covered.
    std::vector<uint8_t> bytes(33);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    testing::internal::CaptureStdout();
    Utils::hex_dump(bytes.data(), int(bytes.size()));
    std::string text = testing::internal::GetCapturedStdout();
    std::string expected;
    char cell[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The 32nd byte ends its row with a newline instead of a space. The 33rd, 0x20, is
        // followed by a space and then by the closing newline added after the loop.
        std::snprintf(cell, sizeof(cell), (i + 1) % 32 == 0 ? "%02x\n" : "%02x ", bytes[i]);
        expected += cell;
    }
    expected += "\n";
    EXPECT_EQ(text, expected);
}

}  // namespace
