// Private NAL units: the byte layout of every unit in both framings and both
// codecs, user-data escaping, recognition, refusal of bad sizes, and user
// data surviving an Annex-B split by FFmpeg's own NAL-unit splitter (which
// follows the byte-stream rules: zero bytes before a start code are padding).
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "private_nalu.h"
#include "test_util.h"

using testutil::bytes;
using testutil::Bytes;
using testutil::concat;
using testutil::hex;

// ---- FFmpeg's NAL-unit splitter (libavcodec/h2645_parse.h, 4.3) ----
// The static build exports it but does not install its header; these
// mirror the 4.3 layout (the build pins FFmpeg 4.3, bitstream reader uncached).
extern "C" {
// These four structs are overlaid on memory that FFmpeg itself fills, so field order, types and
// padding must match the library being linked. Nothing checks this at compile time: one field
// added or swapped shifts every later member, and ffmpeg_split would then read wrong pointers and
// sizes.
struct FfGetBitContext {
    const uint8_t *buffer, *buffer_end;
    int index;
    int size_in_bits;
    int size_in_bits_plus8;
};
// Elements of this type are indexed as an array through FfH2645Packet::nals, so the total size
// matters as much as the offsets. Fields the test doesn't read, gb included, still have to stay
// for unit 1 and later to be found at the right address.
struct FfH2645NAL {
    uint8_t* rbsp_buffer;
    int size;
    const uint8_t* data;
    int size_bits;
    int raw_size;
    const uint8_t* raw_data;
    FfGetBitContext gb;
    int type;
    int temporal_id;
    int nuh_layer_id;
    int skipped_bytes;
    int skipped_bytes_pos_size;
    int* skipped_bytes_pos;
    int ref_idc;
};
struct FfH2645RBSP {
    uint8_t* rbsp_buffer;
    void* rbsp_buffer_ref;
    int rbsp_buffer_alloc_size;
    int rbsp_buffer_size;
};
// The caller owns this struct, while the arrays it points to belong to FFmpeg and are released by
// ff_h2645_packet_uninit.
struct FfH2645Packet {
    FfH2645NAL* nals;
    FfH2645RBSP rbsp;
    int nb_nals;
    int nals_allocated;
    unsigned nal_buffer_size;
};
// The library exports this function under its C name, so the linker matches the name alone. A
// parameter list that differs from the library's would still link and then misbehave at run time.
int ff_h2645_packet_split(FfH2645Packet* pkt, const uint8_t* buf, int length, void* logctx, int is_nalff,
                          int nal_length_size, enum AVCodecID codec_id, int small_padding, int use_ref);
void ff_h2645_packet_uninit(FfH2645Packet* pkt);
}

