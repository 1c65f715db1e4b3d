// zrvk-push: publishes an encoded file through the C publishing interface.
//
//   zrvk-push [--mp4 FILE] [--realtime] [--duration SECONDS] INPUT [RTMP_URL]
//
// INPUT is an MP4, FLV or MPEG-TS file with H.264 or H.265 video and/or AAC
// audio (read with the system's FFmpeg: a host of libZRVKLiveKit.so that
// has its own FFmpeg beside the library's private one). Its packets go to
// publish_send_frame in decoding order, paced by their time stamps with
// --realtime (without it, as fast as the RTMP send queue empties). With
// RTMP_URL the session publishes to that server; with --mp4 it also records
// (or, without a URL, only records) to FILE.
// Only rtmp:// addresses (any case) are taken. Prints the session's events
// and one line of brief statistics per second; exits 0 only when every frame
// it read was sent (and, with --mp4, recorded), else its last lines say how
// many were refused, dropped, left queued or missing from the recording, and
// it exits 1 (2 for bad arguments).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include <ZRVKLiveKit/publish.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string input;
    std::string url;
    std::string mp4;
    bool realtime = false;
    double durationSeconds = 0;  // 0: the whole input
};

void usage() {
    std::fprintf(stderr,
                 "usage: zrvk-push [--mp4 FILE] [--realtime] [--duration SECONDS] INPUT [RTMP_URL]\n"
                 "  INPUT     MP4, FLV or MPEG-TS with H.264/H.265 video and/or AAC audio\n"
                 "  RTMP_URL  rtmp://host[:port]/app/stream (omit for a file-only session with --mp4)\n"
                 "  --mp4 FILE         also record the stream to FILE\n"
                 "  --realtime         send frames at the pace of their time stamps\n"
                 "  --duration SECONDS stop after this much media time\n");
}

bool parse_args(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mp4" && i + 1 < argc) {
            o.mp4 = argv[++i];
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--duration" && i + 1 < argc) {
            char* end = nullptr;
            o.durationSeconds = std::strtod(argv[++i], &end);
            if (!end || *end || o.durationSeconds <= 0) return false;
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2) return false;
    o.input = positional[0];
    if (positional.size() == 2) o.url = positional[1];
    return !o.url.empty() || !o.mp4.empty();
}

// The session would hand any other scheme to the relay transport, which a
// user of this tool never means: a typo (rmtp://) or rtmps://, srt:// would
// "succeed" with nothing sent.
bool is_rtmp_url(const std::string& url) {
    static const char kPrefix[] = "rtmp://";
    if (url.size() <= 7) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kPrefix[i]) return false;
    return true;
}

// The scheme of an address for a message, never the rest (it may hold a key).
std::string scheme_of(const std::string& url) {
    const size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || end > 16) return "none";
    for (size_t i = 0; i < end; ++i)
        if (!std::isalnum(static_cast<unsigned char>(url[i])) && url[i] != '+' && url[i] != '-' && url[i] != '.')
            return "none";
    return url.substr(0, end + 3);
}

// ---- events -------------------------------------------------------------------

std::atomic<bool> g_connected{false};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_interrupted{false};

const char* event_name(EEvent e) {
    switch (e) {
    case EEVENT_CONNECTED: return "connected";
    case EEVENT_CONNECT_FAILED: return "connect failed";
    case EEVENT_BROKEN: return "connection broken";
    case EEVENT_STATUS_FEEDBACK: return "status feedback";
    case EEVENT_STREAM_PUBLISHED: return "stream published";
    case EEVENT_RECORD_FAILURE: return "local recording failed";
    case EEVENT_FRAMES_DROPPED: return "frames dropped";
    case EEVENT_POOR_TRANSMISSION: return "poor transmission";
    case EEVENT_SET_ENCODER_BITRATE: return "set encoder bitrate";
    }
    return "event";
}

