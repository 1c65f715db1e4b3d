// The payload cipher routines of our FFmpeg additions, called directly: the
// ChaCha20 key stream against libcrypto's, the per-NAL rule (splits,
// emulation-prevention removal, rebuilds, bounds), the audio rule and the
// frame rule. Expected bytes come from libcrypto (tests/support/stream_cipher)
// and from packets built so that each edge is hit on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>

extern "C" {
#include <libavformat/zrvk_avformat.h>
#include <libavutil/mem.h>
}

#include "stream_cipher.h"
#include "test_util.h"

using testutil::Bytes;
using testutil::bytes;
using testutil::concat;

namespace {

const std::string kKey64 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+-";
const std::string kKey32 = kKey64.substr(0, 32);

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

Packet make_packet(const Bytes& b) {
    Packet p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), int(b.size())), 0);
    if (!b.empty()) std::memcpy(p->data, b.data(), b.size());
    return p;
}

Bytes data_of(const AVPacket* p) { return Bytes(p->data, p->data + p->size); }

Bytes random_bytes(size_t n, uint32_t seed, bool avoidZeros = true) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
        if (avoidZeros && x < 4) x = uint8_t(x + 4);  // no accidental 00 00 0x patterns
    }
    return b;
}

Bytes be32(uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }

uint64_t rl64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// XOR of [from, end) with the key stream whose nonce and counter lie at
// `nonceAt` and `counterAt` of `b`.
Bytes xor_from(Bytes b, size_t from, size_t nonceAt, size_t counterAt, const std::string& key = kKey32) {
    streamcipher::chacha20_xor(b.data() + from, b.size() - from, key, b.data() + nonceAt, rl64(b.data() + counterAt));
    return b;
}

// A NAL unit entry: `prefix` (length field or start code, and the unit's
// first bytes), then `randomSize` bytes. Its protected region (from h + 256),
// once encrypted, begins with `cipher`: the plain text is made from the
// cipher text the test wants the encryptor to see.
Bytes entry_with_cipher(size_t h, const Bytes& prefix, size_t randomSize, const Bytes& cipher, uint32_t seed) {
    Bytes e = concat({prefix, random_bytes(randomSize, seed)});
    const size_t region = e.size() - h - 256;
    const Bytes ks = streamcipher::keystream(kKey32, e.data() + h + 244, rl64(e.data() + h + 248), region);
    for (size_t i = 0; i < cipher.size() && i < region; ++i) e[h + 256 + i] = uint8_t(cipher[i] ^ ks[i]);
    return e;
}

encrypt_context_parin fresh_context(const std::string& key = kKey32) {
    encrypt_context_parin c;
    std::memset(&c, 0x55, sizeof(c));  // init must set every field
    EXPECT_EQ(init_encrypt_context_parin(&c, key.c_str()), 0);
    return c;
}

// ---- key stream --------------------------------------------------------------

struct KeystreamCase {
    const char* name;
    size_t length;
    uint64_t counter;
};

std::ostream& operator<<(std::ostream& o, const KeystreamCase& c) { return o << c.name; }

class KeystreamTest : public ::testing::TestWithParam<KeystreamCase> {};

