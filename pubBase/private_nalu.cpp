#include "private_nalu.h"

#include <cstring>

namespace {

struct UnitHeader {
    uint8_t h264;
    uint8_t h265; /* first byte; the second is always 01 (layer 0, temporal id 1) */
};

/* Indexed by private_nalu_kind. */
constexpr UnitHeader kHeaders[] = {
    {0x00, 0x00}, /* none */
    {0x11, 0x52}, /* pause: H.264 type 17, H.265 type 41 */
    {0x16, 0x58}, /* user data: 22, 44 */
    {0x15, 0x56}, /* local time: 21, 43 */
    {0x12, 0x54}, /* server time: 18, 42 */
    {0x0B, 0x4A}, /* end of stream: 11, 37 */
};
constexpr uint8_t kH265SecondByte = 0x01;

bool is_time(private_nalu_kind kind) {
    return kind == PRIVATE_NALU_LOCAL_TIME || kind == PRIVATE_NALU_SERVER_TIME;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/* Start code or length prefix, then the header; returns the bytes written.
 * The caller has checked the capacity. */
size_t put_prefix_and_header(uint8_t* out, private_nalu_kind kind, bool hevc, size_t unitLength,
                             private_nalu_framing framing) {
    if (framing == PRIVATE_NALU_LENGTH_PREFIX) {
        put_be32(out, static_cast<uint32_t>(unitLength));
    } else {
        out[0] = 0x00;
        out[1] = 0x00;
        out[2] = 0x00;
        out[3] = 0x01;
    }
    if (hevc) {
        out[4] = kHeaders[kind].h265;
        out[5] = kH265SecondByte;
        return PRIVATE_NALU_PREFIX_SIZE + PRIVATE_NALU_HEADER_SIZE_H265;
    }
    out[4] = kHeaders[kind].h264;
    return PRIVATE_NALU_PREFIX_SIZE + PRIVATE_NALU_HEADER_SIZE_H264;
}

bool valid_framing(private_nalu_framing framing) {
    return framing == PRIVATE_NALU_START_CODE || framing == PRIVATE_NALU_LENGTH_PREFIX;
}

/* Which of our kinds a header names, or PRIVATE_NALU_NONE. */
private_nalu_kind kind_of_header(const uint8_t* nal, size_t length, bool hevc) {
    const size_t headerSize = private_nalu_header_size(hevc);
    if (nal == nullptr || length < headerSize) return PRIVATE_NALU_NONE;
    if (hevc && nal[1] != kH265SecondByte) return PRIVATE_NALU_NONE;
    for (int k = PRIVATE_NALU_PAUSE; k <= PRIVATE_NALU_END_OF_STREAM; ++k) {
        if (nal[0] == (hevc ? kHeaders[k].h265 : kHeaders[k].h264)) return static_cast<private_nalu_kind>(k);
    }
    return PRIVATE_NALU_NONE;
}

/* Escaped copy of `data` into `out` (at least length + length / 2 bytes):
 * the rule receivers undo, nothing more. */
size_t escape(uint8_t* out, const uint8_t* data, size_t length) {
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
        if (i + 2 < length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] <= 3) {
            out[o++] = 0;
            out[o++] = 0;
            out[o++] = 3;
            i += 2;
        } else {
            out[o++] = data[i++];
        }
    }
    return o;
}

}  // namespace

size_t private_nalu_header_size(bool hevc) {
    return hevc ? PRIVATE_NALU_HEADER_SIZE_H265 : PRIVATE_NALU_HEADER_SIZE_H264;
}

size_t private_nalu_fixed_size(private_nalu_kind kind, bool hevc) {
    switch (kind) {
    case PRIVATE_NALU_PAUSE:
    case PRIVATE_NALU_END_OF_STREAM:
        return hevc ? PRIVATE_NALU_PAUSE_SIZE_H265 : PRIVATE_NALU_PAUSE_SIZE_H264;
    case PRIVATE_NALU_LOCAL_TIME:
    case PRIVATE_NALU_SERVER_TIME:
        return hevc ? PRIVATE_NALU_TIME_SIZE_H265 : PRIVATE_NALU_TIME_SIZE_H264;
    default:
        return 0;
    }
}

size_t private_nalu_fixed(uint8_t* out, size_t capacity, private_nalu_kind kind, bool hevc, uint64_t ms,
                          private_nalu_framing framing) {
    const size_t size = private_nalu_fixed_size(kind, hevc);
    if (size == 0 || out == nullptr || capacity < size || !valid_framing(framing)) return 0;
    size_t o = put_prefix_and_header(out, kind, hevc, size - PRIVATE_NALU_PREFIX_SIZE, framing);
    if (is_time(kind)) {
        const uint8_t sep =
            kind == PRIVATE_NALU_LOCAL_TIME ? PRIVATE_NALU_LOCAL_TIME_SEPARATOR : PRIVATE_NALU_SERVER_TIME_SEPARATOR;
        for (int group = 3; group >= 0; --group) {
            out[o++] = static_cast<uint8_t>(ms >> (group * 16 + 8));
            out[o++] = static_cast<uint8_t>(ms >> (group * 16));
            if (group > 0) out[o++] = sep;
        }
    }
    return o;
}

size_t private_nalu_pause(uint8_t* out, size_t capacity, bool hevc, private_nalu_framing framing) {
    return private_nalu_fixed(out, capacity, PRIVATE_NALU_PAUSE, hevc, 0, framing);
}