namespace {

struct FfUnit {
    int type;
    Bytes rbsp;  // emulation prevention removed by FFmpeg
};

// The NAL units FFmpeg finds in an Annex-B buffer.
std::vector<FfUnit> ffmpeg_split(const Bytes& annexb, bool hevc) {
    // The splitter treats what is already in the packet as buffers left from an earlier call that
    // it may reuse or grow, so the packet has to start zeroed.
    FfH2645Packet pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    // FFmpeg reads up to 64 bytes of padding past the end.
    Bytes padded = annexb;
    padded.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::vector<FfUnit> units;
    // The length passed is that of the unpadded stream, so the padding zeros are readable but are
    // not parsed as part of the last unit. The two zeros after the log context select start-code
    // parsing instead of length-prefixed parsing.
    const int ret = ff_h2645_packet_split(&pkt, padded.data(), static_cast<int>(annexb.size()), nullptr, 0, 0,
                                          hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, 0, 0);
    // On an error the returned vector stays empty, which callers notice through their check of the
    // unit count.
    if (ret >= 0) {
        for (int i = 0; i < pkt.nb_nals; ++i)
            units.push_back({pkt.nals[i].type, Bytes(pkt.nals[i].data, pkt.nals[i].data + pkt.nals[i].size)});
    }
    // The unit bytes must be copied out before this call, because the data pointers refer to the
    // packet's own buffers or to `padded`. It also runs after a failed split, to release whatever
    // was allocated by then.
    ff_h2645_packet_uninit(&pkt);
    return units;
}

// Returns the unit cut to the size the builder reports, or an empty vector when the builder
// refuses and reports 0. The buffer starts as 0xEE rather than zero, so a byte that is counted but
// not written shows up in the comparison.
Bytes build_fixed(private_nalu_kind kind, bool hevc, uint64_t ms, private_nalu_framing framing) {
    Bytes b(64, 0xEE);
    const size_t n = private_nalu_fixed(b.data(), b.size(), kind, hevc, ms, framing);
    b.resize(n);
    return b;
}

// A refused append shows up as an empty result, since the function's return value is dropped here;
// expect_survives checks for that.
Bytes build_user_data(const Bytes& data, bool hevc, private_nalu_framing framing = PRIVATE_NALU_START_CODE) {
    Bytes out;
    private_nalu_append_user_data(out, data.data(), data.size(), hevc, framing);
    return out;
}

// ---- the fixed units ----

struct FixedCase {
    // Also used as the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    private_nalu_kind kind;
    bool hevc;
    private_nalu_framing framing;
    // The complete expected unit, with its four-byte prefix.
    Bytes want;
};

// The bytes differ in each half and the top two are zero, so a wrong byte order or a dropped
// leading zero changes the field. Split into big-endian pairs it reads 00 00, 01 8C, 2F 3A, 4B 5C.
constexpr uint64_t kMs = 0x0000018C2F3A4B5CULL;
const Bytes kSC = bytes({0, 0, 0, 1});
// The eight time bytes in pairs with a separator between them: 8 + 3 = 11 bytes. The separators
// break up zero runs, so a time can't form a start code inside the field and needs no escaping.
// Local time uses BB, server time AA.
const Bytes kLocalField = bytes({0x00, 0x00, 0xBB, 0x01, 0x8C, 0xBB, 0x2F, 0x3A, 0xBB, 0x4B, 0x5C});
const Bytes kServerField = bytes({0x00, 0x00, 0xAA, 0x01, 0x8C, 0xAA, 0x2F, 0x3A, 0xAA, 0x4B, 0x5C});

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the same
// namespace as FixedCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedUnits : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedUnits, BytesSizeAndRecognition) {
    const FixedCase& c = GetParam();
    const Bytes got = build_fixed(c.kind, c.hevc, kMs, c.framing);
    EXPECT_EQ(hex(got), hex(c.want));
    // The reported size includes the prefix: an H.264 pause is 4 + 1 = 5 bytes, an H.265 time unit
    // 4 + 2 + 11 = 17.
    EXPECT_EQ(got.size(), private_nalu_fixed_size(c.kind, c.hevc));

    // The specific builders agree with the generic one.
    Bytes alt(32);
    // Stays 0 if no builder below matches the kind, which leaves `alt` empty and fails the
    // comparison.
    size_t n = 0;
    if (c.kind == PRIVATE_NALU_PAUSE) n = private_nalu_pause(alt.data(), alt.size(), c.hevc, c.framing);
    if (c.kind == PRIVATE_NALU_END_OF_STREAM) n = private_nalu_end_of_stream(alt.data(), alt.size(), c.hevc, c.framing);
    if (c.kind == PRIVATE_NALU_LOCAL_TIME || c.kind == PRIVATE_NALU_SERVER_TIME)
        n = private_nalu_time(alt.data(), alt.size(), kMs, c.kind, c.hevc, c.framing);
    alt.resize(n);
    EXPECT_EQ(hex(alt), hex(c.want));

    // The 0x77 already in the vector shows that appending keeps earlier content and adds the unit
    // behind it.
    Bytes vec = {0x77};
    ASSERT_TRUE(private_nalu_append(vec, c.kind, c.hevc, kMs, c.framing));
    EXPECT_EQ(hex(vec), hex(concat({bytes({0x77}), c.want})));

    // One byte short of the unit: refused, nothing written.
    Bytes shortBuf(got.size() - 1, 0xEE);
    EXPECT_EQ(private_nalu_fixed(shortBuf.data(), shortBuf.size(), c.kind, c.hevc, kMs, c.framing), 0u);
    EXPECT_EQ(shortBuf, Bytes(got.size() - 1, 0xEE));

