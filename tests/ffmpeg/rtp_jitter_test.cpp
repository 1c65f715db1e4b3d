// The private RTP jitter queue of our FFmpeg build at the depacketiser
// (ff_rtp_parse_packet, through tests/tools/rtp_feed): real H.264 RTP
// packets from Debian ffmpeg's RTP muxer (single NAL units, FU-A) and from
// GStreamer's rtph264pay in zero-latency aggregation (STAP-A led by the
// SPS), fed under a table of drops and reorders. With the option an IDR
// behind a gap flushes the queue at once and the IDR marker lives exactly
// as long as the IDR packet waits; without it the output equals the stock
// library's, byte for byte; the queue stays within its packet and byte
// limits; a reset or close with an IDR still queued clears the marker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::Bytes;

const int kIdrMarker = 1000;  // ZRVK_IDR_MARKER of <libavformat/zrvk_avformat.h>

std::string tool(const char* name) { return std::string(ZRVK_BINARY_DIR) + "/tests/tools/" + name; }

// ---- captured packets ------------------------------------------------------

struct Capture {
    std::vector<Bytes> packets;
    std::vector<size_t> idr;       // packets that start an IDR picture
    std::vector<size_t> stapSps;   // STAP-A packets whose first unit is an SPS
    std::string file;              // RFC 4571 framing, for rtp_feed
};

int payload_type_of(const Bytes& p, size_t* at) {
    *at = 12 + 4 * (p[0] & 0x0f);
    return p[*at] & 0x1f;
}

void classify(Capture& c) {
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const Bytes& p = c.packets[i];
        size_t at = 0;
        const int t = payload_type_of(p, &at);
        if (t == 5 || (t == 28 && (p[at + 1] & 0x80) && (p[at + 1] & 0x1f) == 5)) c.idr.push_back(i);
        if (t == 24 && (p[at + 3] & 0x1f) == 7) c.stapSps.push_back(i);
    }
}

bool write_framed(const std::string& path, const std::vector<Bytes>& packets) {
    Bytes out;
    for (const Bytes& p : packets) {
        out.push_back(static_cast<uint8_t>(p.size() >> 8));
        out.push_back(static_cast<uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return testutil::write_file(path, out);
}

std::vector<Bytes> read_framed(const Bytes& b) {
    std::vector<Bytes> packets;
    for (size_t pos = 0; pos + 2 <= b.size();) {
        const size_t len = size_t(b[pos]) << 8 | b[pos + 1];
        if (pos + 2 + len > b.size()) break;
        packets.emplace_back(b.begin() + pos + 2, b.begin() + pos + 2 + len);
        pos += 2 + len;
    }
    return packets;
}

// Four seconds of 640x360 H.264, an IDR every 25 frames, no B-frames: every
// IDR slice needs several RTP packets.
std::string make_clip(testutil::TempDir& dir) {
    const std::string clip = dir.file("clip.h264");
    testutil::VideoFixture v;
    v.width = 640;
    v.height = 360;
    v.frames = 100;
    v.gop = 25;
    v.extraArgs = "-bf 0 -b:v 2M -sc_threshold 0 -keyint_min 25";
    std::string log;
    EXPECT_TRUE(testutil::make_h264_fixture(clip, v, &log)) << log;
    return clip;
}

// Debian ffmpeg's RTP muxer, received on a loopback UDP socket.
Capture capture_ffmpeg(testutil::TempDir& dir, const std::string& clip) {
    Capture c;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int rcvbuf = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::string log;
    EXPECT_TRUE(testutil::run_ffmpeg("-hide_banner -loglevel error -i " + testutil::shell_quote(clip) +
                                         " -c copy -f rtp -payload_type 96 'rtp://127.0.0.1:" + std::to_string(port) +
                                         "?pkt_size=1200'",
                                     &log))
        << log;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 300) > 0) {
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (n >= 12 && (buf[1] & 0x7f) == 96) c.packets.emplace_back(buf, buf + n);
    }
    close(fd);
    c.file = dir.file("ffmpeg.rtp");
    EXPECT_TRUE(write_framed(c.file, c.packets));
    classify(c);
    return c;
}