// The frame rule with a 64-character key XORs everything behind a 32-byte
// prefix that carries the nonce (bytes 16-23) and the counter (24-31): over
// zeros it yields the bare key stream.
TEST_P(KeystreamTest, MatchesLibcrypto) {
    const KeystreamCase& c = GetParam();
    const uint8_t nonce[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes frame(32 + c.length, 0);
    std::memcpy(frame.data() + 16, nonce, 8);
    for (int i = 0; i < 8; ++i) frame[24 + i] = uint8_t(c.counter >> (8 * i));
    const Bytes before = frame;
    relay2_frame_encrypt(1, 0, kKey64.c_str(), frame.data(), frame.data(), int(frame.size()));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 32), Bytes(before.begin(), before.begin() + 32));
    EXPECT_EQ(Bytes(frame.begin() + 32, frame.end()), streamcipher::keystream(kKey64, nonce, c.counter, c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, KeystreamTest,
    ::testing::Values(KeystreamCase{"Empty", 0, 7}, KeystreamCase{"OneByte", 1, 7}, KeystreamCase{"PartialBlock", 63, 7},
                      KeystreamCase{"OneBlock", 64, 7}, KeystreamCase{"BlockAndOne", 65, 7},
                      KeystreamCase{"ManyBlocks", 1000, 0},
                      KeystreamCase{"LowWordWraps", 200, 0xFFFFFFFEull},
                      KeystreamCase{"HighWordHolds", 130, 0x00000001FFFFFFFFull},
                      KeystreamCase{"WholeCounterWraps", 130, 0xFFFFFFFFFFFFFFFFull}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- per-NAL rule: round trips through the independent encryptor --------------

struct ShapeCase {
    const char* name;
    streamcipher::Split split;
    enum AVCodecID codec;
    std::function<Bytes()> plain;
};

// SPS, PPS and a slice whose cipher text needs escapes (00 00 00, 00 00 01,
// 00 00 02, 00 00 03, back to back).
Bytes length_form_frame() {
    const Bytes cipher = bytes({0x10, 0, 0, 0, 0x20, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 3, 0, 0, 0, 0, 0x30});
    const Bytes slice = entry_with_cipher(4, concat({be32(3000), bytes({0x65})}), 2999, cipher, 3);
    const Bytes sps = concat({bytes({0x67}), random_bytes(19, 1)});
    const Bytes pps = concat({bytes({0x68}), random_bytes(5, 2)});
    return concat({be32(20), sps, be32(6), pps, slice});
}

// 4-byte and 3-byte start codes, a large SEI, two large slices, a zero byte
// trailing a unit before a 4-byte start code.
Bytes start_code_frame() {
    const Bytes sc4 = bytes({0, 0, 0, 1}), sc3 = bytes({0, 0, 1});
    const Bytes cipher = bytes({0, 0, 1, 0x40, 0, 0, 0, 0, 0, 3, 0x50});
    const Bytes sei = entry_with_cipher(3, concat({sc3, bytes({0x06})}), 599, cipher, 4);
    const Bytes slice1 = entry_with_cipher(4, concat({sc4, bytes({0x65})}), 1999, cipher, 5);
    Bytes slice2 = entry_with_cipher(3, concat({sc3, bytes({0x41})}), 799, {}, 6);
    slice2.back() = 0x80;  // ends like an RBSP
    return concat({sc4, bytes({0x67, 0x42, 0x00, 0x1e}), sc3, bytes({0x68, 0xce, 0x3c, 0x80, 0x00}), sei, slice1,
                   slice2});
}

Bytes many_units() {
    Bytes out;
    for (int i = 0; i < 60; ++i) out = concat({out, be32(300), bytes({0x41}), random_bytes(299, uint32_t(100 + i))});
    return out;
}

std::ostream& operator<<(std::ostream& o, const ShapeCase& c) { return o << c.name; }

class NalRoundTripTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(NalRoundTripTest, DecryptsWhatTheEncryptorMade) {
    const ShapeCase& c = GetParam();
    const Bytes plain = c.plain();
    Bytes enc = plain;
    std::string why;
    ASSERT_TRUE(streamcipher::encrypt_nal_units(enc, kKey32, c.split, &why)) << why;
    ASSERT_NE(enc, plain);

    encrypt_context_parin ctx = fresh_context();
    Packet p = make_packet(enc);
    const bool startCodes = c.split == streamcipher::Split::StartCodes;
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), c.codec, startCodes ? 1 : 0), 0);
    EXPECT_EQ(data_of(p.get()), plain);
    EXPECT_EQ(ctx.length_prefixed, startCodes ? 0 : 1);
    // A rebuilt packet keeps the library's zeroed input padding.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(p->data[p->size + i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NalRoundTripTest,
    ::testing::Values(ShapeCase{"LengthFormWithEscapes", streamcipher::Split::Lengths, AV_CODEC_ID_H264, length_form_frame},
                      ShapeCase{"HevcLengthForm", streamcipher::Split::Lengths, AV_CODEC_ID_HEVC, length_form_frame},
                      ShapeCase{"MixedStartCodes", streamcipher::Split::StartCodes, AV_CODEC_ID_H264, start_code_frame},
                      ShapeCase{"SixtyUnits", streamcipher::Split::Lengths, AV_CODEC_ID_H264, many_units}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NalRule, EscapesAreRemovedAndLengthsRewritten) {
    const Bytes plain = length_form_frame();
    Bytes enc = plain;
    ASSERT_TRUE(streamcipher::encrypt_nal_units(enc, kKey32, streamcipher::Split::Lengths));
    // The encryptor had to add 03 bytes to the slice only; SPS and PPS are as they were.
    ASSERT_GT(enc.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 34, enc.begin()));
    EXPECT_EQ(Bytes(enc.begin() + 34, enc.begin() + 38), be32(uint32_t(enc.size() - 38)));

    encrypt_context_parin ctx = fresh_context();
    Packet p = make_packet(enc);
    const AVBufferRef* before = p->buf;
    ASSERT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_NE(p->buf, before);  // rebuilt
    EXPECT_EQ(p->size, int(plain.size()));
    EXPECT_EQ(Bytes(p->data + 34, p->data + 38), be32(3000));
}

