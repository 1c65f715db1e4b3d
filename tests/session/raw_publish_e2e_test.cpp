// The raw path end to end: raw pictures and PCM audio through the C
// interface, the session's chains (NV21 to I420, scale, rotate, x264 or
// x265; FDK AAC), FLV and RTMP to a real nginx RTMP server on loopback; the
// server's recording is read back with ffprobe (H.264) or our FLV reader
// (H.265, which Debian's ffmpeg cannot take from FLV) and decoded with
// ffmpeg. In the H.264 case the software bitrate adjustment raises the rate
// during the stream (cloud control set up so that it does so after a few
// calm frames), which must show in the recorded frame sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flv_reader.h"
#include "nginx_fixture.h"
#include "publish.h"
#include "session_util.h"
#include "test_util.h"

using testutil::Bytes;

// libx265 3.5 keeps one parameter block per encoder open (x265_encoder_open
// never frees its zone copy); that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

struct Packet {
    bool key = false;
    long size = 0;
};

// Video packets of a recording in decoding order.
std::vector<Packet> VideoPackets(const std::string& path) {
    testutil::CommandResult r = testutil::run_command(
        "ffprobe -hide_banner -v error -select_streams v:0 -show_entries packet=size,flags -of csv=p=0 " +
            testutil::shell_quote(path),
        60000);
    std::vector<Packet> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        Packet p;
        p.size = std::atol(line.substr(0, comma).c_str());
        p.key = line[comma + 1] == 'K';
        out.push_back(p);
    }
    return out;
}

int AudioPacketCount(const std::string& path) {
    testutil::CommandResult r = testutil::run_command(
        "ffprobe -hide_banner -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " +
            testutil::shell_quote(path),
        60000);
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
}


// The session takes frames once the server has accepted the stream, which
// follows the connection at once; until then frames are refused (-4) before
// they reach the chain. Sends the first picture as soon as it is taken and
// returns its result (-4 when it never was).
int send_first_picture(int handle, uint8_t* picture, size_t size, uint64_t pts) {
    int result = PUB_ERR_NO_AUDIO_ENCODER;
    testutil::wait_for(
        [&] {
            result = publish_send_frame(handle, 1, picture, int(size), pts, pts, nullptr);
            return result != PUB_ERR_NO_AUDIO_ENCODER;
        },
        5000);
    return result;
}

