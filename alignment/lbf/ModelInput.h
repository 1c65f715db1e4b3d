// Bounded little-endian reader over a model stream. It measures the bytes
// left once, so every count can be checked against them before anything is
// allocated, and it keeps the first failure (what and where) for the log.
#ifndef ZRVK_LBF_MODELINPUT_H
#define ZRVK_LBF_MODELINPUT_H

#include <cstdint>
#include <istream>
#include <string>

class ModelInput {
public:
    // From the stream's current position to its end; a stream that cannot
    // be measured (not seekable, or already failed) starts failed.
    explicit ModelInput(std::istream& in);

    bool ok() const { return m_error.empty(); }
    uint64_t left() const { return m_left; }
    uint64_t offset() const { return m_offset; }  // bytes consumed so far
    const std::string& error() const { return m_error; }

    bool ReadI32(int32_t& v);
    bool ReadF32(float& v);
    // Exactly n raw bytes, or a failure (nothing is read past the end).
    bool ReadBytes(void* dst, uint64_t n);
    // Fails unless `bytes` more bytes are left; `what` names the item.
    bool Need(uint64_t bytes, const char* what);
    // Records the first failure (with the current context and offset);
    // returns false.
    bool Fail(const std::string& why);
    // Names the item being read ("stage 2 tree 7") in a later failure.
    void SetContext(const std::string& context) { m_context = context; }
    void SetStage(int stage) { m_stage = stage; }
    int stage() const { return m_stage; }

private:
    std::istream& m_in;
    uint64_t m_left = 0;
    uint64_t m_offset = 0;
    std::string m_error;
    std::string m_context;
    int m_stage = -1;
};

// Little-endian decoding of fields already in memory.
inline int32_t LoadI32(const unsigned char* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
float LoadF32(const unsigned char* p);

#endif
