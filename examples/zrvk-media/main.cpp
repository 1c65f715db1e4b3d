// zrvk-media: media tools over the project's FFmpeg build (with its
// decrypting FLV, MP4, MPEG-TS and HLS demuxers).
//
//   zrvk-media remux [--key-file FILE] [--format NAME] [--input-format NAME]
//                    [--duration SECONDS] [--loglevel LEVEL] [--discont-fix] INPUT OUTPUT
//   zrvk-media probe [--quick] [--probesize N] [--fpsprobesize N] URL
//
// probe prints what the library's (or with --quick our quick) stream probe
// found, its time and the bytes it read (probe.cpp).
// remux copies the audio and video of INPUT (a file, an HLS playlist or an
// rtmp:// stream) into OUTPUT (FLV, MP4 or MPEG-TS, from its extension or
// --format) without re-encoding, decrypting on the way when keys are given.
// --discont-fix moves the segments behind #EXT-X-DISCONTINUITY of an ended
// HLS playlist onto the playlist's timeline (they usually restart at 0).
// Keys come from the key file (lines "decryption_key_vesk=TEXT" and
// "decryption_key_parin=TEXT", '#' comments) or, without one, from the
// environment (ZRVK_DECRYPTION_KEY_VESK, ZRVK_DECRYPTION_KEY_PARIN); never
// from the command line, and they are never printed.
// Prints one line of progress per second and a summary that names what was
// lost; exits 0 only when every packet was copied intact, 1 otherwise, 2 on
// a usage error, 130 when stopped by a signal.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "probe.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_interrupted{false};
void on_signal(int) { g_interrupted = true; }
int interrupt_cb(void*) { return g_interrupted ? 1 : 0; }

const char* const kKeyNames[] = {"decryption_key_vesk", "decryption_key_parin"};
const char* const kKeyEnv[] = {"ZRVK_DECRYPTION_KEY_VESK", "ZRVK_DECRYPTION_KEY_PARIN"};

// Overwrites a key text before its memory is released.
void wipe(std::string& s) {
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

struct Keys {
    std::string text[2];  // vesk, parin; empty when not given
    std::string source;   // where they came from, for the log
    ~Keys() {
        wipe(text[0]);
        wipe(text[1]);
    }
};

// Reads NAME=TEXT lines. Errors name the line, never its content.
bool read_key_file(const std::string& path, Keys& keys, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read key file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            wipe(line);
            continue;
        }
        const size_t eq = line.find('=');
        bool known = false;
        if (eq != std::string::npos) {
            std::string name = line.substr(first, eq - first);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            for (int k = 0; k < 2; ++k) {
                if (name == kKeyNames[k]) {
                    wipe(keys.text[k]);
                    keys.text[k] = line.substr(eq + 1);
                    known = true;
                }
            }
        }
        wipe(line);
        if (!known) {
            error = "key file " + path + ", line " + std::to_string(number) +
                    ": expected decryption_key_vesk=TEXT or decryption_key_parin=TEXT";
            return false;
        }
    }
    keys.source = "key file " + path;
    return true;
}

void keys_from_environment(Keys& keys) {
    for (int k = 0; k < 2; ++k) {
        if (const char* v = std::getenv(kKeyEnv[k])) keys.text[k] = v;
    }
    keys.source = "environment";
}

struct Options {
    std::string input, output, format, inputFormat, keyFile;
    double durationSeconds = 0;  // 0: until the input ends
    int logLevel = AV_LOG_WARNING;
    bool discontFix = false;  // HLS: rebase segments behind a discontinuity
};