TEST(RawPublishEndToEnd, Nv21AndPcmToNginx) {
    ASSERT_TRUE(testutil::have_tool("nginx") && testutil::have_tool("ffprobe")) << "nginx or ffprobe missing";
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    testutil::TempDir dir("zrvk-raw-e2e");

    constexpr int kFrames = 120, kFps = 5, kKeyint = 10, kInW = 640, kInH = 360;
    constexpr int kRate = 44100;
    const std::string nv21 = dir.file("in.nv21"), pcmPath = dir.file("in.pcm");
    std::string log;
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i testsrc2=size=640x360:rate=5 -vf noise=alls=24:allf=t "
                                     "-frames:v " + std::to_string(kFrames) +
                                         " -pix_fmt nv21 -f rawvideo -y " + testutil::shell_quote(nv21),
                                     &log))
        << log;
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=25 "
                                     "-f s16le -acodec pcm_s16le -y " + testutil::shell_quote(pcmPath),
                                     &log))
        << log;
    Bytes pictures = testutil::read_file(nv21), pcm = testutil::read_file(pcmPath);
    ASSERT_EQ(pictures.size(), size_t(kInW) * kInH * 3 / 2 * kFrames);

    ASSERT_EQ(publish_initialize(), 0);
    // Software adjustment: rise after one second of calm frames, by about
    // 1.1 Mbit/s, up to about 1.5 Mbit/s (units of 8,192 bit/s).
    CloudControlPubAll cloud = testutil::cloud_none();
    cloud.enable = 1;
    cloud.autoAdjust_soft = 1;
    cloud.intervalAA = 1;
    cloud.vbHigher = 140;
    cloud.vbMax_soft = 183;
    publish_set_cloud_control_info(&cloud);

    testutil::AppEvents events;
    const std::string url = server.url("raw1");
    int handle = testutil::new_session("raw-e2e", &events, url.c_str());
    ASSERT_GT(handle, 0);

    media_settings_t ms;
    std::memset(&ms, 0, sizeof(ms));
    ms.inputVideoFormat = 4096;
    ms.outputVideoFormat = 0;
    ms.inputWidth = kInW;
    ms.inputHeight = kInH;
    ms.outputWidth = 360;   // turned by 90 degrees
    ms.outputHeight = 640;
    ms.rotation = 90;
    ms.bitrate = 300000;
    ms.peekBitrate = 360000;
    ms.fps = kFps;
    ms.IDRInterval = kKeyint;
    ms.inputAudioFormat = 4096;
    ms.targetAudioFormat = 0;
    ms.sampleRate = kRate;
    ms.audioBitrate = 64000;
    ms.channels = 1;
    ms.bitsPerSample = 16;
    ASSERT_EQ(publish_media_settings(handle, &ms), 0);
    ASSERT_EQ(publish_session_connect(handle), 0);
    ASSERT_TRUE(events.wait(EEVENT_CONNECTED, 1, 10000)) << "never connected";
    const size_t pic = size_t(kInW) * kInH * 3 / 2;
    const uint64_t t0 = 1000;
    ASSERT_EQ(send_first_picture(handle, pictures.data(), pic, t0), 0);

    // Video every 200 ms of media time, then audio in 100 ms chunks up to the
    // next picture. Frames go in faster than real time, but each picture
    // waits until the send queue is empty, as it would behind a camera: the
    // adjustment, which runs after every picture, then sees a calm queue
    // however busy the machine is.
    const size_t audioChunk = kRate / 10 * 2;
    size_t audioAt = 0;
    uint64_t audioPts = t0;
    auto drained = [&] {
        stat_info_t st;
        return publish_get_stats(handle, &st) == 0 && st.queueLength == 0;
    };
    auto sendAudioUntil = [&](uint64_t until) {
        while (audioPts < until && audioAt + audioChunk <= pcm.size()) {
            ASSERT_EQ(publish_send_frame(handle, 0, pcm.data() + audioAt, int(audioChunk), audioPts, audioPts, nullptr),
                      0);
            audioAt += audioChunk;
            audioPts += 100;
        }
    };
    sendAudioUntil(t0 + 1000 / kFps);
    for (int i = 1; i < kFrames; ++i) {
        uint64_t pts = t0 + uint64_t(i) * 1000 / kFps;
        testutil::wait_for(drained, 2000);
        ASSERT_EQ(publish_send_frame(handle, 1, pictures.data() + pic * i, int(pic), pts, pts, nullptr), 0)
            << "picture " << i;
        sendAudioUntil(pts + 1000 / kFps);
    }
    const uint32_t raised = publish_get_adjust_bitrate(handle);
    EXPECT_GT(raised, 1000000u) << "the adjustment should have raised the bitrate";
    // Let the send queue drain before the session goes.
    testutil::wait_for(drained, 5000);
    EXPECT_EQ(publish_free_session(handle, 0, false), 0);

    std::string rec = server.WaitForRecording("raw1", 0, 15000);
    ASSERT_FALSE(rec.empty()) << server.errorLog();
    std::vector<Packet> packets = VideoPackets(rec);
    // Every picture arrives as one video tag; the session's end-of-stream
    // unit follows as a last, small tag.
    ASSERT_EQ(packets.size(), size_t(kFrames) + 1);
    EXPECT_LT(packets.back().size, 64);
    packets.pop_back();
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].key, i % kKeyint == 0) << "packet " << i;
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(rec, w, h));
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 640);
    EXPECT_EQ(testutil::framemd5(rec, "-an").size(), size_t(kFrames)) << "all pictures decode";
    EXPECT_GT(AudioPacketCount(rec), 100) << "AAC from PCM reached the server";

    // Bitrate of two key-frame intervals before the rise and two at the end.
    auto bits = [&](size_t from, size_t to) {
        long n = 0;
        for (size_t i = from; i < to; ++i) n += packets[i].size;
        return double(n) * 8 * kFps / double(to - from);
    };
    const double before = bits(10, 30), after = bits(kFrames - 20, kFrames);
    EXPECT_LT(before, 300000 * 1.5) << "bit/s at the configured rate";
    EXPECT_GT(after, 2.5 * before) << "bit/s after the adjustment raised the rate (" << raised << ")";
    publish_cleanup();
}

