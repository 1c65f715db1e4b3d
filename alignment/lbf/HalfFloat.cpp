#include "lbf/HalfFloat.h"

#include <cstdint>
#include <cstring>

namespace {

float HalfToSingle(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);  // infinity, or NaN with its payload
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal: shift the mantissa up to its leading one.
        exp = 1;
        while (!(mant & 0x400u)) {
            mant <<= 1;
            --exp;
        }
        bits = sign | ((exp + 112) << 23) | ((mant & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Every float and double is exactly a double, so one correctly rounded
// narrowing from double serves both (no double rounding through float).
uint16_t DoubleToHalf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    const uint16_t sign = uint16_t((b >> 48) & 0x8000u);
    const int e = int((b >> 52) & 0x7FF);
    const uint64_t m = b & ((uint64_t(1) << 52) - 1);
    if (e == 0x7FF) return uint16_t(sign | 0x7C00u | (m ? (0x200u | unsigned(m >> 42)) : 0u));
    if (e == 0) return sign;  // zero, or a double subnormal far below half's range
    const int exp = e - 1023;
    if (exp > 15) return uint16_t(sign | 0x7C00u);
    const uint64_t mant = m | (uint64_t(1) << 52);  // 53 significant bits
    // Normal halves keep 11 bits (implicit one included); below 2^-14 the
    // result is a subnormal in units of 2^-24.
    const int shift = exp >= -14 ? 42 : 42 + (-14 - exp);
    if (shift > 53) return sign;  // below half the smallest subnormal
    uint64_t r = mant >> shift;
    const uint64_t rem = mant & ((uint64_t(1) << shift) - 1);
    const uint64_t halfway = uint64_t(1) << (shift - 1);
    if (rem > halfway || (rem == halfway && (r & 1))) ++r;
    // For normal values r carries the implicit 0x400, so adding the exponent
    // field less one lands on the right code; a carry out of the mantissa
    // moves to the next binade and, from 65520 on, to infinity.
    const uint32_t h = exp >= -14 ? (uint32_t(exp + 14) << 10) + uint32_t(r) : uint32_t(r);
    return uint16_t(sign | h);
}

}  // namespace

void halfp2singles(void* target, void* source, int count) {
    float* out = static_cast<float*>(target);
    const uint16_t* in = static_cast<const uint16_t*>(source);
    for (int i = 0; i < count; ++i) out[i] = HalfToSingle(in[i]);
}

void singles2halfp(void* target, void* source, int count) {
    uint16_t* out = static_cast<uint16_t*>(target);
    const float* in = static_cast<const float*>(source);
    for (int i = 0; i < count; ++i) out[i] = DoubleToHalf(double(in[i]));
}

void doubles2halfp(void* target, void* source, int count) {
    uint16_t* out = static_cast<uint16_t*>(target);
    const double* in = static_cast<const double*>(source);
    for (int i = 0; i < count; ++i) out[i] = DoubleToHalf(in[i]);
}

void halfp2doubles(void* target, void* source, int count) {
    double* out = static_cast<double*>(target);
    const uint16_t* in = static_cast<const uint16_t*>(source);
    for (int i = 0; i < count; ++i) out[i] = double(HalfToSingle(in[i]));
}
