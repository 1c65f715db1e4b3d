// zrvk-live: a live push through the application facade (ZRVKLive), from a
// synthetic camera and microphone or from raw files, paced in real time.
//
//   zrvk-live [options] [RTMP_URL]
//
// The camera makes NV12 pictures (moving bars with the frame number drawn
// in), the microphone a 440 Hz sine as 16-bit PCM; both are timed from one
// monotonic clock and fed through the facade's external inputs after its
// advanced settings, preparePushStream and startPushStream. The address
// comes from RTMP_URL or, so that a stream key stays off the command line,
// from the environment variable ZRVK_LIVE_URL; it is printed masked. With
// --schedule the publisher asks that scheduling service instead.
//
// Keys on standard input (one character each; a terminal needs no Enter,
// so it runs in tmux with send-keys): m mute/unmute, b background, f
// foreground, u user data, q quit. --at SECONDS:KEY presses a key at a time.
//
// Prints what the delegate hears and one line of statistics per second; at
// the end a summary of what was fed, taken and lost, and the latency from a
// buffer handed in to publish_send_frame returning. Exits 0 only when the
// session took every picture and audio frame fed (outside the background,
// from the first key frame on) and sent all it took, 1 when anything was
// lost, 2 for bad arguments.
#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "ZRVKCommonPrefs.h"
#include "ZRVKToolDeviceModel.h"
#include "ZRVKToolLifeCycle.h"
#include "facade/ZRVKLive.h"
#include "publish.h"
#include "publishing/ZRVKPublisher.h"
#include "url_mask.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string url;
    std::string schedule;
    double duration = 10;        // seconds; 0: until q
    bool hevc = false;
    uint64_t type = 0;
    int width = 1280, height = 720, fps = 30;
    int bitrate = 1500;          // kbit/s
    int gop = 2;                 // key-frame interval, seconds
    int rate = 44100, channels = 1, bits = 16, samples = 1024;
    std::string videoRaw, audioRaw;
    std::string logDir;
    bool verbose = false;
    std::vector<std::pair<double, char>> timedKeys;
};

void usage() {
    std::fprintf(stderr,
                 "usage: zrvk-live [options] [RTMP_URL]   (or the address in ZRVK_LIVE_URL)\n"
                 "  --duration S      seconds to push (default 10; 0: until q)\n"
                 "  --type N          0 audio+video, 1 video only (silent audio), 2 audio only\n"
                 "  --hevc            H.265 video\n"
                 "  --schedule URL    ask this scheduling service for the address\n"
                 "  --size WxH --fps N --bitrate KBPS --gop SECONDS\n"
                 "  --rate HZ --channels N --bits 16 --samples N   microphone buffers\n"
                 "  --video-raw FILE  NV12 pictures of the given size in place of the camera\n"
                 "  --audio-raw FILE  interleaved 16-bit PCM in place of the microphone\n"
                 "  --at S:KEY        press KEY (m b f u q) at S seconds\n"
                 "  --log-dir DIR     the facade's log folder   --verbose  print every log line\n");
}