void on_event(int handle, EEvent event, const void*, void*) {
    std::printf("[event] session %d: %d (%s)\n", handle, int(event), event_name(event));
    switch (event) {
    case EEVENT_CONNECTED:
    case EEVENT_STREAM_PUBLISHED:
        g_connected = true;
        break;
    case EEVENT_CONNECT_FAILED:
    case EEVENT_BROKEN:
    case EEVENT_RECORD_FAILURE:
        g_failed = true;
        break;
    default:
        break;
    }
}

void on_signal(int) { g_interrupted = true; }

// The push address for printing: user information and the stream name
// behind the last "/" (the stream key on most servers) become "***".
std::string masked_url(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t path = std::min(url.find('/', host), url.size());
    std::string out = url.substr(0, host);
    const size_t at = url.rfind('@', path);
    out += at != std::string::npos && at >= host ? "***" + url.substr(at, path - at) : url.substr(host, path - host);
    if (path < url.size()) out += url.substr(path, url.rfind('/') - path + 1) + "***";
    return out;
}

int channels_of(const AVCodecParameters* p) {
#if LIBAVCODEC_VERSION_MAJOR >= 59
    return p->ch_layout.nb_channels;
#else
    return p->channels;
#endif
}

// ---- input --------------------------------------------------------------------

struct Input {
    AVFormatContext* fmt = nullptr;
    int video = -1;
    int audio = -1;
    bool hevc = false;
    bool audioNeedsAdts = false;  // raw AAC (MP4, FLV): we put an ADTS header in front
    uint8_t asc[2] = {0, 0};
    int64_t baseMs = 0;           // media time that becomes 1000 ms in the session

    ~Input() {
        if (fmt) avformat_close_input(&fmt);
    }
};

bool open_input(const std::string& path, Input& in) {
    int rc = avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        char err[128];
        av_strerror(rc, err, sizeof err);
        std::fprintf(stderr, "zrvk-push: cannot open %s: %s\n", path.c_str(), err);
        return false;
    }
    if (avformat_find_stream_info(in.fmt, nullptr) < 0) {
        std::fprintf(stderr, "zrvk-push: no stream information in %s\n", path.c_str());
        return false;
    }
    for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
        const AVCodecParameters* p = in.fmt->streams[i]->codecpar;
        if (in.video < 0 && (p->codec_id == AV_CODEC_ID_H264 || p->codec_id == AV_CODEC_ID_HEVC)) {
            in.video = int(i);
            in.hevc = p->codec_id == AV_CODEC_ID_HEVC;
        } else if (in.audio < 0 && p->codec_id == AV_CODEC_ID_AAC) {
            in.audio = int(i);
        }
    }
    if (in.video < 0 && in.audio < 0) {
        std::fprintf(stderr, "zrvk-push: %s has neither H.264/H.265 video nor AAC audio\n", path.c_str());
        return false;
    }
    if (in.audio >= 0) {
        const AVCodecParameters* p = in.fmt->streams[in.audio]->codecpar;
        if (p->extradata_size >= 2) {
            in.audioNeedsAdts = true;  // a decoder configuration: the packets are raw frames
            in.asc[0] = p->extradata[0];
            in.asc[1] = p->extradata[1];
        }
    }
    // Session time: every stream's first time stamp lands at or after 1000 ms.
    int64_t base = INT64_MAX;
    for (int s : {in.video, in.audio}) {
        if (s < 0) continue;
        const AVStream* st = in.fmt->streams[s];
        if (st->start_time != AV_NOPTS_VALUE)
            base = std::min(base, av_rescale_q(st->start_time, st->time_base, AVRational{1, 1000}));
    }
    in.baseMs = base == INT64_MAX ? 0 : base;
    return true;
}

// ADTS header for one raw AAC frame of `payload` bytes, from the AudioSpecificConfig.
void adts_header(const uint8_t asc[2], size_t payload, uint8_t out[7]) {
    const int aot = asc[0] >> 3;
    const int sfIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    const int channels = (asc[1] >> 3) & 15;
    const size_t len = payload + 7;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, no CRC
    out[2] = uint8_t(((aot - 1) & 3) << 6 | (sfIndex & 15) << 2 | (channels >> 2));
    out[3] = uint8_t((channels & 3) << 6 | ((len >> 11) & 3));
    out[4] = uint8_t(len >> 3);
    out[5] = uint8_t((len & 7) << 5 | 0x1F);
    out[6] = 0xFC;
}