    // The recognition and reading functions take the unit from its header on, so the prefix is
    // skipped here whichever framing was used.
    const uint8_t* nal = got.data() + PRIVATE_NALU_PREFIX_SIZE;
    const size_t nalSize = got.size() - PRIVATE_NALU_PREFIX_SIZE;
    EXPECT_EQ(private_nalu_identify(nal, nalSize, c.hevc), c.kind);
    // The other codec's reading of the same bytes is not ours.
    EXPECT_EQ(private_nalu_identify(nal, nalSize, !c.hevc), PRIVATE_NALU_NONE);
    // The return value must be false for pause and end-of-stream units; the two outputs are only
    // meaningful, and only checked, when it is true.
    uint64_t ms = 0;
    private_nalu_kind timeKind = PRIVATE_NALU_NONE;
    const bool isTime = c.kind == PRIVATE_NALU_LOCAL_TIME || c.kind == PRIVATE_NALU_SERVER_TIME;
    EXPECT_EQ(private_nalu_read_time(nal, nalSize, c.hevc, &ms, &timeKind), isTime);
    if (isTime) {
        EXPECT_EQ(ms, kMs);
        EXPECT_EQ(timeKind, c.kind);
    }
}

// An H.264 pause is one byte long, so its length prefix 00 00 00 01 equals the start code and both
// framings give the same five bytes. That row alone can't tell the framings apart; the longer
// units do.
INSTANTIATE_TEST_SUITE_P(
    Table, FixedUnits,
    ::testing::Values(
        FixedCase{"pause_h264", PRIVATE_NALU_PAUSE, false, PRIVATE_NALU_START_CODE, concat({kSC, bytes({0x11})})},
        FixedCase{"pause_h265", PRIVATE_NALU_PAUSE, true, PRIVATE_NALU_START_CODE, bytes({0, 0, 0, 1, 0x52, 0x01})},
        FixedCase{"eos_h264", PRIVATE_NALU_END_OF_STREAM, false, PRIVATE_NALU_START_CODE, concat({kSC, bytes({0x0B})})},
        FixedCase{"eos_h265", PRIVATE_NALU_END_OF_STREAM, true, PRIVATE_NALU_START_CODE,
                  concat({kSC, bytes({0x4A, 0x01})})},
        FixedCase{"local_h264", PRIVATE_NALU_LOCAL_TIME, false, PRIVATE_NALU_START_CODE,
                  concat({kSC, bytes({0x15}), kLocalField})},
        FixedCase{"local_h265", PRIVATE_NALU_LOCAL_TIME, true, PRIVATE_NALU_START_CODE,
                  concat({kSC, bytes({0x56, 0x01}), kLocalField})},
        FixedCase{"server_h264", PRIVATE_NALU_SERVER_TIME, false, PRIVATE_NALU_START_CODE,
                  concat({kSC, bytes({0x12}), kServerField})},
        FixedCase{"server_h265", PRIVATE_NALU_SERVER_TIME, true, PRIVATE_NALU_START_CODE,
                  concat({kSC, bytes({0x54, 0x01}), kServerField})},
        // FLV framing: the unit length in front (12 / 13 for the time units).
        FixedCase{"local_h264_len", PRIVATE_NALU_LOCAL_TIME, false, PRIVATE_NALU_LENGTH_PREFIX,
                  concat({bytes({0, 0, 0, 12, 0x15}), kLocalField})},
        FixedCase{"server_h265_len", PRIVATE_NALU_SERVER_TIME, true, PRIVATE_NALU_LENGTH_PREFIX,
                  concat({bytes({0, 0, 0, 13, 0x54, 0x01}), kServerField})},
        FixedCase{"eos_h265_len", PRIVATE_NALU_END_OF_STREAM, true, PRIVATE_NALU_LENGTH_PREFIX,
                  bytes({0, 0, 0, 2, 0x4A, 0x01})},
        FixedCase{"pause_h264_len", PRIVATE_NALU_PAUSE, false, PRIVATE_NALU_LENGTH_PREFIX, bytes({0, 0, 0, 1, 0x11})}),
    [](const ::testing::TestParamInfo<FixedCase>& i) { return std::string(i.param.name); });