// ---- per-NAL rule: edges with explicit expectations --------------------------

TEST(NalRule, ProtectedRegionStartsBehind256ClearBytes) {
    encrypt_context_parin ctx = fresh_context();
    // Exactly h + 256 bytes: nothing to decrypt, no copy.
    const Bytes exact = concat({be32(256), random_bytes(256, 7)});
    Packet p = make_packet(exact);
    const AVBufferRef* buf = p->buf;
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(data_of(p.get()), exact);
    EXPECT_EQ(p->buf, buf);

    // One byte more: that byte is the first of the key stream.
    const Bytes longer = concat({be32(257), random_bytes(257, 8)});
    p = make_packet(longer);
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(data_of(p.get()), xor_from(longer, 4 + 256, 4 + 244, 4 + 248));
}

TEST(NalRule, EscapePatternThatStartsBeforeTheRegionStays) {
    // 00 00 at h+254 and h+255, 03 at h+256: the 03 is cipher text, not an escape.
    Bytes unit = concat({be32(400), random_bytes(400, 9)});
    unit[4 + 254] = 0;
    unit[4 + 255] = 0;
    unit[4 + 256] = 3;
    encrypt_context_parin ctx = fresh_context();
    Packet p = make_packet(unit);
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(data_of(p.get()), xor_from(unit, 4 + 256, 4 + 244, 4 + 248));
}

struct BoundsCase {
    const char* name;
    int startcode;
    Bytes input;
    size_t decryptedUnit;  // bytes of the leading unit that must come out decrypted (0: none)
};

std::ostream& operator<<(std::ostream& o, const BoundsCase& c) { return o << c.name; }

class NalBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