int fps_of(const AVStream* st) {
    AVRational r = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) return 25;
    int f = int((r.num + r.den / 2) / r.den);
    return f > 0 && f <= 240 ? f : 25;
}

// ---- decoding order across streams ------------------------------------------------

struct Frame {
    bool video = false;
    bool key = false;
    std::vector<uint8_t> data;
    int64_t pts = 0, dts = 0;  // session ms
};

// Containers interleave in chunks (MP4: up to a second or more per stream);
// frames leave here in decoding-time order across both streams. The first
// audio frame goes ahead of video that is at most kAudioFirstMs earlier, so
// the audio configuration is known when the first video key frame arrives.
class Interleaver {
public:
    static constexpr int64_t kAudioFirstMs = 1000;
    static constexpr size_t kMaxQueued = 4096;  // per stream; beyond it order gives way to memory

    explicit Interleaver(Input& in) : m_in(in), m_pkt(av_packet_alloc()) {}
    ~Interleaver() { av_packet_free(&m_pkt); }

    // False at the end of the input.
    bool next(Frame& out) {
        for (;;) {
            const bool needVideo = m_in.video >= 0 && m_videoQ.empty() && !m_eof;
            const bool needAudio = m_in.audio >= 0 && m_audioQ.empty() && !m_eof;
            const bool full = m_videoQ.size() >= kMaxQueued || m_audioQ.size() >= kMaxQueued;
            if ((needVideo || needAudio) && !full && read_one()) continue;
            if (m_videoQ.empty() && m_audioQ.empty()) return false;
            bool takeAudio;
            if (m_videoQ.empty()) {
                takeAudio = true;
            } else if (m_audioQ.empty()) {
                takeAudio = false;
            } else if (!m_audioStarted && m_audioQ.front().dts - m_videoQ.front().dts <= kAudioFirstMs) {
                takeAudio = true;
            } else {
                takeAudio = m_audioQ.front().dts <= m_videoQ.front().dts;
            }
            std::deque<Frame>& q = takeAudio ? m_audioQ : m_videoQ;
            out = std::move(q.front());
            q.pop_front();
            m_audioStarted |= takeAudio;
            return true;
        }
    }

private:
    // Reads one packet of ours into its queue; false at the end (or an error) of the input.
    bool read_one() {
        while (!m_eof) {
            if (av_read_frame(m_in.fmt, m_pkt) < 0) {
                m_eof = true;
                return false;
            }
            const int s = m_pkt->stream_index;
            const int64_t rawDts = m_pkt->dts != AV_NOPTS_VALUE ? m_pkt->dts : m_pkt->pts;
            if ((s != m_in.video && s != m_in.audio) || m_pkt->size <= 0 || rawDts == AV_NOPTS_VALUE) {
                av_packet_unref(m_pkt);
                continue;
            }
            const AVStream* st = m_in.fmt->streams[s];
            const int64_t rawPts = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : rawDts;
            Frame f;
            f.video = s == m_in.video;
            f.key = (m_pkt->flags & AV_PKT_FLAG_KEY) != 0;
            f.dts = std::max<int64_t>(0, av_rescale_q(rawDts, st->time_base, {1, 1000}) - m_in.baseMs + 1000);
            f.pts = std::max<int64_t>(f.dts, av_rescale_q(rawPts, st->time_base, {1, 1000}) - m_in.baseMs + 1000);
            if (!f.video && m_in.audioNeedsAdts &&
                !(m_pkt->size >= 2 && m_pkt->data[0] == 0xFF && (m_pkt->data[1] & 0xF0) == 0xF0)) {
                f.data.resize(size_t(m_pkt->size) + 7);
                adts_header(m_in.asc, size_t(m_pkt->size), f.data.data());
                std::memcpy(f.data.data() + 7, m_pkt->data, size_t(m_pkt->size));
            } else {
                f.data.assign(m_pkt->data, m_pkt->data + m_pkt->size);
            }
            av_packet_unref(m_pkt);
            (f.video ? m_videoQ : m_audioQ).push_back(std::move(f));
            return true;
        }
        return false;
    }

