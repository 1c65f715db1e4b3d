// IEEE 754 binary16 conversions for the regressor's half-precision weights.
// Each converts `count` values from `source` to `target` (arrays of uint16_t
// for half values, float or double otherwise). Widening is exact; narrowing
// rounds to nearest, ties to even, with overflow to infinity, gradual
// underflow to subnormals and zero, and NaN kept NaN (quiet, sign and the
// top payload bits kept).
#ifndef ZRVK_LBF_HALFFLOAT_H
#define ZRVK_LBF_HALFFLOAT_H

void halfp2singles(void* target, void* source, int count);
void singles2halfp(void* target, void* source, int count);
void doubles2halfp(void* target, void* source, int count);
void halfp2doubles(void* target, void* source, int count);

#endif