void usage() {
    std::fprintf(stderr,
                 "usage: zrvk-media remux [--key-file FILE] [--format NAME] [--input-format NAME]\n"
                 "                        [--duration SECONDS] [--loglevel LEVEL] [--discont-fix] INPUT OUTPUT\n"
                 "  INPUT   FLV, MP4 or MPEG-TS file, HLS playlist, or rtmp:// stream\n"
                 "  OUTPUT  clear FLV, MP4 or MPEG-TS file (format from the extension or --format)\n"
                 "  --key-file FILE     lines decryption_key_vesk=TEXT / decryption_key_parin=TEXT;\n"
                 "                      without it the keys come from $ZRVK_DECRYPTION_KEY_VESK and\n"
                 "                      $ZRVK_DECRYPTION_KEY_PARIN\n"
                 "  --duration SECONDS  stop after this much media time (e.g. for a live stream)\n"
                 "  --loglevel LEVEL    quiet, error, warning (default), info, verbose, debug, trace\n"
                 "  --discont-fix       HLS: one timeline across #EXT-X-DISCONTINUITY (ended playlists)\n"
                 "       zrvk-media probe [--quick] [--probesize N] [--fpsprobesize N] URL\n");
}

bool parse_level(const std::string& s, int& level) {
    static const struct {
        const char* name;
        int level;
    } levels[] = {{"quiet", AV_LOG_QUIET}, {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING},
                  {"info", AV_LOG_INFO},   {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
                  {"trace", AV_LOG_TRACE}};
    for (const auto& l : levels) {
        if (s == l.name) {
            level = l.level;
            return true;
        }
    }
    return false;
}

bool parse_remux_args(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--key-file" && hasValue) {
            o.keyFile = argv[++i];
        } else if (a == "--format" && hasValue) {
            o.format = argv[++i];
        } else if (a == "--input-format" && hasValue) {
            o.inputFormat = argv[++i];
        } else if (a == "--duration" && hasValue) {
            char* end = nullptr;
            o.durationSeconds = std::strtod(argv[++i], &end);
            if (!end || *end || !(o.durationSeconds > 0)) return false;
        } else if (a == "--loglevel" && hasValue) {
            if (!parse_level(argv[++i], o.logLevel)) return false;
        } else if (a == "--discont-fix") {
            o.discontFix = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return false;
    o.input = positional[0];
    o.output = positional[1];
    return true;
}

std::string av_error(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

const char* type_name(AVMediaType t) {
    const char* n = av_get_media_type_string(t);
    return n ? n : "unknown";
}

struct StreamCount {
    int64_t packets = 0;
    int64_t corrupt = 0;
    int64_t notWritten = 0;
};

class Remux {
public:
    explicit Remux(const Options& o) : m_o(o) {}
    ~Remux() {
        if (m_out) {
            if (!(m_out->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_out->pb);
            avformat_free_context(m_out);
        }
        avformat_close_input(&m_in);
    }

    int run(const Keys& keys);

private:
    bool open_input(const Keys& keys);
    bool open_output();
    void progress(bool force);
    int summary(int readError, bool trailerOk);

    const Options& m_o;
    AVFormatContext* m_in = nullptr;
    AVFormatContext* m_out = nullptr;
    std::vector<int> m_map;  // input stream -> output stream, -1 when not copied
    std::vector<StreamCount> m_counts;
    int64_t m_bytes = 0;
    double m_mediaSeconds = 0;
    Clock::time_point m_start = Clock::now(), m_lastProgress = Clock::now();
};

bool Remux::open_input(const Keys& keys) {
    m_in = avformat_alloc_context();
    if (!m_in) return false;
    m_in->interrupt_callback.callback = interrupt_cb;
    const AVInputFormat* ifmt = nullptr;
    if (!m_o.inputFormat.empty()) {
        ifmt = av_find_input_format(m_o.inputFormat.c_str());
        if (!ifmt) {
            std::fprintf(stderr, "zrvk-media: unknown input format %s\n", m_o.inputFormat.c_str());
            return false;
        }
    }
    AVDictionary* opts = nullptr;
    for (int k = 0; k < 2; ++k) {
        if (!keys.text[k].empty()) av_dict_set(&opts, kKeyNames[k], keys.text[k].c_str(), 0);
    }
    if (m_o.discontFix) av_dict_set(&opts, "use_discont_fix", "1", 0);
    int err = avformat_open_input(&m_in, m_o.input.c_str(), const_cast<AVInputFormat*>(ifmt), &opts);
    // Entries left over are options this demuxer does not have.
    for (AVDictionaryEntry* e = nullptr; (e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX));) {
        std::fprintf(stderr, "zrvk-media: warning: %s is not used by the %s demuxer\n", e->key,
                     m_in && m_in->iformat ? m_in->iformat->name : "chosen");
    }
    av_dict_free(&opts);
    if (err < 0) {
        std::fprintf(stderr, "zrvk-media: cannot open %s: %s\n", m_o.input.c_str(), av_error(err).c_str());
        return false;
    }
    if ((err = avformat_find_stream_info(m_in, nullptr)) < 0) {
        std::fprintf(stderr, "zrvk-media: no stream information in %s: %s\n", m_o.input.c_str(),
                     av_error(err).c_str());
        return false;
    }
    return true;
}

bool Remux::open_output() {
    int err = avformat_alloc_output_context2(&m_out, nullptr, m_o.format.empty() ? nullptr : m_o.format.c_str(),
                                             m_o.output.c_str());
    if (err < 0 || !m_out) {
        std::fprintf(stderr, "zrvk-media: no muxer for %s: %s\n", m_o.output.c_str(), av_error(err).c_str());
        return false;
    }
    m_map.assign(m_in->nb_streams, -1);
    m_counts.assign(m_in->nb_streams, StreamCount{});
    for (unsigned i = 0; i < m_in->nb_streams; ++i) {
        const AVCodecParameters* par = m_in->streams[i]->codecpar;
        const bool av = par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO;
        const bool fits = avformat_query_codec(m_out->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 0;
        if (!fits) {
            if (av) {
                std::fprintf(stderr, "zrvk-media: stream #%u (%s %s) cannot be written as %s; choose another output format\n",
                             i, type_name(par->codec_type), avcodec_get_name(par->codec_id), m_out->oformat->name);
                return false;
            }
            continue;  // not audio or video: left out
        }
        AVStream* os = avformat_new_stream(m_out, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, par) < 0) return false;
        os->codecpar->codec_tag = 0;
        os->time_base = m_in->streams[i]->time_base;
        m_map[i] = os->index;
    }
    if (m_out->nb_streams == 0) {
        std::fprintf(stderr, "zrvk-media: %s has no stream to copy\n", m_o.input.c_str());
        return false;
    }
    if (!(m_out->oformat->flags & AVFMT_NOFILE) &&
        (err = avio_open(&m_out->pb, m_o.output.c_str(), AVIO_FLAG_WRITE)) < 0) {
        std::fprintf(stderr, "zrvk-media: cannot create %s: %s\n", m_o.output.c_str(), av_error(err).c_str());
        return false;
    }
    if ((err = avformat_write_header(m_out, nullptr)) < 0) {
        std::fprintf(stderr, "zrvk-media: cannot write the header of %s: %s\n", m_o.output.c_str(),
                     av_error(err).c_str());
        return false;
    }
    return true;
}

void Remux::progress(bool force) {
    const auto now = Clock::now();
    if (!force && now - m_lastProgress < std::chrono::seconds(1)) return;
    m_lastProgress = now;
    int64_t packets = 0;
    for (const auto& c : m_counts) packets += c.packets;
    std::fprintf(stderr, "zrvk-media: %.1f s of media, %" PRId64 " packets, %.2f MB\n", m_mediaSeconds, packets,
                 m_bytes / 1e6);
}

int Remux::summary(int readError, bool trailerOk) {
    int64_t packets = 0, lost = 0, skipped = 0;
    std::string lostText;
    auto add = [&](const std::string& what) { lostText += (lostText.empty() ? "" : "; ") + what; };
    for (unsigned i = 0; i < m_counts.size(); ++i) {
        const StreamCount& c = m_counts[i];
        const std::string name = "stream #" + std::to_string(i) + " (" +
                                 type_name(m_in->streams[i]->codecpar->codec_type) + ")";
        packets += c.packets;
        // Only audio and video are copied (an audio or video stream the
        // output cannot carry stops the remux before it starts): packets of
        // other streams, e.g. a server's data messages, are left out, not lost.
        if (m_map[i] < 0 && c.packets) skipped += c.packets;
        if (c.corrupt) {
            add(name + ": " + std::to_string(c.corrupt) + " packets damaged (flagged corrupt by the demuxer)");
            lost += c.corrupt;
        }
        if (c.notWritten) {
            add(name + ": " + std::to_string(c.notWritten) + " packets not written");
            lost += c.notWritten;
        }
    }
    if (readError) add("reading stopped early: " + av_error(readError));
    if (!trailerOk) add("the output could not be finished");
    if (g_interrupted) add("stopped by a signal before the end of the input");
    const double wall = std::chrono::duration<double>(Clock::now() - m_start).count();
    std::fprintf(stderr,
                 "zrvk-media: remuxed %" PRId64 " packets, %.2f MB, %.1f s of media in %.1f s into %s; "
                 "%" PRId64 " packets of other streams left out; lost: %s\n",
                 packets - skipped, m_bytes / 1e6, m_mediaSeconds, wall, m_o.output.c_str(), skipped,
                 lostText.empty() ? "nothing" : lostText.c_str());
    if (g_interrupted) return 130;
    return lost || readError || !trailerOk ? 1 : 0;
}

int Remux::run(const Keys& keys) {
    if (!open_input(keys) || !open_output()) return 1;

    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return 1;
    int readError = 0;
    while (!g_interrupted) {
        int err = av_read_frame(m_in, pkt);
        if (err == AVERROR_EOF) break;
        if (err < 0) {
            if (!g_interrupted) readError = err;
            break;
        }
        const unsigned si = unsigned(pkt->stream_index);
        if (si >= m_counts.size()) {  // a stream that appeared after the header: not copied
            av_packet_unref(pkt);
            continue;
        }
        StreamCount& c = m_counts[si];
        ++c.packets;
        if (pkt->flags & AV_PKT_FLAG_CORRUPT) ++c.corrupt;
        const AVStream* is = m_in->streams[si];
        if (pkt->dts != AV_NOPTS_VALUE && is->start_time != AV_NOPTS_VALUE) {
            const double t = double(pkt->dts - is->start_time) * av_q2d(is->time_base);
            if (t > m_mediaSeconds) m_mediaSeconds = t;
        }
        if (m_map[si] >= 0) {
            AVStream* os = m_out->streams[m_map[si]];
            m_bytes += pkt->size;
            av_packet_rescale_ts(pkt, is->time_base, os->time_base);
            pkt->stream_index = os->index;
            pkt->pos = -1;
            if (av_interleaved_write_frame(m_out, pkt) < 0) ++c.notWritten;
        }
        av_packet_unref(pkt);
        progress(false);
        if (m_o.durationSeconds > 0 && m_mediaSeconds >= m_o.durationSeconds) break;
    }
    av_packet_free(&pkt);
    const bool trailerOk = av_write_trailer(m_out) >= 0;
    if (std::chrono::duration<double>(Clock::now() - m_start).count() >= 1) progress(true);
    return summary(readError, trailerOk);
}

int remux(int argc, char** argv) {
    Options o;
    if (!parse_remux_args(argc, argv, o)) {
        usage();
        return 2;
    }
    av_log_set_level(o.logLevel);
    Keys keys;
    if (!o.keyFile.empty()) {
        std::string error;
        if (!read_key_file(o.keyFile, keys, error)) {
            std::fprintf(stderr, "zrvk-media: %s\n", error.c_str());
            return 2;
        }
    } else {
        keys_from_environment(keys);
    }
    std::string names;
    for (int k = 0; k < 2; ++k) {
        if (!keys.text[k].empty()) names += std::string(names.empty() ? "" : ", ") + kKeyNames[k];
    }
    if (!names.empty()) std::fprintf(stderr, "zrvk-media: keys %s from the %s\n", names.c_str(), keys.source.c_str());

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    avformat_network_init();
    int rc;
    {
        Remux r(o);
        rc = r.run(keys);
    }
    avformat_network_deinit();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "remux") == 0) return remux(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "probe") == 0) return probe_main(argc, argv);
    usage();
    return 2;
}