    Input& m_in;
    AVPacket* m_pkt;
    std::deque<Frame> m_videoQ, m_audioQ;
    bool m_eof = false;
    bool m_audioStarted = false;
};

// ---- statistics -----------------------------------------------------------------

struct Counters {
    uint64_t video = 0, audio = 0, refused = 0, bytes = 0;
    uint64_t read = 0;                // frames handed to the session
    uint64_t videoFromKey = 0;        // taken video frames from the first key frame on (what a recording holds)
    bool keySeen = false;
};

// What became of the taken frames on the wire, from the session's statistics
// (sequence headers and metadata are not frames of the input).
struct Outcome {
    bool known = false;
    uint64_t sent = 0, dropped = 0, queued = 0;
};

// Without video in the input only audio counts: the session announces an
// audio-only stream with a placeholder key frame of its own.
// `primers`: audio headers of our own that the FLV writer takes for its
// configuration and counts as dropped; they are no frames of the input.
Outcome outcome_of(int handle, bool video, uint64_t primers) {
    Outcome o;
    stat_info_t st{};
    if (publish_get_stats(handle, &st) != 0) return o;
    o.known = true;
    for (int k : {STAT_KIND_AUDIO, STAT_KIND_VIDEO_KEY, STAT_KIND_VIDEO_OTHER, STAT_KIND_VIDEO_INTER}) {
        if (!video && k != STAT_KIND_AUDIO) continue;
        o.sent += st.sentFrames[k];
        uint64_t dropped = st.droppedFrames[k];
        if (k == STAT_KIND_AUDIO) dropped -= std::min<uint64_t>(dropped, primers);
        o.dropped += dropped;
    }
    o.queued = st.queueLength;
    return o;
}

// Packets of each kind in a finished recording; false when it cannot be read.
bool count_recorded(const std::string& path, uint64_t* video, uint64_t* audio) {
    *video = *audio = 0;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    while (ok && pkt && av_read_frame(fmt, pkt) >= 0) {
        const AVMediaType type = fmt->streams[pkt->stream_index]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) ++*video;
        if (type == AVMEDIA_TYPE_AUDIO) ++*audio;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return ok;
}

