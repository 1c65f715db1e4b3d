/*
 * Loads the binary face model from a path or from bytes in memory and hands out the process-wide
 * instance. Both loaders end in parse, which fills a local model section by section and moves it
 * into the instance only when the entire input has passed. Counts are capped or weighed against
 * the remaining bytes before storage is sized from them. Cursor does the byte accounting while
 * read_floats takes the payload straight from the stream, so take has to come before each payload
 * read to keep the two in step.
 */
#include "blendshape/MeshReader_bs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <system_error>

#include "zrvk_log.h"

const std::array<int, 26> MeshReader_bs::kContourLandmarks = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13,
                                                              14, 15, 16, 17, 18, 63, 64, 65, 66, 71, 72, 73, 74};

namespace {

// Values are little-endian in the file.
inline uint32_t from_le(const unsigned char* b) {
    // Assembling the value by shifts makes the result independent of the host's byte order: 00 00
    // 80 3F gives 0x3F800000, the float 1.0. The casts to uint32_t keep the shift by 24 out of
    // signed overflow.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Reads `count` float32 values into dst; false on a short read or a
// non-finite value.
bool read_floats(std::istream& in, float* dst, uint64_t count) {
    // The values pass through a stack buffer of 16 KiB, so a large matrix needs no second heap
    // copy. 10,000 values take three passes: 4096, 4096 and 1808.
    constexpr size_t kChunk = 4096;
    unsigned char buf[kChunk * 4];
    while (count > 0) {
        const size_t n = size_t(std::min<uint64_t>(count, kChunk));
        if (!in.read(reinterpret_cast<char*>(buf), std::streamsize(n * 4))) return false;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t bits = from_le(buf + 4 * i);
            float v;
            // Copying the bits is the defined way to turn an integer into a float; a pointer cast
            // would break the aliasing rules.
            std::memcpy(&v, &bits, 4);
            // Earlier values are already in dst when this fails. parse can accept that because it
            // fills a model of its own.
            if (!std::isfinite(v)) return false;
            dst[i] = v;
        }
        dst += n;
        count -= n;
    }
    return true;
}

// The bytes of the model not read yet: every count is checked against them
// before anything is allocated or read.
class Cursor {
public:
    Cursor(std::istream& in, uint64_t size) : m_in(in), m_left(size) {}

    bool i32(int32_t& v) {
        unsigned char b[4];
        // The length is tested first, so the stream is not touched when fewer than 4 bytes are
        // left, and v is written only on success.
        if (m_left < 4 || !m_in.read(reinterpret_cast<char*>(b), 4)) return false;
        m_left -= 4;
        v = int32_t(from_le(b));
        return true;
    }
    // True when `values` 4-byte values are still there (then counted as read).
    bool take(uint64_t values) {
        // Dividing the remainder instead of multiplying the request rules out overflow for a huge
        // count. With 10 bytes left, 3 values are refused, since 10 / 4 is 2.
        if (values > m_left / 4) return false;
        m_left -= values * 4;
        return true;
    }
    uint64_t left() const { return m_left; }

private:
    std::istream& m_in;
    uint64_t m_left;
};

// std::streambuf over bytes that stay owned by the caller.
class MemoryBuf : public std::streambuf {
public:
    // setg wants a char*, hence the const_cast; only a get area is set up, so nothing is written
    // through it. The base class offers no seeking here, which is why parse receives the size as
    // an argument.
    MemoryBuf(const void* data, size_t size) {
        char* p = const_cast<char*>(static_cast<const char*>(data));
        setg(p, p, p + size);
    }
};

// Serialises the load attempts. g_instance is stored only under this mutex but read without it on
// the fast path.
std::mutex g_instanceMutex;
std::atomic<MeshReader_bs*> g_instance{nullptr};

}  // namespace