// GStreamer 1.22's payloader, framed by rtpstreampay straight into a file.
Capture capture_gstreamer(testutil::TempDir& dir, const std::string& clip) {
    Capture c;
    c.file = dir.file("gst.rtp");
    const testutil::CommandResult r = testutil::run_command(
        "gst-launch-1.0 -q filesrc location=" + testutil::shell_quote(clip) +
        " ! h264parse ! rtph264pay aggregate-mode=zero-latency config-interval=-1 pt=96 mtu=1200"
        " ! rtpstreampay ! filesink location=" + testutil::shell_quote(c.file));
    EXPECT_EQ(r.exitCode, 0) << "gst-launch-1.0 (gstreamer1.0-plugins-good) failed: " << r.err;
    c.packets = read_framed(testutil::read_file(c.file));
    classify(c);
    return c;
}

// Both captures, made once per test program.
struct Peers {
    testutil::TempDir dir{"zrvk-rtp"};
    Capture ffmpeg, gst;
    Peers() {
        const std::string clip = make_clip(dir);
        ffmpeg = capture_ffmpeg(dir, clip);
        gst = capture_gstreamer(dir, clip);
    }
};
Peers& peers() {
    static Peers p;
    return p;
}

const Capture& capture_of(const std::string& peer) { return peer == "ffmpeg" ? peers().ffmpeg : peers().gst; }

TEST(RtpJitterCaptures, PeersGaveWholeStreamsWithTheExpectedPacketKinds) {
    for (const Capture* c : {&peers().ffmpeg, &peers().gst}) {
        ASSERT_GT(c->packets.size(), 150u) << c->file;
        for (size_t i = 1; i < c->packets.size(); ++i) {
            const int prev = c->packets[i - 1][2] << 8 | c->packets[i - 1][3];
            const int seq = c->packets[i][2] << 8 | c->packets[i][3];
            ASSERT_EQ(seq, (prev + 1) & 0xffff) << "lost packet in the capture " << c->file << " at " << i;
        }
        // An IDR every 25 frames, each starting an FU-A (the slices exceed
        // the 1,200-byte packets).
        ASSERT_EQ(c->idr.size(), 4u) << c->file;
    }
    // GStreamer leads every key frame with an STAP-A holding SPS and PPS.
    EXPECT_EQ(peers().gst.stapSps.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(peers().gst.stapSps[k] + 1, peers().gst.idr[k]);
}

// ---- running rtp_feed ------------------------------------------------------

struct Feed {
    std::vector<std::string> lines;
    std::string out;
    int count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> r;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) r.push_back(l);
        return r;
    }
    // The "feed" line of input packet `index`.
    std::string feed_line(size_t index) const {
        const std::string p = "feed " + std::to_string(index) + " ";
        for (const std::string& l : lines)
            if (l.rfind(p, 0) == 0) return l;
        return "";
    }
    // Packets out before the "feed" line of input packet `index`.
    int packets_before(size_t index) const {
        const std::string p = "feed " + std::to_string(index) + " ";
        int n = 0;
        for (const std::string& l : lines) {
            if (l.rfind(p, 0) == 0) return n;
            if (l.rfind("pkt ", 0) == 0) ++n;
        }
        return -1;
    }
    int marker_after(size_t index) const {
        const std::string l = feed_line(index);
        const size_t at = l.find("marker ");
        return at == std::string::npos ? -99 : std::stoi(l.substr(at + 7));
    }
    // Everything but our own "peak" line, for comparing with the stock build.
    std::string without_peak() const {
        std::string r;
        for (const std::string& l : lines)
            if (l.rfind("peak ", 0) != 0) r += l + "\n";
        return r;
    }
};

Feed run_feed(const std::string& file, const std::string& args, bool pristine = false) {
    const testutil::CommandResult r =
        testutil::run_command(testutil::shell_quote(tool(pristine ? "rtp_feed_pristine" : "rtp_feed")) + " " + args +
                                  " " + testutil::shell_quote(file),
                              120000);
    Feed f;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    f.out = r.out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) f.lines.push_back(l);
    return f;
}

std::string order_without(size_t n, const std::vector<size_t>& dropped) {
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
        o += (o.empty() ? "" : ",") + std::to_string(i);
    }
    return o;
}

std::string swapped(size_t n, size_t a) {
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i == a ? a + 1 : i == a + 1 ? a : i;
        o += (o.empty() ? "" : ",") + std::to_string(k);
    }
    return o;
}

