// AES of the model bundles: the FIPS-197 example vectors, openssl as an
// independent peer for ECB, and the buffer and stream layouts read back.
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/AES.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time; the i + 1 bound leaves out an odd last digit. std::stoi throws if a
// pair does not start with a hex digit.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The width 02 keeps leading zeros, so byte 0x0a gives "0a" and the text stays at two digits per
// byte. The third char of the buffer holds the terminator.
std::string ToHex(const unsigned char* data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// The same size and seed give the same bytes on each run, so a failure can be repeated from the
// seed or length in its trace.
Bytes RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(random());
    return out;
}

// One block enciphered with a schedule expanded here.
Bytes EncipherBlock(int bits, Bytes block, Bytes key) {
    // block and key are copies, so enciphering in place leaves the caller's bytes alone. The
    // schedule from expandKey goes back through releaseSchedule with the same key size.
    unsigned char* schedule = caffe::AES::expandKey(bits, key.data());
    caffe::AES::encryptBlock(bits, block.data(), schedule);
    caffe::AES::releaseSchedule(bits, schedule);
    return block;
}

TEST(BundleAes, Fips197AppendixCVectors) {
    const std::string plain = "00112233445566778899aabbccddeeff";
    // The schedule size follows from the rounds: one 16-byte round key for each round and one more
    // for the start, so 10 rounds need 11 x 16 = 176 bytes, 12 need 208 and 14 need 240.
    struct Case {
        int bits;
        std::string key, cipher;
        int schedule, rounds;
    } const cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 176, 10},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 208, 12},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089", 240, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(caffe::AES::scheduleSize(c.bits), c.schedule);
        EXPECT_EQ(caffe::AES::rounds(c.bits), c.rounds);
        Bytes key = FromHex(c.key);
        unsigned char* schedule = caffe::AES::expandKey(c.bits, key.data());
        ASSERT_NE(schedule, nullptr);
        // The schedule begins with the key itself.
        EXPECT_EQ(ToHex(schedule, key.size()), c.key);
        Bytes block = FromHex(plain);
        caffe::AES::encryptBlock(c.bits, block.data(), schedule);
        EXPECT_EQ(ToHex(block.data(), 16), c.cipher);
        // Works in place on the cipher block just checked and with the same schedule, so
        // decryption needs no key expansion of its own.
        caffe::AES::decryptBlock(c.bits, block.data(), schedule);
        EXPECT_EQ(ToHex(block.data(), 16), plain);
        caffe::AES::releaseSchedule(c.bits, schedule);
    }
    // FIPS-197 Appendix A.1: the last word of the 128-bit schedule.
    Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    unsigned char* schedule = caffe::AES::expandKey(128, key.data());
    // The 128-bit schedule has 44 words of 4 bytes, so the last one starts at 43 x 4 = 172.
    EXPECT_EQ(ToHex(schedule + 172, 4), "b6630ca6");
    caffe::AES::releaseSchedule(128, schedule);

    // An unsupported key size and a null key are both answered with a null schedule, so callers
    // have to test the pointer before they use it.
    EXPECT_EQ(caffe::AES::expandKey(64, key.data()), nullptr);
    EXPECT_EQ(caffe::AES::expandKey(128, nullptr), nullptr);
    // Each round constant is the one before it doubled in GF(2^8). Entry 0 fits the rule too: 0x8d
    // doubled is 0x11a, and reduced by 0x11b that is the 0x01 of entry 1.
    EXPECT_EQ(caffe::AES::rcon[0], 0x8d);
    EXPECT_EQ(caffe::AES::rcon[1], 0x01);
    EXPECT_EQ(caffe::AES::rcon[10], 0x36);
    EXPECT_EQ(caffe::AES::rcon[254], 0xcb);
}