bool parse_int(const char* s, int lo, int hi, int* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_args(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        int n = 0;
        if (a == "--hevc") {
            o->hevc = true;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--duration" && next(&v)) {
            char* end = nullptr;
            o->duration = std::strtod(v, &end);
            if (*end || !std::isfinite(o->duration) || o->duration < 0) return false;
        } else if (a == "--type" && next(&v) && parse_int(v, 0, 2, &n)) {
            o->type = static_cast<uint64_t>(n);
        } else if (a == "--schedule" && next(&v)) {
            o->schedule = v;
        } else if (a == "--size" && next(&v)) {
            if (std::sscanf(v, "%dx%d", &o->width, &o->height) != 2 || o->width < 16 || o->height < 16 ||
                o->width > 4096 || o->height > 4096 || o->width % 2 || o->height % 2)
                return false;
        } else if (a == "--fps" && next(&v) && parse_int(v, 1, 120, &o->fps)) {
        } else if (a == "--bitrate" && next(&v) && parse_int(v, 50, 100000, &o->bitrate)) {
        } else if (a == "--gop" && next(&v) && parse_int(v, 1, 60, &o->gop)) {
        } else if (a == "--rate" && next(&v) && parse_int(v, 8000, 96000, &o->rate)) {
        } else if (a == "--channels" && next(&v) && parse_int(v, 1, 2, &o->channels)) {
        } else if (a == "--bits" && next(&v) && parse_int(v, 16, 16, &o->bits)) {
        } else if (a == "--samples" && next(&v) && parse_int(v, 64, 16384, &o->samples)) {
        } else if (a == "--video-raw" && next(&v)) {
            o->videoRaw = v;
        } else if (a == "--audio-raw" && next(&v)) {
            o->audioRaw = v;
        } else if (a == "--log-dir" && next(&v)) {
            o->logDir = v;
        } else if (a == "--at" && next(&v)) {
            double t = 0;
            char key = 0;
            if (std::sscanf(v, "%lf:%c", &t, &key) != 2 || t < 0 || !std::strchr("mbfuq", key)) return false;
            o->timedKeys.emplace_back(t, key);
        } else if (!a.empty() && a[0] != '-' && o->url.empty()) {
            o->url = a;
        } else {
            return false;
        }
    }
    if (o->url.empty() && std::getenv("ZRVK_LIVE_URL")) o->url = std::getenv("ZRVK_LIVE_URL");
    if (o->url.empty() == o->schedule.empty()) return false;  // exactly one of address and scheduling
    if (!o->url.empty() && strncasecmp(o->url.c_str(), "rtmp://", 7) != 0) {
        std::fprintf(stderr, "zrvk-live: only rtmp:// addresses are taken\n");
        return false;
    }
    return true;
}

/* ---- synthetic camera */

// 3x5 digits, one row of three bits per entry.
const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Colour bars moving 8 pixels per picture, with the picture number in white.
void draw_camera(int index, const CVPixelBufferRef& buffer) {
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}};
    const int w = static_cast<int>(buffer->width()), h = static_cast<int>(buffer->height());
    const int barWidth = std::max(1, w / 8), shift = index * 8;
    uint8_t* y = buffer->plane(0);
    uint8_t* uv = buffer->plane(1);
    const size_t ys = buffer->stride(0), uvs = buffer->stride(1);
    for (int x = 0; x < w; ++x) y[x] = bars[((x + shift) / barWidth) % 8][0];
    for (int row = 1; row < h; ++row) std::memcpy(y + row * ys, y, static_cast<size_t>(w));
    for (int x = 0; x < w / 2; ++x) {
        const auto& b = bars[((2 * x + shift) / barWidth) % 8];
        uv[2 * x] = b[1];
        uv[2 * x + 1] = b[2];
    }
    for (int row = 1; row < h / 2; ++row) std::memcpy(uv + row * uvs, uv, static_cast<size_t>(w));
    // The number, in cells of `cell` pixels, top left.
    const std::string text = std::to_string(index);
    const int cell = std::max(2, h / 60);
    for (size_t d = 0; d < text.size(); ++d) {
        const uint8_t* glyph = kDigits[text[d] - '0'];
        for (int gy = 0; gy < 5; ++gy)
            for (int gx = 0; gx < 3; ++gx) {
                const uint8_t value = (glyph[gy] >> (2 - gx)) & 1 ? 235 : 16;
                const int x0 = cell * (1 + static_cast<int>(d) * 4 + gx), y0 = cell * (1 + gy);
                for (int py = y0; py < y0 + cell && py < h; ++py)
                    for (int px = x0; px < x0 + cell && px < w; ++px) y[py * ys + px] = value;
            }
    }
}

bool read_raw_picture(FILE* f, const CVPixelBufferRef& buffer) {
    const size_t w = buffer->width(), h = buffer->height();
    for (size_t row = 0; row < h; ++row)
        if (std::fread(buffer->plane(0) + row * buffer->stride(0), 1, w, f) != w) return false;
    for (size_t row = 0; row < h / 2; ++row)
        if (std::fread(buffer->plane(1) + row * buffer->stride(1), 1, w, f) != w) return false;
    return true;
}

/* ---- delegate and keys */

class PrintingDelegate : public ZRVKLiveKitDelegate {
public:
    void onPreparePublishWithStatus(bool status, const ZRVKDictionary* dict) override {
        std::string text = dict ? dict->toJSONString() : "nil";
        std::printf("zrvk-live: delegate: prepare %s %s\n", status ? "YES" : "NO", text.c_str());
        std::fflush(stdout);
        (status ? ok : failed).fetch_add(1);
    }
    std::atomic<int> ok{0}, failed{0};
};