std::vector<Bytes> synthetic(const Bytes& header, size_t count, size_t payload, int firstSeq);

// ---- a gap, then the next IDR ----------------------------------------------

struct GapCase {
    const char* name;
    const char* peer;
    int before;  // the lost packet lies this many packets before the second IDR
};
const GapCase kGapCases[] = {
    {"FfmpegMidGop", "ffmpeg", 7},
    {"FfmpegRightBeforeIdr", "ffmpeg", 1},
    {"GstMidGop", "gst", 7},
    {"GstRightBeforeStapSps", "gst", 2},  // the STAP-A (SPS, PPS) then waits too
};

class RtpJitterGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(RtpJitterGap, IdrFlushesTheQueueAtOnceAndTheMarkerEndsWithIt) {
    const GapCase& g = GetParam();
    const Capture& c = capture_of(g.peer);
    ASSERT_EQ(c.idr.size(), 4u);
    const size_t idr = c.idr[1];
    const size_t lost = idr - g.before;
    const size_t n = c.packets.size();
    const Feed f = run_feed(c.file, "--private-jitter --order " + order_without(n, {lost}));
    const int idrSeq = c.packets[idr][2] << 8 | c.packets[idr][3];

    // Nothing leaves while the packets behind the gap wait, and the IDR's
    // arrival brings out everything queued, then the IDR itself.
    EXPECT_EQ(f.packets_before(idr), static_cast<int>(lost)) << f.out;
    EXPECT_EQ(f.packets_before(idr + 1), static_cast<int>(idr)) << f.out;
    EXPECT_EQ(f.count("pkt "), static_cast<int>(n - 1));
    EXPECT_EQ(f.count("log RTP: enqueue_packet packet internal seq:"), static_cast<int>(idr - lost));
    EXPECT_EQ(f.with("log RTP: video = "), std::vector<std::string>{"log RTP: video = 1 missed 1 packets"});
    EXPECT_EQ(f.count("log RTP ===IDR=== enque queue seq:" + std::to_string(idrSeq) + " "), 1) << f.out;
    EXPECT_EQ(f.with("log RTP:avoid_negative_ts 2  set to "),
              std::vector<std::string>{"log RTP:avoid_negative_ts 2  set to " + std::to_string(kIdrMarker)});
    EXPECT_EQ(f.count("log RTP:avoid_negative_ts set to 0"), 1);
    EXPECT_EQ(f.count("log RTP  ===IDR===  parse packet end== update reset seq:" + std::to_string(idrSeq)), 1);
    EXPECT_EQ(f.count("log jitter buffer full"), 0);
    // The marker stands while packets ahead of the IDR drain (the IDR
    // itself at the head is emitted within the call that queued it).
    EXPECT_EQ(f.marker_after(idr), lost + 1 == idr ? 0 : kIdrMarker) << f.feed_line(idr);
    EXPECT_EQ(f.marker_after(idr + 1), 0);
    EXPECT_EQ(f.with("close marker").back(), "close marker 0");
    // What the IDR brought out equals the uninterrupted stream from there on.
    const Feed clean = run_feed(c.file, "--private-jitter");
    const std::vector<std::string> out = f.with("pkt "), all = clean.with("pkt ");
    ASSERT_EQ(all.size(), n);
    EXPECT_TRUE(std::equal(out.begin() + lost, out.end(), all.begin() + lost + 1));
}