TEST(BundleAes, RandomBlocksMatchOpenssl) {
    ASSERT_TRUE(testutil::have_tool("openssl")) << "openssl is the peer of this test";
    testutil::TempDir dir("aes");
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const Bytes key = RandomBytes(16, seed);
        // The lengths are 112, 224, 336 and 448 bytes, all whole blocks, as -nopad requires. The
        // shifted seed keeps the plaintext from starting with the same bytes as the key.
        const Bytes plain = RandomBytes(16 * (seed * 7), seed + 100);
        ASSERT_TRUE(testutil::write_file(dir.file("plain"), plain.data(), plain.size()));
        const testutil::CommandResult r = testutil::run_command(
            "openssl enc -aes-128-ecb -nopad -K " + ToHex(key.data(), key.size()) + " -in " +
            testutil::shell_quote(dir.file("plain")) + " -out " + testutil::shell_quote(dir.file("cipher")));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const testutil::Bytes expected = testutil::read_file(dir.file("cipher"));
        // std::equal below reads as many bytes from expected as mine holds, so a shorter file must
        // stop the test here.
        ASSERT_EQ(expected.size(), plain.size());

        Bytes mine = plain;
        Bytes k = key;
        unsigned char* schedule = caffe::AES::expandKey(128, k.data());
        // ECB enciphers each block independently, so single calls in a loop must give the same
        // bytes as openssl's run over the whole file.
        for (size_t i = 0; i < mine.size(); i += 16) caffe::AES::encryptBlock(128, mine.data() + i, schedule);
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), expected.begin())) << "seed " << seed;
        // And the buffer form deciphers openssl's output behind any lead block.
        Bytes file = RandomBytes(16, seed + 7);
        // The buffer form expects a lead block before the ciphertext. Random bytes serve, as its
        // content has no effect on the deciphered data.
        file.insert(file.end(), expected.begin(), expected.end());
        unsigned char* data = file.data();
        ASSERT_TRUE(caffe::AES::decrypt(128, file.size(), data, k.data()));
        // The plaintext is compared from the start of the buffer: decrypt moves the result 16
        // bytes down, over the lead block.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), file.begin())) << "seed " << seed;
        caffe::AES::releaseSchedule(128, schedule);
    }
}

// encrypt() then decrypt(): the bytes after the reserved first 16 come back,
// followed by the padding 1, 2, 3, ...; the lead block never takes part.
TEST(BundleAes, BufferFormRoundTrips) {
    Bytes key = RandomBytes(16, 5);
    for (size_t payload = 0; payload <= 64; ++payload) {
        SCOPED_TRACE(payload);
        const size_t len = 16 + payload;
        // The first 16 bytes of the input are the reserved part. They do not come back, which is
        // why the comparison further down starts at offset 16.
        Bytes input = RandomBytes(len, static_cast<unsigned>(payload));
        Bytes lead = RandomBytes(16, 99);
        unsigned char* data = input.data();
        ASSERT_TRUE(caffe::AES::encrypt(128, len, lead.data(), data, key.data()));
        // encrypt points data at a new array and leaves the input where it was. The caller owns
        // that array and frees it with delete[], here right after copying it.
        ASSERT_NE(data, input.data());
        // The input is rounded down to whole blocks and two more are added. A payload of 5 gives
        // len 21 and m = 21 - 5 + 32 = 48: the lead, then 32 bytes holding 5 of payload and 27 of
        // padding.
        const size_t m = len - len % 16 + 32;
        Bytes file(data, data + m);
        delete[] data;
        // The lead block is the enciphered lead.
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), EncipherBlock(128, lead, key));

        unsigned char* p = file.data();
        ASSERT_TRUE(caffe::AES::decrypt(128, m, p, key.data()));
        // Unlike encrypt, decrypt keeps the caller's buffer and works inside it.
        EXPECT_EQ(p, file.data());
        ASSERT_TRUE(std::equal(input.begin() + 16, input.end(), file.begin()));
        // The padding is left in the buffer for the caller to cut off. It is 17 to 32 bytes long
        // and counts up from 1 to its end.
        for (size_t i = payload; i < m - 16; ++i) EXPECT_EQ(file[i], i - payload + 1) << i;
    }
    // A partial trailing block is not deciphered; sizes under 16 are refused.
    Bytes odd = RandomBytes(16 + 16 + 5, 8);
    // decrypt overwrites its input, so the ciphertext has to be saved to work out the expected
    // block separately.
    const Bytes before = odd;
    unsigned char* p = odd.data();
    ASSERT_TRUE(caffe::AES::decrypt(128, odd.size(), p, key.data()));
    Bytes second(before.begin() + 16, before.begin() + 32);
    unsigned char* schedule = caffe::AES::expandKey(128, key.data());
    caffe::AES::decryptBlock(128, second.data(), schedule);
    caffe::AES::releaseSchedule(128, schedule);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), odd.begin()));
    Bytes tiny(15);
    p = tiny.data();
    EXPECT_FALSE(caffe::AES::decrypt(128, tiny.size(), p, key.data()));
}