size_t private_nalu_end_of_stream(uint8_t* out, size_t capacity, bool hevc, private_nalu_framing framing) {
    return private_nalu_fixed(out, capacity, PRIVATE_NALU_END_OF_STREAM, hevc, 0, framing);
}

size_t private_nalu_time(uint8_t* out, size_t capacity, uint64_t ms, private_nalu_kind kind, bool hevc,
                         private_nalu_framing framing) {
    if (!is_time(kind)) return 0;
    return private_nalu_fixed(out, capacity, kind, hevc, ms, framing);
}

size_t private_nalu_user_data_size(size_t length, bool hevc, private_nalu_framing framing) {
    if (length == 0 || length > PRIVATE_NALU_USER_DATA_MAX || !valid_framing(framing)) return 0;
    // Each escape consumes two input bytes.
    return PRIVATE_NALU_PREFIX_SIZE + private_nalu_header_size(hevc) + length + length / 2;
}

size_t private_nalu_user_data(uint8_t* out, size_t capacity, const uint8_t* data, size_t length, bool hevc,
                              private_nalu_framing framing) {
    const size_t bound = private_nalu_user_data_size(length, hevc, framing);
    if (bound == 0 || out == nullptr || data == nullptr) return 0;
    const size_t front = PRIVATE_NALU_PREFIX_SIZE + private_nalu_header_size(hevc);
    if (capacity >= bound) {
        const size_t payload = escape(out + front, data, length);
        put_prefix_and_header(out, PRIVATE_NALU_USER_DATA, hevc, front - PRIVATE_NALU_PREFIX_SIZE + payload, framing);
        return front + payload;
    }
    // A tighter buffer: escape into scratch, then copy if it fits.
    std::vector<uint8_t> scratch(bound);
    const size_t payload = escape(scratch.data() + front, data, length);
    if (capacity < front + payload) return 0;
    put_prefix_and_header(out, PRIVATE_NALU_USER_DATA, hevc, front - PRIVATE_NALU_PREFIX_SIZE + payload, framing);
    std::memcpy(out + front, scratch.data() + front, payload);
    return front + payload;
}

bool private_nalu_append(std::vector<uint8_t>& out, private_nalu_kind kind, bool hevc, uint64_t ms,
                         private_nalu_framing framing) {
    uint8_t unit[PRIVATE_NALU_FIXED_MAX_SIZE];
    const size_t n = private_nalu_fixed(unit, sizeof(unit), kind, hevc, ms, framing);
    if (n == 0) return false;
    out.insert(out.end(), unit, unit + n);
    return true;
}

bool private_nalu_append_user_data(std::vector<uint8_t>& out, const uint8_t* data, size_t length, bool hevc,
                                   private_nalu_framing framing) {
    const size_t bound = private_nalu_user_data_size(length, hevc, framing);
    if (bound == 0 || data == nullptr) return false;
    const size_t start = out.size();
    out.resize(start + bound);
    const size_t n = private_nalu_user_data(out.data() + start, bound, data, length, hevc, framing);
    out.resize(start + n);
    return n != 0;
}

private_nalu_kind private_nalu_identify(const uint8_t* nal, size_t length, bool hevc) {
    const private_nalu_kind kind = kind_of_header(nal, length, hevc);
    const size_t headerSize = private_nalu_header_size(hevc);
    switch (kind) {
    case PRIVATE_NALU_PAUSE:
    case PRIVATE_NALU_END_OF_STREAM:
        return length == headerSize ? kind : PRIVATE_NALU_NONE;
    case PRIVATE_NALU_USER_DATA:
        return length > headerSize ? kind : PRIVATE_NALU_NONE;
    case PRIVATE_NALU_LOCAL_TIME:
    case PRIVATE_NALU_SERVER_TIME: {
        if (length != headerSize + PRIVATE_NALU_TIME_FIELD_SIZE) return PRIVATE_NALU_NONE;
        const uint8_t sep =
            kind == PRIVATE_NALU_LOCAL_TIME ? PRIVATE_NALU_LOCAL_TIME_SEPARATOR : PRIVATE_NALU_SERVER_TIME_SEPARATOR;
        const uint8_t* f = nal + headerSize;
        return f[2] == sep && f[5] == sep && f[8] == sep ? kind : PRIVATE_NALU_NONE;
    }
    default:
        return PRIVATE_NALU_NONE;
    }
}

bool private_nalu_read_time(const uint8_t* nal, size_t length, bool hevc, uint64_t* ms, private_nalu_kind* kind) {
    const private_nalu_kind k = private_nalu_identify(nal, length, hevc);
    if (!is_time(k)) return false;
    const uint8_t* f = nal + private_nalu_header_size(hevc);
    uint64_t v = 0;
    for (int group = 0; group < 4; ++group) {
        v = (v << 16) | (static_cast<uint64_t>(f[group * 3]) << 8) | f[group * 3 + 1];
    }
    if (ms != nullptr) *ms = v;
    if (kind != nullptr) *kind = k;
    return true;
}

bool private_nalu_read_user_data(const uint8_t* nal, size_t length, bool hevc, std::vector<uint8_t>& out) {
    if (private_nalu_identify(nal, length, hevc) != PRIVATE_NALU_USER_DATA) return false;
    const uint8_t* p = nal + private_nalu_header_size(hevc);
    const size_t n = length - private_nalu_header_size(hevc);
    std::vector<uint8_t> bytes;
    bytes.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        bytes.push_back(p[i]);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}
