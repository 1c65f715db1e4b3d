/*
 * Collects the tags handed over by the writer and turns them into a complete FLV file on request.
 * Every write call appends one entry in call order, holding the bytes as given and a body in the
 * form that goes into the file. Serialising walks that list, computes the sizes and header flags
 * from it, and leaves the list unchanged, so a test can save, write more and save again.
 */
#include "flv_file_sink.h"

#include <cstring>
#include <fstream>

#include "bitstream/ByteWriter.h"

size_t FlvFileSink::count(uint8_t type) const {
    size_t n = 0;
    for (const Tag& t : m_tags) n += t.type == type;
    return n;
}

bool FlvFileSink::write_meta_tag(const uint8_t* body, size_t length) {
    Tag t;
    t.type = 18;
    t.payload.assign(body, body + length);
    /* "@setDataFrame" is an RTMP command for the server; a recorded file starts at "onMetaData". */
    static const uint8_t kSetDataFrame[] = {0x02, 0x00, 0x0D, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
    // The 16 bytes compared are a whole AMF string: marker 02, length 13, then 13 characters.
    // Checking the length first keeps memcmp inside the body. The payload above still holds the
    // command.
    size_t skip = length >= sizeof kSetDataFrame && std::memcmp(body, kSetDataFrame, sizeof kSetDataFrame) == 0
                      ? sizeof kSetDataFrame
                      : 0;
    t.body.assign(body + skip, body + length);
    m_tags.push_back(std::move(t));
    return true;
}

bool FlvFileSink::write_video_tag(const uint8_t* body, size_t length, uint32_t dts, uint32_t pts,
                                  bool sequence_header, bool key, int hevc) {
    Tag t;
    t.type = 9;
    t.timestamp = dts;
    t.pts = pts;
    t.sequenceHeader = sequence_header;
    t.key = key;
    t.hevc = hevc;
    t.payload.assign(body, body + length);
    t.body.resize(flv::kVideoTagHeaderSize);
    // Subtracting in 64 bits keeps the sign when pts is below dts: pts 40 and dts 80 give -40,
    // where unsigned subtraction would wrap.
    flv::put_video_tag_header(t.body.data(), key, hevc != 0, sequence_header, int64_t(pts) - int64_t(dts));
    t.body.insert(t.body.end(), body, body + length);
    m_tags.push_back(std::move(t));
    return true;
}

bool FlvFileSink::write_audio_tag(const uint8_t* body, size_t length, uint32_t ts, bool sequence_header) {
    Tag t;
    t.type = 8;
    t.timestamp = ts;
    t.pts = ts;
    t.sequenceHeader = sequence_header;
    t.payload.assign(body, body + length);
    t.body.resize(flv::kAudioTagHeaderSize);
    flv::put_audio_tag_header(t.body.data(), sequence_header);
    t.body.insert(t.body.end(), body, body + length);
    m_tags.push_back(std::move(t));
    return true;
}

FlvFileSink::Bytes FlvFileSink::file_bytes() const {
    // 13 is the 9-byte file header plus PreviousTagSize0. This sum has to match the writes below,
    // because the buffer is sized once. A 5-byte body adds 11 + 5 + 4 = 20.
    size_t total = 13;
    for (const Tag& t : m_tags) total += 11 + t.body.size() + 4;
    Bytes out(total);
    ByteWriter w(out.data(), out.size());
    w.bytes("FLV", 3);
    w.u8(1);                                              /* version */
    w.u8(uint8_t((count(8) ? 0x04 : 0) | (count(9) ? 0x01 : 0)));
    w.u32(9);                                             /* header size */
    w.u32(0);                                             /* PreviousTagSize0 */
    for (const Tag& t : m_tags) {
        const size_t start = w.size();
        w.u8(t.type);
        const size_t sizeAt = w.placeholder(3);           /* DataSize, patched below */
        // The low 24 bits go first and the top byte follows: 0x01000005 is written as 00 00 05,
        // then 01.
        w.u24(t.timestamp & 0xFFFFFF);
        w.u8(uint8_t(t.timestamp >> 24));                 /* TimestampExtended */
        w.u24(0);                                         /* StreamID */
        const size_t bodyStart = w.size();
        w.bytes(t.body.data(), t.body.size());
        // DataSize covers the body alone, while PreviousTagSize also counts the 11-byte header: 5
        // and 16 for a 5-byte body.
        w.patch_u24(sizeAt, uint32_t(w.size() - bodyStart));
        w.u32(uint32_t(w.size() - start));                /* PreviousTagSize */
    }
    if (!w.ok()) return {};
    return out;
}

bool FlvFileSink::save(const std::string& path) const {
    Bytes b = file_bytes();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(f);
}