bool MeshReader_bs::ReadMatHPforIDEXP(std::istream& in, Eigen::MatrixXf& m, Eigen::MatrixXf& m19) {
    const Eigen::Index R = m.rows(), C = m.cols();
    if (R <= 0 || R % kExpressionCount != 0 || C < 0) return false;
    const Eigen::Index a = R / kExpressionCount;
    // Eigen stores matrices column after column by default, the same order as the file, so the
    // values go straight into m.
    if (!read_floats(in, m.data(), uint64_t(R) * uint64_t(C))) return false;
    m19.resize(a * C, kExpressionCount);
    for (Eigen::Index c = 0; c < C; ++c) {
        // With R = 38 and C = 3, a is 2, and value (5, 1) lands at row 2 * 1 + 5 % 2 = 3, column 5
        // / 2 = 2.
        for (Eigen::Index r = 0; r < R; ++r) m19(a * c + r % a, r / a) = m(r, c);
    }
    return true;
}

int MeshReader_bs::parse(std::istream& in, uint64_t size, const std::string& source) {
    MeshReader_bs model;
    Cursor cur(in, size);
    const char* why = nullptr;
    // Returns false so that a check can note its reason and leave body in one statement; the log
    // line is then written in a single place.
    auto fail = [&](const char* reason) {
        why = reason;
        return false;
    };
    auto vertex_list = [&](int32_t count, std::vector<int32_t>& out, int32_t vertices) {
        // Sized before any number is read, so callers must bound count first.
        out.resize(size_t(count));
        for (int32_t& v : out) {
            int32_t number;
            if (!cur.i32(number)) return fail("truncated vertex list");
            if (number < 1 || number > vertices) return fail("vertex number outside 1..V");
            v = number - 1;
        }
        return true;
    };

    auto body = [&]() -> bool {
        // 1. Mean mesh.
        int32_t R, C;
        if (!cur.i32(R) || !cur.i32(C)) return fail("truncated mean mesh header");
        // The cap limits V to 16,666, which also keeps 3 * V below within int32 range.
        if (R != 3 || C < 1 || int64_t(R) * C > kMaxMeanMeshValues)
            return fail("mean mesh is not 3 x V within 50,000 values");
        if (!cur.take(uint64_t(R) * uint64_t(C))) return fail("truncated mean mesh");
        model.mean_mesh.resize(R, C);
        if (!read_floats(in, model.mean_mesh.data(), uint64_t(R) * uint64_t(C)))
            return fail("mean mesh value unreadable or not finite");
        const int32_t V = C;

        // 2. Core sizes.
        if (!cur.i32(model.block_length) || !cur.i32(model.identity_count) || !cur.i32(model.expression_count))
            return fail("truncated core sizes");
        if (model.block_length != 3 * V) return fail("block length is not 3 x V");
        if (model.expression_count != kExpressionCount) return fail("expression count is not 19");
        if (model.identity_count < 1 || model.identity_count > kMaxListValues)
            return fail("identity count outside 1..100");

        // 3. Core.
        int32_t coreR, coreC;
        if (!cur.i32(coreR) || !cur.i32(coreC)) return fail("truncated core header");
        if (int64_t(coreR) != int64_t(model.block_length) * kExpressionCount || coreC != model.identity_count)
            return fail("core is not (block length x 19) x identity count");
        if (!cur.take(uint64_t(coreR) * uint64_t(coreC))) return fail("truncated core");
        model.core_by_identity.resize(coreR, coreC);
        // One pass over the input fills both layouts of the core.
        if (!ReadMatHPforIDEXP(in, model.core_by_identity, model.core_by_expression))
            return fail("core value unreadable or not finite");

        // 4. Default identity.
        int32_t n;
        if (!cur.i32(n)) return fail("truncated default identity");
        if (n != model.identity_count) return fail("default identity count differs from identity count");
        if (!cur.take(uint64_t(n))) return fail("truncated default identity");
        model.default_identity.resize(n);
        if (!read_floats(in, model.default_identity.data(), uint64_t(n)))
            return fail("default identity value unreadable or not finite");

        // 5. Contour candidates.
        int32_t K;
        if (!cur.i32(K)) return fail("truncated contour lists");
        if (K < kMinContourLists) return fail("fewer than 75 contour lists");
        // Each list needs at least its own 4-byte length, so a larger K cannot be met. This stops
        // a huge resize; the lengths themselves are counted later by i32.
        if (uint64_t(K) > cur.left() / 4) return fail("truncated contour lists");
        model.contour_candidates.resize(size_t(K));
        for (auto& list : model.contour_candidates) {
            int32_t len;
            if (!cur.i32(len)) return fail("truncated contour list");
            if (len < 0 || len > kMaxListValues) return fail("contour list length outside 0..100");
            if (!vertex_list(len, list, V)) return false;
        }
        // The minimum of 75 lists makes the highest index here, 74, valid. Other landmarks may
        // have empty lists.
        for (int l : kContourLandmarks) {
            if (model.contour_candidates[size_t(l)].empty()) return fail("empty contour list of a contour landmark");
        }

        // 6. Key-point vertices.
        int32_t m;
        if (!cur.i32(m)) return fail("truncated key-point list");
        if (m != kKeypointCount) return fail("key-point count is not 95");
        if (!vertex_list(m, model.keypoint_vertices, V)) return false;

        // 7. Second header.
        for (int32_t& h : model.second_header) {
            if (!cur.i32(h)) return fail("truncated second header");
        }

        // 8. Second basis.
        int32_t R2, C2;
        if (!cur.i32(R2) || !cur.i32(C2)) return fail("truncated second basis header");
        if (R2 <= 0 || R2 % kExpressionCount != 0 || C2 < 0)
            return fail("second basis rows are not a positive multiple of 19");
        if (!cur.take(uint64_t(R2) * uint64_t(C2))) return fail("truncated second basis");
        model.second_basis.resize(R2, C2);
        if (!ReadMatHPforIDEXP(in, model.second_basis, model.second_basis_19))
            return fail("second basis value unreadable or not finite");

        if (cur.left() != 0) return fail("data after the second basis");
        return true;
    };

    if (!body()) {
        ZLOGE("blend-shape model %s refused: %s", source.c_str(), why ? why : "unreadable");
        return kMalformed;
    }
    *this = std::move(model);
    return kLoaded;
}

