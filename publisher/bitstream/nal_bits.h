/* Bounded big-endian bit reader and RBSP unescaping for parameter-set
 * parsers. Internal to the publishing core.
 *
 * Reading past the end never touches memory outside the buffer: it returns
 * zeros and latches `overrun`, which callers test after each syntax block.
 * Exp-Golomb codes longer than 32 bits are invalid and latch `overrun` too,
 * so no shift ever reaches 32 and no crafted run of zeros loops. */
#ifndef ZRVK_NAL_BITS_H
#define ZRVK_NAL_BITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nal_bit_reader_t {
    const uint8_t* buf;
    size_t size_bits;
    size_t pos;
    int overrun;
} nal_bit_reader_t;

static inline void nal_br_init(nal_bit_reader_t* br, const uint8_t* buf, size_t size) {
    br->buf = buf;
    /* Keep the bit count representable; parameter sets are tiny anyway. */
    br->size_bits = size > (SIZE_MAX >> 4) ? (SIZE_MAX >> 4) * 8 : size * 8;
    br->pos = 0;
    br->overrun = 0;
}

static inline size_t nal_br_left(const nal_bit_reader_t* br) {
    return br->pos < br->size_bits ? br->size_bits - br->pos : 0;
}

static inline uint32_t nal_br_bit(nal_bit_reader_t* br) {
    if (br->pos >= br->size_bits) {
        br->overrun = 1;
        return 0;
    }
    uint32_t b = (br->buf[br->pos >> 3] >> (7 - (br->pos & 7))) & 1u;
    br->pos++;
    return b;
}

/* n in 0..32 */
static inline uint32_t nal_br_bits(nal_bit_reader_t* br, unsigned n) {
    uint32_t v = 0;
    if (n > 32) {
        br->overrun = 1;
        return 0;
    }
    if (nal_br_left(br) < n) {
        br->pos = br->size_bits;
        br->overrun = 1;
        return 0;
    }
    for (unsigned i = 0; i < n; ++i) {
        v = (v << 1) | ((br->buf[br->pos >> 3] >> (7 - (br->pos & 7))) & 1u);
        br->pos++;
    }
    return v;
}

static inline uint64_t nal_br_bits64(nal_bit_reader_t* br, unsigned n) {
    if (n > 32) {
        uint64_t hi = nal_br_bits(br, n - 32);
        return (hi << 32) | nal_br_bits(br, 32);
    }
    return nal_br_bits(br, n);
}

static inline void nal_br_skip(nal_bit_reader_t* br, size_t n) {
    if (nal_br_left(br) < n) {
        br->pos = br->size_bits;
        br->overrun = 1;
        return;
    }
    br->pos += n;
}

/* ue(v); at most 31 leading zeros, so the value fits in 32 bits. */
static inline uint32_t nal_br_ue(nal_bit_reader_t* br) {
    unsigned zeros = 0;
    while (nal_br_bit(br) == 0) {
        if (br->overrun || ++zeros > 31) {
            br->overrun = 1;
            return 0;
        }
    }
    if (zeros == 0) {
        return 0;
    }
    return (uint32_t)(((uint64_t)1 << zeros) - 1 + nal_br_bits(br, zeros));
}

/* se(v) */
static inline int32_t nal_br_se(nal_bit_reader_t* br) {
    uint32_t k = nal_br_ue(br);
    /* k is at most 2^32 - 2, so (k + 1) / 2 fits in int32 only up to 2^31 */
    int64_t v = (k & 1) ? (int64_t)((k >> 1) + 1) : -(int64_t)(k >> 1);
    if (v > INT32_MAX || v < INT32_MIN) {
        br->overrun = 1;
        return 0;
    }
    return (int32_t)v;
}

/* Copies an escaped NAL payload into dst with the emulation-prevention
 * bytes (the 03 of 00 00 03) removed; dst holds at least size bytes.
 * Returns the unescaped length. */
static inline size_t nal_unescape(const uint8_t* src, size_t size, uint8_t* dst) {
    size_t n = 0;
    unsigned zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = src[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        dst[n++] = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    return n;
}

#ifdef __cplusplus
}
#endif

#endif
