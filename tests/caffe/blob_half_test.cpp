// Blob::FromProto with half-float raw_data: every half word decoded against
// Eigen::half and the processor's F16C conversion, the value-source order,
// legacy dimensions and integer blobs; and the writer's rounding to half.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "caffe/blob.hpp"
#include "caffe/proto/caffe.pb.h"
#include "kit/HalfFloat.h"

namespace {

// Stores every word low byte first whatever the byte order of the host, so 0x3C00 becomes the
// bytes 00 3C and the result is twice as long as the list. The same helper makes the records that
// FromProto reads and the bytes expected from the writer at the end, so both directions are held
// to one layout.
std::string RawOf(const std::vector<uint16_t>& words) {
    std::string raw;
    for (uint16_t w : words) {
        raw += static_cast<char>(w & 0xff);
        raw += static_cast<char>(w >> 8);
    }
    return raw;
}

// The single dimension equals the number of words, so a blob reshaped from this record has exactly
// one element for each half.
caffe::BlobProto RawRecord(const std::vector<uint16_t>& words) {
    caffe::BlobProto record;
    record.mutable_shape()->add_dim(static_cast<int64_t>(words.size()));
    record.set_raw_data(RawOf(words));
    return record;
}

// Bit patterns are compared because float equality hides two things that matter here: a NaN
// differs from itself, and -0 equals +0.
uint32_t BitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The target attribute enables the instruction for this one function, so the rest of the file
// needs no special compiler flag. It may run only on a processor that has F16C, which the caller
// has to check first.
__attribute__((target("f16c"))) float F16cToFloat(uint16_t h) { return _cvtsh_ss(h); }

TEST(BlobHalf, EveryWordMatchesEigenAndF16c) {
    // This has to be an ASSERT: going on without F16C would end in an illegal instruction instead
    // of a failed test.
    ASSERT_TRUE(__builtin_cpu_supports("f16c")) << "F16C is the peer of this test";
    std::vector<uint16_t> words(65536);
    // The counter is wider than the word on purpose; a 16-bit one would wrap from 65535 to 0 and
    // the loop would not end.
    for (uint32_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i);
    caffe::Blob<float> blob;
    blob.FromProto(RawRecord(words), true);
    ASSERT_EQ(blob.count(), 65536);
    caffe::Blob<double> wide;
    wide.FromProto(RawRecord(words), true);

    // Mismatches are counted and checked after the loop, so a broken decoder yields one number per
    // peer instead of thousands of messages.
    int eigen_differs = 0, f16c_differs = 0, quieted = 0;
    for (uint32_t i = 0; i < words.size(); ++i) {
        const uint16_t h = words[i];
        const uint32_t mine = BitsOf(blob.cpu_data()[i]);
        // bit_cast takes the word as the encoding of a half. Building a half from the integer
        // would convert its numeric value instead.
        const uint32_t eigen = BitsOf(static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(h)));
        const uint32_t f16c = BitsOf(F16cToFloat(h));
        if (mine != eigen) ++eigen_differs;
        const bool nan = std::isnan(blob.cpu_data()[i]);
        // F16C quiets signalling NaNs: it sets bit 22, which is all that may differ.
        if (nan && (mine & ~0x400000u) == (f16c & ~0x400000u)) {
            // For example 0x7D00 widens to 0x7FA00000, while F16C returns 0x7FE00000. With bit 22
            // masked out both are equal, so the word counts as quieted and not as a mismatch.
            if (mine != f16c) ++quieted;
        } else if (mine != f16c) {
            ++f16c_differs;
        }
        // Widening to double is exact (NaNs stay NaNs).
        const double w = wide.cpu_data()[i];
        // NaN needs its own branch because EXPECT_EQ on two NaNs fails.
        if (nan) {
            EXPECT_TRUE(std::isnan(w)) << h;
        } else {
            EXPECT_EQ(w, static_cast<double>(blob.cpu_data()[i])) << h;
        }
    }
    // No mask is applied against Eigen, so NaN payloads must agree bit for bit as well.
    EXPECT_EQ(eigen_differs, 0);
    EXPECT_EQ(f16c_differs, 0);
    // Signalling mantissas run from 0x001 to 0x1FF; zero is left out because it encodes infinity.
    // A count of 0 would mean that the decoder had begun to quiet NaNs itself.
    EXPECT_EQ(quieted, 1022);  // 2 signs x 511 signalling mantissas
}