TEST_P(RtpJitterGap, WithoutTheOptionOutputEqualsTheStockLibrary) {
    const GapCase& g = GetParam();
    const Capture& c = capture_of(g.peer);
    const size_t lost = c.idr[1] - g.before;
    const std::string order = order_without(c.packets.size(), {lost});
    for (const std::string args : {"--queue-size 500 --flush", "--queue-size 10", "--queue-size 0"}) {
        const Feed ours = run_feed(c.file, args + " --order " + order);
        const Feed stock = run_feed(c.file, args + " --order " + order, true);
        EXPECT_EQ(ours.without_peak(), stock.without_peak()) << args;
        EXPECT_EQ(ours.count("log RTP: enqueue_packet"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Drops, RtpJitterGap, ::testing::ValuesIn(kGapCases),
                         [](const ::testing::TestParamInfo<GapCase>& i) { return std::string(i.param.name); });

TEST(RtpJitter, StapALedBySpsIsNoIdrEvenWithAnIdrUnitInside) {
    // The GStreamer STAP-A behind a gap waits; the FU-A after it flushes.
    const Capture& c = peers().gst;
    const size_t stap = c.stapSps[2], lost = stap - 1;
    const Feed f = run_feed(c.file, "--private-jitter --order " + order_without(c.packets.size(), {lost}));
    EXPECT_EQ(f.feed_line(stap), "feed " + std::to_string(stap) + " seq " +
                                     std::to_string(c.packets[stap][2] << 8 | c.packets[stap][3]) + " rv -1 marker -1");
    EXPECT_EQ(f.packets_before(stap + 1), static_cast<int>(lost));
    EXPECT_EQ(f.packets_before(stap + 2), static_cast<int>(stap + 1));

    // Crafted from the same packet: SPS first, then an IDR unit.
    std::vector<Bytes> crafted = {c.packets[0], c.packets[1], c.packets[2]};
    Bytes& p = crafted[2];
    p.resize(12);
    for (int b : {24, 0, 2, 0x67, 0x42, 0, 3, 0x65, 0x88, 0x84}) p.push_back(static_cast<uint8_t>(b));
    testutil::TempDir dir("zrvk-rtp-stap");
    ASSERT_TRUE(write_framed(dir.file("s.rtp"), crafted));
    EXPECT_EQ(run_feed(dir.file("s.rtp"), "--private-jitter --order 0,2").marker_after(2), -1);
}

// The IDR test on crafted packets behind a gap: the first header byte's
// padding, extension and CSRC fields, then the payload.
struct IdrCase {
    const char* name;
    int flags;                // OR-ed into the first header byte (0x20 padding, 0x10 extension, CSRC count)
    std::vector<int> payload; // everything behind the 12-byte header
    bool idr;
    const char* error;        // error line of the test, or nullptr
};
const IdrCase kIdrCases[] = {
    {"SingleIdr", 0, {0x65, 0x88, 0x84, 0x00}, true, nullptr},
    {"SingleNonIdr", 0, {0x41, 0x9a, 0x00}, false, nullptr},
    {"TypeZero", 0, {0x00, 0x00}, false, nullptr},
    {"Empty", 0, {}, false, "Empty H264 RTP packet"},
    {"CsrcsSkipped", 0x02, {0, 0, 0, 1, 0, 0, 0, 2, 0x65, 0x88}, true, nullptr},
    {"CsrcsPastTheEnd", 0x0f, {0x65, 0x88}, false, nullptr},
    {"PaddingRemoved", 0x20, {0x65, 0x88, 0x00, 0x00, 0x03}, true, nullptr},
    {"PaddingToNothing", 0x20, {0x65, 0x88, 0x03}, false, "Empty H264 RTP packet"},
    {"PaddingTooLongIgnored", 0x20, {0x65, 0x88, 0x40}, true, nullptr},
    {"ExtensionSkipped", 0x10, {0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4, 0x65, 0x88}, true, nullptr},
    {"ExtensionPastPayload", 0x10, {0xbe, 0xde, 0x00, 0x02, 1, 2, 3, 4, 0x65, 0x88}, false, nullptr},
    {"ExtensionShortPayload", 0x10, {0xbe, 0xde, 0x00}, false, nullptr},
    {"StapAFirstUnitIdr", 0, {0x18, 0x00, 0x02, 0x65, 0x88, 0x00, 0x01, 0x41}, true, nullptr},
    {"StapAFirstUnitSps", 0, {0x18, 0x00, 0x01, 0x67, 0x00, 0x02, 0x65, 0x88}, false, nullptr},
    {"StapAFirstUnitTooLong", 0, {0x18, 0x00, 0x09, 0x65, 0x88}, false, "nal size exceeds length: 9 2"},
    {"StapATooShort", 0, {0x18, 0x00, 0x01}, false, nullptr},
    {"FuAIdrStart", 0, {0x7c, 0x85, 0xb8}, true, nullptr},
    {"FuAIdrMiddle", 0, {0x7c, 0x05, 0xb8}, false, nullptr},
    {"FuANonIdrStart", 0, {0x7c, 0x81, 0x9a}, false, nullptr},
    {"FuATooShort", 0, {0x7c, 0x85}, false, nullptr},
    {"StapB", 0, {0x19, 0x00, 0x00}, false, "Undefined type (25)"},
    {"FuB", 0, {0x1d, 0x85, 0x00}, false, "Undefined type (29)"},
};

TEST(RtpJitter, IdrTestOnCraftedPackets) {
    testutil::TempDir dir("zrvk-rtp-idr");
    const Bytes& real = peers().ffmpeg.packets[5];
    for (const IdrCase& k : kIdrCases) {
        std::vector<Bytes> v = synthetic(real, 3, 200, 500);
        Bytes& p = v[2];
        p.resize(12);
        p[0] = static_cast<uint8_t>(p[0] | k.flags);
        for (int b : k.payload) p.push_back(static_cast<uint8_t>(b));
        const std::string file = dir.file(std::string(k.name) + ".rtp");
        ASSERT_TRUE(write_framed(file, v));
        // Packet 2 arrives behind a gap; an IDR sets the marker and, being
        // the head, is emitted (and clears it) within the same call.
        const Feed f = run_feed(file, "--private-jitter --order 0,2");
        EXPECT_EQ(f.count("log RTP ===IDR=== enque"), k.idr ? 1 : 0) << k.name << "\n" << f.out;
        EXPECT_EQ(f.marker_after(2), k.idr ? 0 : -1) << k.name;
        if (k.error) {
            EXPECT_EQ(f.count(std::string("log ") + k.error), 1) << k.name << "\n" << f.out;
        } else if (!k.idr) {
            EXPECT_EQ(f.count("log RTP"), 1) << k.name << ": only the enqueue warning\n" << f.out;
        }
    }
}

TEST(RtpJitter, ReorderedPairComesOutInOrderWithoutWaitingForAnIdr) {
    for (const Capture* c : {&peers().ffmpeg, &peers().gst}) {
        const size_t n = c->packets.size();
        const Feed clean = run_feed(c->file, "--private-jitter");
        // (A pair that ends with an IDR start is no such case: the IDR
        // flushes at once, and its late predecessor is dropped.)
        for (size_t at : {c->idr[1] - 5, c->idr[1] - 3, c->idr[2] + 3}) {
            const Feed f = run_feed(c->file, "--private-jitter --order " + swapped(n, at));
            EXPECT_EQ(f.with("pkt "), clean.with("pkt ")) << c->file << " swap at " << at;
            EXPECT_EQ(f.count("log RTP: video"), 0);
            EXPECT_EQ(f.count("log RTP: enqueue_packet"), 1);
            EXPECT_EQ(f.packets_before(at + 2), static_cast<int>(at + 2));
        }
    }
}

TEST(RtpJitter, ResetOrCloseWithAnIdrQueuedClearsTheMarker) {
    // Gap before the second IDR; the host takes the first packet the IDR
    // brings out and then pauses (or closes) with the IDR still queued.
    const Capture& c = peers().ffmpeg;
    const size_t n = c.packets.size();
    const size_t idr = c.idr[1], lost = idr - 5;
    const std::string order = order_without(n, {lost, c.idr[2] - 6});
    const int fedAtIdr = static_cast<int>(idr);  // packets fed up to and including the IDR

    const Feed closed = run_feed(c.file, "--private-jitter --order " + order + " --stop-after " +
                                             std::to_string(fedAtIdr));
    EXPECT_EQ(closed.marker_after(idr), kIdrMarker);
    EXPECT_EQ(closed.with("close marker").back(), "close marker 0");

    const Feed reset = run_feed(c.file, "--private-jitter --order " + order + " --reset-after " +
                                            std::to_string(fedAtIdr));
    EXPECT_EQ(reset.with("reset marker"), std::vector<std::string>{"reset marker 0"});
    // So the next gap waits for its IDR again instead of being ignored.
    const size_t lost2 = c.idr[2] - 6;
    EXPECT_EQ(reset.packets_before(c.idr[2]) - reset.packets_before(lost2 + 1), 0) << reset.out;
    EXPECT_EQ(reset.count("log RTP ===IDR=== enque"), 2);
    EXPECT_EQ(reset.with("close marker").back(), "close marker 0");
}

// ---- bounds ----------------------------------------------------------------

// `count` packets of one single-NAL P slice of `payload` bytes with
// consecutive sequence numbers from `firstSeq`, on a header captured from
// Debian ffmpeg.
std::vector<Bytes> synthetic(const Bytes& header, size_t count, size_t payload, int firstSeq) {
    std::vector<Bytes> v;
    for (size_t i = 0; i < count; ++i) {
        Bytes p(header.begin(), header.begin() + 12);
        p[0] &= 0xc0;  // no padding, extension or CSRCs
        const int seq = (firstSeq + static_cast<int>(i)) & 0xffff;
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        const uint32_t ts = 90000u + 3600u * static_cast<uint32_t>(i);
        p[4] = static_cast<uint8_t>(ts >> 24);
        p[5] = static_cast<uint8_t>(ts >> 16);
        p[6] = static_cast<uint8_t>(ts >> 8);
        p[7] = static_cast<uint8_t>(ts);
        p.push_back(0x41);
        p.resize(12 + payload, static_cast<uint8_t>(i));
        v.push_back(p);
    }
    return v;
}

struct CapCase {
    const char* name;
    size_t payload;
    size_t count;
    int firstSeq;
    int peakPackets;     // expected high-water mark, 0: bounded by bytes
};
const CapCase kCapCases[] = {
    {"PacketLimit", 1200, 17000, 1000, 16384},
    {"PacketLimitAcrossSequenceWrap", 1200, 17000, 60000, 16384},
    {"ByteBudget", 8000, 4000, 1000, 0},
};

class RtpJitterCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(RtpJitterCap, QueueStaysWithinItsLimitsAndNothingIsLostBeyondTheGap) {
    const CapCase& k = GetParam();
    testutil::TempDir dir("zrvk-rtp-cap");
    const std::string file = dir.file("cap.rtp");
    ASSERT_TRUE(write_framed(file, synthetic(peers().ffmpeg.packets[0], k.count, k.payload, k.firstSeq)));
    const Feed f = run_feed(file, "--private-jitter --flush --order 0,2-" + std::to_string(k.count - 1));
    const std::vector<std::string> peak = f.with("peak ");
    ASSERT_EQ(peak.size(), 1u);
    int packets = 0;
    long long bytes = 0;
    ASSERT_EQ(std::sscanf(peak[0].c_str(), "peak %d %lld", &packets, &bytes), 2);
    const long long budget = 24ll << 20;
    if (k.peakPackets) {
        EXPECT_EQ(packets, k.peakPackets);
    } else {
        EXPECT_LE(bytes, budget + static_cast<long long>(k.payload + 12));
        EXPECT_GT(bytes, budget - static_cast<long long>(k.payload + 12));
        EXPECT_LT(packets, 16384);
    }
    EXPECT_GE(f.count("log jitter buffer full"), 1);
    // The one "missed" line reports the single lost packet, also across the
    // sequence-number wrap.
    EXPECT_EQ(f.with("log RTP: video = "), std::vector<std::string>{"log RTP: video = 1 missed 1 packets"});
    EXPECT_EQ(f.count("pkt "), static_cast<int>(k.count - 1));
}

INSTANTIATE_TEST_SUITE_P(Bounds, RtpJitterCap, ::testing::ValuesIn(kCapCases),
                         [](const ::testing::TestParamInfo<CapCase>& i) { return std::string(i.param.name); });

TEST(RtpJitter, AudioKeepsTheLibraryQueueSizeRule) {
    // Non-H.264 streams with the option: only the enqueue warning is new.
    testutil::TempDir dir("zrvk-rtp-aac");
    const std::string file = dir.file("aac.rtp");
    ASSERT_TRUE(write_framed(file, synthetic(peers().ffmpeg.packets[0], 40, 200, 100)));
    const std::string args = "--codec aac --queue-size 10 --order 0,2-39";
    const Feed ours = run_feed(file, "--private-jitter " + args);
    const Feed stock = run_feed(file, args, true);
    EXPECT_EQ(ours.with("pkt "), stock.with("pkt "));
    EXPECT_EQ(ours.count("log jitter buffer full"), stock.count("log jitter buffer full"));
    EXPECT_GE(stock.count("log jitter buffer full"), 1);
    EXPECT_GT(ours.count("log RTP: enqueue_packet"), 0);
    for (const std::string& l : ours.lines) EXPECT_EQ(l.find("marker 1000"), std::string::npos) << l;
}

}  // namespace
