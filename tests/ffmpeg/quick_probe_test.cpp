// The quick stream probe of our FFmpeg build against the library's probe of
// the same build and Debian's ffprobe: the same streams and codec
// parameters on ffmpeg-made FLV, MPEG-TS, MP4 and HLS; the video-only and
// audio-only probe sizes complete the stream kind they name; a frame-rate
// probe size of 1 ends the probe at the first packets that complete the
// streams, on files and on a live FLV stream from nginx-rtmp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/zrvk_host.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "demux_corpus.h"
#include "nginx_fixture.h"
#include "test_util.h"

namespace {

using corpus::Source;

std::mutex gLogMutex;
std::string gLog;
void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_DEBUG) return;
    char line[2048];
    int prefix = 1;
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog += line;
}

struct StreamInfo {
    std::string type, codec, pixFmt, extradata;
    int width = 0, height = 0, sampleRate = 0, channels = 0, profile = 0;

    bool operator==(const StreamInfo& o) const {
        return type == o.type && codec == o.codec && pixFmt == o.pixFmt && extradata == o.extradata &&
               width == o.width && height == o.height && sampleRate == o.sampleRate && channels == o.channels &&
               profile == o.profile;
    }
};
std::ostream& operator<<(std::ostream& os, const StreamInfo& s) {
    return os << s.type << " " << s.codec << " " << s.width << "x" << s.height << " " << s.pixFmt << " "
              << s.sampleRate << "Hz " << s.channels << "ch profile " << s.profile << " extradata " << s.extradata;
}

struct ProbeResult {
    int ret = -1;
    std::string format;
    std::vector<StreamInfo> streams;
    int64_t bytesRead = 0;
    int64_t pos = 0;  // where the probe left the input
    std::string log;  // the library's log at debug level during the probe
    const StreamInfo* find(const char* type) const {
        for (const StreamInfo& s : streams)
            if (s.type == type) return &s;
        return nullptr;
    }
};

// probesize / fpsprobesize < 0: the library's defaults.
ProbeResult probe(const std::string& url, bool quick, int64_t probesize = -1, int fpsprobesize = -1) {
    ProbeResult r;
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    if (probesize > 0) av_dict_set_int(&opts, "probesize", probesize, 0);
    if (fpsprobesize >= 0) av_dict_set_int(&opts, "fpsprobesize", fpsprobesize, 0);
    r.ret = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r.ret < 0) return r;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
    av_log_set_level(AV_LOG_DEBUG);
    av_log_set_callback(capture_log);
    r.ret = quick ? my_avformat_find_stream_info(fmt, nullptr) : avformat_find_stream_info(fmt, nullptr);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_WARNING);
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        r.log = gLog;
    }
    r.bytesRead = fmt->pb ? fmt->pb->bytes_read : 0;
    r.pos = fmt->pb ? avio_tell(fmt->pb) : 0;
    r.format = fmt->iformat->name;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* p = fmt->streams[i]->codecpar;
        StreamInfo s;
        const char* type = av_get_media_type_string(p->codec_type);
        s.type = type ? type : "unknown";
        s.codec = avcodec_get_name(p->codec_id);
        s.width = p->width;
        s.height = p->height;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p->format));
            s.pixFmt = pf ? pf : "none";
        }
        s.sampleRate = p->sample_rate;
        s.channels = p->channels;
        s.profile = p->profile;
        s.extradata = testutil::hex(p->extradata, static_cast<size_t>(p->extradata_size));
        r.streams.push_back(s);
    }
    avformat_close_input(&fmt);
    return r;
}

std::string source(Source s) {
    std::string log;
    const std::string path = corpus::shared().clear(s, &log);
    EXPECT_FALSE(path.empty()) << log;
    return path;
}

// Debian's ffprobe: "codec,type,width,height" (video) or
// "codec,type,sample_rate,channels" per stream.
std::vector<std::string> ffprobe_streams(const std::string& url) {
    testutil::CommandResult r =
        testutil::run_command("ffprobe -v error -show_streams -of compact " + testutil::shell_quote(url));
    EXPECT_EQ(r.exitCode, 0) << "ffprobe (Debian's) is needed: " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("stream|", 0) != 0) continue;
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        for (std::string kv; std::getline(fields, kv, '|');) {
            const size_t eq = kv.find('=');
            if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (f["codec_type"] == "video")
            lines.push_back(f["codec_name"] + ",video," + f["width"] + "," + f["height"]);
        else
            lines.push_back(f["codec_name"] + "," + f["codec_type"] + "," + f["sample_rate"] + "," + f["channels"]);
    }
    return lines;
}