std::atomic<bool> g_quit{false};
void on_signal(int) { g_quit.store(true); }

struct TerminalGuard {
    termios saved{};
    bool active = false;
    TerminalGuard() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~TerminalGuard() {
        if (active) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

// Latency from a buffer handed to the facade to publish_send_frame having
// taken the frame made of it, keyed by the frame's milliseconds.
class LatencyProbe {
public:
    void handed(int kind, uint64_t ms) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in[kind][ms] = Clock::now();
    }
    void sent(int kind, uint64_t ms) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_in[kind].find(ms);
        if (it == m_in[kind].end()) return;
        m_ms[kind].push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        m_in[kind].erase(it);
    }
    std::string summary(int kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& v = m_ms[kind];
        if (v.empty()) return "none";
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
        char text[96];
        std::snprintf(text, sizeof text, "p50 %.1f ms p99 %.1f ms (%zu)", at(0.5), at(0.99), v.size());
        return text;
    }

private:
    std::mutex m_mutex;
    std::map<uint64_t, Clock::time_point> m_in[2];
    std::vector<double> m_ms[2];
};

// Milliseconds of value/scale as the bridge computes them.
uint64_t ms_of(int64_t value, int64_t scale) { return static_cast<uint64_t>((value / scale) * 1000 + (value % scale) * 1000 / scale); }