// A unit that the split trusts is decrypted; bytes it cannot place (a length
// that runs past the end, fewer than 4 or 5 bytes left) stay as they are,
// also when the packet is rebuilt because of an escape in the first unit.
TEST_P(NalBoundsTest, BytesOutsideUnitsStay) {
    const BoundsCase& c = GetParam();
    encrypt_context_parin ctx = fresh_context();
    Packet p = make_packet(c.input);
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, c.startcode), 0);
    const Bytes out = data_of(p.get());
    const size_t h = 4;  // every case's leading unit has a 4-byte length field or start code
    if (c.decryptedUnit == 0) {
        EXPECT_EQ(out, c.input);
        return;
    }
    // Escapes in the leading unit (if any) are gone; the rest is byte for byte the input.
    Bytes unit(c.input.begin(), c.input.begin() + long(c.decryptedUnit));
    Bytes expectUnit = unit;
    for (size_t i = h + 256; i + 2 < expectUnit.size();) {
        if (expectUnit[i] == 0 && expectUnit[i + 1] == 0 && expectUnit[i + 2] == 3) {
            expectUnit.erase(expectUnit.begin() + long(i) + 2);
            i += 2;
        } else {
            ++i;
        }
    }
    if (!c.startcode && expectUnit.size() != unit.size()) {
        const Bytes len = be32(uint32_t(expectUnit.size() - 4));
        std::copy(len.begin(), len.end(), expectUnit.begin());
    }
    expectUnit = xor_from(expectUnit, h + 256, h + 244, h + 248);
    const Bytes rest(c.input.begin() + long(c.decryptedUnit), c.input.end());
    EXPECT_EQ(out, concat({expectUnit, rest}));
}

Bytes unit_with_escape() {
    Bytes u = concat({be32(500), random_bytes(500, 11)});
    u[4 + 300] = 0;
    u[4 + 301] = 0;
    u[4 + 302] = 3;
    return u;
}