// The same fields from our probe.
std::vector<std::string> as_ffprobe(const ProbeResult& r) {
    std::vector<std::string> lines;
    for (const StreamInfo& s : r.streams) {
        if (s.type == "video")
            lines.push_back(s.codec + ",video," + std::to_string(s.width) + "," + std::to_string(s.height));
        else
            lines.push_back(s.codec + "," + s.type + "," + std::to_string(s.sampleRate) + "," +
                            std::to_string(s.channels));
    }
    return lines;
}

struct CorpusCase {
    Source source;
    int64_t probesize;  // < 0: default
};

class QuickProbeCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(QuickProbeCorpus, SameStreamsAsLibraryProbeAndFfprobe) {
    const std::string path = source(GetParam().source);
    ASSERT_FALSE(path.empty());
    const ProbeResult lib = probe(path, false, GetParam().probesize);
    const ProbeResult quick = probe(path, true, GetParam().probesize);
    ASSERT_GE(lib.ret, 0);
    ASSERT_GE(quick.ret, 0);
    EXPECT_EQ(quick.format, lib.format);
    ASSERT_EQ(quick.streams.size(), lib.streams.size());
    for (size_t i = 0; i < lib.streams.size(); ++i) EXPECT_EQ(quick.streams[i], lib.streams[i]) << "stream " << i;
    // Info level for the two summary lines, the probe's own name in them.
    EXPECT_NE(quick.log.find("Before avformat_find_stream_info() pos:"), std::string::npos);
    EXPECT_NE(quick.log.find("After avformat_find_stream_info() pos:"), std::string::npos);
    if (GetParam().probesize < 0) {
        EXPECT_EQ(as_ffprobe(quick), ffprobe_streams(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, QuickProbeCorpus,
    ::testing::Values(CorpusCase{Source::FlvH264Aac, -1}, CorpusCase{Source::TsH264Aac, -1},
                      CorpusCase{Source::Mp4H264Aac, -1}, CorpusCase{Source::HlsH264Aac, -1},
                      CorpusCase{Source::TsHevcAac, -1}, CorpusCase{Source::Mp4HevcAac, -1},
                      CorpusCase{Source::FlvH264Aac, 200000}, CorpusCase{Source::TsH264Aac, 200000}),
    [](const ::testing::TestParamInfo<CorpusCase>& info) {
        return std::string(corpus::name(info.param.source)) +
               (info.param.probesize < 0 ? "" : "_Probesize" + std::to_string(info.param.probesize));
    });

// Levels of the two summary lines (the library logs them at debug level).
TEST(QuickProbe, SummaryLinesAtInfoLevel) {
    const std::string path = source(Source::FlvH264Aac);
    int level = -1;
    static int* levelOut;
    levelOut = &level;
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback([](void*, int lvl, const char* f, va_list) {
        if (std::string(f).rfind("After avformat_find_stream_info()", 0) == 0) *levelOut = lvl;
    });
    EXPECT_GE(my_avformat_find_stream_info(fmt, nullptr), 0);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_WARNING);
    avformat_close_input(&fmt);
    EXPECT_EQ(level, AV_LOG_INFO);
}

struct KindCase {
    const char* name;
    Source source;
    int64_t probesize;
    const char* wanted;
    const char* logLine;
};

class QuickProbeKind : public ::testing::TestWithParam<KindCase> {};

// 1234 completes the video stream, 4321 the audio stream, as the library's
// full probe sees them; the other kind is not waited for. (On our FLV files
// and MPEG-TS files the first video frame alone passes 4321 bytes before
// any audio came, so only MP4 shows the audio case.)
TEST_P(QuickProbeKind, CompletesTheNamedKind) {
    const KindCase& c = GetParam();
    const std::string path = source(c.source);
    ASSERT_FALSE(path.empty());
    const ProbeResult full = probe(path, false);
    const ProbeResult quick = probe(path, true, c.probesize, 1);
    ASSERT_GE(quick.ret, 0);
    const StreamInfo* want = full.find(c.wanted);
    const StreamInfo* got = quick.find(c.wanted);
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    if (std::string(c.wanted) == "audio") {
        // The decoder fills the audio profile only once it decoded a frame,
        // which the quick probe does not wait for.
        StreamInfo w = *want;
        w.profile = got->profile;
        EXPECT_EQ(*got, w);
    } else {
        EXPECT_EQ(*got, *want);
    }
    EXPECT_NE(quick.log.find(c.logLine), std::string::npos);
    EXPECT_NE(quick.log.find("All info found"), std::string::npos) << quick.log;
    EXPECT_LE(quick.bytesRead, full.bytesRead);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QuickProbeKind,
    ::testing::Values(KindCase{"FlvVideo", Source::FlvH264Aac, 1234, "video", "specified stream video only \n"},
                      KindCase{"TsVideo", Source::TsH264Aac, 1234, "video", "specified stream video only \n"},
                      KindCase{"Mp4Audio", Source::Mp4H264Aac, 4321, "audio", "specified stream audio only \n"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// fpsprobesize 1 on FLV: the probe ends at the first packets that give every
// stream parameters, extradata and a start time, far before the library's.
TEST(QuickProbe, FpsProbeSizeOneEndsAtFirstCompletingPackets) {
    const std::string path = source(Source::FlvH264Aac);
    const ProbeResult lib = probe(path, false);
    const ProbeResult quick = probe(path, true, -1, 1);
    ASSERT_GE(quick.ret, 0);
    ASSERT_EQ(quick.streams.size(), lib.streams.size());
    for (size_t i = 0; i < lib.streams.size(); ++i) EXPECT_EQ(quick.streams[i], lib.streams[i]);
    EXPECT_NE(quick.log.find("avformat_find_stream_info skip full detect \n"), std::string::npos);
    EXPECT_NE(quick.log.find("All info found"), std::string::npos);
    EXPECT_LT(quick.bytesRead, lib.bytesRead);
    EXPECT_LT(quick.pos * 4, lib.pos) << quick.pos << " vs " << lib.pos;
}

// zrvk-media probe --quick on a live stream from nginx-rtmp (peer), pushed
// by Debian's ffmpeg: the video parameters after the first packets, beside
// the library probe's time and bytes.
TEST(QuickProbe, LiveRtmpVideoOnlyWithZrvkMedia) {
    testutil::NginxRtmpServer::Options o;
    o.record = false;
    testutil::NginxRtmpServer server(o);
    ASSERT_TRUE(server.Start()) << server.last_error();
    const std::string url = server.url("probe");
    testutil::TempDir dir("zrvk-probe-live");
    const std::string pidFile = dir.file("push.pid");
    testutil::CommandResult push = testutil::run_command(
        "ffmpeg -hide_banner -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 30 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f flv " +
        testutil::shell_quote(url) + " >/dev/null 2>&1 & echo $! >" + testutil::shell_quote(pidFile));
    ASSERT_EQ(push.exitCode, 0);
    std::string pid;
    for (uint8_t ch : testutil::read_file(pidFile))
        if (ch >= '0' && ch <= '9') pid += static_cast<char>(ch);
    ASSERT_FALSE(pid.empty());
    struct Stop {
        std::string pid;
        ~Stop() { testutil::run_command("kill " + pid); }
    } stop{pid};
    // On a busy machine ffmpeg takes a while to start: wait until nginx has
    // the stream, then a moment for packets to flow.
    ASSERT_TRUE(testutil::wait_for(
        [&] { return server.errorLog().find("publish: name='probe'") != std::string::npos; }, 20000))
        << "the push never published";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string tool = corpus::media_tool();
    testutil::CommandResult quick =
        testutil::run_command(tool + " probe --quick --probesize 1234 --fpsprobesize 1 " + testutil::shell_quote(url), 30000);
    ASSERT_EQ(quick.exitCode, 0) << quick.err;
    testutil::CommandResult lib = testutil::run_command(tool + " probe " + testutil::shell_quote(url), 30000);
    ASSERT_EQ(lib.exitCode, 0) << lib.err;

    auto field = [](const std::string& out, const std::string& line0, const std::string& key) {
        const size_t l = out.find(line0);
        if (l == std::string::npos) return std::string();
        const size_t e = out.find('\n', l);
        const std::string line = out.substr(l, e - l);
        const size_t k = line.find(" " + key + "=");
        if (k == std::string::npos) return std::string();
        const size_t v = k + key.size() + 2;
        return line.substr(v, line.find(' ', v) - v);
    };
    for (const char* key : {"codec", "width", "height", "pix_fmt", "profile", "extradata"}) {
        EXPECT_EQ(field(quick.out, "type=video", key), field(lib.out, "type=video", key)) << key;
    }
    EXPECT_EQ(field(quick.out, "type=video", "width"), "320");
    const long long quickBytes = std::atoll(field(quick.out, "probe=quick", "bytes_read").c_str());
    const long long libBytes = std::atoll(field(lib.out, "probe=library", "bytes_read").c_str());
    EXPECT_GT(quickBytes, 0);
    EXPECT_LT(quickBytes, libBytes) << quick.out << lib.out;
}

}  // namespace