struct Counters {
    std::atomic<uint64_t> videoFed{0}, videoInBackground{0}, videoBeforeKey{0};
    std::atomic<uint64_t> audioFed{0}, audioInBackground{0}, audioBeforeKey{0};
    std::atomic<uint64_t> userData{0};
    std::atomic<bool> background{false}, muted{false};
    std::atomic<int> backgroundSwitches{0};
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_args(argc, argv, &opt)) {
        usage();
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    FILE* videoRaw = nullptr;
    FILE* audioRaw = nullptr;
    if (!opt.videoRaw.empty() && !(videoRaw = std::fopen(opt.videoRaw.c_str(), "rb"))) {
        std::fprintf(stderr, "zrvk-live: cannot open %s\n", opt.videoRaw.c_str());
        return 2;
    }
    if (!opt.audioRaw.empty() && !(audioRaw = std::fopen(opt.audioRaw.c_str(), "rb"))) {
        std::fprintf(stderr, "zrvk-live: cannot open %s\n", opt.audioRaw.c_str());
        return 2;
    }

    // Logging: the facade's log file, errors (or everything) on stderr.
    ZRVKCommonPrefs::sharedPrefs()->setLoggerFileOutputDirectory(opt.logDir.empty() ? "zrvk-live-logs" : opt.logDir);
    ZRVKLive::setLogLevel(opt.verbose ? 1 : 2);
    const bool verbose = opt.verbose;
    ZRVKLive::setLogOutputCallBack([verbose](int64_t level, const std::string& text) {
        if (verbose || level >= 4) std::fprintf(stderr, "zrvk-live: log[%lld] %s\n", static_cast<long long>(level), text.c_str());
    });

    auto live = ZRVKLive::sharedInstance();
    auto delegate = std::make_shared<PrintingDelegate>();
    live->setLiveDelegate(delegate);
    if (opt.hevc) ZRVKToolDeviceModel::setPlatformVersion(12);
    live->enableHEVC(opt.hevc);
    live->setVideoEncoderResolution(CGSize{static_cast<double>(opt.width), static_cast<double>(opt.height)});
    live->setVideoEncoderFPS(opt.fps);
    live->setVideoEncoderBitrate(opt.bitrate);
    live->setVideoEncoderKeyframeInterval(opt.gop);
    live->setPushStreamType(opt.type);
    if (!opt.schedule.empty()) {
        live->setSchedulUrl(opt.schedule);
        live->preparePushStream(std::nullopt);
    } else {
        live->preparePushStream(opt.url);
    }
    std::printf("zrvk-live: %dx%d %d fps %s %d kbit/s, key frame every %d s; %d Hz %d ch %d-sample buffers; type %llu; to %s\n",
                opt.width, opt.height, opt.fps, opt.hevc ? "H.265" : "H.264", opt.bitrate, opt.gop, opt.rate,
                opt.channels, opt.samples, static_cast<unsigned long long>(opt.type),
                opt.schedule.empty() ? mask_stream_url(opt.url).c_str() : "(scheduled)");
    if (live->startPushStream() != 0) {
        std::fprintf(stderr, "zrvk-live: startPushStream refused\n");
        return 1;
    }
    auto publisher = live->publisher();
    std::shared_ptr<ZRVKPublishKit> bridge = publisher ? publisher->publisher() : nullptr;
    LatencyProbe latency;
    std::atomic<uint64_t> videoTaken{0}, audioTaken{0};
    std::atomic<uint64_t> firstVideoMs{UINT64_MAX}, firstAudioMs{UINT64_MAX};
    if (bridge)
        bridge->setFrameSentObserver([&](int kind, uint64_t ms) {
            latency.sent(kind == 1 ? 1 : 0, ms);
            (kind == 1 ? videoTaken : audioTaken).fetch_add(1);
            uint64_t none = UINT64_MAX;
            (kind == 1 ? firstVideoMs : firstAudioMs).compare_exchange_strong(none, ms);
        });
    std::printf("zrvk-live: pushing, session %s\n", live->currentSessionId().c_str());
    std::fflush(stdout);

    Counters c;
    const auto t0 = Clock::now();
    auto since = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    std::atomic<bool> videoEnded{opt.type == 2}, audioEnded{false};

    std::thread camera([&] {
        if (opt.type == 2) return;
        for (int64_t i = 0; !g_quit.load(); ++i) {
            std::this_thread::sleep_until(since(static_cast<double>(i) / opt.fps));
            if (g_quit.load()) break;
            CVPixelBufferRef picture;
            if (CVPixelBufferCreate(nullptr, static_cast<size_t>(opt.width), static_cast<size_t>(opt.height),
                                    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &picture) != kCVReturnSuccess)
                break;
            if (videoRaw) {
                if (!read_raw_picture(videoRaw, picture)) break;
            } else {
                draw_camera(static_cast<int>(i), picture);
            }
            if (c.background.load()) c.videoInBackground.fetch_add(1);
            latency.handed(1, ms_of(i, opt.fps));
            live->externalInputVideoBuffer(picture, CMTimeMake(i, opt.fps));
            c.videoFed.fetch_add(1);
        }
        videoEnded.store(true);
    });

    std::thread microphone([&] {
        AudioStreamBasicDescription f{};
        f.mSampleRate = opt.rate;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;
        f.mBytesPerFrame = static_cast<UInt32>(opt.channels * 2);
        f.mBytesPerPacket = f.mBytesPerFrame;
        f.mFramesPerPacket = 1;
        f.mChannelsPerFrame = static_cast<UInt32>(opt.channels);
        f.mBitsPerChannel = 16;
        CMFormatDescriptionRef desc;
        CMAudioFormatDescriptionCreate(nullptr, &f, 0, nullptr, 0, nullptr, nullptr, &desc);
        std::vector<int16_t> pcm(static_cast<size_t>(opt.samples * opt.channels));
        for (int64_t k = 0; !g_quit.load(); ++k) {
            const int64_t first = k * opt.samples;
            std::this_thread::sleep_until(since(static_cast<double>(first) / opt.rate));
            if (g_quit.load()) break;
            if (audioRaw) {
                if (std::fread(pcm.data(), 2, pcm.size(), audioRaw) != pcm.size()) break;
            } else {
                for (int s = 0; s < opt.samples; ++s) {
                    const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(first + s) / opt.rate);
                    for (int ch = 0; ch < opt.channels; ++ch)
                        pcm[static_cast<size_t>(s * opt.channels + ch)] = static_cast<int16_t>(std::lrint(v * 32767));
                }
            }
            CMBlockBufferRef block;
            CMBlockBufferCreateWithMemoryBlock(nullptr, pcm.data(), pcm.size() * 2, nullptr, nullptr, 0,
                                               pcm.size() * 2, 0, &block);
            CMSampleTimingInfo timing{CMTimeMake(1, opt.rate), CMTimeMake(first, opt.rate), kCMTimeInvalid};
            CMSampleBufferRef sample;
            CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, desc, opt.samples, 1, &timing, 0, nullptr,
                                 &sample);
            if (c.background.load()) c.audioInBackground.fetch_add(1);
            latency.handed(0, ms_of(first, opt.rate));
            live->externalInputAudioBuffer(sample);
            c.audioFed.fetch_add(1);
        }
        audioEnded.store(true);
    });

    auto press = [&](char key) {
        switch (key) {
        case 'm':
            c.muted.store(!c.muted.load());
            live->muteAudioStream(c.muted.load());
            std::printf("zrvk-live: key m: audio %s\n", c.muted.load() ? "muted" : "unmuted");
            break;
        case 'b':
            if (c.background.exchange(true)) break;
            c.backgroundSwitches.fetch_add(1);
            ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationWillResignActiveNotification);
            std::printf("zrvk-live: key b: background (encoders stopped)\n");
            break;
        case 'f':
            if (!c.background.load()) break;
            ZRVKToolLifeCycle::postLifeCycleNotification(ZRVKApplicationDidBecomeActiveNotification);
            c.background.store(false);
            std::printf("zrvk-live: key f: foreground (encoders restarted)\n");
            break;
        case 'u': {
            const std::string text = "zrvk-live user data " + std::to_string(c.userData.load() + 1);
            auto data = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
            const uint64_t rc = live->videoEncoderSendUserData(data, true);
            if (rc == 0) c.userData.fetch_add(1);
            std::printf("zrvk-live: key u: user data \"%s\" -> %llu\n", text.c_str(), static_cast<unsigned long long>(rc));
            break;
        }
        case 'q':
            std::printf("zrvk-live: key q: quit\n");
            g_quit.store(true);
            break;
        default:
            break;
        }
        std::fflush(stdout);
    };

    TerminalGuard terminal;
    bool stdinOpen = true;
    size_t nextTimed = 0;
    std::sort(opt.timedKeys.begin(), opt.timedKeys.end());
    auto lastReport = t0;
    while (!g_quit.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        if (opt.duration > 0 && elapsed >= opt.duration) break;
        if (videoEnded.load() && audioEnded.load()) break;
        while (nextTimed < opt.timedKeys.size() && opt.timedKeys[nextTimed].first <= elapsed) press(opt.timedKeys[nextTimed++].second);
        if (stdinOpen) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char key = 0;
                const ssize_t n = read(STDIN_FILENO, &key, 1);
                if (n <= 0) stdinOpen = false;  // end of input: keys are done, the push goes on
                else press(key);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Clock::now() - lastReport >= std::chrono::seconds(1)) {
            lastReport += std::chrono::seconds(1);
            StatisticsBriefInfo brief{};
            stat_info_t st{};
            if (bridge) {
                bridge->publish_get_brief_stats(&brief);
                bridge->publish_get_stats(&st);
            }
            std::printf("zrvk-live: %3.0f s fed video %llu audio %llu | sent video %u audio %u | %.1f fps %.1f kB/s status %d%s\n",
                        elapsed, static_cast<unsigned long long>(c.videoFed.load()),
                        static_cast<unsigned long long>(c.audioFed.load()),
                        st.sentFrames[STAT_KIND_VIDEO_KEY] + st.sentFrames[STAT_KIND_VIDEO_INTER] +
                            st.sentFrames[STAT_KIND_VIDEO_OTHER],
                        st.sentFrames[STAT_KIND_AUDIO], brief.fps, brief.bytesPerSecond / 1024.0, brief.status,
                        c.background.load() ? " (background)" : "");
            std::fflush(stdout);
        }
    }
    g_quit.store(true);
    camera.join();
    microphone.join();
    if (c.background.load()) press('f');
    // The stop drops what the encoders still hold: wait (bounded) until the
    // session has taken everything, its counts stay put and its queue is empty.
    stat_info_t st{};
    int statsRc = bridge ? bridge->publish_get_stats(&st) : -1;
    auto taken = [](const stat_info_t& s) {
        uint64_t n = 0;
        for (int k = 0; k < STAT_KIND_COUNT; ++k) n += s.sentFrames[k] + s.droppedFrames[k];
        return n;
    };
    for (int quiet = 0, i = 0; statsRc == 0 && i < 100 && quiet < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stat_info_t now{};
        statsRc = bridge->publish_get_stats(&now);
        quiet = (taken(now) == taken(st) && now.queueLength == 0) ? quiet + 1 : 0;
        st = now;
    }
    // The stop releases the encoders first: what they still hold goes to the session.
    live->stopPushStream();
    publisher.reset();  // ours was the last reference to the stopped publisher (and it holds the bridge)
    if (bridge) bridge->setFrameSentObserver(nullptr);
    // The session is freed on the global queue, whose task holds the bridge
    // until it has also reported the stop: wait for it (bounded), so neither
    // the stream's end nor that task is cut off by the process exiting.
    for (int i = 0; bridge && bridge.use_count() > 1 && i < 400; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (videoRaw) std::fclose(videoRaw);
    if (audioRaw) std::fclose(audioRaw);

    // Taken by the session (publish_send_frame returned 0), up to the stop.
    const uint64_t videoSent = videoTaken.load();
    const uint64_t audioSent = audioTaken.load();
    uint64_t dropped = 0;
    for (int k = 0; k < STAT_KIND_COUNT; ++k) dropped += st.droppedFrames[k];
    // A picture fed in the background meets no encoder; one AAC frame per
    // `samples` input samples at 1,024 samples a frame.
    // The stream starts with the first frame the session took (before it:
    // the connection and the first key frame, by design); from there on every
    // picture and audio buffer fed outside the background counts.
    auto first_index = [](uint64_t ms, uint64_t perSecond, uint64_t unit) {
        return ms == UINT64_MAX ? UINT64_MAX : (ms * perSecond + 1000 * unit - 1) / (1000 * unit);
    };
    auto from = [](uint64_t fed, uint64_t first, uint64_t background) {
        return first >= fed ? 0 : fed - first - std::min(background, fed - first);
    };
    c.videoBeforeKey.store(std::min<uint64_t>(c.videoFed.load(), first_index(firstVideoMs.load(), opt.fps, 1)));
    c.audioBeforeKey.store(
        std::min<uint64_t>(c.audioFed.load(), first_index(firstAudioMs.load(), opt.rate, opt.samples)));
    const uint64_t videoExpected =
        opt.type == 2 ? 0 : from(c.videoFed.load(), c.videoBeforeKey.load(), c.videoInBackground.load());
    const uint64_t audioExpected =
        from(c.audioFed.load(), c.audioBeforeKey.load(), c.audioInBackground.load()) * static_cast<uint64_t>(opt.samples) / 1024;
    // After a return to the foreground the stream resumes at the next key
    // frame: the encoder restarts with one, so nothing is lost there either.
    const uint64_t videoLost = videoExpected > videoSent ? videoExpected - videoSent : 0;
    const uint64_t audioLost = audioExpected > audioSent + 1 ? audioExpected - audioSent - 1 : 0;  // the last frame may still be in the encoder
    std::printf("zrvk-live: fed %llu pictures (%llu in background, %llu before the first key frame) and %llu audio buffers (%llu in background, %llu before the connection and first key frame)\n",
                static_cast<unsigned long long>(c.videoFed.load()), static_cast<unsigned long long>(c.videoInBackground.load()),
                static_cast<unsigned long long>(c.videoBeforeKey.load()),
                static_cast<unsigned long long>(c.audioFed.load()), static_cast<unsigned long long>(c.audioInBackground.load()),
                static_cast<unsigned long long>(c.audioBeforeKey.load()));
    std::printf("zrvk-live: the session took %llu pictures and %llu audio frames, %llu user data; dropped %llu, left queued %u; delegate YES %d NO %d\n",
                static_cast<unsigned long long>(videoSent), static_cast<unsigned long long>(audioSent),
                static_cast<unsigned long long>(c.userData.load()), static_cast<unsigned long long>(dropped), st.queueLength,
                delegate->ok.load(), delegate->failed.load());
    std::printf("zrvk-live: buffer handed in to publish_send_frame returning: video %s; audio %s\n",
                latency.summary(1).c_str(), latency.summary(0).c_str());
    // The session's drops are frames it could not send, and the held-back
    // frames it was offered before its headers; the loss is what it did not send.
    const bool ok = statsRc == 0 && videoLost == 0 && audioLost == 0 && st.queueLength == 0 &&
                    delegate->failed.load() == 0;
    if (!ok) {
        std::printf("zrvk-live: LOST: %llu pictures, %llu audio frames, %u never sent%s%s\n",
                    static_cast<unsigned long long>(videoLost), static_cast<unsigned long long>(audioLost), st.queueLength,
                    statsRc != 0 ? ", no session statistics" : "", delegate->failed.load() ? ", the connection failed" : "");
        return 1;
    }
    std::printf("zrvk-live: OK, nothing lost\n");
    return 0;
}
