// zrvk-push as a user runs it: it takes rtmp:// addresses only, and its exit
// status and last lines tell whether every frame it read was sent (and, with
// --mp4, recorded). The server is Debian's nginx with its RTMP module; the
// clips are made by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nginx_fixture.h"
#include "test_util.h"

namespace {

const std::string kPush = std::string(ZRVK_BINARY_DIR) + "/examples/zrvk-push/zrvk-push";

testutil::CommandResult push(const std::string& args) {
    return testutil::run_command(testutil::shell_quote(kPush) + " " + args, 120000);
}

// A 2 s clip (25 fps, AAC) of the given codec; no video for "".
std::string make_clip(const testutil::TempDir& dir, const std::string& name, const std::string& videoCodec) {
    const std::string path = dir.file(name);
    const bool video = !videoCodec.empty();
    std::string log;
    EXPECT_TRUE(testutil::run_ffmpeg(std::string(video ? "-f lavfi -i testsrc2=size=320x240:rate=25 " : "") +
                                         "-f lavfi -i sine=sample_rate=44100 -t 2 " +
                                         (video ? "-c:v " + videoCodec + " -g 25 -bf 0 " : std::string()) +
                                         "-c:a aac -ac 1 " + testutil::shell_quote(path),
                                     &log))
        << log;
    return path;
}

TEST(ZrvkPush, OnlyRtmpAddressesAreTaken) {
    testutil::TempDir dir("push-scheme");
    const std::string clip = make_clip(dir, "clip.ts", "libx264");
    struct Case {
        const char* name;
        const char* address;
        const char* scheme;
    };
    const Case cases[] = {
        {"typo", "rmtp://127.0.0.1:1/live/key4242", "rmtp://"},
        {"rtmps", "rtmps://127.0.0.1:1/live/key4242", "rtmps://"},
        {"srt", "srt://127.0.0.1:1?streamid=key4242", "srt://"},
        {"rtmpx", "rtmpx://127.0.0.1:1/live/key4242", "rtmpx://"},
        {"no_scheme", "127.0.0.1/live/key4242", "none"},
        {"prefix_only", "rtmp://", "rtmp://"},
    };
    for (const Case& c : cases) {
        const testutil::CommandResult r = push(testutil::shell_quote(clip) + " " + testutil::shell_quote(c.address));
        EXPECT_EQ(r.exitCode, 2) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("only rtmp:// addresses are taken"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("scheme ") + c.scheme), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("[event]"), std::string::npos) << c.name << ": nothing connects\n" << r.out;
        EXPECT_EQ((r.out + r.err).find("key4242"), std::string::npos) << c.name << ": the address is not echoed";
    }
}

// The summary zrvk-push ends with; -1 for a number it did not print.
struct Summary {
    long long read = -1, sent = -1, refused = -1, dropped = -1, queued = -1;
    long long videoRecorded = -1, videoTaken = -1, audioRecorded = -1, audioTaken = -1, lost = 0;
    bool done = false, failed = false;
};

Summary summary_of(const std::string& out) {
    Summary s;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        std::sscanf(line.c_str(), "zrvk-push: read %lld frames: sent %lld, refused %lld, dropped %lld, left queued %lld",
                    &s.read, &s.sent, &s.refused, &s.dropped, &s.queued);
        if (s.sent < 0) std::sscanf(line.c_str(), "zrvk-push: read %lld frames: refused %lld", &s.read, &s.refused);
        std::sscanf(line.c_str(), "zrvk-push: recorded %lld of %lld video and %lld of %lld audio", &s.videoRecorded,
                    &s.videoTaken, &s.audioRecorded, &s.audioTaken);
        std::sscanf(line.c_str(), "zrvk-push: %lld frames lost", &s.lost);
        if (line == "zrvk-push: done") s.done = true;
        if (line == "zrvk-push: FAILED") s.failed = true;
    }
    return s;
}

// Exit status and summary of complete and incomplete runs.
TEST(ZrvkPush, ExitsZeroOnlyWhenEveryFrameWentOut) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    testutil::TempDir dir("push-exit");
    const std::string h264 = make_clip(dir, "h264.ts", "libx264");
    const std::string h265 = make_clip(dir, "h265.ts", "libx265");
    const std::string aac = make_clip(dir, "aac.ts", "");
    std::string url = server.url("s1");
    url.replace(0, 7, "RTMP://");  // the scheme in any case
    struct Case {
        const char* name;
        std::string args;
        bool streaming;
        bool recording;
        int exitCode;
        long long pictures;       // in the input
        long long videoRecorded;
    };
    const Case cases[] = {
        {"push_and_recording", testutil::shell_quote(h264) + " --mp4 " + dir.file("a.mp4") + " " + url, true, true, 0,
         50, 50},
        {"recording_only", "--mp4 " + dir.file("b.mp4") + " " + testutil::shell_quote(h264), false, true, 0, 50, 50},
        {"audio_only_push", testutil::shell_quote(aac) + " " + server.url("s2"), true, false, 0, 0, -1},
        // H.265 is streamed, not recorded: the recording misses every picture.
        {"h265_recording_only", "--mp4 " + dir.file("c.mp4") + " " + testutil::shell_quote(h265), false, true, 1, 50,
         0},
    };
    for (const Case& c : cases) {
        const testutil::CommandResult r = push(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.out << r.err;
        const Summary s = summary_of(r.out);
        EXPECT_GT(s.read, c.pictures + 80) << c.name << ": every picture and about 86 audio frames\n" << r.out;
        EXPECT_EQ(s.refused, 0) << c.name;
        if (c.streaming) {
            EXPECT_EQ(s.sent, s.read) << c.name << "\n" << r.out;
            EXPECT_EQ(s.dropped, 0) << c.name;
            EXPECT_EQ(s.queued, 0) << c.name;
        }
        if (c.recording) {
            EXPECT_EQ(s.videoTaken, c.pictures) << c.name << "\n" << r.out;
            EXPECT_EQ(s.videoRecorded, c.videoRecorded) << c.name;
            EXPECT_EQ(s.audioRecorded, s.audioTaken) << c.name;
            EXPECT_EQ(s.audioTaken + s.videoTaken, s.read) << c.name;
            EXPECT_EQ(s.lost, c.pictures - c.videoRecorded) << c.name;
        } else {
            EXPECT_EQ(s.videoRecorded, -1) << c.name << ": no recording line";
            EXPECT_EQ(s.lost, 0) << c.name;
        }
        EXPECT_EQ(s.done, c.exitCode == 0) << c.name << "\n" << r.out;
        EXPECT_EQ(s.failed, c.exitCode != 0) << c.name << "\n" << r.out;
    }
}

}  // namespace
