// The private RTP jitter queue end to end: GStreamer's RTSP server serves an
// ffmpeg-made H.264 + AAC clip over UDP and drops whole P-frames at chosen
// times (scripted loss in the served pipeline); our FFmpeg build reads it
// with the RTSP demuxer and decodes the video. With use_private_jitter a
// gap with no IDR behind it waits 10 s for the packet and then goes on as
// the library does; a gap with an IDR behind it is flushed by that IDR,
// with the IDR marker visible to the host until the IDR has been emitted,
// and decoding is clean from that IDR on, with bounded queue memory.
// Without the option the library's 100 ms reorder wait applies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "gst_rtsp_server.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kIdrMarker = 1000;  // ZRVK_IDR_MARKER

struct LogLine {
    double at;  // seconds since the session started
    std::string text;
};
std::mutex gLogMutex;
std::vector<LogLine> gLog;
Clock::time_point gStart;
bool gInDecoder = false;
int gDecoderErrors = 0;

void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_INFO) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gInDecoder && level <= AV_LOG_ERROR) ++gDecoderErrors;
    gLog.push_back({std::chrono::duration<double>(Clock::now() - gStart).count(), line});
    (void)avcl;
}

std::vector<LogLine> lines_with(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::vector<LogLine> r;
    for (const LogLine& l : gLog)
        if (l.text.find(text) != std::string::npos) r.push_back(l);
    return r;
}

std::string all_log() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::string r;
    for (const LogLine& l : gLog) r += std::to_string(l.at) + " " + l.text;
    return r;
}

// 14 s, an IDR at 0 s and at 12 s only (GOP of 300 frames).
std::string make_clip(testutil::TempDir& dir) {
    const std::string clip = dir.file("clip.mp4");
    std::string log;
    EXPECT_TRUE(testutil::run_ffmpeg(
        "-hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 14 -c:v libx264 -g 300 -keyint_min 300 -sc_threshold 0 -bf 0 "
        "-b:v 1M -c:a aac -b:a 64k " + testutil::shell_quote(clip),
        &log))
        << log;
    return clip;
}

std::string launch_for(const std::string& clip) {
    return "( filesrc location=" + clip +
           " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1"
           " d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";
}

struct VideoFrame {
    double at;  // when av_read_frame returned it
    int64_t pts;
    bool key;
    int marker;  // the format context's avoid_negative_ts right after
    int errors;  // decoder error lines while decoding it
};

struct Session {
    int openResult = -1;
    std::vector<VideoFrame> video;
    int audio = 0;
};

// Reads until the video reaches `untilSeconds` of stream time (or 30 s pass).
Session read_session(const std::string& url, bool privateJitter, double untilSeconds) {
    Session s;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
        gDecoderErrors = 0;
    }
    gStart = Clock::now();
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "udp", 0);
    av_dict_set(&opts, "stimeout", "5000000", 0);
    if (privateJitter) av_dict_set(&opts, "use_private_jitter", "1", 0);
    s.openResult = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (s.openResult < 0) return s;
    int videoIndex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) videoIndex = static_cast<int>(i);
    AVCodecContext* dec = nullptr;
    if (videoIndex >= 0) {
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[videoIndex]->codecpar->codec_id);
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[videoIndex]->codecpar);
        avcodec_open2(dec, codec, nullptr);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const AVRational tb = videoIndex >= 0 ? fmt->streams[videoIndex]->time_base : AVRational{1, 90000};
    int64_t firstPts = AV_NOPTS_VALUE;
    while (std::chrono::duration<double>(Clock::now() - gStart).count() < 30 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index != videoIndex) {
            ++s.audio;
            av_packet_unref(pkt);
            continue;
        }
        VideoFrame v{std::chrono::duration<double>(Clock::now() - gStart).count(), pkt->pts,
                     (pkt->flags & AV_PKT_FLAG_KEY) != 0, fmt->avoid_negative_ts, 0};
        int before;
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            before = gDecoderErrors;
            gInDecoder = true;
        }
        if (avcodec_send_packet(dec, pkt) >= 0)
            while (avcodec_receive_frame(dec, frame) >= 0) av_frame_unref(frame);
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gInDecoder = false;
            v.errors = gDecoderErrors - before;
        }
        s.video.push_back(v);
        if (firstPts == AV_NOPTS_VALUE) firstPts = pkt->pts;
        const bool done = pkt->pts != AV_NOPTS_VALUE && (pkt->pts - firstPts) * av_q2d(tb) >= untilSeconds;
        av_packet_unref(pkt);
        if (done) break;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return s;
}

