// Clear media for the demuxer tests, made on first use in each test process
// (each ctest case runs alone, so it makes only what it reads): Debian's
// ffmpeg for FLV, MP4, MPEG-TS and HLS; our FLV writer for H.265 under FLV
// codec id 12, which Debian's ffmpeg cannot write. Also runs the project's
// tools: the fixture encryptor, zrvk-media and the two packet dumps.
#ifndef ZRVK_DEMUX_CORPUS_H
#define ZRVK_DEMUX_CORPUS_H

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flv_file_sink.h"
#include "../flv/flv_test_media.h"
#include "test_util.h"

namespace corpus {

enum class Source { FlvH264Aac, FlvH264Mp3, FlvHevcAac, Mp4H264Aac, Mp4HevcAac, TsH264Aac, TsHevcAac, HlsH264Aac };

inline const char* name(Source s) {
    switch (s) {
        case Source::FlvH264Aac: return "FlvH264Aac";
        case Source::FlvH264Mp3: return "FlvH264Mp3";
        case Source::FlvHevcAac: return "FlvHevcAac";
        case Source::Mp4H264Aac: return "Mp4H264Aac";
        case Source::Mp4HevcAac: return "Mp4HevcAac";
        case Source::TsH264Aac: return "TsH264Aac";
        case Source::TsHevcAac: return "TsHevcAac";
        case Source::HlsH264Aac: return "HlsH264Aac";
    }
    return "?";
}

// File extension of a source (HLS: its playlist).
inline std::string ext(Source s) {
    switch (s) {
        case Source::FlvH264Aac:
        case Source::FlvH264Mp3:
        case Source::FlvHevcAac: return "flv";
        case Source::Mp4H264Aac:
        case Source::Mp4HevcAac: return "mp4";
        case Source::TsH264Aac:
        case Source::TsHevcAac: return "ts";
        case Source::HlsH264Aac: return "m3u8";
    }
    return "";
}

// Container zrvk-media writes a decrypted copy of the source into.
inline std::string clear_ext(Source s) {
    if (s == Source::FlvHevcAac) return "mp4";  // the FLV muxer has no HEVC
    if (s == Source::HlsH264Aac) return "ts";
    return ext(s);
}

inline std::string tool(const char* rel) { return std::string(ZRVK_BINARY_DIR) + "/" + rel; }
inline std::string encryptor() { return tool("tests/tools/stream_encrypt"); }
inline std::string media_tool() { return tool("examples/zrvk-media/zrvk-media"); }
inline std::string dumper(bool pristine) {
    return tool(pristine ? "tests/tools/packet_dump_pristine" : "tests/tools/packet_dump");
}

// Key texts of the tests (never real secrets; still only in key files).
const std::string kVesk64 = "vesk-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f";
const std::string kVesk32 = "vesk-short-key-of-32-characters!";
const std::string kParin = "parin-2c26b46b68ffc68ff99b453c1d30413413422d706";

struct KeySet {
    const char* name;
    std::string vesk, parin;
};
inline KeySet vesk64() { return {"Vesk64", kVesk64, ""}; }
inline KeySet vesk32() { return {"Vesk32", kVesk32, ""}; }
inline KeySet parin() { return {"Parin", "", kParin}; }
inline KeySet both() { return {"Both", kVesk64, kParin}; }

inline bool write_key_file(const std::string& path, const KeySet& k) {
    std::string text;
    if (!k.vesk.empty()) text += "decryption_key_vesk=" + k.vesk + "\n";
    if (!k.parin.empty()) text += "decryption_key_parin=" + k.parin + "\n";
    return testutil::write_text(path, text);
}

class Corpus {
public:
    Corpus() : m_dir("demux") {}

    // Path of the clear source (made now if needed); "" with `log` on failure.
    std::string clear(Source s, std::string* log) {
        auto it = m_paths.find(s);
        if (it != m_paths.end()) return it->second;
        const std::string path = make(s, log);
        if (!path.empty()) m_paths[s] = path;
        return path;
    }
    testutil::TempDir& dir() { return m_dir; }

private:
    std::string lavfi_av(double seconds, const std::string& size) {
        return "-f lavfi -i testsrc2=size=" + size + ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
               std::to_string(seconds) + " -ac 2 ";
    }

