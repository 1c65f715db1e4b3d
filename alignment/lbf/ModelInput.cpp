#include "lbf/ModelInput.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

ModelInput::ModelInput(std::istream& in) : m_in(in) {
    if (!in) {
        m_error = "cannot read the stream";
        return;
    }
    const std::istream::pos_type start = in.tellg();
    if (start == std::istream::pos_type(-1) || !in.seekg(0, std::ios::end)) {
        in.clear();
        m_error = "stream is not seekable";
        return;
    }
    const std::istream::pos_type end = in.tellg();
    in.seekg(start);
    if (end == std::istream::pos_type(-1) || end < start || !in) {
        m_error = "stream is not seekable";
        return;
    }
    m_left = uint64_t(std::streamoff(end - start));
}

bool ModelInput::Fail(const std::string& why) {
    if (m_error.empty()) {
        char at[48];
        std::snprintf(at, sizeof at, " (at byte %" PRIu64 ")", m_offset);
        m_error = (m_context.empty() ? why : m_context + ": " + why) + at;
    }
    return false;
}

bool ModelInput::Need(uint64_t bytes, const char* what) {
    if (!ok()) return false;
    if (bytes > m_left) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "truncated: %s needs %" PRIu64 " bytes, %" PRIu64 " left", what, bytes, m_left);
        return Fail(buf);
    }
    return true;
}

bool ModelInput::ReadBytes(void* dst, uint64_t n) {
    if (!Need(n, "a field")) return false;
    if (n == 0) return true;
    if (!m_in.read(static_cast<char*>(dst), std::streamsize(n))) return Fail("read error");
    m_left -= n;
    m_offset += n;
    return true;
}

bool ModelInput::ReadI32(int32_t& v) {
    unsigned char b[4];
    if (!ReadBytes(b, 4)) return false;
    v = LoadI32(b);
    return true;
}

bool ModelInput::ReadF32(float& v) {
    unsigned char b[4];
    if (!ReadBytes(b, 4)) return false;
    v = LoadF32(b);
    return true;
}

float LoadF32(const unsigned char* p) {
    const uint32_t u = uint32_t(LoadI32(p));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