// Output format 16 from I420 input: the H.265 stage's access units, their
// parameter-set length and descriptor reach the server as H.265 FLV tags
// with an hvcC sequence header, every picture as one tag, key frames at the
// interval, and the stream decodes.
TEST(RawPublishEndToEnd, I420ToH265OverNginx) {
    ASSERT_TRUE(testutil::have_tool("nginx")) << "nginx missing";
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    testutil::TempDir dir("zrvk-raw-e2e-265");
    constexpr int kFrames = 60, kFps = 10, kKeyint = 10, kW = 320, kH = 240, kRate = 44100;
    const std::string yuv = dir.file("in.yuv"), pcmPath = dir.file("in.pcm");
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v " +
                                     std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -y " +
                                     testutil::shell_quote(yuv)));
    ASSERT_TRUE(testutil::run_ffmpeg("-v error -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=8 "
                                     "-f s16le -acodec pcm_s16le -y " + testutil::shell_quote(pcmPath)));
    Bytes pictures = testutil::read_file(yuv), pcm = testutil::read_file(pcmPath);
    const size_t pic = size_t(kW) * kH * 3 / 2;
    ASSERT_EQ(pictures.size(), pic * kFrames);

    ASSERT_EQ(publish_initialize(), 0);
    testutil::AppEvents events;
    const std::string url = server.url("raw265");
    int handle = testutil::new_session("raw-e2e-265", &events, url.c_str());
    ASSERT_GT(handle, 0);
    media_settings_t ms;
    std::memset(&ms, 0, sizeof(ms));
    ms.inputVideoFormat = 4097;
    ms.outputVideoFormat = 16;
    ms.inputWidth = ms.outputWidth = kW;
    ms.inputHeight = ms.outputHeight = kH;
    ms.bitrate = 400000;
    ms.peekBitrate = 480000;
    ms.fps = kFps;
    ms.IDRInterval = kKeyint;
    ms.inputAudioFormat = 4096;
    ms.targetAudioFormat = 0;
    ms.sampleRate = kRate;
    ms.audioBitrate = 64000;
    ms.channels = 1;
    ms.bitsPerSample = 16;
    ASSERT_EQ(publish_media_settings(handle, &ms), 0);
    publish_set_autoadjust_state(handle, false);  // no restarts: key frames only at the interval
    ASSERT_EQ(publish_session_connect(handle), 0);
    ASSERT_TRUE(events.wait(EEVENT_CONNECTED, 1, 10000)) << "never connected";
    const uint64_t t0 = 1000;
    ASSERT_EQ(send_first_picture(handle, pictures.data(), pic, t0), 0);
    const size_t audioChunk = kRate / 10 * 2;
    size_t audioAt = 0;
    uint64_t audioPts = t0;
    for (int i = 1; i < kFrames; ++i) {
        uint64_t pts = t0 + uint64_t(i) * 1000 / kFps;
        while (audioPts <= pts && audioAt + audioChunk <= pcm.size()) {
            ASSERT_EQ(publish_send_frame(handle, 0, pcm.data() + audioAt, int(audioChunk), audioPts, audioPts, nullptr),
                      0);
            audioAt += audioChunk;
            audioPts += 100;
        }
        ASSERT_EQ(publish_send_frame(handle, 1, pictures.data() + pic * i, int(pic), pts, pts, nullptr), 0) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The encoder may still hold pictures when the send queue first reads
    // empty (a slow machine): wait until every picture went out.
    stat_info_t st;
    EXPECT_TRUE(testutil::wait_for([&] {
        if (publish_get_stats(handle, &st) != 0 || st.queueLength != 0) return false;
        const uint64_t video = uint64_t(st.sentFrames[STAT_KIND_VIDEO_KEY]) + st.sentFrames[STAT_KIND_VIDEO_OTHER] +
                               st.sentFrames[STAT_KIND_VIDEO_INTER];
        return video >= uint64_t(kFrames);
    }, 30000)) << "not every picture was sent";
    EXPECT_EQ(publish_free_session(handle, 0, false), 0);
    std::string rec = server.WaitForRecording("raw265", 0, 15000);
    ASSERT_FALSE(rec.empty()) << server.errorLog();

    flvreader::File file;
    std::string error;
    ASSERT_TRUE(flvreader::read_file(rec, file, &error)) << error;
    int sequenceHeaders = 0;
    std::vector<bool> keys;
    for (const auto& tag : file.tags) {
        flvreader::VideoTag vt;
        if (tag.type != 9 || !flvreader::parse_video(tag, vt)) continue;
        EXPECT_EQ(vt.codecId, 12);
        if (vt.packetType == 0) {
            ++sequenceHeaders;
            flvreader::HvccConfig hvcc;
            ASSERT_TRUE(flvreader::parse_hvcc(vt.payload, vt.payloadSize, hvcc));
            std::set<int> types;
            for (const auto& n : hvcc.nalus) types.insert(n.first);
            EXPECT_EQ(types, (std::set<int>{32, 33, 34})) << "VPS, SPS and PPS in the hvcC";
        } else if (vt.packetType == 1) {
            keys.push_back(vt.frameType == 1);
        }
    }
    EXPECT_EQ(sequenceHeaders, 1);
    // Every picture as one tag, then the end-of-stream unit.
    ASSERT_EQ(keys.size(), size_t(kFrames) + 1);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(keys[i], i % kKeyint == 0) << "tag " << i;
    Bytes es;
    ASSERT_TRUE(flvreader::video_to_annexb(file, es, &error, {37, 41, 42, 43, 44})) << error;
    const std::string out = dir.file("got.hevc");
    ASSERT_TRUE(testutil::write_file(out, es));
    EXPECT_EQ(testutil::framemd5(out, "-f hevc").size(), size_t(kFrames));
    int w = 0, h = 0;
    ASSERT_TRUE(testutil::ffprobe_video_size(out, w, h, "-f hevc"));
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    publish_cleanup();
}

}  // namespace
