/* Big-endian writer into a caller's fixed buffer.
 *
 * Writing past the end writes nothing and makes the writer fail for good
 * (ok() turns false), so a builder can emit every field and check once at
 * the end. Sizes that are known only after the body is written go through a
 * placeholder that is patched afterwards. */
#ifndef ZRVK_BYTEWRITER_H
#define ZRVK_BYTEWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteWriter {
public:
    ByteWriter(uint8_t* buffer, size_t capacity, size_t position = 0)
        : m_buf(buffer), m_cap(buffer ? capacity : 0), m_pos(position <= m_cap ? position : m_cap),
          m_ok(buffer != nullptr && position <= capacity) {}

    bool ok() const { return m_ok; }
    size_t size() const { return m_pos; }
    size_t remaining() const { return m_cap - m_pos; }
    bool fits(size_t n) const { return m_ok && n <= m_cap - m_pos; }
    uint8_t* data() const { return m_buf; }

    void u8(uint8_t v) {
        if (reserve(1)) m_buf[m_pos++] = v;
    }
    void u16(uint16_t v) {
        if (!reserve(2)) return;
        m_buf[m_pos++] = uint8_t(v >> 8);
        m_buf[m_pos++] = uint8_t(v);
    }
    void u24(uint32_t v) {
        if (!reserve(3)) return;
        m_buf[m_pos++] = uint8_t(v >> 16);
        m_buf[m_pos++] = uint8_t(v >> 8);
        m_buf[m_pos++] = uint8_t(v);
    }
    void u32(uint32_t v) {
        if (!reserve(4)) return;
        for (int shift = 24; shift >= 0; shift -= 8) m_buf[m_pos++] = uint8_t(v >> shift);
    }
    void u64(uint64_t v) {
        if (!reserve(8)) return;
        for (int shift = 56; shift >= 0; shift -= 8) m_buf[m_pos++] = uint8_t(v >> shift);
    }
    /* IEEE 754 double, big-endian (AMF0 numbers). */
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void bytes(const void* p, size_t n) {
        if (n == 0 || !reserve(n)) return;
        std::memcpy(m_buf + m_pos, p, n);
        m_pos += n;
    }

    /* Reserves `n` bytes for a value written later with patch_*; returns their offset. */
    size_t placeholder(size_t n) {
        size_t at = m_pos;
        if (reserve(n)) {
            std::memset(m_buf + m_pos, 0, n);
            m_pos += n;
        }
        return at;
    }
    void patch_u24(size_t at, uint32_t v) {
        if (!m_ok || at + 3 > m_pos) { m_ok = false; return; }
        m_buf[at] = uint8_t(v >> 16);
        m_buf[at + 1] = uint8_t(v >> 8);
        m_buf[at + 2] = uint8_t(v);
    }
    void patch_u32(size_t at, uint32_t v) {
        if (!m_ok || at + 4 > m_pos) { m_ok = false; return; }
        for (int i = 0; i < 4; ++i) m_buf[at + i] = uint8_t(v >> (24 - 8 * i));
    }

private:
    bool reserve(size_t n) {
        if (!m_ok || n > m_cap - m_pos) {
            m_ok = false;
            return false;
        }
        return true;
    }

    uint8_t* m_buf;
    size_t m_cap;
    size_t m_pos;
    bool m_ok;
};

#endif
