/*
 * Parses FLV files into tags and takes tag bodies apart further, down to codec headers, AMF values
 * and NAL units. Parsing goes through one bounds-checked cursor, so a short input ends in a
 * failure result instead of a read past the end. A file is first split into tags that own their
 * bodies; the audio, video and metadata parsers then work on one body at a time. The video and
 * audio results and the NAL views point into the bytes they were parsed from, so those bytes must
 * outlive them. The Annex B conversion sits on top and combines the tag, configuration and NAL
 * parsers.
 */
#include "flv_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace flvreader {

namespace {

constexpr size_t kFileHeaderSize = 9;
constexpr size_t kTagHeaderSize = 11;
// Limits recursion on nested AMF data: values at depth 0 to 16 are accepted, and one at depth 17
// fails.
constexpr int kMaxAmfDepth = 16;
// Caps the properties of an object, the items of a strict array and the top-level values of one
// body, each counted separately.
constexpr size_t kMaxAmfItems = 65536;

// A bounded big-endian reader over (pointer, end).
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}
    size_t left() const { return size_t(m_end - m_p); }
    const uint8_t* pos() const { return m_p; }
    // Comparing with left() before moving keeps m_p from passing m_end. The other reads follow the
    // same rule, and a failed read leaves the cursor where it was.
    bool skip(size_t n) {
        if (n > left()) return false;
        m_p += n;
        return true;
    }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = *m_p++;
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2) return false;
        v = uint16_t((m_p[0] << 8) | m_p[1]);
        m_p += 2;
        return true;
    }
    bool u24(uint32_t& v) {
        if (left() < 3) return false;
        v = (uint32_t(m_p[0]) << 16) | (uint32_t(m_p[1]) << 8) | m_p[2];
        m_p += 3;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        v = (uint32_t(m_p[0]) << 24) | (uint32_t(m_p[1]) << 16) | (uint32_t(m_p[2]) << 8) | m_p[3];
        m_p += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (left() < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | m_p[i];
        m_p += 8;
        return true;
    }
    // Hands out a pointer into the input, not a copy, so it is valid just as long as the caller's
    // buffer.
    bool bytes(size_t n, const uint8_t*& out) {
        if (n > left()) return false;
        out = m_p;
        m_p += n;
        return true;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// Reads a length and that many bytes, without a type marker. That lets it serve property keys,
// which carry no marker, as well as string values, whose marker amf_value has already consumed.
bool amf_text(Reader& r, std::string& out, bool longLength = false) {
    uint32_t n = 0;
    if (longLength) {
        if (!r.u32(n)) return false;
    } else {
        uint16_t n16 = 0;
        if (!r.u16(n16)) return false;
        n = n16;
    }
    const uint8_t* p = nullptr;
    if (!r.bytes(n, p)) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

// Declared ahead because objects and their values parse each other recursively.
bool amf_value(Reader& r, AmfValue& v, int depth);

// Properties up to the empty key and end marker 09.
bool amf_properties(Reader& r, AmfValue& v, int depth) {
    // Keys are kept in file order, duplicates included. Reaching the item cap without an end
    // marker falls out of the loop and counts as a failure.
    for (size_t count = 0; count < kMaxAmfItems; ++count) {
        std::string key;
        if (!amf_text(r, key)) return false;
        if (key.empty()) {
            uint8_t end = 0;
            if (r.left() == 0) return true;  // some writers omit the end marker at the very end
            if (!r.u8(end)) return false;
            if (end == 0x09) return true;
            return false;
        }
        AmfValue child;
        if (!amf_value(r, child, depth + 1)) return false;
        v.properties.emplace_back(std::move(key), std::move(child));
    }
    return false;
}

// Reads one marker byte and the value it announces. On failure v may be partly filled, so callers
// drop it.
bool amf_value(Reader& r, AmfValue& v, int depth) {
    if (depth > kMaxAmfDepth) return false;
    uint8_t marker = 0;
    if (!r.u8(marker)) return false;
    switch (marker) {
    case 0x00: {
        uint64_t bits = 0;
        if (!r.u64(bits)) return false;
        v.kind = AmfValue::Number;
        // The reader has already put the big-endian bytes in host order, so copying the bits
        // yields the double: 0x4039000000000000 becomes 25.0.
        std::memcpy(&v.number, &bits, sizeof v.number);
        return true;
    }
    case 0x01: {
        uint8_t b = 0;
        if (!r.u8(b)) return false;
        v.kind = AmfValue::Boolean;
        v.boolean = b != 0;
        return true;
    }
    case 0x02:
        v.kind = AmfValue::String;
        return amf_text(r, v.string);
    case 0x0C:
        v.kind = AmfValue::String;  // long string
        return amf_text(r, v.string, true);
    case 0x03:
        v.kind = AmfValue::Object;
        return amf_properties(r, v, depth);
    case 0x05:
        v.kind = AmfValue::Null;
        return true;
    case 0x06:
        v.kind = AmfValue::Undefined;
        return true;
    case 0x08: {
        uint32_t approx = 0;  // approximate count: not trusted
        if (!r.u32(approx)) return false;
        v.kind = AmfValue::EcmaArray;
        // The array's end comes from the empty key and end marker, as for an object, so a wrong
        // count does no harm.
        return amf_properties(r, v, depth);
    }
    case 0x0A: {
        uint32_t n = 0;
        if (!r.u32(n)) return false;
        if (n > kMaxAmfItems || n > r.left()) return false;  // every item takes at least one byte
        v.kind = AmfValue::StrictArray;
        for (uint32_t i = 0; i < n; ++i) {
            AmfValue item;
            if (!amf_value(r, item, depth + 1)) return false;
            v.items.push_back(std::move(item));
        }
        return true;
    }
    case 0x0B: {
        uint64_t bits = 0;
        // The time zone is read to move past it and is not stored; the time itself lands in
        // v.number.
        uint16_t tz = 0;
        if (!r.u64(bits) || !r.u16(tz)) return false;
        v.kind = AmfValue::Date;
        std::memcpy(&v.number, &bits, sizeof v.number);
        return true;
    }
    default:
        // The length of an unknown value cannot be told, so there is no way to skip it and parsing
        // has to stop.
        v.kind = AmfValue::Unsupported;
        return false;
    }
}

}  // namespace

const char* error_name(Error e) {
    switch (e) {
    case Error::None: return "none";
    case Error::TooShort: return "too short";
    case Error::BadSignature: return "bad signature";
    case Error::BadHeaderSize: return "bad header size";
    case Error::TruncatedTag: return "truncated tag";
    case Error::BadPreviousSize: return "previous tag size mismatch";
    case Error::TooManyTags: return "too many tags";
    }
    return "?";
}

// Fills out as it goes: after an error, the tags before the faulty one remain, with the error and
// its byte offset beside them.
Error parse_file(const uint8_t* data, size_t size, File& out, const ParseOptions& options) {
    out = File{};
    auto fail = [&](Error e, size_t at) {
        out.error = e;
        out.errorOffset = at;
        return e;
    };
    if (!data || size < kFileHeaderSize) return fail(Error::TooShort, 0);
    if (data[0] != 'F' || data[1] != 'L' || data[2] != 'V') return fail(Error::BadSignature, 0);
    out.version = data[3];
    out.hasAudio = (data[4] & 0x04) != 0;
    out.hasVideo = (data[4] & 0x01) != 0;
    const uint32_t headerSize = (uint32_t(data[5]) << 24) | (uint32_t(data[6]) << 16) | (uint32_t(data[7]) << 8) | data[8];
    // A header longer than 9 bytes is accepted, and the tags are then read from headerSize on.
    // Offset 5 is where the size field starts.
    if (headerSize < kFileHeaderSize || headerSize > size) return fail(Error::BadHeaderSize, 5);

    Reader r(data + headerSize, size - headerSize);
    uint32_t previous = 0;
    // Fewer than four bytes after the header also end here, with no tags and no error.
    if (!r.u32(previous)) return Error::None;  // header only
    uint32_t lastTagSize = 0;
    // A nonzero first size is counted but does not fail the parse, even with strictPreviousSize.
    if (previous != 0) ++out.previousSizeMismatches;
    while (r.left() > 0) {
        // Offset of the tag's type byte from the start of the file, taken before any of the tag is
        // read so that errors point at its beginning.
        const size_t at = size_t(r.pos() - data);
        if (out.tags.size() >= options.maxTags) return fail(Error::TooManyTags, at);
        uint8_t type = 0, tsExt = 0;
        uint32_t dataSize = 0, ts = 0, streamId = 0;
        if (!r.u8(type) || !r.u24(dataSize) || !r.u24(ts) || !r.u8(tsExt) || !r.u24(streamId))
            return fail(Error::TruncatedTag, at);
        const uint8_t* body = nullptr;
        if (!r.bytes(dataSize, body)) return fail(Error::TruncatedTag, at);
        uint32_t prev = 0;
        if (!r.u32(prev)) return fail(Error::TruncatedTag, at);
        // The stored size covers header and body but not the size field itself: a 5-byte body
        // gives 16.
        lastTagSize = uint32_t(kTagHeaderSize) + dataSize;
        if (prev != lastTagSize) {
            ++out.previousSizeMismatches;
            if (options.strictPreviousSize) return fail(Error::BadPreviousSize, at);
        }
        Tag tag;
        // The type is in the low five bits and the filter flag in bit 0x20, so 0x29 is a filtered
        // tag of type 9.
        tag.type = type & 0x1F;
        tag.filtered = (type & 0x20) != 0;
        // The extension byte holds the top eight bits: ts 5 with extension 1 gives 0x01000005.
        tag.timestamp = ts | (uint32_t(tsExt) << 24);
        tag.streamId = streamId;
        tag.offset = at;
        tag.body.assign(body, body + dataSize);
        out.tags.push_back(std::move(tag));
    }
    return Error::None;
}

// Writes a 9-byte header and recomputes the size after each tag, so size mismatches or a longer
// header in a parsed file are not reproduced. The audio and video flags come from the File fields,
// not from the tags present.
Bytes file_bytes(const File& file) {
    Bytes o = {'F', 'L', 'V', file.version, uint8_t((file.hasAudio ? 0x04 : 0) | (file.hasVideo ? 0x01 : 0)), 0, 0, 0, 9,
               0, 0, 0, 0};
    auto u24 = [&o](uint32_t v) {
        o.push_back(uint8_t(v >> 16));
        o.push_back(uint8_t(v >> 8));
        o.push_back(uint8_t(v));
    };
    for (const Tag& t : file.tags) {
        o.push_back(uint8_t(t.type | (t.filtered ? 0x20 : 0)));
        u24(uint32_t(t.body.size()));
        u24(t.timestamp & 0xFFFFFF);
        o.push_back(uint8_t(t.timestamp >> 24));
        u24(t.streamId);
        o.insert(o.end(), t.body.begin(), t.body.end());
        const uint32_t previous = uint32_t(kTagHeaderSize + t.body.size());
        o.push_back(uint8_t(previous >> 24));
        u24(previous & 0xFFFFFF);
    }
    return o;
}

bool read_file(const std::string& path, File& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path;
        out = File{};
        return false;
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // On a parse error out keeps the tags read so far, while a file that cannot be opened leaves
    // it reset.
    Error e = parse_file(data.data(), data.size(), out);
    if (e != Error::None && error)
        *error = std::string(error_name(e)) + " at byte " + std::to_string(out.errorOffset) + " of " + path;
    return e == Error::None;
}

bool parse_video(const uint8_t* body, size_t size, VideoTag& out) {
    out = VideoTag{};
    Reader r(body, size);
    uint8_t b = 0;
    if (!r.u8(b)) return false;
    out.frameType = b >> 4;
    out.codecId = b & 0x0F;
    // Codecs 7 (AVC) and 12 (used here for HEVC) have a packet type and a composition time after
    // the first byte. For other codecs the payload starts right at the second byte.
    if (out.codecId == 7 || out.codecId == 12) {
        uint8_t pt = 0;
        uint32_t cts = 0;
        if (!r.u8(pt) || !r.u24(cts)) return false;
        out.packetType = pt;
        // Shifting up and back copies the 24-bit sign into the top byte: 0xFFFFD8 becomes -40.
        out.compositionTime = int32_t(cts << 8) >> 8;  // SI24
    }
    out.payload = r.pos();
    out.payloadSize = r.left();
    return true;
}

// The payload points into tag.body, so the tag must stay alive and unchanged while out is in use.
bool parse_video(const Tag& tag, VideoTag& out) { return parse_video(tag.body.data(), tag.body.size(), out); }

bool parse_audio(const uint8_t* body, size_t size, AudioTag& out) {
    out = AudioTag{};
    Reader r(body, size);
    uint8_t b = 0;
    if (!r.u8(b)) return false;
    // One byte packs four fields: 0xAF gives format 10, rate 3, size 1 and type 1.
    out.soundFormat = b >> 4;
    out.soundRate = (b >> 2) & 3;
    out.soundSize = (b >> 1) & 1;
    out.soundType = b & 1;
    // Format 10 is AAC, which has one more byte telling a sequence header (0) from raw frame data
    // (1).
    if (out.soundFormat == 10) {
        uint8_t pt = 0;
        if (!r.u8(pt)) return false;
        out.aacPacketType = pt;
    }
    out.payload = r.pos();
    out.payloadSize = r.left();
    return true;
}

bool parse_audio(const Tag& tag, AudioTag& out) { return parse_audio(tag.body.data(), tag.body.size(), out); }

size_t count_aac_frames(const File& file) {
    size_t n = 0;
    for (const auto& t : file.tags) {
        AudioTag a;
        // Sequence headers have packet type 0 and are left out, so the result counts coded frames,
        // not audio tags.
        if (t.type == 8 && parse_audio(t, a) && a.aacPacketType == 1) ++n;
    }
    return n;
}

// With duplicate keys the first one wins. The pointer refers into properties and becomes invalid
// when that vector is changed.
const AmfValue* AmfValue::find(const std::string& key) const {
    for (const auto& p : properties)
        if (p.first == key) return &p.second;
    return nullptr;
}

// Appends to out without clearing it. The values before a fault stay there, which parse_metadata
// relies on.
bool parse_amf(const uint8_t* data, size_t size, std::vector<AmfValue>& out) {
    Reader r(data, size);
    while (r.left() > 0) {
        if (out.size() >= kMaxAmfItems) return false;
        AmfValue v;
        if (!amf_value(r, v, 0)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

bool parse_metadata(const Tag& tag, AmfValue& object) {
    if (tag.type != 18) return false;
    std::vector<AmfValue> values;
    parse_amf(tag.body.data(), tag.body.size(), values);  // a fault after the record does not matter
    // Looks at neighbouring pairs, so an "@setDataFrame" string in front is simply passed over.
    // Writing i + 1 < size() avoids the wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        if (values[i].kind == AmfValue::String && values[i].string == "onMetaData" &&
            (values[i + 1].kind == AmfValue::Object || values[i + 1].kind == AmfValue::EcmaArray)) {
            object = values[i + 1];
            return true;
        }
    }
    return false;
}

bool find_metadata(const File& file, AmfValue& object) {
    for (const Tag& t : file.tags)
        if (parse_metadata(t, object)) return true;
    return false;
}

// Appends views into data, without copying. A zero length gives an empty view, and on failure the
// units found before it stay in out.
bool split_length_prefixed(const uint8_t* data, size_t size, int lengthSize, std::vector<NalView>& out) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    Reader r(data, size);
    while (r.left() > 0) {
        // This check covers the whole length field, so the u8 calls below cannot fail and their
        // result is ignored.
        if (r.left() < size_t(lengthSize)) return false;
        uint32_t n = 0;
        for (int i = 0; i < lengthSize; ++i) {
            uint8_t b = 0;
            r.u8(b);
            // Builds the length from the high byte down: with lengthSize 2, the bytes 01 02 give
            // 258.
            n = (n << 8) | b;
        }
        const uint8_t* p = nullptr;
        if (!r.bytes(n, p)) return false;
        out.emplace_back(p, n);
    }
    return true;
}

bool parse_avcc(const uint8_t* data, size_t size, AvcConfig& out) {
    out = AvcConfig{};
    Reader r(data, size);
    uint8_t version = 0, lsm = 0, nsps = 0, npps = 0;
    if (!r.u8(version) || version != 1) return false;
    if (!r.u8(out.profile) || !r.u8(out.compatibility) || !r.u8(out.level) || !r.u8(lsm) || !r.u8(nsps)) return false;
    // The low two bits store the length size minus one, so 0xFF gives 4.
    out.lengthSize = (lsm & 3) + 1;
    // The SPS count uses just the low five bits (0xE1 means one), while the PPS count below takes
    // its whole byte.
    for (int i = 0; i < (nsps & 0x1F); ++i) {
        uint16_t n = 0;
        const uint8_t* p = nullptr;
        if (!r.u16(n) || !r.bytes(n, p)) return false;
        out.sps.emplace_back(p, p + n);
    }
    if (!r.u8(npps)) return false;
    for (int i = 0; i < npps; ++i) {
        uint16_t n = 0;
        const uint8_t* p = nullptr;
        if (!r.u16(n) || !r.bytes(n, p)) return false;
        out.pps.emplace_back(p, p + n);
    }
    return true;  // trailing bytes (high-profile extensions) are allowed
}

bool parse_hvcc(const uint8_t* data, size_t size, HvccConfig& out) {
    out = HvccConfig{};
    Reader r(data, size);
    uint8_t version = 0, b = 0;
    if (!r.u8(version) || version != 1) return false;
    if (!r.u8(b)) return false;
    // Two bits of profile space, one of tier and five of profile: 0x21 gives 0, 1 and 1.
    out.profileSpace = b >> 6;
    out.tier = (b >> 5) & 1;
    out.profileIdc = b & 0x1F;
    if (!r.u32(out.compatibilityFlags)) return false;
    // Skipped fields must still be consumed at their exact width, since each later field is found
    // by position alone.
    if (!r.skip(6)) return false;  // constraint indicator flags
    if (!r.u8(out.levelIdc)) return false;
    if (!r.skip(2) || !r.skip(1)) return false;  // min_spatial_segmentation_idc, parallelismType
    if (!r.u8(b)) return false;
    out.chromaFormat = b & 3;
    if (!r.u8(b)) return false;
    // The depth is stored minus 8 in the low three bits, so 0xFA gives 10.
    out.bitDepthLuma = uint8_t((b & 7) + 8);
    if (!r.u8(b)) return false;
    out.bitDepthChroma = uint8_t((b & 7) + 8);
    if (!r.skip(2)) return false;  // avgFrameRate
    if (!r.u8(b)) return false;
    out.lengthSize = (b & 3) + 1;
    uint8_t arrays = 0;
    if (!r.u8(arrays)) return false;
    for (int a = 0; a < arrays; ++a) {
        uint8_t typeByte = 0;
        uint16_t count = 0;
        if (!r.u8(typeByte) || !r.u16(count)) return false;
        for (int i = 0; i < count; ++i) {
            uint16_t n = 0;
            const uint8_t* p = nullptr;
            if (!r.u16(n) || !r.bytes(n, p)) return false;
            // The upper two bits of the type byte are not part of the type: 0xA0 gives 32, a VPS.
            // The bytes are copied, so the result does not depend on data.
            out.nalus.emplace_back(typeByte & 0x3F, Bytes(p, p + n));
        }
    }
    return true;
}

int nal_type(int codecId, const uint8_t* nal, size_t size) {
    if (!nal || size == 0) return -1;
    // The HEVC type sits in bits 1 to 6 of the first byte, the H.264 type in the low five: 0x40
    // gives 32 and 0x67 gives 7. An empty unit has returned -1 above.
    return codecId == 12 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

// Joins the video tags into one stream with a start code before each unit. On failure out keeps
// what was converted up to then.
bool video_to_annexb(const File& file, Bytes& out, std::string* error, const std::vector<int>& dropTypes) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto put = [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), p, p + n);
    };
    out.clear();
    int codec = -1;
    // Used for frames that come before any configuration record; each record then sets the size
    // for the frames after it.
    int lengthSize = 4;
    for (const Tag& t : file.tags) {
        if (t.type != 9) continue;
        VideoTag v;
        if (!parse_video(t, v)) return fail("short video tag at byte " + std::to_string(t.offset));
        if (v.codecId != 7 && v.codecId != 12) return fail("video codec " + std::to_string(v.codecId));
        if (codec >= 0 && v.codecId != codec) return fail("mixed video codecs");
        codec = v.codecId;
        if (v.packetType == 0) {
            if (codec == 7) {
                AvcConfig c;
                if (!parse_avcc(v.payload, v.payloadSize, c)) return fail("bad avcC at byte " + std::to_string(t.offset));
                lengthSize = c.lengthSize;
                // Parameter sets are written wherever a configuration tag occurs, so a repeated
                // one repeats them. dropTypes does not apply to them, just to the units inside
                // frames.
                for (const Bytes& s : c.sps) put(s.data(), s.size());
                for (const Bytes& p : c.pps) put(p.data(), p.size());
            } else {
                HvccConfig c;
                if (!parse_hvcc(v.payload, v.payloadSize, c)) return fail("bad hvcC at byte " + std::to_string(t.offset));
                lengthSize = c.lengthSize;
                for (const auto& n : c.nalus) put(n.second.data(), n.second.size());
            }
        } else if (v.packetType == 1) {
            std::vector<NalView> units;
            if (!split_length_prefixed(v.payload, v.payloadSize, lengthSize, units))
                return fail("truncated NAL unit in the tag at byte " + std::to_string(t.offset));
            for (const NalView& u : units) {
                int type = nal_type(codec, u.first, u.second);
                bool drop = false;
                for (int d : dropTypes) drop |= d == type;
                // Empty units are left out, as they would put a start code with no data behind it
                // into the stream.
                if (!drop && u.second > 0) put(u.first, u.second);
            }
        }
    }
    return true;
}

}  // namespace flvreader