void print_stats(int handle, double seconds, const Counters& c) {
    StatisticsBriefInfo brief{};
    int rb = publish_get_brief_stats(handle, &brief);
    stat_info_t st{};
    int rs = publish_get_stats(handle, &st);
    std::printf("[stats] t=%.0fs in: video=%" PRIu64 " audio=%" PRIu64 " refused=%" PRIu64, seconds, c.video, c.audio,
                c.refused);
    if (rb == 0) std::printf(" | status=%d fps=%.1f rate=%.1fkB/s", brief.status, brief.fps, brief.bytesPerSecond / 1000);
    if (rs == 0) {
        uint32_t sent = 0, dropped = 0;
        for (int k = 0; k < STAT_KIND_COUNT; ++k) {
            sent += st.sentFrames[k];
            dropped += st.droppedFrames[k];
        }
        std::printf(" | sent=%u (%.1f kB) queued=%u dropped=%u", sent, double(st.sentBytes) / 1000, st.queueLength,
                    dropped);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Unpaced sending stays this far ahead of the network (queued entries), well
// below the send queue's drop threshold, so it measures what the path carries.
constexpr uint32_t kMaxQueuedAhead = 64;

void wait_for_queue(int handle, uint32_t below) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && !g_interrupted && !g_failed) {
        stat_info_t st{};
        if (publish_get_stats(handle, &st) != 0 || st.queueLength < below) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Waits (bounded) until the RTMP send queue is empty, so the tail of the stream goes out before the session ends.
// Waits until the queue is empty and every taken frame has reached the
// statistics: the last frames may still be on their way from the session to
// the queue when the queue first reads empty.
void drain(int handle, int timeoutMs, uint64_t taken, bool video, uint64_t primers) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end && !g_interrupted) {
        stat_info_t st{};
        if (publish_get_stats(handle, &st) != 0) return;
        if (st.queueLength == 0) {
            const Outcome o = outcome_of(handle, video, primers);
            if (!o.known || o.sent + o.dropped + o.queued >= taken) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_args(argc, argv, opt)) {
        usage();
        return 2;
    }
    if (!opt.url.empty() && !is_rtmp_url(opt.url)) {
        std::fprintf(stderr, "zrvk-push: only rtmp:// addresses are taken; refused an address with scheme %s\n",
                     scheme_of(opt.url).c_str());
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The library's log goes to stderr; keep it to warnings unless asked otherwise.
    setenv("ZRVK_LOG_LEVEL", "warn", 0);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    Input in;
    if (!open_input(opt.input, in)) return 1;

    media_settings_t ms{};
    ms.inputVideoFormat = in.video < 0 ? PUB_VIDEO_NONE : (in.hevc ? PUB_VIDEO_H265 : PUB_VIDEO_H264);
    ms.outputVideoFormat = ms.inputVideoFormat;
    ms.fps = 25;
    ms.IDRInterval = 50;
    ms.bitrate = 2000000;
    if (in.video >= 0) {
        const AVStream* st = in.fmt->streams[in.video];
        ms.inputWidth = ms.outputWidth = st->codecpar->width;
        ms.inputHeight = ms.outputHeight = st->codecpar->height;
        ms.fps = fps_of(st);
        ms.IDRInterval = ms.fps * 2;
        if (st->codecpar->bit_rate > 0) ms.bitrate = int32_t(std::min<int64_t>(st->codecpar->bit_rate, INT32_MAX));
    }
    ms.peekBitrate = ms.bitrate + ms.bitrate / 5;
    ms.inputAudioFormat = PUB_AUDIO_AAC;
    ms.targetAudioFormat = PUB_AUDIO_AAC;
    ms.sampleRate = 44100;
    ms.channels = 2;
    ms.audioBitrate = 128000;
    ms.bitsPerSample = 16;
    if (in.audio >= 0) {
        const AVCodecParameters* p = in.fmt->streams[in.audio]->codecpar;
        ms.sampleRate = p->sample_rate > 0 ? p->sample_rate : 44100;
        ms.channels = channels_of(p) > 0 ? channels_of(p) : 2;
        if (p->bit_rate > 0) ms.audioBitrate = int32_t(std::min<int64_t>(p->bit_rate, INT32_MAX));
    }

    std::printf("zrvk-push: %s: video %s %dx%d @ %d fps, audio %s\n", opt.input.c_str(),
                in.video < 0 ? "none" : (in.hevc ? "H.265" : "H.264"), ms.outputWidth, ms.outputHeight, ms.fps,
                in.audio < 0 ? "none" : "AAC");
    std::printf("zrvk-push: to %s%s%s\n", opt.url.empty() ? "(no server)" : masked_url(opt.url).c_str(),
                opt.mp4.empty() ? "" : ", recording to ", opt.mp4.c_str());

    if (publish_initialize() != 0) {
        std::fprintf(stderr, "zrvk-push: publish_initialize failed\n");
        return 1;
    }
    std::string name = "zrvk-push";
    publish_settings_t ps{};
    ps.base.name = &name[0];
    ps.base.eventCB = on_event;
    ps.rtmpPushAddr = opt.url.empty() ? nullptr : &opt.url[0];
    ps.mp4FilePath = opt.mp4.empty() ? nullptr : &opt.mp4[0];
    ps.isOnlyToFile = opt.url.empty();
    ps.recorderOption = false;

    int exitCode = 0;

    uint64_t primers = 0;  // our audio headers the FLV writer takes (see below)
    const int handle = publish_new_session(&ps);
    if (handle == 0) {
        std::fprintf(stderr, "zrvk-push: publish_new_session failed\n");
        publish_cleanup();
        return 1;
    }
    int rc = publish_media_settings(handle, &ms);
    if (rc != 0) {
        std::fprintf(stderr, "zrvk-push: publish_media_settings failed: %d\n", rc);
        exitCode = 1;
    }
    if (exitCode == 0 && in.video >= 0) {
        const AVCodecParameters* p = in.fmt->streams[in.video]->codecpar;
        if (p->extradata_size > 0 && p->extradata[0] == 1)  // avcC / hvcC record; Annex-B input carries its own
            publish_update_avcC_extra_data(handle, p->extradata, p->extradata_size);
    }
    if (exitCode == 0 && (rc = publish_session_connect(handle)) != 0) {
        std::fprintf(stderr, "zrvk-push: publish_session_connect failed: %d\n", rc);
        exitCode = 1;
    }
    // Frames are taken once the stream is published (file-only sessions at once).
    const auto connectDeadline = Clock::now() + std::chrono::seconds(15);
    while (exitCode == 0 && !g_connected && !g_failed && !g_interrupted && Clock::now() < connectDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (exitCode == 0 && !g_connected) {
        std::fprintf(stderr, "zrvk-push: not connected%s\n", g_failed ? "" : " within 15 s");
        exitCode = 1;
    }

    Counters c;
    if (exitCode == 0) {
        Interleaver frames(in);
        Frame f;
        const auto wallStart = Clock::now();
        auto nextStats = wallStart + std::chrono::seconds(1);
        int64_t firstMs = INT64_MIN;
        const int64_t limitMs = opt.durationSeconds > 0 ? int64_t(opt.durationSeconds * 1000) : INT64_MAX;
        auto send = [&](Frame& frame) {
            ++c.read;
            rc = publish_send_frame(handle, frame.video ? 1 : 0, frame.data.data(), int(frame.data.size()),
                                    uint64_t(frame.pts), uint64_t(frame.dts), nullptr);
            if (rc == 0) {
                (frame.video ? c.video : c.audio)++;
                c.bytes += frame.data.size();
                if (frame.video) {
                    c.keySeen = c.keySeen || frame.key;
                    if (c.keySeen) ++c.videoFromKey;
                }
            } else {
                ++c.refused;
                if (c.refused <= 5) std::fprintf(stderr, "zrvk-push: frame refused: %d\n", rc);
            }
        };
        // The RTMP writer learns the audio configuration from an ADTS header
        // while its audio gate is closed (until the first key frame has put
        // the stream headers out), and drops that frame. A header without
        // samples gives it the configuration, and audio waits until the first
        // picture has gone, so no frame of the input is lost at the start.
        const bool primeAudio = !opt.url.empty() && in.audio >= 0;
        const bool holdAudio = primeAudio && in.video >= 0;
        bool primed = false, videoSent = false;
        std::vector<Frame> held;
        while (!g_interrupted && !g_failed && frames.next(f)) {
            if (firstMs == INT64_MIN) firstMs = f.dts;
            if (f.dts - firstMs >= limitMs) break;
            if (opt.realtime)
                std::this_thread::sleep_until(wallStart + std::chrono::milliseconds(f.dts - firstMs));
            else if (!opt.url.empty())
                wait_for_queue(handle, kMaxQueuedAhead);
            if (primeAudio && !primed && !f.video && f.data.size() >= 7 && f.data[0] == 0xFF &&
                (f.data[1] & 0xF0) == 0xF0) {
                std::vector<uint8_t> header(f.data.begin(), f.data.begin() + 7);
                header[1] |= 0x01;  // no CRC: the header is 7 bytes
                header[3] &= 0xFC;  // frame length 7: the header alone
                header[4] = 0x00;
                header[5] = uint8_t((header[5] & 0x1F) | 0xE0);
                publish_send_frame(handle, 0, header.data(), int(header.size()), uint64_t(f.pts), uint64_t(f.pts),
                                   nullptr);
                primed = true;
                ++primers;
            }
            if (holdAudio && !videoSent && !f.video) {
                held.push_back(std::move(f));
            } else {
                send(f);
                if (f.video && !videoSent) {
                    videoSent = true;
                    for (Frame& h : held) send(h);
                    held.clear();
                }
            }
            if (Clock::now() >= nextStats) {
                print_stats(handle, std::chrono::duration<double>(Clock::now() - wallStart).count(), c);
                nextStats += std::chrono::seconds(1);
            }
        }
        for (Frame& h : held) send(h);  // an input whose video never came
        drain(handle, 10000, opt.url.empty() ? 0 : c.video + c.audio, in.video >= 0, primers);
        const double elapsed = std::chrono::duration<double>(Clock::now() - wallStart).count();
        print_stats(handle, elapsed, c);
        std::printf("zrvk-push: took %" PRIu64 " video and %" PRIu64 " audio frames in %.2f s (%.0f frames/s)\n",
                    c.video, c.audio, elapsed, elapsed > 0 ? double(c.video + c.audio) / elapsed : 0.0);
        if (c.video + c.audio == 0) exitCode = 1;
    }
    if (g_failed) exitCode = 1;
    if (g_interrupted) {
        std::fprintf(stderr, "zrvk-push: interrupted\n");
        exitCode = 1;
    }

    // Every frame read must have gone out: what the server was not given is
    // counted by kind, from the session's own statistics.
    const Outcome wire = opt.url.empty() ? Outcome{} : outcome_of(handle, in.video >= 0, primers);
    publish_free_session(handle, 0, false);  // the recording is complete when this returns
    publish_cleanup();

    uint64_t lost = c.refused;
    if (!opt.url.empty()) {
        const uint64_t taken = c.video + c.audio;
        uint64_t unaccounted = 0;
        if (wire.known && wire.sent + wire.dropped + wire.queued < taken)
            unaccounted = taken - wire.sent - wire.dropped - wire.queued;
        std::printf("zrvk-push: read %" PRIu64 " frames: sent %" PRIu64 ", refused %" PRIu64 ", dropped %" PRIu64
                    ", left queued %" PRIu64 "%s",
                    c.read, wire.sent, c.refused, wire.dropped, wire.queued, wire.known ? "" : " (no statistics)");
        if (unaccounted) std::printf(", unaccounted %" PRIu64, unaccounted);
        std::printf("\n");
        if (!wire.known) exitCode = 1;
        lost += wire.dropped + wire.queued + unaccounted;
    } else {
        std::printf("zrvk-push: read %" PRIu64 " frames: refused %" PRIu64 "\n", c.read, c.refused);
    }
    if (!opt.mp4.empty() && c.video + c.audio > 0) {
        // The recording holds every taken frame, video from its first key frame on.
        uint64_t video = 0, audio = 0;
        if (!count_recorded(opt.mp4, &video, &audio)) {
            std::printf("zrvk-push: the recording %s cannot be read\n", opt.mp4.c_str());
            exitCode = 1;
        } else {
            const uint64_t missing = (video < c.videoFromKey ? c.videoFromKey - video : 0) +
                                     (audio < c.audio ? c.audio - audio : 0);
            std::printf("zrvk-push: recorded %" PRIu64 " of %" PRIu64 " video and %" PRIu64 " of %" PRIu64
                        " audio frames\n",
                        video, c.videoFromKey, audio, c.audio);
            lost += missing;
        }
    }
    if (lost > 0) {
        std::printf("zrvk-push: %" PRIu64 " frames lost\n", lost);
        exitCode = 1;
    }
    std::printf("zrvk-push: %s\n", exitCode == 0 ? "done" : "FAILED");
    return exitCode;
}