int MeshReader_bs::LoadModel(std::string path) {
    // Only a regular file has a size to check the counts against.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return kCannotOpen;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return kCannotOpen;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // Testing the stream as well catches a failed seek back to the start.
    if (size < 0 || !in) return kCannotOpen;
    return parse(in, uint64_t(size), path);
}

int MeshReader_bs::LoadModelFromBuffer(const void* data, size_t size) {
    // A null pointer with size 0 goes on as empty input, which parse refuses at its first count.
    if (!data && size != 0) return kMalformed;
    MemoryBuf buf(data, size);
    std::istream in(&buf);
    return parse(in, size, "(memory)");
}

MeshReader_bs* MeshReader_bs::getInstance(std::string dir) {
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // the filled model.
    if (MeshReader_bs* p = g_instance.load(std::memory_order_acquire)) return p;

    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // A thread that waited for the mutex may find the model loaded by another. Relaxed order is
    // enough because the mutex already orders the accesses.
    if (MeshReader_bs* p = g_instance.load(std::memory_order_relaxed)) return p;

    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string path = dir + kModelFileName;
    auto model = std::make_unique<MeshReader_bs>();
    const int rc = model->LoadModel(path);
    if (rc != kLoaded) {
        // parse has already logged a malformed file, so only the failed open is reported here.
        if (rc == kCannotOpen) ZLOGW("blend-shape model %s cannot be opened", path.c_str());
        // Nothing is kept: the next call tries again. Callers get a model
        // with all counts 0 meanwhile.
        static MeshReader_bs s_empty;
        // A pointer to this empty model never turns into the loaded one; the caller has to ask
        // again.
        return &s_empty;
    }
    std::fputs("------------------load bs model suc", stdout);
    std::fflush(stdout);
    // Lives until the process ends; tracked faces keep pointers to it.
    MeshReader_bs* loaded = model.release();
    g_instance.store(loaded, std::memory_order_release);
    return loaded;
}
