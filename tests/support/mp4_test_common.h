// Helpers of the MP4 tests: reading ffmpeg-made fixtures packet by packet
// (libavformat), asking ffprobe about a file, and walking the boxes of an
// MP4 file we wrote.
#ifndef ZRVK_MP4_TEST_COMMON_H
#define ZRVK_MP4_TEST_COMMON_H

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace mp4test {

using testutil::Bytes;

struct Packet {
    bool video = false;
    bool key = false;
    uint64_t pts = 0;   // ms
    uint64_t dts = 0;   // ms
    Bytes data;
};

// Every audio and video packet of a file, in file order, with time stamps in ms.
inline std::vector<Packet> ReadPackets(const std::string& path) {
    std::vector<Packet> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        AVStream* st = fmt->streams[pkt->stream_index];
        enum AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
            Packet p;
            p.video = type == AVMEDIA_TYPE_VIDEO;
            p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            AVRational ms = {1, 1000};
            int64_t pts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            int64_t dts = pkt->dts == AV_NOPTS_VALUE ? pts : pkt->dts;
            p.pts = static_cast<uint64_t>(av_rescale_q(pts, st->time_base, ms));
            p.dts = static_cast<uint64_t>(av_rescale_q(dts, st->time_base, ms));
            p.data.assign(pkt->data, pkt->data + pkt->size);
            out.push_back(std::move(p));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Time stamps a test gives a source's packets before they are fed.
enum class Timing {
    AsMade,         // the muxer's own: with B-frames the first dts lies before the first pts
    FromDtsZero,    // all moved so that the first video dts is 0 (audio before it is left out)
    RepeatedStamp,  // the tenth video frame, an inter frame, takes the time stamps of the one before it
};

inline const char* TimingName(Timing t) {
    return t == Timing::AsMade ? "as_made" : t == Timing::FromDtsZero ? "from_dts_0" : "repeated_stamp";
}

// The packets re-timed; false when the source does not allow it.
inline bool Retime(std::vector<Packet>& packets, Timing t) {
    if (t == Timing::FromDtsZero) {
        uint64_t first = UINT64_MAX;
        for (const Packet& p : packets)
            if (p.video && p.dts < first) first = p.dts;
        if (first == UINT64_MAX || first == 0) return false;
        std::vector<Packet> out;
        for (Packet& p : packets) {
            if (!p.video && p.pts < first) continue;
            p.pts -= first;
            p.dts -= first;
            out.push_back(std::move(p));
        }
        packets.swap(out);
        return true;
    }
    if (t == Timing::RepeatedStamp) {
        Packet* previous = nullptr;
        int index = 0;
        for (Packet& p : packets) {
            if (!p.video) continue;
            if (index++ == 10) {
                if (p.key || previous == nullptr || p.pts != p.dts) return false;
                p.pts = previous->pts;
                p.dts = previous->dts;
                return true;
            }
            previous = &p;
        }
        return false;
    }
    return true;
}

// key=value pairs of one stream ("v:0", "a:0") as ffprobe reports them.
inline std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream,
                                                      const std::string& entries) {
    std::map<std::string, std::string> kv;
    testutil::CommandResult r = testutil::run_command(
        "ffprobe -hide_banner -v error -select_streams " + stream + " -count_packets -show_entries stream=" +
            entries + " -of default=nw=1 " + testutil::shell_quote(path),
        60000);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && !kv.count(line.substr(0, eq))) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// Number of audio / video streams ffprobe sees.
inline int CountStreams(const std::string& path, const std::string& type) {
    testutil::CommandResult r = testutil::run_command("ffprobe -hide_banner -v error -select_streams " + type +
                                                          " -show_entries stream=index -of csv=p=0 " +
                                                          testutil::shell_quote(path),
                                                      60000);
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
}

// What ffmpeg complains about when it decodes the whole file ("" when nothing).
// The pictures go to framemd5, which like MP4 takes equal decoding times
// (the null sink would call them an error of the muxer, not of the file).
inline std::string DecodeErrors(const std::string& path) {
    testutil::CommandResult r = testutil::run_command(
        "ffmpeg -hide_banner -nostdin -v error -i " + testutil::shell_quote(path) + " -fps_mode passthrough -f framemd5 -",
        120000);
    if (r.exitCode != 0) return "exit " + std::to_string(r.exitCode) + ": " + r.err;
    return r.err;
}

// framemd5 of the first video stream only (`inputArgs` go before -i).
inline std::vector<std::string> VideoMd5(const std::string& path, const std::string& inputArgs = "") {
    testutil::CommandResult r = testutil::run_command("ffmpeg -hide_banner -nostdin -v error " + inputArgs + " -i " +
                                                          testutil::shell_quote(path) + " -map 0:v:0 -fps_mode passthrough -f framemd5 -",
                                                      120000);
    std::vector<std::string> md5s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t comma = line.rfind(',');
        std::string h = line.substr(comma == std::string::npos ? 0 : comma + 1);
        md5s.push_back(h.substr(h.find_first_not_of(' ')));
    }
    return md5s;
}

// A box found in a file: where its payload starts and how long it is.
struct Box {
    size_t offset = 0;   // of the header
    size_t header = 0;   // 8 or 16
    uint64_t size = 0;   // whole box
    bool found = false;
};

inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Walks the box path ("moov.trak.mdia.minf.stbl.stsd") from `begin`; `skip`
// gives bytes to pass at the start of a box's payload before its children
// (stsd: 8, sample entries: their fields). Only for our own small files.
inline Box FindBox(const Bytes& file, const std::vector<std::string>& path, size_t begin = 0, size_t end = 0,
                   const std::map<std::string, size_t>& skip = {{"stsd", 8}, {"avc1", 78}, {"hev1", 78},
                                                                  {"mp4a", 28}, {"dref", 8}}) {
    Box box;
    if (end == 0) end = file.size();
    size_t pos = begin;
    for (size_t level = 0; level < path.size(); ++level) {
        bool hit = false;
        while (pos + 8 <= end) {
            uint64_t size = Be32(&file[pos]);
            size_t header = 8;
            if (size == 1 && pos + 16 <= end) {
                size = (uint64_t(Be32(&file[pos + 8])) << 32) | Be32(&file[pos + 12]);
                header = 16;
            }
            if (size < header || pos + size > end) return box;
            if (std::memcmp(&file[pos + 4], path[level].data(), 4) == 0) {
                box.offset = pos;
                box.header = header;
                box.size = size;
                end = pos + size;
                auto s = skip.find(path[level]);
                pos = pos + header + (s == skip.end() ? 0 : s->second);
                hit = true;
                break;
            }
            pos += size;
        }
        if (!hit) return box;
    }
    box.found = true;
    return box;
}

}  // namespace mp4test

#endif
