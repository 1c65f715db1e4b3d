// An FLVWriter whose tag operations build complete FLV tags in memory, the
// way an RTMP server records what it receives, so tests can check our tags
// with ffprobe/ffmpeg (or flv_reader) without a network peer.
#ifndef ZRVK_FLV_FILE_SINK_H
#define ZRVK_FLV_FILE_SINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "flv/FLVWriter.h"

class FlvFileSink : public FLVWriter {
public:
    using Bytes = std::vector<uint8_t>;

    // One tag as the writer handed it over.
    struct Tag {
        uint8_t type = 0;             // 8 audio, 9 video, 18 script data
        uint32_t timestamp = 0;       // dts
        uint32_t pts = 0;             // video: pts as given
        bool sequenceHeader = false;
        bool key = false;
        int hevc = 0;
        Bytes payload;                // as the writer gave it
        Bytes body;                   // FLV tag body: tag header + payload
    };

    explicit FlvFileSink(int fps = 25) : FLVWriter(nullptr, fps, false) {}

    // What check_rtmp_link() and handshake_done() answer.
    void set_link(bool linkUp, bool handshakeDone) {
        m_link = linkUp;
        m_handshake = handshakeDone;
    }

    const std::vector<Tag>& tags() const { return m_tags; }
    void clear() { m_tags.clear(); }
    size_t count(uint8_t type) const;

    // The tags as an FLV file. Script data loses a leading "@setDataFrame"
    // string, as a server strips it before it records.
    Bytes file_bytes() const;
    bool save(const std::string& path) const;

    bool handshake_done() override { return m_handshake; }
    bool check_rtmp_link() override { return m_link; }
    bool write_meta_tag(const uint8_t* body, size_t length) override;
    bool write_video_tag(const uint8_t* body, size_t length, uint32_t dts, uint32_t pts, bool sequence_header,
                         bool key, int hevc) override;
    bool write_audio_tag(const uint8_t* body, size_t length, uint32_t ts, bool sequence_header) override;

private:
    std::vector<Tag> m_tags;
    bool m_link = true;
    bool m_handshake = true;
};

#endif