// The values probe the field layout. Zero gives 00 00 BB 00 00 BB 00 00 BB 00 00, with no run
// above two zeros. The third value contains the separator bytes as data, so a reader has to go by
// position and not search for them. The last would contain 00 00 00 01 if the pairs were joined
// without separators.
TEST(TimeField, ExtremeValuesKeepTheirSeparators) {
    for (uint64_t ms : {0ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0000BBBB0000AAAAULL, 0x0000000100000001ULL}) {
        for (bool hevc : {false, true}) {
            const Bytes u = build_fixed(PRIVATE_NALU_LOCAL_TIME, hevc, ms, PRIVATE_NALU_START_CODE);
            ASSERT_EQ(u.size(), hevc ? 17u : 16u);
            // Starts at 1, which is not among the tested values, so a read that reports success
            // without storing anything is caught, for zero too.
            uint64_t back = 1;
            // The kind output is optional: null is passed for it here, and the read still has to
            // succeed.
            ASSERT_TRUE(private_nalu_read_time(u.data() + 4, u.size() - 4, hevc, &back, nullptr)) << hex(u);
            EXPECT_EQ(back, ms);
        }
    }
}

// A refusal is a return of 0 from the buffer builders and false from the vector one. User data is
// refused by the fixed builders because its size depends on the content.
TEST(FixedUnitsRefused, WrongKindNullAndBadFraming) {
    uint8_t buf[32];
    EXPECT_EQ(private_nalu_time(buf, sizeof(buf), kMs, PRIVATE_NALU_PAUSE, false), 0u);
    EXPECT_EQ(private_nalu_time(buf, sizeof(buf), kMs, PRIVATE_NALU_USER_DATA, true), 0u);
    EXPECT_EQ(private_nalu_fixed(buf, sizeof(buf), PRIVATE_NALU_USER_DATA, false), 0u);
    EXPECT_EQ(private_nalu_fixed(buf, sizeof(buf), PRIVATE_NALU_NONE, false), 0u);
    EXPECT_EQ(private_nalu_fixed(buf, sizeof(buf), static_cast<private_nalu_kind>(99), false), 0u);
    // The stated capacity is ample, so the refusal can only come from the null pointer.
    EXPECT_EQ(private_nalu_pause(nullptr, 64, false), 0u);
    EXPECT_EQ(private_nalu_pause(buf, sizeof(buf), false, static_cast<private_nalu_framing>(7)), 0u);
    // The existing content must come through a refused append unchanged, with no prefix or partial
    // unit left behind.
    Bytes v = {1, 2};
    EXPECT_FALSE(private_nalu_append(v, PRIVATE_NALU_USER_DATA, false));
    EXPECT_EQ(v, bytes({1, 2}));
}

// ---- user data ----

struct EscapeCase {
    const char* name;
    // The user's bytes before escaping, and what reading the unit must give back.
    Bytes data;
    Bytes payload;  // behind the header
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class UserDataEscaping : public ::testing::TestWithParam<EscapeCase> {};

// Each case runs for both codecs, since the escaping doesn't depend on the codec; only the header
// in front of it does.
TEST_P(UserDataEscaping, PayloadAndReadBack) {
    const EscapeCase& c = GetParam();
    for (bool hevc : {false, true}) {
        const Bytes header = hevc ? bytes({0x58, 0x01}) : bytes({0x16});
        const Bytes unit = build_user_data(c.data, hevc);
        EXPECT_EQ(hex(unit), hex(concat({kSC, header, c.payload}))) << (hevc ? "H.265" : "H.264");
        // private_nalu_user_data_size knows the length but not the content, so it is an upper
        // bound and may exceed the real unit size.
        EXPECT_LE(unit.size(), private_nalu_user_data_size(c.data.size(), hevc));

        const Bytes len = build_user_data(c.data, hevc, PRIVATE_NALU_LENGTH_PREFIX);
        // The length counts the header and the escaped payload but not its own four bytes. For
        // five_zeros in H.265 that is 2 + 7 = 9, so the prefix is 00 00 00 09. The unit is escaped
        // in this framing as well.
        const uint32_t n = static_cast<uint32_t>(header.size() + c.payload.size());
        EXPECT_EQ(hex(len),
                  hex(concat({bytes({int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)}),
                              header, c.payload})));

        Bytes back;
        ASSERT_TRUE(private_nalu_read_user_data(unit.data() + 4, unit.size() - 4, hevc, back));
        EXPECT_EQ(hex(back), hex(c.data));
        EXPECT_EQ(private_nalu_identify(unit.data() + 4, unit.size() - 4, hevc), PRIVATE_NALU_USER_DATA);
    }
}