TEST(BlobHalf, KnownWords) {
    // One half word and what it must become in a float, an int and an unsigned blob. The subnormal
    // rows follow mantissa x 2^-24: 0x0200 is 512 x 2^-24 = 2^-15. In the integer columns
    // fractions are dropped and values out of range stop at the nearest limit, so -2 becomes 0
    // when unsigned.
    struct Case {
        uint16_t word;
        float value;
        int as_int;
        unsigned as_unsigned;
    } const cases[] = {
        {0x3C00, 1.f, 1, 1u},
        {0xC000, -2.f, -2, 0u},
        {0x7BFF, 65504.f, 65504, 65504u},
        {0x0001, std::ldexp(1.f, -24), 0, 0u},
        {0x0200, std::ldexp(1.f, -15), 0, 0u},
        {0x03FF, std::ldexp(1023.f, -24), 0, 0u},
        {0x0400, std::ldexp(1.f, -14), 0, 0u},
        {0x8000, -0.f, 0, 0u},
        {0x7C00, std::numeric_limits<float>::infinity(), std::numeric_limits<int>::max(), UINT32_MAX},
        {0xFC00, -std::numeric_limits<float>::infinity(), std::numeric_limits<int>::min(), 0u},
        {0xBE00, -1.5f, -1, 0u},   // truncated toward zero
        {0x3E00, 1.5f, 1, 1u},
        {0x7E00, std::numeric_limits<float>::quiet_NaN(), 0, 0u},  // NaN gives 0
        {0xFD01, std::numeric_limits<float>::quiet_NaN(), 0, 0u},
    };
    std::vector<uint16_t> words;
    for (const Case& c : cases) words.push_back(c.word);
    caffe::Blob<float> f;
    f.FromProto(RawRecord(words), true);
    caffe::Blob<int> i;
    i.FromProto(RawRecord(words), true);
    caffe::Blob<unsigned int> u;
    u.FromProto(RawRecord(words), true);
    for (size_t k = 0; k < words.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.word);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(f.cpu_data()[k]));
        } else {
            EXPECT_EQ(f.cpu_data()[k], c.value);
            // The equality above accepts +0 for -0, so only this line notices a lost sign for
            // 0x8000.
            EXPECT_EQ(std::signbit(f.cpu_data()[k]), std::signbit(c.value));
        }
        EXPECT_EQ(i.cpu_data()[k], c.as_int);
        EXPECT_EQ(u.cpu_data()[k], c.as_unsigned);
    }
    // Float values out of the integer range saturate too.
    caffe::BlobProto big;
    big.mutable_shape()->add_dim(3);
    // 3e9 lies above the int maximum 2147483647 but below the unsigned maximum 4294967295, so the
    // same entry saturates in one blob and is kept exactly in the other. These values arrive
    // through data, which shows that the limits are not special to raw_data.
    big.add_data(3e9f);
    big.add_data(-3e9f);
    big.add_data(std::nanf(""));
    i.FromProto(big, true);
    EXPECT_EQ(i.cpu_data()[0], std::numeric_limits<int>::max());
    EXPECT_EQ(i.cpu_data()[1], std::numeric_limits<int>::min());
    EXPECT_EQ(i.cpu_data()[2], 0);
    u.FromProto(big, true);
    EXPECT_EQ(u.cpu_data()[0], 3000000000u);
    EXPECT_EQ(u.cpu_data()[1], 0u);
}