TEST(RtspJitter, PrivateQueueWaitsTenSecondsWithoutIdrAndFlushesAtTheIdr) {
    testutil::TempDir dir("zrvk-rtsp-jitter");
    const std::string clip = make_clip(dir);
    testutil::GstRtspServer::Options o;
    o.dropAt = {0.5, 11.5};  // no IDR until 12 s behind the first; the 12 s IDR behind the second
    testutil::GstRtspServer server(launch_for(clip), o);
    ASSERT_TRUE(server.Start()) << server.last_error();
    av_log_set_callback(capture_log);
    avformat_network_init();

    const Session s = read_session(server.url(), true, 13.0);
    av_log_set_callback(av_log_default_callback);
    ASSERT_EQ(s.openResult, 0) << all_log();
    const std::string served = server.log();
    ASSERT_NE(served.find("dropped"), std::string::npos) << served;
    ASSERT_GT(s.video.size(), 250u) << all_log();
    EXPECT_GT(s.audio, 0);

    // First gap: the queue waits the full 10 s for the lost packet, then
    // goes on (the library's path once the wait has run out).
    const std::vector<LogLine> enq = lines_with("RTP: enqueue_packet packet internal seq:");
    const std::vector<LogLine> consume = lines_with("max delay reached. need to consume packet");
    ASSERT_FALSE(enq.empty()) << all_log();
    ASSERT_EQ(consume.size(), 1u) << all_log();
    const double waited = consume[0].at - enq[0].at;
    EXPECT_GE(waited, 9.8) << all_log();
    EXPECT_LE(waited, 11.0);
    EXPECT_FALSE(lines_with("RTP: video = 1 missed").empty());

    // Second gap: the 12 s IDR flushes it at once.
    EXPECT_EQ(lines_with("RTP ===IDR=== enque queue seq:").size(), 1u) << all_log();
    EXPECT_EQ(lines_with("RTP:avoid_negative_ts 2  set to 1000").size(), 1u);
    EXPECT_EQ(lines_with("RTP:avoid_negative_ts set to 0").size(), 1u);
    EXPECT_TRUE(lines_with("jitter buffer full").empty());

    // Nothing but the dropped frames is missing, and every frame comes in
    // order.
    for (size_t i = 1; i < s.video.size(); ++i) {
        // (the first frames may come before the stream has a time base origin)
        if (s.video[i].pts == AV_NOPTS_VALUE || s.video[i - 1].pts == AV_NOPTS_VALUE) continue;
        EXPECT_GT(s.video[i].pts, s.video[i - 1].pts) << i;
        EXPECT_LE(s.video[i].pts - s.video[i - 1].pts, 2 * 3600 + 2) << "frames lost before " << i;
    }
    // From the IDR on decoding is clean. The host saw the marker while the
    // queued frames came out, and never after.
    size_t idr = 0;
    for (size_t i = 1; i < s.video.size(); ++i)
        if (s.video[i].key) idr = i;
    ASSERT_GT(idr, 0u) << "no key frame after the first";
    int errorsAfter = 0, marked = 0;
    for (size_t i = 0; i < s.video.size(); ++i) {
        if (i >= idr) errorsAfter += s.video[i].errors;
        if (s.video[i].marker == kIdrMarker) {
            ++marked;
            EXPECT_LE(i, idr);
        }
    }
    EXPECT_EQ(errorsAfter, 0) << all_log();
    EXPECT_GT(marked, 0);

    // Bounded memory: the queue held at most the packets of those 10 s.
    const std::vector<LogLine> peak = lines_with("RTP: private jitter queue peak:");
    ASSERT_FALSE(peak.empty());
    int packets = 0;
    long long bytes = 0;
    for (const LogLine& l : peak) {
        int p = 0;
        long long b = 0;
        ASSERT_EQ(std::sscanf(l.text.c_str(), "RTP: private jitter queue peak: %d packets, %lld bytes", &p, &b), 2);
        packets = std::max(packets, p);
        bytes = std::max(bytes, b);
    }
    EXPECT_GT(packets, 100);
    EXPECT_LT(packets, 16384);
    EXPECT_LT(bytes, 4ll << 20);  // 10 s of a 1 Mbit/s stream, packets only
}

TEST(RtspJitter, WithoutTheOptionTheLibraryWaitsItsReorderDelay) {
    testutil::TempDir dir("zrvk-rtsp-jitter");
    const std::string clip = make_clip(dir);
    testutil::GstRtspServer::Options o;
    o.dropAt = {1.0};
    testutil::GstRtspServer server(launch_for(clip), o);
    ASSERT_TRUE(server.Start()) << server.last_error();
    av_log_set_callback(capture_log);
    avformat_network_init();

    const Session s = read_session(server.url(), false, 3.0);
    av_log_set_callback(av_log_default_callback);
    ASSERT_EQ(s.openResult, 0) << all_log();
    ASSERT_NE(server.log().find("dropped"), std::string::npos) << server.log();
    const std::vector<LogLine> consume = lines_with("max delay reached. need to consume packet");
    ASSERT_EQ(consume.size(), 1u) << all_log();
    EXPECT_EQ(lines_with("RTP: missed ").size(), 1u);
    EXPECT_TRUE(lines_with("RTP: enqueue_packet").empty());
    EXPECT_TRUE(lines_with("===IDR===").empty());
    EXPECT_TRUE(lines_with("private jitter queue").empty());
    for (const VideoFrame& v : s.video) EXPECT_NE(v.marker, kIdrMarker);
    // No 10 s stall: frames keep coming at the stream's pace.
    for (size_t i = 1; i < s.video.size(); ++i) EXPECT_LT(s.video[i].at - s.video[i - 1].at, 1.0) << i;
}

}  // namespace