// A 03 goes in when two zeros are followed by a byte of 0 to 3, and the zero count then restarts.
// Five zeros become 00 00 03 00 00 03 00: the third zero starts a new run, and the fifth meets two
// zeros again. A following 4 needs nothing, and a literal 03 after two zeros is escaped too, or
// the reader would drop it. Zeros at the very end get no 03, which is why expect_back tolerates
// their loss.
INSTANTIATE_TEST_SUITE_P(
    Table, UserDataEscaping,
    ::testing::Values(
        EscapeCase{"start_code_pattern", bytes({0, 0, 1}), bytes({0, 0, 3, 1})},
        EscapeCase{"four_zeros", bytes({0, 0, 0, 0}), bytes({0, 0, 3, 0, 0})},
        EscapeCase{"two_zeros", bytes({0, 0}), bytes({0, 0})},
        EscapeCase{"three_zeros", bytes({0, 0, 0}), bytes({0, 0, 3, 0})},
        EscapeCase{"zeros_then_four", bytes({0, 0, 4}), bytes({0, 0, 4})},
        EscapeCase{"each_small_value", bytes({0x41, 0, 0, 2, 0, 0, 3, 9}), bytes({0x41, 0, 0, 3, 2, 0, 0, 3, 3, 9})},
        EscapeCase{"trailing_zeros_after_text", bytes({'h', 'i', 0, 0}), bytes({'h', 'i', 0, 0})},
        EscapeCase{"five_zeros", bytes({0, 0, 0, 0, 0}), bytes({0, 0, 3, 0, 0, 3, 0})},
        EscapeCase{"no_zeros", bytes({'a', 'b', 'c'}), bytes({'a', 'b', 'c'})},
        EscapeCase{"one_byte", bytes({0x7F}), bytes({0x7F})}),
    [](const ::testing::TestParamInfo<EscapeCase>& i) { return std::string(i.param.name); });

TEST(UserDataSizes, BoundsAndRefusals) {
    // All zeros need the most escapes: one for every two bytes after the first two, so 4 zeros
    // take 1 and 5 take 2, that is (n - 1) / 2 rounded down.
    const Bytes zeros(PRIVATE_NALU_USER_DATA_MAX, 0);
    for (bool hevc : {false, true}) {
        EXPECT_EQ(private_nalu_user_data_size(0, hevc), 0u);
        EXPECT_EQ(private_nalu_user_data_size(PRIVATE_NALU_USER_DATA_MAX + 1, hevc), 0u);
        // The largest size_t would wrap around if the header or escapes were added to it before
        // the limit is checked, and could then come out as a small, plausible capacity.
        EXPECT_EQ(private_nalu_user_data_size(static_cast<size_t>(-1), hevc), 0u);
        // The worst case (all zeros) fits the stated capacity at the largest length.
        const size_t cap = private_nalu_user_data_size(zeros.size(), hevc);
        ASSERT_GT(cap, 0u);
        Bytes out(cap);
        const size_t n = private_nalu_user_data(out.data(), out.size(), zeros.data(), zeros.size(), hevc);
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, cap);
        // Reading back the largest payload shows that the reader accepts the full length the
        // writer allows, not only that the writer stays inside its buffer.
        Bytes back;
        ASSERT_TRUE(private_nalu_read_user_data(out.data() + 4, n - 4, hevc, back));
        EXPECT_EQ(back, zeros);

        // A valid byte and length, so that each call below has exactly one bad argument: null
        // data, null output, then zero length.
        uint8_t one = 0x42;
        uint8_t buf[16];
        EXPECT_EQ(private_nalu_user_data(buf, sizeof(buf), nullptr, 4, hevc), 0u);
        EXPECT_EQ(private_nalu_user_data(nullptr, 64, &one, 1, hevc), 0u);
        EXPECT_EQ(private_nalu_user_data(buf, sizeof(buf), &one, 0, hevc), 0u);
        Bytes v = {9};
        EXPECT_FALSE(private_nalu_append_user_data(v, zeros.data(), zeros.size() + 1, hevc));
        EXPECT_FALSE(private_nalu_append_user_data(v, nullptr, 3, hevc));
        EXPECT_EQ(v, bytes({9}));
    }
}