Bytes annexb_unit_with_escape() {
    Bytes u = concat({bytes({0, 0, 0, 1, 0x65}), random_bytes(499, 12)});
    u[4 + 300] = 0;
    u[4 + 301] = 0;
    u[4 + 302] = 3;
    return u;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NalBoundsTest,
    ::testing::Values(
        BoundsCase{"LengthRunsPastTheEnd", 0, concat({be32(300), random_bytes(300, 13), be32(5000), random_bytes(100, 14)}), 304},
        BoundsCase{"LengthRunsPastTheEndAfterRebuild", 0,
                   concat({unit_with_escape(), be32(5000), random_bytes(100, 14)}), 504},
        BoundsCase{"TwoBytesBehindTheLastUnit", 0, concat({unit_with_escape(), bytes({0x12, 0x34})}), 504},
        BoundsCase{"FirstLengthRunsPastTheEnd", 0, concat({be32(0x7FFFFFFF), random_bytes(400, 15)}), 0},
        BoundsCase{"MaximalLength", 0, concat({be32(0xFFFFFFFF), random_bytes(400, 16)}), 0},
        BoundsCase{"FourBytes", 0, be32(0), 0},
        BoundsCase{"EndOfSequenceBehindAStartCode", 1,
                   concat({annexb_unit_with_escape(), bytes({0, 0, 1, 0x0b})}), 504},
        BoundsCase{"EmptyStartCodePacket", 1, Bytes{}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NalRule, FirstStartCodeCallSwitchesTheContextForGood) {
    const Bytes plain = start_code_frame();
    Bytes enc = plain;
    ASSERT_TRUE(streamcipher::encrypt_nal_units(enc, kKey32, streamcipher::Split::StartCodes));

    // A context that never saw the flag reads 00 00 00 01 as a length of 1.
    encrypt_context_parin lengths = fresh_context();
    Packet p = make_packet(enc);
    h2645_decrypt_parin(&lengths, p.get(), AV_CODEC_ID_H264, 0);
    EXPECT_NE(data_of(p.get()), plain);

    encrypt_context_parin ctx = fresh_context();
    Packet first = make_packet(enc);
    ASSERT_EQ(h2645_decrypt_parin(&ctx, first.get(), AV_CODEC_ID_H264, 1), 0);
    EXPECT_EQ(ctx.length_prefixed, 0);
    Packet second = make_packet(enc);
    ASSERT_EQ(h2645_decrypt_parin(&ctx, second.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(ctx.length_prefixed, 0);
    EXPECT_EQ(data_of(second.get()), plain);
}

TEST(NalRule, LeavesOtherPacketsAlone) {
    encrypt_context_parin ctx = fresh_context();
    const Bytes big = concat({be32(400), random_bytes(400, 17)});
    struct {
        const char* what;
        Bytes data;
        enum AVCodecID codec;
    } cases[] = {{"four bytes", bytes({0, 0, 1, 0x65}), AV_CODEC_ID_H264},
                 {"other codec", big, AV_CODEC_ID_MPEG4},
                 {"audio codec", big, AV_CODEC_ID_AAC}};
    for (const auto& c : cases) {
        Packet p = make_packet(c.data);
        EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), c.codec, 0), 0) << c.what;
        EXPECT_EQ(data_of(p.get()), c.data) << c.what;
    }
    EXPECT_EQ(h2645_decrypt_parin(nullptr, nullptr, AV_CODEC_ID_H264, 0), 0);
}

TEST(NalRule, ShortKeyIsRefusedAndDecryptsNothing) {
    encrypt_context_parin ctx;
    const std::string shortKey = kKey32.substr(0, 31);
    EXPECT_EQ(init_encrypt_context_parin(&ctx, shortKey.c_str()), AVERROR(EINVAL));
    EXPECT_EQ(init_encrypt_context_parin(&ctx, nullptr), AVERROR(EINVAL));
    const Bytes big = concat({be32(400), random_bytes(400, 18)});
    Packet p = make_packet(big);
    EXPECT_EQ(h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(audio_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_AAC, 0), 0);
    EXPECT_EQ(data_of(p.get()), big);
}

TEST(NalRule, PacketWithoutAWritableBufferIsCopiedFirst) {
    const Bytes plain = length_form_frame();
    Bytes enc = plain;
    ASSERT_TRUE(streamcipher::encrypt_nal_units(enc, kKey32, streamcipher::Split::Lengths));
    Packet owner = make_packet(enc);
    Packet shared(av_packet_alloc());
    ASSERT_EQ(av_packet_ref(shared.get(), owner.get()), 0);  // two references: not writable
    encrypt_context_parin ctx = fresh_context();
    ASSERT_EQ(h2645_decrypt_parin(&ctx, shared.get(), AV_CODEC_ID_H264, 0), 0);
    EXPECT_EQ(data_of(shared.get()), plain);
    EXPECT_EQ(data_of(owner.get()), enc);  // the other reference is untouched
}

TEST(NalRule, FailedCopyIsReportedAndTheUnitDecryptedInPlace) {
    Bytes unit = unit_with_escape();
    Packet p = make_packet(unit);
    encrypt_context_parin ctx = fresh_context();
    av_max_alloc(256);  // the private copy of the 504-byte unit cannot be made
    const int r = h2645_decrypt_parin(&ctx, p.get(), AV_CODEC_ID_H264, 0);
    av_max_alloc(INT_MAX);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(data_of(p.get()), xor_from(unit, 4 + 256, 4 + 244, 4 + 248));
}

// ---- audio rule --------------------------------------------------------------

Bytes adts(bool crc, size_t total, uint32_t seed) {
    Bytes f = random_bytes(total, seed);
    f[0] = 0xFF;
    f[1] = crc ? 0xF0 : 0xF1;
    return f;
}

struct AudioCase {
    const char* name;
    std::vector<Bytes> packets;  // fed in order to one context
    int startcode;
    enum AVCodecID codec;
    std::vector<int> header;     // header size assumed for each packet; -1: left alone
};

std::ostream& operator<<(std::ostream& o, const AudioCase& c) { return o << c.name; }

class AudioRuleTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioRuleTest, DecryptsBehindTheHeader) {
    const AudioCase& c = GetParam();
    encrypt_context_parin ctx = fresh_context();
    for (size_t i = 0; i < c.packets.size(); ++i) {
        Packet p = make_packet(c.packets[i]);
        EXPECT_EQ(audio_decrypt_parin(&ctx, p.get(), c.codec, c.startcode), 0);
        const int a = c.header[i];
        const Bytes expect = a < 0 ? c.packets[i] : xor_from(c.packets[i], size_t(a) + 32, size_t(a) + 20, size_t(a) + 24);
        EXPECT_EQ(data_of(p.get()), expect) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRuleTest,
    ::testing::Values(
        AudioCase{"AdtsWithoutCrc", {adts(false, 300, 21), adts(false, 250, 22)}, 1, AV_CODEC_ID_AAC, {7, 7}},
        AudioCase{"AdtsWithCrc", {adts(true, 300, 23)}, 1, AV_CODEC_ID_AAC, {9}},
        AudioCase{"ExactlyHeaderPlus32", {adts(false, 39, 24), adts(false, 40, 25)}, 1, AV_CODEC_ID_AAC, {-1, 7}},
        AudioCase{"HeaderSizeFrozenOnceFound", {adts(true, 300, 26), random_bytes(300, 27)}, 1, AV_CODEC_ID_AAC, {9, 9}},
        AudioCase{"RetestedUntilFound", {random_bytes(300, 28), adts(false, 300, 29)}, 1, AV_CODEC_ID_AAC, {0, 7}},
        AudioCase{"LengthFormDemuxerNeverLooks", {adts(false, 300, 30)}, 0, AV_CODEC_ID_AAC, {0}},
        AudioCase{"OtherCodecNeverLooks", {adts(false, 300, 31), Bytes(33, 0x44), Bytes(32, 0x44)}, 1, AV_CODEC_ID_MP3,
                  {0, 0, -1}},
        AudioCase{"OneByteAfterTheTest", {bytes({0xFF}), adts(false, 300, 32)}, 1, AV_CODEC_ID_AAC, {-1, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioRule, AdtsTestNeedsTwoBytes) {
    encrypt_context_parin ctx = fresh_context();
    const uint8_t sync[2] = {0xFF, 0xF1};
    has_adts_header_vesk_parin(&ctx, sync, 2);
    EXPECT_EQ(ctx.adts_found, 1);
    EXPECT_EQ(ctx.adts_header_size, 7);
    has_adts_header_vesk_parin(&ctx, sync, 1);  // one byte: no syncword, no read past it
    EXPECT_EQ(ctx.adts_found, 0);
    EXPECT_EQ(ctx.adts_header_size, 0);
}

// ---- frame rule ----------------------------------------------------------------

struct FrameCase {
    const char* name;
    int kind;
    int findHeader;
    std::string key;
    std::function<Bytes()> frame;
    std::function<size_t(const Bytes&)> clear;  // where decryption starts; SIZE_MAX: nothing decrypted
};

// AUD, SPS, PPS and SEI before the IDR slice, all behind 4-byte start codes.
Bytes h264_key_frame() {
    const Bytes sc = bytes({0, 0, 0, 1});
    return concat({sc, bytes({0x09, 0xf0}), sc, bytes({0x67, 0x42, 0xc0, 0x1e, 0xd9}), sc, bytes({0x68, 0xce, 0x3c, 0x80}),
                   sc, bytes({0x06, 0x05, 0x10}), random_bytes(16, 40), sc, bytes({0x65}), random_bytes(500, 41)});
}
size_t after_last_start_code(const Bytes& f) {
    for (size_t i = f.size() - 4; i-- > 0;)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) return i + 3;
    return 0;
}
// VPS (type 32: low five bits 0) is passed over; the SPS (type 33: 2) ends the clear header.
Bytes hevc_key_frame() {
    const Bytes sc = bytes({0, 0, 0, 1});
    return concat({sc, bytes({0x40, 0x01}), random_bytes(20, 42), sc, bytes({0x42, 0x01}), random_bytes(500, 43)});
}
Bytes h264_three_byte_slice() { return concat({bytes({0, 0, 1, 0x41}), random_bytes(300, 44)}); }

const auto kNone = [](const Bytes&) { return SIZE_MAX; };

std::ostream& operator<<(std::ostream& o, const FrameCase& c) { return o << c.name; }

class FrameRuleTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameRuleTest, DecryptsBehindHeaderAndPrefix) {
    const FrameCase& c = GetParam();
    const Bytes in = c.frame();
    const size_t start = c.clear(in);
    Bytes expect = in;
    if (start != SIZE_MAX) {
        if (c.key.size() == 64)
            expect = xor_from(in, start, start - 16, start - 8, c.key);
        else
            streamcipher::chacha20_xor(expect.data() + start, expect.size() - start, c.key, streamcipher::kDefaultNonce,
                                       streamcipher::kDefaultCounter);
    }
    // In place.
    Bytes inPlace = in;
    relay2_frame_encrypt(c.kind, c.findHeader, c.key.c_str(), inPlace.data(), inPlace.data(), int(inPlace.size()));
    EXPECT_EQ(inPlace, expect);
    // Into a separate destination: the source stays, the clear part is copied.
    Bytes dst(in.size(), 0xEE);
    relay2_frame_encrypt(c.kind, c.findHeader, c.key.c_str(), in.data(), dst.data(), int(in.size()));
    EXPECT_EQ(dst, expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRuleTest,
    ::testing::Values(
        FrameCase{"ParameterSetsAndSeiStayClear", 1, 1, kKey64, h264_key_frame,
                  [](const Bytes& f) { return after_last_start_code(f) + 32; }},
        FrameCase{"ThreeByteStartCode", 1, 1, kKey64, h264_three_byte_slice, [](const Bytes&) { return size_t(3 + 32); }},
        FrameCase{"WithoutHeaderSearch", 1, 0, kKey64, h264_key_frame, [](const Bytes&) { return size_t(32); }},
        FrameCase{"HevcFromSpsWith128BytePrefix", 2, 1, kKey64, hevc_key_frame,
                  [](const Bytes&) { return size_t(4 + 2 + 20 + 4 + 128); }},
        FrameCase{"AdtsWithoutCrc", 0, 1, kKey64, [] { return adts(false, 200, 45); }, [](const Bytes&) { return size_t(7 + 32); }},
        FrameCase{"AdtsWithCrc", 0, 1, kKey64, [] { return adts(true, 200, 46); }, [](const Bytes&) { return size_t(9 + 32); }},
        FrameCase{"RawAacWithHeaderSearch", 0, 1, kKey64, [] { return random_bytes(200, 47); },
                  [](const Bytes&) { return size_t(32); }},
        FrameCase{"ShortKeyUsesTheDefaults", 1, 1, kKey32, h264_key_frame,
                  [](const Bytes& f) { return after_last_start_code(f) + 32; }},
        FrameCase{"EmptyKey", 1, 1, "", h264_key_frame, kNone},
        FrameCase{"KeyUnder32Characters", 1, 1, kKey32.substr(0, 31), h264_key_frame, kNone},
        FrameCase{"NothingBehindThePrefix", 1, 0, kKey64, [] { return random_bytes(32, 48); }, kNone},
        FrameCase{"OneByteBehindThePrefix", 1, 0, kKey64, [] { return random_bytes(33, 49); },
                  [](const Bytes&) { return size_t(32); }},
        FrameCase{"AdtsNothingBehindThePrefix", 0, 1, kKey64, [] { return adts(false, 39, 50); }, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRule, KeysAgreeingInTheirFirst32CharactersShareTheKey) {
    // A frame that carries the default nonce and counter: a 64-character key
    // and its first 32 characters decrypt it alike.
    Bytes frame = random_bytes(300, 51);
    std::memcpy(frame.data() + 16, streamcipher::kDefaultNonce, 8);
    std::memset(frame.data() + 24, 0, 8);
    Bytes a = frame, b = frame;
    relay2_frame_encrypt(1, 0, kKey64.c_str(), a.data(), a.data(), int(a.size()));
    relay2_frame_encrypt(1, 0, kKey32.c_str(), b.data(), b.data(), int(b.size()));
    EXPECT_NE(a, frame);
    EXPECT_EQ(a, b);
}

}  // namespace
