// The HLS demuxer's timeline repair, read in process through the project's
// FFmpeg. Fixtures are real: Debian's ffmpeg writes a playlist in two runs
// with append_list (it tags a discontinuity at the top and before the
// appended segments, whose timestamps restart), and the same muxer writes
// video-only segments starting at 0 for playlists the tests write around
// them. Which segment a packet came from is told by reading each segment
// file on its own (stream, pts and md5 of the data), never by the demuxer
// under test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/zrvk_avformat.h>
#include <libavutil/md5.h>
#include <libavutil/mathematics.h>
}

#include "demux_corpus.h"
#include "nginx_fixture.h"
#include "test_util.h"

namespace {

using testutil::shell_quote;

// Warnings and debug lines of the library while a test reads.
std::mutex g_logMutex;
std::vector<std::string> g_log;

void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
    (void)avcl;
    if (level > AV_LOG_DEBUG) return;
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(line);
}

struct LogCapture {
    LogCapture() {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_log.clear();
        av_log_set_level(AV_LOG_DEBUG);
        av_log_set_callback(capture_log);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(AV_LOG_ERROR);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(g_logMutex);
        for (const std::string& l : g_log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct Pkt {
    int stream;
    int64_t pts, dts;
    std::string md5;
};

std::string md5_of(const AVPacket* p) {
    uint8_t d[16];
    av_md5_sum(d, p->data, p->size);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Options = std::vector<std::pair<std::string, std::string>>;

struct Reading {
    int openError = 0;
    int64_t startTime = AV_NOPTS_VALUE;
    int maxChunkSize = 0;
    std::vector<AVRational> timeBases;
    std::vector<Pkt> packets;
};

AVFormatContext* open_input(const std::string& url, const Options& options, int* err) {
    AVDictionary* opts = nullptr;
    for (const auto& o : options) av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    AVFormatContext* ic = nullptr;
    *err = avformat_open_input(&ic, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (*err < 0) return nullptr;
    *err = avformat_find_stream_info(ic, nullptr);
    if (*err < 0) avformat_close_input(&ic);
    return ic;
}

Reading read_all(const std::string& url, const Options& options = {}) {
    Reading r;
    AVFormatContext* ic = open_input(url, options, &r.openError);
    if (!ic) return r;
    r.startTime = ic->start_time;
    for (unsigned i = 0; i < ic->nb_streams; ++i) r.timeBases.push_back(ic->streams[i]->time_base);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ic, pkt) >= 0) {
        r.packets.push_back({pkt->stream_index, pkt->pts, pkt->dts, md5_of(pkt)});
        av_packet_unref(pkt);
    }
    r.maxChunkSize = ic->max_chunk_size;
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return r;
}

// Which segment each packet of a reading came from, by (stream, pts, md5)
// in the segment files read on their own; -1 when none holds it.
class SegmentIndex {
public:
    bool add(const std::string& segmentFile, int index) {
        const Reading r = read_all(segmentFile);
        if (r.openError < 0 || r.packets.empty()) return false;
        for (const Pkt& p : r.packets) {
            m_owner[key(p)] = index;
            m_byData[p.md5] = {index, p.pts};
            m_sequence[p.stream].push_back({p.md5, index});
        }
        return true;
    }
    // Segment and pts of the packet with data `md5` (-1, 0 when none has it).
    std::pair<int, int64_t> find(const std::string& md5) const {
        auto it = m_byData.find(md5);
        return it == m_byData.end() ? std::make_pair(-1, int64_t(0)) : it->second;
    }
    // Segment of the n-th packet of a stream in playlist order (audio
    // timestamps the parser interpolates may round differently when read
    // through the playlist); -1 when its data is not that packet's.
    int owner_at(int stream, size_t n, const std::string& md5) const {
        auto it = m_sequence.find(stream);
        if (it == m_sequence.end() || n >= it->second.size() || it->second[n].first != md5) return -1;
        return it->second[n].second;
    }
    int owner(const Pkt& p) const {
        auto it = m_owner.find(key(p));
        return it == m_owner.end() ? -1 : it->second;
    }

private:
    static std::tuple<int, int64_t, std::string> key(const Pkt& p) { return {p.stream, p.pts, p.md5}; }
    std::map<std::tuple<int, int64_t, std::string>, int> m_owner;
    std::map<std::string, std::pair<int, int64_t>> m_byData;
    std::map<int, std::vector<std::pair<std::string, int>>> m_sequence;
};

// Debian's ffmpeg, run twice into one playlist with append_list: 4 s each,
// segments of 2 s; the second run has other pictures and another tone so
// that no packet of it equals one of the first.
struct AppendListFixture {
    testutil::TempDir dir{"hls-append"};
    std::string playlist, text, log;
    SegmentIndex segments;
    bool ok = false;

    AppendListFixture() {
        playlist = dir.file("index.m3u8");
        const char* pictures[] = {"testsrc2", "testsrc"};
        const char* tones[] = {"440", "880"};
        for (int run = 0; run < 2; ++run) {
            const std::string args = std::string("-f lavfi -i ") + pictures[run] +
                                     "=size=160x120:rate=25 -f lavfi -i sine=frequency=" + tones[run] +
                                     ":sample_rate=44100 -t 4 -ac 2 -c:v libx264 -g 25 -pix_fmt yuv420p "
                                     "-c:a aac -b:a 64k -f hls -hls_time 2 -hls_list_size 0 -hls_flags append_list "
                                     "-hls_segment_filename " +
                                     shell_quote(dir.file("seg%d.ts")) + " " + shell_quote(playlist);
            if (!testutil::run_ffmpeg(args, &log)) return;
        }
        text = read_text(playlist);
        if (text.find("#EXT-X-ENDLIST") == std::string::npos) {
            text += "#EXT-X-ENDLIST\n";
            if (!testutil::write_text(playlist, text)) return;
        }
        for (int i = 0; i < 4; ++i) {
            if (!segments.add(dir.file("seg" + std::to_string(i) + ".ts"), i)) {
                log = "cannot read seg" + std::to_string(i) + ".ts";
                return;
            }
        }
        ok = true;
    }
};

AppendListFixture& append_list() {
    static AppendListFixture f;
    return f;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

enum class Serve { File, Http };

class AppendListTest : public testing::TestWithParam<Serve> {};

TEST_P(AppendListTest, SegmentsBehindTheDiscontinuityJoinThePlaylistTimeline) {
    AppendListFixture& f = append_list();
    ASSERT_TRUE(f.ok) << f.log;
    // What the fixture is: a leading tag and one before the appended run.
    ASSERT_EQ(count_of(f.text, "#EXT-X-DISCONTINUITY\n"), 2) << f.text;

    std::unique_ptr<testutil::NginxRtmpServer> server;
    std::string url = f.playlist;
    if (GetParam() == Serve::Http) {
        testutil::NginxRtmpServer::Options o;
        o.record = false;
        o.httpRoot = f.dir.path();
        server.reset(new testutil::NginxRtmpServer(o));
        ASSERT_TRUE(server->Start()) << server->last_error();
        url = server->httpUrl("index.m3u8");
    }

    const Reading off = read_all(url);
    const Reading on = read_all(url, {{"use_discont_fix", "1"}});
    ASSERT_GE(off.openError, 0);
    ASSERT_GE(on.openError, 0);
    ASSERT_EQ(on.packets.size(), off.packets.size());
    ASSERT_FALSE(on.packets.empty());
    EXPECT_EQ(on.maxChunkSize, ZRVK_VOD_MARKER);
    ASSERT_NE(on.startTime, AV_NOPTS_VALUE);
    for (const AVRational& tb : on.timeBases) ASSERT_EQ(tb.den, 90000);

    // The second run restarts its timestamps: without the fix dts go back.
    bool wentBack = false;
    std::map<int, int64_t> lastDts;
    for (const Pkt& p : off.packets) {
        if (lastDts.count(p.stream) && p.dts < lastDts[p.stream]) wentBack = true;
        lastDts[p.stream] = p.dts;
    }
    ASSERT_TRUE(wentBack) << "the fixture has no timestamp restart";

    const int64_t thirdStart = av_rescale(4000000 + on.startTime, 90000, 1000000) + 1;
    std::map<int, int64_t> deltaOfSegment;
    bool thirdSeen = false;
    lastDts.clear();
    std::map<int, size_t> ordinal;
    for (size_t i = 0; i < on.packets.size(); ++i) {
        const Pkt& a = on.packets[i];
        const Pkt& b = off.packets[i];
        ASSERT_EQ(a.md5, b.md5) << "packet " << i;
        const int seg = f.segments.owner_at(b.stream, ordinal[b.stream]++, b.md5);
        ASSERT_GE(seg, 0) << "packet " << i << " is in no segment";
        if (seg < 2) {
            // The leading discontinuity is not one: the first run stays as it is.
            EXPECT_EQ(a.pts, b.pts) << "packet " << i;
            EXPECT_EQ(a.dts, b.dts) << "packet " << i;
        } else {
            if (seg == 2 && !thirdSeen) {
                thirdSeen = true;
                // Its dts starts the run; pts keeps its distance to dts.
                EXPECT_EQ(a.dts, thirdStart) << "packet " << i;
            }
            // One shift for every packet of a segment, audio and video alike,
            // pts as dts (B-frames keep pts after dts).
            const int64_t delta = a.pts - b.pts;
            EXPECT_EQ(a.dts - b.dts, delta) << "packet " << i;
            if (!deltaOfSegment.count(seg)) deltaOfSegment[seg] = delta;
            // Audio inside a PES gets timestamps the parser interpolates
            // after the demuxer, rounded to the tick: one tick either way.
            EXPECT_LE(std::llabs(delta - deltaOfSegment[seg]), 1) << "packet " << i << " of segment " << seg;
        }
        if (lastDts.count(a.stream)) {
            EXPECT_GT(a.dts, lastDts[a.stream]) << "packet " << i;
        }
        EXPECT_GE(a.pts, a.dts) << "packet " << i;
        lastDts[a.stream] = a.dts;
    }
    EXPECT_TRUE(thirdSeen);
}

INSTANTIATE_TEST_SUITE_P(Served, AppendListTest, testing::Values(Serve::File, Serve::Http),
                         [](const testing::TestParamInfo<Serve>& i) {
                             return std::string(i.param == Serve::File ? "FromFiles" : "OverHttp");
                         });

// With the option off the project's FFmpeg hands out what the stock 4.3 does.
TEST(HlsDiscontinuity, OptionOffReadsAsTheStockBuild) {
    AppendListFixture& f = append_list();
    ASSERT_TRUE(f.ok) << f.log;
    const testutil::CommandResult ours = corpus::run(shell_quote(corpus::dumper(false)) + " " + shell_quote(f.playlist));
    const testutil::CommandResult stock = corpus::run(shell_quote(corpus::dumper(true)) + " " + shell_quote(f.playlist));
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    ASSERT_EQ(stock.exitCode, 0) << stock.err;
    EXPECT_NE(ours.out.find("packet "), std::string::npos);
    EXPECT_EQ(ours.out, stock.out);
}

// zrvk-media copies the playlist onto one timeline: Debian's ffprobe finds
// every stream's dts rising through the copy, and as many packets as the
// playlist holds.
TEST(HlsDiscontinuity, ZrvkMediaCopiesOntoOneTimeline) {
    AppendListFixture& f = append_list();
    ASSERT_TRUE(f.ok) << f.log;
    const Reading source = read_all(f.playlist);
    const std::string out = f.dir.file("copy.ts");
    const testutil::CommandResult r = corpus::run(shell_quote(corpus::media_tool()) + " remux --discont-fix " +
                                                  shell_quote(f.playlist) + " " + shell_quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const testutil::CommandResult probe = corpus::run(
        "ffprobe -v error -show_entries packet=stream_index,dts -of csv=p=0 " + shell_quote(out));
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    std::map<int, long long> last;
    size_t packets = 0;
    std::istringstream lines(probe.out);
    std::string line;
    while (std::getline(lines, line)) {
        int stream = -1;
        long long dts = 0;
        if (std::sscanf(line.c_str(), "%d,%lld", &stream, &dts) != 2) continue;
        ++packets;
        if (last.count(stream)) {
            EXPECT_GT(dts, last[stream]) << "stream " << stream << " packet " << packets;
        }
        last[stream] = dts;
    }
    EXPECT_EQ(packets, source.packets.size());
}

// Video-only segments of 2 s whose timestamps start at 0 (no B-frames, no
// mux delay), written by Debian's ffmpeg; the playlists around them are the
// tests' own, with #EXTINF durations of their choosing.
struct ZeroStartFixture {
    testutil::TempDir dir{"hls-zero"};
    SegmentIndex segments;
    std::string log;
    bool ok = false;

    ZeroStartFixture() {
        const char* pictures[] = {"testsrc2", "testsrc"};
        for (int run = 0; run < 2; ++run) {
            const std::string args = std::string("-f lavfi -i ") + pictures[run] +
                                     "=size=160x120:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p "
                                     "-muxdelay 0 -muxpreload 0 -f hls -hls_time 2 -hls_list_size 0 "
                                     "-hls_segment_filename " +
                                     shell_quote(dir.file("seg" + std::to_string(run) + "%d.ts")) + " " +
                                     shell_quote(dir.file("run" + std::to_string(run) + ".m3u8"));
            if (!testutil::run_ffmpeg(args, &log)) return;
        }
        const char* names[] = {"seg00.ts", "seg01.ts", "seg10.ts", "seg11.ts"};
        for (int i = 0; i < 4; ++i) {
            if (!segments.add(dir.file(names[i]), i)) {
                log = std::string("cannot read ") + names[i];
                return;
            }
        }
        ok = true;
    }
};

ZeroStartFixture& zero_start() {
    static ZeroStartFixture f;
    return f;
}

struct PlaylistCase {
    const char* name;
    const char* body;              // segment lines; %d marks the EXTINF duration slot
    bool ended;
    Options options;
    std::vector<int64_t> firstPts;  // per segment: its first packet's pts, or -1 for "as in the file"
};

void PrintTo(const PlaylistCase& c, std::ostream* os) { *os << c.name; }

std::string playlist_text(const PlaylistCase& c) {
    std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
    t += c.body;
    if (c.ended) t += "#EXT-X-ENDLIST\n";
    return t;
}

const char kFourTens[] =
    "#EXTINF:10.0,\nseg00.ts\n#EXTINF:10.0,\nseg01.ts\n#EXTINF:10.0,\nseg10.ts\n#EXTINF:10.0,\nseg11.ts\n";
const char kTwoTensThenRun[] =
    "#EXTINF:10.0,\nseg00.ts\n#EXTINF:10.0,\nseg01.ts\n#EXT-X-DISCONTINUITY\n"
    "#EXTINF:10.0,\nseg10.ts\n#EXTINF:10.0,\nseg11.ts\n";
const char kLeadingOnly[] =
    "#EXT-X-DISCONTINUITY\n#EXTINF:10.0,\nseg00.ts\n#EXTINF:10.0,\nseg01.ts\n"
    "#EXTINF:10.0,\nseg10.ts\n#EXTINF:10.0,\nseg11.ts\n";
const char kTwoTags[] =
    "#EXTINF:10.0,\nseg00.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:10.0,\nseg01.ts\n#EXT-X-DISCONTINUITY\n"
    "#EXTINF:2.5,\nseg10.ts\n#EXTINF:10.0,\nseg11.ts\n";

const Options kFix = {{"use_discont_fix", "1"}};
const Options kLive = {{"use_discont_fix", "1"}, {"live_start_index", "0"}, {"m3u8_hold_counters", "2"}};

std::vector<PlaylistCase> playlist_cases() {
    return {
        // 10 s, 10 s, discontinuity, 10 s, 10 s; start time 0, 90 kHz. The
        // third segment's first packet has pts and dts 0: it is recorded.
        {"WorkedExample", kTwoTensThenRun, true, kFix, {-1, -1, 1800001, 2700001}},
        {"OptionOff", kTwoTensThenRun, true, {}, {-1, -1, -1, -1}},
        {"NoTags", kFourTens, true, kFix, {-1, -1, -1, -1}},
        {"LeadingTagOnly", kLeadingOnly, true, kFix, {-1, -1, -1, -1}},
        // From the first tag on every segment carries its own start.
        {"TagsBeforeSecondAndThird", kTwoTags, true, kFix, {-1, 900001, 1800001, 2025001}},
        {"LivePlaylist", kTwoTensThenRun, false, kLive, {-1, -1, -1, -1}},
    };
}

class WrittenPlaylistTest : public testing::TestWithParam<PlaylistCase> {};

TEST_P(WrittenPlaylistTest, FirstPacketOfEachSegment) {
    ZeroStartFixture& f = zero_start();
    ASSERT_TRUE(f.ok) << f.log;
    const PlaylistCase& c = GetParam();
    const std::string path = f.dir.file(std::string(c.name) + ".m3u8");
    ASSERT_TRUE(testutil::write_text(path, playlist_text(c)));

    const Reading r = read_all(path, c.options);
    ASSERT_GE(r.openError, 0);
    ASSERT_EQ(r.startTime, 0);
    EXPECT_EQ(r.maxChunkSize, c.ended ? ZRVK_VOD_MARKER : 0);

    std::map<int, int64_t> deltaOfSegment;
    std::vector<bool> seen(4, false);
    int64_t lastDts = INT64_MIN;
    bool monotonic = true;
    for (size_t i = 0; i < r.packets.size(); ++i) {
        const Pkt& p = r.packets[i];
        // Segments restart at 0, so a packet is found by its data alone;
        // its shift is its pts minus the one in the segment file.
        const auto where = f.segments.find(p.md5);
        const int seg = where.first;
        const int64_t delta = p.pts - where.second;
        ASSERT_GE(seg, 0) << "packet " << i << " is in no segment";
        if (!seen[seg]) {
            seen[seg] = true;
            if (c.firstPts[seg] >= 0) {
                EXPECT_EQ(p.pts, c.firstPts[seg]) << "segment " << seg;
                EXPECT_EQ(p.dts, c.firstPts[seg]) << "segment " << seg;
            } else {
                EXPECT_EQ(delta, 0) << "segment " << seg << " was moved";
            }
            deltaOfSegment[seg] = delta;
        }
        EXPECT_EQ(delta, deltaOfSegment[seg]) << "packet " << i << " of segment " << seg;
        EXPECT_EQ(p.dts, p.pts) << "packet " << i;
        if (p.dts <= lastDts) monotonic = false;
        lastDts = p.dts;
    }
    for (int s = 0; s < 4; ++s) EXPECT_TRUE(seen[s]) << "segment " << s << " not read";
    // Rebased runs of 10 s lie after the 2 s of real media before them.
    if (c.firstPts[2] >= 0) {
        EXPECT_TRUE(monotonic);
    }
}

INSTANTIATE_TEST_SUITE_P(Playlists, WrittenPlaylistTest, testing::ValuesIn(playlist_cases()),
                         [](const testing::TestParamInfo<PlaylistCase>& i) { return std::string(i.param.name); });

// Seeking in the append_list playlist: a time before the start plays from
// the first segment; the first timestamp is moved onto the start time only
// from 2,000,001 us apart; a time beyond the end still fails.
struct SeekCase {
    const char* name;
    int64_t startShiftUs;   // start time = first timestamp + this (INT64_MIN: as found)
    int64_t seekFromFirstUs;
    bool succeeds;
    bool corrected;
    bool beforeStart;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class SeekTest : public testing::TestWithParam<SeekCase> {};

TEST_P(SeekTest, Seek) {
    AppendListFixture& f = append_list();
    ASSERT_TRUE(f.ok) << f.log;
    const SeekCase& c = GetParam();
    const Reading plain = read_all(f.playlist, {{"use_discont_fix", "1"}});
    ASSERT_FALSE(plain.packets.empty());
    const int64_t firstUs = av_rescale(plain.packets[0].dts, 1000000, 90000);

    int err = 0;
    AVFormatContext* ic = open_input(f.playlist, {{"use_discont_fix", "1"}}, &err);
    ASSERT_NE(ic, nullptr) << err;
    if (c.startShiftUs != INT64_MIN) ic->start_time = firstUs + c.startShiftUs;
    int ret;
    {
        LogCapture log;
        ret = av_seek_frame(ic, -1, firstUs + c.seekFromFirstUs, AVSEEK_FLAG_BACKWARD);
        EXPECT_EQ(log.contains("modify hls start time"), c.corrected);
        EXPECT_EQ(log.contains("play from first segment"), c.beforeStart);
    }
    EXPECT_EQ(ret >= 0, c.succeeds) << ret;
    if (c.beforeStart && ret >= 0) {
        // The first packet after the seek is the playlist's first one.
        AVPacket* pkt = av_packet_alloc();
        ASSERT_GE(av_read_frame(ic, pkt), 0);
        EXPECT_EQ(f.segments.owner({pkt->stream_index, pkt->pts, pkt->dts, md5_of(pkt)}), 0);
        av_packet_free(&pkt);
    }
    avformat_close_input(&ic);
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, SeekTest,
    testing::Values(SeekCase{"BeforeTheStart", INT64_MIN, -1000000, true, false, true},
                    SeekCase{"StartTime2000000Apart", 2000000, 2500000, true, false, false},
                    SeekCase{"StartTime2000001Apart", 2000001, 2500000, true, true, false},
                    SeekCase{"StartTime2000001Before", -2000001, 500000, true, true, false},
                    SeekCase{"BeyondTheEnd", INT64_MIN, 100000000, false, false, false}),
    [](const testing::TestParamInfo<SeekCase>& i) { return std::string(i.param.name); });

}  // namespace