// The builder must measure the real unit rather than demand the worst-case capacity. The nine
// bytes here need two escapes, before the 01 and before the third zero of the second run, so the
// H.264 unit is 4 + 1 + 11 = 16 bytes. Sixteen bytes of room must do, and fifteen must be refused
// before anything is written.
TEST(UserDataSizes, TightBufferTakesExactlyTheUnit) {
    const Bytes data = bytes({0, 0, 1, 0, 0, 0, 7, 0, 0});
    const Bytes want = build_user_data(data, false);
    Bytes exact(want.size(), 0xEE);
    EXPECT_EQ(private_nalu_user_data(exact.data(), exact.size(), data.data(), data.size(), false), want.size());
    EXPECT_EQ(exact, want);
    Bytes shortBuf(want.size() - 1, 0xEE);
    EXPECT_EQ(private_nalu_user_data(shortBuf.data(), shortBuf.size(), data.data(), data.size(), false), 0u);
    EXPECT_EQ(shortBuf, Bytes(want.size() - 1, 0xEE));
}

// ---- recognition of units that are not ours ----

TEST(Recognition, OtherUnitsAndMalformedOnes) {
    struct Case {
        const char* name;
        Bytes nal;
        bool hevc;
    };
    const std::vector<Case> cases = {
        {"h264_sps", bytes({0x67, 0x42, 0x00, 0x1E}), false},
        {"h264_idr", bytes({0x65, 0x88, 0x84}), false},
        {"h264_pause_with_ref_idc", bytes({0x31}), false},
        {"h264_pause_with_payload", bytes({0x11, 0x00}), false},
        {"h264_user_data_empty", bytes({0x16}), false},
        {"h264_time_short", concat({bytes({0x15}), Bytes(kLocalField.begin(), kLocalField.end() - 1)}), false},
        {"h264_time_wrong_separator", concat({bytes({0x15}), kServerField}), false},
        {"h265_vps", bytes({0x40, 0x01, 0x0C}), true},
        {"h265_pause_other_tid", bytes({0x52, 0x02}), true},
        {"h265_eos_one_byte", bytes({0x4A}), true},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(private_nalu_identify(c.nal.data(), c.nal.size(), c.hevc), PRIVATE_NALU_NONE) << c.name;
        // The preset values here and in `ms` show that a failed read leaves its outputs as they
        // were.
        Bytes out = {1};
        EXPECT_FALSE(private_nalu_read_user_data(c.nal.data(), c.nal.size(), c.hevc, out)) << c.name;
        EXPECT_EQ(out, bytes({1}));
        uint64_t ms = 5;
        EXPECT_FALSE(private_nalu_read_time(c.nal.data(), c.nal.size(), c.hevc, &ms)) << c.name;
        EXPECT_EQ(ms, 5u);
    }
    // The size is non-zero, so the pointer itself has to be checked before the header is read.
    EXPECT_EQ(private_nalu_identify(nullptr, 4, false), PRIVATE_NALU_NONE);
}

// ---- round trip through an Annex-B split ----

// NAL units of an Annex-B stream by the byte-stream rules: a unit starts
// after 00 00 01 and ends before the next 00 00 00, 00 00 01 or the end of
// the stream; emulation prevention (the 03 of 00 00 03) is then removed.
std::vector<Bytes> standard_split(const Bytes& s) {
    // An independent reference that shares no code with the functions under test. Each returned
    // unit begins at its header and has its escapes removed.
    std::vector<Bytes> units;
    size_t i = 0;
    // The bound comes first, so a start code cut off by the end of the stream is neither read past
    // nor accepted.
    auto at_start_code = [&](size_t p) { return p + 2 < s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1; };
    while (i < s.size() && !at_start_code(i)) ++i;
    while (i < s.size()) {
        // Steps over 00 00 01. The extra leading zero of a four-byte start code has been skipped
        // already, as a byte between units. Since three bytes are consumed on each round, the loop
        // ends even when a unit is empty.
        i += 3;
        size_t end = i;
        while (end < s.size() && !(end + 2 < s.size() && s[end] == 0 && s[end + 1] == 0 && s[end + 2] <= 1)) ++end;
        Bytes rbsp;
        // Counts the zeros directly before the current byte. It restarts after a removed 03, so in
        // 00 00 03 00 00 03 00 both 03 bytes go and five zeros remain. Without the restart, a
        // literal 03 right after a removed one would be dropped too.
        int zeros = 0;
        for (size_t k = i; k < end; ++k) {
            if (zeros >= 2 && s[k] == 3) {
                zeros = 0;
                continue;
            }
            zeros = s[k] == 0 ? zeros + 1 : 0;
            rbsp.push_back(s[k]);
        }
        units.push_back(rbsp);
        // Resumes at the end of the unit, not behind it, because a start code may begin right
        // there. Surplus zeros are passed over one at a time until 00 00 01 lines up.
        i = end;
        while (i < s.size() && !at_start_code(i)) ++i;
    }
    return units;
}

