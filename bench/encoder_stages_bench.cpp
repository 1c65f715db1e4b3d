// Raw-picture path throughput: 1280x720 NV21 at 30 fps through the chain
// stages (NV21 to I420, scale at equal size, x264) and FLV packaging, beside
// ffmpeg encoding the same pictures with libx264 and the same x264 settings
// into FLV, in one run.
//
//   encoder_stages_bench [--frames N] [--preset P] [--bitrate BIT/S] [--threads N] [--keep DIR]
//
// Prints frames per second and CPU time per frame (all threads of the
// process, or of the ffmpeg child) for each side.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoder/NV21ToI420Encoder.h"
#include "encoder/ScaleEncoder.h"
#include "encoder/X264Encoder.h"
#include "flv/FLVWriter.h"

namespace {

// The size and rate are written out again as text in the two ffmpeg commands
// (size=1280x720:rate=30, -s 1280x720 -r 30), so a change here has to be made there as well. Sixty
// frames at 30 fps make a loop of two seconds.
constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kLoopFrames = 60;

// threads 0 goes unchanged to both encoders and is printed as "auto". An empty keep means a
// temporary folder that is removed at the end.
struct Options {
    int frames = 600;
    std::string preset = "veryfast";
    int bitrate = 2000000;
    int threads = 0;
    std::string keep;
};

// User plus system time. The microsecond parts are added before dividing, so their sum may pass a
// million: 700000 + 600000 simply adds 1.3 s.
double cpu_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a shell command; wall and CPU seconds of the child.
bool run_timed(const std::string& cmd, double* wall, double* cpu) {
    // Taken before fork(), so the wall time includes starting the shell and the program.
    double t0 = now_seconds();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // _exit leaves the parent's buffered stdio output and exit handlers alone, which the child
        // holds as copies after fork(). Status 127 makes the parent return false.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this child and of the descendants it waited for, so ffmpeg counts
    // even when the shell runs it as a separate process. The outputs are written only after a
    // successful wait; a command that fails still fills them in.
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    *wall = now_seconds() - t0;
    *cpu = cpu_seconds(ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts what the last stage hands on and packs it into FLV tags.
class Sink : public Object {
public:
    // H.264 bytes as the encoder delivers them, before FLV packaging; the chain's kbit/s comes
    // from this figure.
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t keys = 0;
    class CountingWriter : public FLVWriter {
    public:
        // There is no connection behind this writer: the overrides below report a ready link and
        // accept every tag without storing it.
        CountingWriter() : FLVWriter(nullptr, kFps, false) { set_audio_config_wait_ms(0); }
        bool handshake_done() override { return true; }
        bool check_rtmp_link() override { return true; }
        bool write_video_tag(const uint8_t*, size_t length, uint32_t, uint32_t, bool, bool, int) override {
            tagBytes += length;
            return true;
        }
        bool write_meta_tag(const uint8_t*, size_t) override { return true; }
        bool write_audio_tag(const uint8_t*, size_t, uint32_t, bool) override { return true; }
        // Grows with video tags only; metadata and audio tags are accepted but not added.
        uint64_t tagBytes = 0;
    };
    CountingWriter flv;
    // The encoder's context is an H264_context_t, not the Sink itself: the Sink is reached through
    // its session, and the key-frame flag is read from the same object. If either is gone, the
    // frame is refused.
    static bool Callback(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& ctx) {
        auto frame = lock_as<H264_context_t>(ctx);
        auto self = frame ? lock_as<Sink>(frame->session) : nullptr;
        if (!self) return false;
        // Counted before packaging, so a frame that the FLV writer rejects is still in these
        // totals.
        self->bytes += uint64_t(length);
        self->frames++;
        self->keys += frame->isKeyFrame;
        // Decode time goes before presentation time here, the reverse of the callback's own
        // parameters.
        if (self->flv.write_h264_annexb(static_cast<const uint8_t*>(data), size_t(length), dts, pts,
                                        frame->isKeyFrame, false, 0, kWidth, kHeight, nullptr, false) < 0) {
            return false;
        }
        return true;
    }
};

// Joins two stages: the context is the next encoder, and its answer is returned to the stage that
// called. An expired context counts as a refusal.
bool Forward(void* data, int32_t length, uint64_t pts, uint64_t dts, const std::weak_ptr<Object>& ctx) {
    auto next = lock_as<IEncoder>(ctx);
    return next && next->add(data, length, pts, dts);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options are read as name and value pairs. A value that is no number becomes 0, which the
    // check below rejects for --frames.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--frames") o.frames = std::atoi(argv[i + 1]);
        else if (k == "--preset") o.preset = argv[i + 1];
        else if (k == "--bitrate") o.bitrate = std::atoi(argv[i + 1]);
        else if (k == "--threads") o.threads = std::atoi(argv[i + 1]);
        else if (k == "--keep") o.keep = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // ffmpeg can only repeat the whole 60-frame file, so other counts would give the two sides
    // different work.
    if (o.frames < kLoopFrames || o.frames % kLoopFrames != 0) {
        std::fprintf(stderr, "--frames must be a multiple of %d\n", kLoopFrames);
        return 2;
    }
    // The session's peak; the encoder stage itself runs at constant bitrate.
    const int peak = o.bitrate * 6 / 5;
    // 60 frames, or two seconds. Both encoders get the same value, so key frames cost each side
    // alike.
    const int keyint = 2 * kFps;

    // The pictures: 60 frames of testsrc2, looped.
    char tmpl[] = "/tmp/zrvk-bench-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is an array and not a string
    // literal. A --keep folder is used as given and is not created here.
    std::string dir = o.keep.empty() ? std::string(mkdtemp(tmpl)) : o.keep;
    std::string in = dir + "/in.nv21";
    std::string gen = "ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                      std::to_string(kLoopFrames) + " -pix_fmt nv21 -f rawvideo -y " + in;
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    // NV21 has a full-size Y plane and a half-size interleaved VU plane: 921600 + 460800 = 1382400
    // bytes per picture.
    const size_t pic = size_t(kWidth) * kHeight * 3 / 2;
    std::vector<uint8_t> frames(pic * kLoopFrames);
    {
        // All pictures are loaded before any timing, so the chain's figures contain no file
        // reading.
        std::ifstream f(in, std::ios::binary);
        if (!f.read(reinterpret_cast<char*>(frames.data()), std::streamsize(frames.size()))) {
            std::fprintf(stderr, "short input\n");
            return 1;
        }
    }

    // Our chain, as the session builds it for NV21 input without rotation.
    media_settings_t s;
    // Fields not set below stay zero.
    std::memset(&s, 0, sizeof(s));
    s.inputVideoFormat = 4096;
    s.inputWidth = s.outputWidth = kWidth;
    s.inputHeight = s.outputHeight = kHeight;
    s.bitrate = o.bitrate;
    s.peekBitrate = peak;
    s.fps = kFps;
    s.IDRInterval = keyint;
    SoftVideoConfig tuning;
    tuning.preset = o.preset;
    tuning.threads = o.threads;
    auto conv = std::make_shared<NV21ToI420Encoder>();
    auto scale = std::make_shared<ScaleEncoder>();
    auto enc = std::make_shared<X264Encoder>(tuning);
    auto sink = std::make_shared<Sink>();
    // Data runs conv, scale, enc, sink. The callbacks see their context as a weak_ptr, so the
    // shared pointers in main must live until the last finish().
    conv->set_output_cb(Forward, scale);
    scale->set_output_cb(Forward, enc);
    enc->set_output_cb(Sink::Callback, sink);
    if (!conv->initialize(&s) || !scale->initialize(&s) || !enc->initialize(&s)) {
        std::fprintf(stderr, "chain set-up failed\n");
        return 1;
    }

    // Conversion alone, for the share of the chain it takes.
    double convCpu0 = 0;
    {
        // A separate converter with a callback that accepts and drops its output, so the one in
        // the timed chain starts fresh.
        auto probe = std::make_shared<NV21ToI420Encoder>();
        auto nothing = std::make_shared<Object>();
        probe->set_output_cb([](void*, int32_t, uint64_t, uint64_t, const std::weak_ptr<Object>&) { return true; },
                             nothing);
        probe->initialize(&s);
        timespec a{}, b{};
        // This clock sums the CPU time of all threads in the process.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
        for (int i = 0; i < o.frames; ++i) probe->add(frames.data() + pic * (i % kLoopFrames), int(pic), 0, 0);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
        convCpu0 = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    }

    rusage r0{}, r1{};
    // RUSAGE_SELF leaves out child processes, so making the input is not charged, and taking the
    // difference of two readings removes set-up and the probe.
    getrusage(RUSAGE_SELF, &r0);
    double t0 = now_seconds();
    for (int i = 0; i < o.frames; ++i) {
        // Milliseconds, multiplied before dividing so that rounding does not add up: 0, 33, 66,
        // 100. Adding 33 each time would put frame 30 at 990 instead of 1000.
        uint64_t pts = uint64_t(i) * 1000 / kFps;
        if (!conv->add(frames.data() + pic * (i % kLoopFrames), int(pic), pts, pts)) {
            std::fprintf(stderr, "frame %d refused\n", i);
            return 1;
        }
    }
    // Finished in data order and inside the timed span, so whatever a stage does at the end is
    // measured and can still reach the next one.
    conv->finish();
    scale->finish();
    enc->finish();
    double ourWall = now_seconds() - t0;
    getrusage(RUSAGE_SELF, &r1);
    double ourCpu = cpu_seconds(r1) - cpu_seconds(r0);

    // ffmpeg with the same pictures and the same x264 settings.
    const int loops = o.frames / kLoopFrames - 1;
    // Equal -b:v, -maxrate and -bufsize give constant bitrate with a one-second buffer. This side
    // also reads the raw file and writes the FLV file within its measured time.
    std::string ff = "ffmpeg -hide_banner -nostdin -v error -stream_loop " + std::to_string(loops) +
                     " -f rawvideo -pix_fmt nv21 -s 1280x720 -r 30 -i " + in +
                     " -c:v libx264 -preset " + o.preset + " -tune zerolatency -profile:v high -b:v " +
                     std::to_string(o.bitrate) + " -maxrate " + std::to_string(o.bitrate) + " -bufsize " +
                     std::to_string(o.bitrate) + " -g " + std::to_string(keyint) + " -bf 0 -threads " +
                     std::to_string(o.threads) + " -x264-params scenecut=0:open-gop=0:min-keyint=" +
                     std::to_string(keyint) + " -f flv -y " + dir + "/ffmpeg.flv";
    double ffWall = 0, ffCpu = 0;
    bool ffOk = run_timed(ff, &ffWall, &ffCpu);
    long ffBytes = 0;
    {
        // Opened at the end, so tellg() is the file size. That includes the FLV container, which
        // the chain's byte count does not.
        std::ifstream f(dir + "/ffmpeg.flv", std::ios::binary | std::ios::ate);
        ffBytes = f ? long(f.tellg()) : 0;
    }

    // Playing time of the pictures, 20 s for 600 frames, so kbit/s describes the stream and not
    // the encoding speed.
    const double secs = double(o.frames) / kFps;
    // The temporary thread string lives until the end of this statement, so passing its c_str() is
    // valid.
    std::printf("raw 1280x720 NV21, %d frames at %d fps, x264 preset %s tune zerolatency, %d bit/s constant "
                "(1 s VBV), keyint %d, threads %s\n",
                o.frames, kFps, o.preset.c_str(), o.bitrate, keyint,
                o.threads ? std::to_string(o.threads).c_str() : "auto");
    const char* what = "conversion + encode + FLV";
    std::printf("%-34s %10s %14s %14s %12s\n", "", "fps", "CPU ms/frame", "wall ms/frame", "kbit/s");
    // CPU time per frame can exceed wall time per frame when several threads encode at once.
    std::printf("%-34s %10.1f %14.2f %14.2f %12.0f\n", (std::string("chain: ") + what).c_str(), o.frames / ourWall,
                ourCpu * 1000 / o.frames, ourWall * 1000 / o.frames, double(sink->bytes) * 8 / secs / 1000);
    if (ffOk) {
        std::printf("%-34s %10.1f %14.2f %14.2f %12.0f\n", "ffmpeg -c:v libx264 (same settings)", o.frames / ffWall,
                    ffCpu * 1000 / o.frames, ffWall * 1000 / o.frames, double(ffBytes) * 8 / secs / 1000);
    } else {
        std::printf("ffmpeg run failed: %s\n", ff.c_str());
    }
    std::printf("NV21 to I420 alone: %.3f CPU ms/frame; chain frames out %llu, key frames %llu\n",
                convCpu0 * 1000 / o.frames, static_cast<unsigned long long>(sink->frames),
                static_cast<unsigned long long>(sink->keys));
    std::printf("FLV video tag payload: %llu bytes\n", static_cast<unsigned long long>(sink->flv.tagBytes));
    // A --keep folder stays, with in.nv21 and ffmpeg.flv in it.
    if (o.keep.empty()) {
        std::system(("rm -rf " + dir).c_str());
    }
    // Success needs ffmpeg's run to have worked and one encoded frame out for each picture put in.
    return ffOk && sink->frames == uint64_t(o.frames) ? 0 : 1;
}