TEST(BundleAes, StreamFormRoundTrips) {
    Bytes key = RandomBytes(16, 6);
    Bytes lead = RandomBytes(16, 7);
    for (size_t len = 0; len <= 64; ++len) {
        SCOPED_TRACE(len);
        const Bytes input = RandomBytes(len, static_cast<unsigned>(len) + 300);
        std::istringstream in(std::string(input.begin(), input.end()));
        std::ostringstream enciphered;
        // Here the lead is passed separately and the whole input is payload; no first 16 bytes are
        // reserved as in the buffer form.
        ASSERT_TRUE(caffe::AES::encryptStream(128, lead.data(), &in, &enciphered, key.data()));
        // 15 input bytes give 16 + 16 = 32 bytes, while 16 input bytes give 16 + 32 = 48.
        const std::string cipher = enciphered.str();
        // A whole padding block follows input that ends on a block boundary.
        EXPECT_EQ(cipher.size(), 16 + (len / 16 + 1) * 16);
        std::istringstream back(cipher);
        std::ostringstream plain;
        ASSERT_TRUE(caffe::AES::decryptStream(128, &back, &plain, key.data()));
        // The stream form removes the padding itself, so the output has exactly the input's
        // length, down to an empty string for len 0.
        EXPECT_EQ(plain.str(), std::string(input.begin(), input.end()));
    }
}

// decryptStream() checks the padding of the last block instead of trusting
// its final byte.
TEST(BundleAes, StreamWithBadEndIsRefused) {
    Bytes key = RandomBytes(16, 9);
    Bytes lead(16, 0);
    // Enciphering a hand-made last block sets exactly which padding bytes decryptStream will find;
    // encryptStream would not produce the malformed ones.
    auto block_with = [&](const Bytes& plain) { return EncipherBlock(128, plain, key); };
    auto stream_of = [&](std::initializer_list<Bytes> blocks) {
        std::string s(16, 'L');
        for (const Bytes& b : blocks) s.append(b.begin(), b.end());
        return s;
    };
    Bytes good(16, 'x');
    // Gives twelve 'x' followed by 1, 2, 3, 4. The last byte doubles as the padding length.
    for (int i = 0; i < 4; ++i) good[12 + i] = static_cast<unsigned char>(i + 1);
    Bytes zero_end = good;
    zero_end[15] = 0;
    Bytes over = good;
    over[15] = 17;
    Bytes wrong_pad = good;
    // The block now ends in 1, 9, 3, 4. Its last byte still names a plausible length of 4, so only
    // a check of every padding byte can reject it.
    wrong_pad[13] = 9;
    Bytes full(16);
    // A block of 1 to 16 is all padding. In its case the block before it is returned whole,
    // including its own 1 to 4, because only the final block is stripped.
    for (int i = 0; i < 16; ++i) full[i] = static_cast<unsigned char>(i + 1);

    struct Case {
        const char* what;
        std::string stream;
        bool ok;
        std::string out;
    } const cases[] = {
        {"padding 1..4", stream_of({block_with(good)}), true, std::string(12, 'x')},
        {"a whole padding block", stream_of({block_with(good), block_with(full)}), true,
         std::string(good.begin(), good.end())},
        {"last byte 0", stream_of({block_with(zero_end)}), false, ""},
        {"last byte 17", stream_of({block_with(over)}), false, ""},
        {"pad bytes not 1..k", stream_of({block_with(wrong_pad)}), false, ""},
        {"lead only", stream_of({}), false, ""},
        {"short lead", std::string(7, 'L'), false, ""},
        {"partial final block", stream_of({block_with(good)}) + "abc", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.stream);
        std::ostringstream out;
        EXPECT_EQ(caffe::AES::decryptStream(128, &in, &out, key.data()), c.ok);
        // The output is compared only on success; for a refused stream the test makes no statement
        // about what was already written.
        if (c.ok) {
            EXPECT_EQ(out.str(), c.out);
        }
    }
}

}  // namespace