// Fake parameter sets and slices: `before` + unit + `after` gives the unit
// in front of a frame (deferred user data) or ending one that the next
// frame follows (immediate user data in a stream of frames).
const Bytes kPs264 = bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E});
// None of these headers is a private one, so they come back as PRIVATE_NALU_NONE and don't disturb
// the count in expect_survives. The last byte is non-zero in each, so their own ends are not
// mistaken for padding.
const Bytes kSlice264 = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x80});
const Bytes kPs265 = bytes({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01});
const Bytes kSlice265 = bytes({0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x09, 0x80});

TEST(UserDataRoundTrip, SplitterDropsZerosBeforeAStartCode) {
    // The splitter itself: zeros in front of a start code are not unit bytes.
    const auto u = standard_split(bytes({0, 0, 0, 1, 0x16, 0x41, 0, 0, 0, 0, 1, 0x65, 0x88}));
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(hex(u[0]), "16 41");
    EXPECT_EQ(hex(u[1]), "65 88");
}

// What a receiver gets back of `data` from a split of Annex B data: the
// data itself when it does not end in a zero byte; else the data, possibly
// without some of its final zeros, which read as padding before the next
// start code. Never anything else.
void expect_back(const Bytes& got, const Bytes& data, const std::string& what) {
    // Without a final zero there is nothing a splitter could take for padding, so the match must
    // be exact.
    if (data.empty() || data.back() != 0) {
        EXPECT_EQ(hex(got), hex(data)) << what;
        return;
    }
    // This has to be a fatal check: the comparisons below walk `data` by the length of `got` and
    // would run past its end if `got` were longer. It leaves only this helper; the caller carries
    // on.
    ASSERT_LE(got.size(), data.size()) << what << ": " << hex(got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << what << ": " << hex(got);
    // Whatever is missing must consist of zeros only. For 41 00 00 01 00 00, getting back 41 00 00
    // 01 is accepted, but 41 alone is not, because the lost part would hold the 01.
    EXPECT_TRUE(std::all_of(data.begin() + static_cast<long>(got.size()), data.end(), [](uint8_t b) { return b == 0; }))
        << what << ": " << hex(got);
}

// Puts one unit through three ways of carrying it: the reference splitter, FFmpeg's splitter, and
// length-prefixed framing. The first two may cost final zeros; the third must be exact.
void expect_survives(const Bytes& data, bool hevc, const std::string& what) {
    const Bytes unit = build_user_data(data, hevc);
    ASSERT_FALSE(unit.empty()) << what;
    const size_t header = hevc ? 2 : 1;
    const Bytes& ps = hevc ? kPs265 : kPs264;
    const Bytes& slice = hevc ? kSlice265 : kSlice264;
    const bool allZero = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
    // The unit at the front, between two frames, and at the very end. In the last place no start
    // code follows, so up to two final zeros can stay in the unit.
    const Bytes streams[] = {concat({unit, ps, slice}), concat({ps, slice, unit, ps, slice}),
                             concat({ps, slice, unit})};
    for (const Bytes& stream : streams) {
        const auto units = standard_split(stream);
        int found = 0;
        for (const Bytes& u : units) {
            // Parameter sets and slices are skipped here, and so is a private unit reduced to its
            // bare header.
            if (private_nalu_identify(u.data(), u.size(), hevc) == PRIVATE_NALU_NONE) continue;
            ++found;
            expect_back(Bytes(u.begin() + static_cast<long>(header), u.end()), data, what + " in " + hex(stream));
        }
        // Zeros alone may leave nothing but the header, which is not a unit.
        if (allZero) {
            // Two zeros in H.264 show this: 16 00 00 in front of 00 00 00 01 shrinks to 16, which
            // is not recognised, while at the end of the stream the unit stays whole and is found
            // once.
            EXPECT_LE(found, 1) << what << " in " << hex(stream);
        } else {
            EXPECT_EQ(found, 1) << what << " in " << hex(stream);
        }
    }

    // FFmpeg's splitter on the same unit followed by a three-byte start code
    // (with a four-byte one it keeps that code's first zero in the unit in
    // front and leaves trailing zeros to the bit reader).
    Bytes next = slice;
    // Drops the first of the slice's three leading zeros, which leaves 00 00 01.
    next.erase(next.begin());
    const auto ff = ffmpeg_split(concat({ps, unit, next}), hevc);
    // Fatal, because ff[1] is used below: the order is parameter set, private unit, slice.
    ASSERT_EQ(ff.size(), 3u) << what;
    // The type FFmpeg takes from the header: 0x58 >> 1 is 44 for H.265, and 0x16 & 0x1F is 22 for
    // H.264.
    EXPECT_EQ(ff[1].type, hevc ? 44 : 22) << what;
    expect_back(Bytes(ff[1].rbsp.begin() + static_cast<long>(header), ff[1].rbsp.end()), data,
                what + " (FFmpeg) unit " + hex(unit));

    // Length-prefixed framing (FLV video tags) carries every byte.
    const Bytes framed = build_user_data(data, hevc, PRIVATE_NALU_LENGTH_PREFIX);
    ASSERT_GT(framed.size(), 4u) << what;
    // Decodes the prefix as a big-endian number. The bytes are widened before shifting, so the top
    // one can't reach the sign bit of an int.
    const size_t n = (size_t(framed[0]) << 24) | (size_t(framed[1]) << 16) | (size_t(framed[2]) << 8) | framed[3];
    // Must hold before `n` is handed to the reader, which would otherwise be told of more bytes
    // than `framed` has.
    ASSERT_EQ(n, framed.size() - 4) << what;
    Bytes back;
    ASSERT_TRUE(private_nalu_read_user_data(framed.data() + 4, n, hevc, back)) << what;
    // The length marks the end of the unit, so no start code is searched for and final zeros
    // survive. That is why this compares directly instead of using expect_back.
    EXPECT_EQ(hex(back), hex(data)) << what << " (length-prefixed)";
}

TEST(UserDataRoundTrip, ZeroEndingsLoseOnlyTheirZerosInAnnexB) {
    // Besides plain zero endings, the list has data that resembles the framing: 41 00 00 03 ends
    // like an escape and is sent as 41 00 00 03 03, and 00 00 00 01 67 looks like a start code
    // with a parameter set. The 256 zeros need 127 escapes.
    const std::vector<Bytes> cases = {
        bytes({0, 0}),
        bytes({0, 0, 0, 0}),
        bytes({'j', 's', 'o', 'n', 0, 0}),
        bytes({0x41, 0, 0, 3}),
        bytes({0x41, 0, 0, 1, 0, 0}),
        bytes({0, 0, 0, 1, 0x67, 0, 0, 0, 0}),
        bytes({0x80, 0, 0, 0, 0}),
        bytes({0x80, 0}),
        Bytes(256, 0),
    };
    for (bool hevc : {false, true}) {
        for (const Bytes& d : cases) expect_survives(d, hevc, hex(d) + (hevc ? " H.265" : " H.264"));
    }
}

// Random bytes rich in small values and zero runs, at the end too.
TEST(UserDataRoundTrip, RandomDataSurvivesTheSplit) {
    // The fixed seed makes a failing iteration reproducible with the same standard library; how
    // the distributions map the generator's output is up to that library.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> len(1, 48);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int iter = 0; iter < 1500; ++iter) {
        Bytes d(static_cast<size_t>(len(rng)));
        for (auto& b : d) {
            // Of the six equally likely picks, 0 and 1 give a zero, 2 to 4 give the bytes 1 to 3,
            // and 5 draws any byte. A third or more of the data is thus zeros on average, which
            // makes escapes and zero endings frequent.
            const int p = pick(rng);
            b = static_cast<uint8_t>(p <= 1 ? 0 : p <= 4 ? p - 1 : static_cast<int>(rng() & 0xFF));
        }
        // Odd iterations use H.265 and even ones H.264. The data goes into the message, so a
        // failure can be repeated without rerunning the sequence.
        expect_survives(d, (iter & 1) != 0, "iteration " + std::to_string(iter) + " " + hex(d));
        // A fatal assertion inside the helpers only returns from the helper, so the loop has to
        // look for failures itself. Stopping at the first one keeps the output readable.
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