    std::string make(Source s, std::string* log) {
        const std::string out = m_dir.file(std::string("src_") + name(s) + "." + ext(s));
        const std::string q = testutil::shell_quote(out);
        const std::string h264 = "-c:v libx264 -g 25 -pix_fmt yuv420p ";
        const std::string hevc = "-c:v libx265 -g 25 -x265-params log-level=error ";
        const std::string aac = "-c:a aac -b:a 128k ";
        bool ok = false;
        switch (s) {
            case Source::FlvH264Aac: ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + h264 + aac + q, log); break;
            case Source::FlvH264Mp3:
                ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + h264 + "-c:a libmp3lame -b:a 128k " + q, log);
                break;
            case Source::Mp4H264Aac: ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + h264 + aac + q, log); break;
            case Source::Mp4HevcAac: ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + hevc + aac + q, log); break;
            case Source::TsH264Aac: ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + h264 + aac + q, log); break;
            case Source::TsHevcAac: ok = testutil::run_ffmpeg(lavfi_av(2, "320x240") + hevc + aac + q, log); break;
            case Source::HlsH264Aac:
                ok = testutil::run_ffmpeg(lavfi_av(3, "320x240") + h264 + aac + "-f hls -hls_time 1 -hls_list_size 0 " +
                                              "-hls_segment_filename " + testutil::shell_quote(m_dir.file("seg%d.ts")) +
                                              " " + q,
                                          log);
                break;
            case Source::FlvHevcAac: ok = make_hevc_flv(out, log); break;
        }
        return ok ? out : "";
    }

    // H.265 + AAC through our FLV writer (codec id 12, hvcC sequence header).
    bool make_hevc_flv(const std::string& out, std::string* log) {
        flvtest::Clip clip;
        std::string videoPath;
        if (!flvtest::make_standard_clip(m_dir, testutil::Codec::H265, clip, log, &videoPath)) return false;
        m_hevcElementary = videoPath;
        FlvFileSink sink(25);
        bool ok = true;
        flvtest::feed(
            clip, 1000, 990,
            [&](size_t i, uint64_t t) {
                const flvtest::HevcFrame f(clip.video[i]);
                ok &= sink.write_h264_annexb(clip.video[i].data(), clip.video[i].size(), t, t, clip.key[i], true,
                                             clip.key[i] ? f.paramLength : 0, 352, 288, &f.desc, false) == FLV_OK;
            },
            [&](size_t k, uint64_t t) { sink.write_adts(clip.audio[k].data(), clip.audio[k].size(), t); });
        return ok && sink.save(out);
    }

public:
    // The H.265 elementary stream behind FlvHevcAac (after clear(FlvHevcAac)).
    const std::string& hevc_elementary() const { return m_hevcElementary; }

private:
    testutil::TempDir m_dir;
    std::map<Source, std::string> m_paths;
    std::string m_hevcElementary;
};

inline Corpus& shared() {
    static Corpus c;
    return c;
}

// Runs a tool; stdout, stderr and status in the result.
inline testutil::CommandResult run(const std::string& command, int timeoutMs = 120000) {
    return testutil::run_command(command, timeoutMs);
}

// Per-stream framemd5 of a file as Debian's ffmpeg decodes it ("v" or "a").
inline std::vector<std::string> stream_md5(const std::string& path, const char* kind) {
    testutil::CommandResult r = testutil::run_command("ffmpeg -hide_banner -nostdin -v error -i " +
                                                          testutil::shell_quote(path) + " -map 0:" + kind +
                                                          " -f framemd5 -",
                                                      120000);
    std::vector<std::string> out;
    if (r.exitCode != 0) return out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        if (nl == std::string::npos) nl = r.out.size();
        const std::string line = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// Size and md5 of the packets of one kind of stream in a packet dump
// ("video"/"audio"). Side data is left out: an MPEG-TS stream muxed with one
// PES per frame gives every audio packet the stream-id side data that the
// clear source, with several frames per PES, gives only some.
inline std::vector<std::string> packet_md5(const std::string& dump, const std::string& kind) {
    std::map<std::string, std::string> streamKind;
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < dump.size()) {
        size_t nl = dump.find('\n', pos);
        if (nl == std::string::npos) nl = dump.size();
        const std::string line = dump.substr(pos, nl - pos);
        pos = nl + 1;
        char a[32] = {0}, b[32] = {0};
        if (std::sscanf(line.c_str(), "stream %31s %31s", a, b) == 2) streamKind[a] = b;
        if (std::sscanf(line.c_str(), "packet %31s", a) == 1 && streamKind[a] == kind)
        {
            const std::string data = line.substr(line.rfind("size "));
            out.push_back(data.substr(0, data.find(" side ")));
        }
    }
    return out;
}

}  // namespace corpus

#endif