TEST(BlobHalf, FirstPresentSourceAndShape) {
    // Each source carries its own value, 3 for double_data, 2 for data and 1 for raw_data, so the
    // decoded number tells which one was read.
    struct Case {
        const char* what;
        bool doubles, floats, raw;
        float expected;
    } const cases[] = {
        {"double_data, data and raw_data", true, true, true, 3.f},
        {"data and raw_data", false, true, true, 2.f},
        {"raw_data only", false, false, true, 1.f},
        {"double_data only", true, false, false, 3.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        caffe::BlobProto record;
        record.mutable_shape()->add_dim(2);
        for (int k = 0; k < 2; ++k) {
            if (c.doubles) record.add_double_data(3.0);
            if (c.floats) record.add_data(2.f);
        }
        if (c.raw) record.set_raw_data(RawOf({0x3C00, 0x3C00}));
        caffe::Blob<float> blob;
        blob.FromProto(record, true);
        ASSERT_EQ(blob.count(), 2);
        EXPECT_EQ(blob.cpu_data()[0], c.expected);
        EXPECT_EQ(blob.cpu_data()[1], c.expected);
    }

    // Gradient: double_diff, else diff; raw_data never feeds it.
    caffe::BlobProto record = RawRecord({0x3C00, 0x4000});
    // The raw words decode to 1 and 2, so a gradient wrongly filled from raw_data would show 2 at
    // index 1 and not 6.
    record.add_diff(5.f);
    record.add_diff(6.f);
    caffe::Blob<float> blob;
    blob.FromProto(record, true);
    EXPECT_EQ(blob.cpu_diff()[1], 6.f);
    // diff stays in the record, so 8 at index 1 proves that double_diff is preferred and not
    // merely accepted.
    record.add_double_diff(7.0);
    record.add_double_diff(8.0);
    blob.FromProto(record, true);
    EXPECT_EQ(blob.cpu_diff()[1], 8.f);

    // Legacy dimensions win over shape; the unset ones are 0.
    caffe::BlobProto legacy;
    legacy.set_num(3);
    legacy.mutable_shape()->add_dim(7);
    caffe::Blob<float> four;
    four.FromProto(legacy, true);
    EXPECT_EQ(four.shape(), (std::vector<int>{3, 0, 0, 0}));
    // The four legacy dimensions now give 3 x 2 x 1 x 2 = 12 elements, one for each word below.
    // Only the last word differs, so index 11 shows that decoding reaches the end.
    legacy.set_channels(2);
    legacy.set_height(1);
    legacy.set_width(2);
    legacy.set_raw_data(RawOf({0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00,
                               0x3C00, 0xC000}));
    four.FromProto(legacy, true);
    EXPECT_EQ(four.shape(), (std::vector<int>{3, 2, 1, 2}));
    EXPECT_EQ(four.cpu_data()[11], -2.f);

    // Without reshaping the blob keeps its shape; raw_data shorter than the
    // blob leaves the rest 0.
    caffe::Blob<float> kept(std::vector<int>{4});
    caffe::BlobProto shortRaw;
    shortRaw.mutable_shape()->add_dim(4);
    // Three bytes: the whole word 0x4000, then the low byte of a second word. With its high byte
    // taken as 0 that word is 0x003C, or 60 x 2^-24.
    shortRaw.set_raw_data(RawOf({0x4000}) + std::string(1, '\x3c'));
    kept.FromProto(shortRaw, false);
    EXPECT_EQ(kept.cpu_data()[0], 2.f);
    EXPECT_EQ(kept.cpu_data()[1], std::ldexp(60.f, -24));  // only its low byte, 0x3c, is there
    EXPECT_EQ(kept.cpu_data()[2], 0.f);
    EXPECT_EQ(kept.cpu_data()[3], 0.f);
}

// The writer's conversion: every half value comes back as itself, and values
// between two halfs round to the nearer, ties to the even one, as Eigen does.
TEST(BlobHalf, WriterRoundsToNearestEven) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(static_cast<uint16_t>(h)));
        const uint16_t back = caffe::kit::ToHalf(f);
        if (std::isnan(f)) {
            // A NaN need not keep its payload through the writer. It must stay a NaN, with all
            // exponent bits set and a nonzero mantissa, and keep its sign.
            EXPECT_TRUE((back & 0x7c00) == 0x7c00 && (back & 0x3ff) != 0) << h;
            EXPECT_EQ(back & 0x8000, h & 0x8000) << h;
        } else {
            ASSERT_EQ(back, h) << h;
        }
    }
    std::mt19937 random(4);
    // The exponents run from below the smallest subnormal half, 2^-24, to above the largest finite
    // half, 65504, so underflow to zero, subnormals, normal values and overflow all get sampled.
    std::uniform_real_distribution<float> exponent(-30.f, 17.f);
    for (int k = 0; k < 200000; ++k) {
        float v = std::exp2(exponent(random)) * (k % 2 ? -1.f : 1.f);
        // Random values hardly ever fall on a tie, so every fifth one is replaced by a constructed
        // midpoint.
        if (k % 5 == 0) {
            // An exact midpoint between two neighbouring halfs.
            const uint16_t h = static_cast<uint16_t>(random() % 0x7bff);
            // The remainder above is at most 0x7BFE, so h + 1 is at most 0x7BFF and both
            // neighbours are finite.
            const float lo = static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(h));
            const float hi = static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(static_cast<uint16_t>(h + 1)));
            // For 0x3C00 the neighbours are 1 and 1 + 2^-10. Their midpoint 1 + 2^-11 is exact in
            // a float and must round to the even word, 0x3C00.
            v = lo + (hi - lo) / 2;
        }
        ASSERT_EQ(caffe::kit::ToHalf(v), Eigen::numext::bit_cast<uint16_t>(Eigen::half(v))) << v;
    }
    // 65520 is halfway between 65504 and the next step, 65536. Anything below it rounds down to
    // 0x7BFF; the tie itself leaves that odd word and becomes infinity.
    EXPECT_EQ(caffe::kit::ToHalf(65519.0), 0x7BFF);
    EXPECT_EQ(caffe::kit::ToHalf(65520.0), 0x7C00);
    EXPECT_EQ(caffe::kit::ToHalf(-1e10), 0xFC00);

    // Converting a weights record moves every blob to raw_data (FLOAT16).
    caffe::NetParameter weights;
    caffe::BlobProto* blob = weights.add_layer()->add_blobs();
    blob->mutable_shape()->add_dim(2);
    blob->add_data(1.f);
    blob->add_data(-2.f);
    blob->add_diff(1.f);
    // Adding a second blob does not invalidate the pointer to the first, because a repeated
    // message field keeps its elements at fixed addresses as it grows.
    caffe::BlobProto* wide = weights.mutable_layer(0)->add_blobs();
    wide->add_double_data(65504.0);
    // The result counts converted blobs: one was filled from data, the other from double_data.
    EXPECT_EQ(caffe::kit::ConvertWeightsToHalf(&weights), 2);
    EXPECT_EQ(blob->data_size(), 0);
    // The gradient is dropped, not converted.
    EXPECT_EQ(blob->diff_size(), 0);
    EXPECT_EQ(blob->raw_data_type(), caffe::FLOAT16);
    EXPECT_EQ(blob->raw_data(), RawOf({0x3C00, 0xC000}));
    EXPECT_EQ(wide->double_data_size(), 0);
    EXPECT_EQ(wide->raw_data(), RawOf({0x7BFF}));
}

}  // namespace
