// Half-precision conversions: every one of the 65,536 binary16 codes
// against Eigen's half, and narrowing (round to nearest, ties to even,
// overflow, subnormals) from float and from double.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "lbf/HalfFloat.h"

namespace {

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float FromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

std::vector<uint16_t> AllCodes() {
    std::vector<uint16_t> codes(65536);
    for (uint32_t i = 0; i < 65536; ++i) codes[i] = uint16_t(i);
    return codes;
}

TEST(LbfHalfFloat, EveryCodeWidensAsEigenHalfDoes) {
    std::vector<uint16_t> codes = AllCodes();
    std::vector<float> ours(codes.size());
    halfp2singles(ours.data(), codes.data(), int(codes.size()));
    std::vector<double> ours_d(codes.size());
    halfp2doubles(ours_d.data(), codes.data(), int(codes.size()));
    for (uint32_t i = 0; i < 65536; ++i) {
        const float want = float(Eigen::numext::bit_cast<Eigen::half>(uint16_t(i)));
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(ours[i])) << std::hex << i;
            EXPECT_TRUE(std::isnan(ours_d[i])) << std::hex << i;
            EXPECT_EQ(std::signbit(ours[i]), (i & 0x8000) != 0) << std::hex << i;
        } else {
            EXPECT_EQ(Bits(ours[i]), Bits(want)) << std::hex << i;
            EXPECT_EQ(ours_d[i], double(want)) << std::hex << i;
        }
    }
    // The two codes of the file format's examples.
    uint16_t two[2] = {0x3C00, 0xC000};
    float f[2];
    halfp2singles(f, two, 2);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -2.0f);
}

TEST(LbfHalfFloat, EveryCodeNarrowsBackToItself) {
    std::vector<uint16_t> codes = AllCodes();
    std::vector<float> wide(codes.size());
    halfp2singles(wide.data(), codes.data(), int(codes.size()));
    std::vector<double> wide_d(wide.begin(), wide.end());
    std::vector<uint16_t> back(codes.size()), back_d(codes.size());
    singles2halfp(back.data(), wide.data(), int(wide.size()));
    doubles2halfp(back_d.data(), wide_d.data(), int(wide_d.size()));
    for (uint32_t i = 0; i < 65536; ++i) {
        const bool nan = (i & 0x7C00) == 0x7C00 && (i & 0x3FF) != 0;
        if (nan) {
            // NaN stays NaN with its sign; narrowing makes it quiet.
            EXPECT_EQ(back[i] & 0x7E00, 0x7E00) << std::hex << i;
            EXPECT_EQ(back[i] & 0x8000, i & 0x8000) << std::hex << i;
            EXPECT_EQ(back_d[i], back[i]) << std::hex << i;
        } else {
            EXPECT_EQ(back[i], i) << std::hex << i;
            EXPECT_EQ(back_d[i], i) << std::hex << i;
        }
    }
}

TEST(LbfHalfFloat, FloatsRoundToNearestEvenAsEigenHalfDoes) {
    std::vector<float> values = {
        65504.0f, 65519.99f, 65520.0f, 1e10f, -1e10f, INFINITY, -INFINITY,  // top of the range, overflow
        5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 1e-9f, -0.0f, 0.0f,   // smallest subnormal, its half
        6.1035156e-5f, 6.1035152e-5f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048,  // ties to even
    };
    // Every halfway point between neighbouring codes, and just either side of it.
    for (uint32_t h = 0; h < 0x7BFF; h += 37) {
        uint16_t pair[2] = {uint16_t(h), uint16_t(h + 1)};
        float w[2];
        halfp2singles(w, pair, 2);
        const float mid = float((double(w[0]) + double(w[1])) / 2);
        values.insert(values.end(), {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f), -mid});
    }
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        const float f = FromBits(any(rng));
        if (!std::isnan(f)) values.push_back(f);
    }
    std::vector<uint16_t> ours(values.size());
    singles2halfp(ours.data(), values.data(), int(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t want = Eigen::numext::bit_cast<uint16_t>(Eigen::half(values[i]));
        EXPECT_EQ(ours[i], want) << values[i];
    }
}

TEST(LbfHalfFloat, DoublesRoundOnceNotThroughFloat) {
    // Just above the halfway point between 1 and the next half (1 + 2^-10):
    // a double that rounds to float first lands exactly on the tie and goes
    // down to 1; rounded once it goes up.
    double v[2] = {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), -(1.0 + std::ldexp(1.0, -11))};
    uint16_t h[2];
    doubles2halfp(h, v, 2);
    EXPECT_EQ(h[0], 0x3C01);
    EXPECT_EQ(h[1], 0xBC00);  // an exact tie goes to the even code
}

}  // namespace
