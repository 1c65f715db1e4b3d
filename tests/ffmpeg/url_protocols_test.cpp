// Host-registered URL protocols of our FFmpeg build: the library's protocol
// list puts them first (newest first) under the same white and black lists
// as the built-ins, holds at most 99 (a further one is refused with a
// warning), and a registered "tcp" carries the library's TCP connections
// (HTTP, and the RTSP control connection to GStreamer's RTSP server), where
// the RTSP option use_ipv4 reaches it as the entry "use_ipv4" = 1; with the
// built-in TCP that option changes nothing but one info line.
//
// Registrations cannot be undone, so the test without any comes first; each
// ctest case runs alone in its own process anyway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/url.h>
#include <libavformat/zrvk_host.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
// An internal symbol of libavformat, so this test must link against a build that leaves it
// visible. The tests use its address to recognise the built-in TCP and copy its record to wrap it.
extern const URLProtocol ff_tcp_protocol;
}

#include "gst_rtsp_server.h"
#include "nginx_fixture.h"
#include "test_util.h"

namespace {

// Walks up to the null entry that ends the list. A null list gives an empty vector, so a failed
// lookup shows up as a mismatch and not as a crash.
std::vector<std::string> names_of(const URLProtocol** list) {
    std::vector<std::string> n;
    for (size_t i = 0; list && list[i]; ++i) n.push_back(list[i]->name);
    return n;
}

// The array from ffurl_get_protocols belongs to the caller and is freed here. The names are copied
// into strings first, so the result does not depend on the array.
std::vector<std::string> list_names(const char* white, const char* black, size_t* slots = nullptr) {
    const URLProtocol** list = ffurl_get_protocols(white, black);
    EXPECT_NE(list, nullptr);
    std::vector<std::string> n = names_of(list);
    if (slots) *slots = n.size();
    av_free(list);
    return n;
}

// The built-in protocols as the library's own listing gives them (it never
// sees registered ones).
std::vector<std::string> builtin_names() {
    std::vector<std::string> n;
    // The iterator must start as null. The 0 asks for protocols that can be read from, so
    // comparing this with ffurl_get_protocols relies on a build in which each built-in has a read
    // callback.
    void* it = nullptr;
    while (const char* name = avio_enum_protocols(&it, 0)) n.push_back(name);
    return n;
}

// Matches whole comma-separated items, never parts of them. For "tcp" in "file,tcp" the first
// comma is at 4, the item "file" fails, start becomes 5, and the last item "tcp" matches. An item
// "ALL" matches any name.
bool named_in(const std::string& name, const std::string& list) {
    size_t start = 0;
    // With <= a trailing comma, or an empty list, still gives one last empty item, which can match
    // nothing but an empty name. The loop ends at the item that has no comma behind it.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == name || item == "ALL") return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// What the list should hold: `all` in order, filtered as documented.
std::vector<std::string> filtered(const std::vector<std::string>& all, const char* white, const char* black) {
    std::vector<std::string> n;
    for (const std::string& p : all) {
        // A null and an empty list both mean no filter. The black list also applies to what the
        // white list let through: "file,tcp,http" with "tcp" blacked out leaves file and http.
        if (white && *white && !named_in(p, white)) continue;
        if (black && *black && named_in(p, black)) continue;
        n.push_back(p);
    }
    return n;
}

// One pair of lists to try. A null is passed on to the library as null, and name labels the
// failure message.
struct ListCase {
    const char* name;
    const char* white;
    const char* black;
};
// Used both with and without registered protocols. In the registration test ZrvkWhite must give
// zrvkmem twice ahead of file, while WhiteUnknown must give an empty list that is still not null.
const ListCase kListCases[] = {
    {"NoLists", nullptr, nullptr},
    {"EmptyLists", "", ""},
    {"WhiteFileTcp", "file,tcp", nullptr},
    {"WhiteUnknown", "nosuch", nullptr},
    {"BlackTcpHttp", nullptr, "tcp,http"},
    {"WhiteAndBlack", "file,tcp,http", "tcp"},
    {"WhiteAll", "ALL", nullptr},
    {"BlackAll", nullptr, "ALL"},
    {"ZrvkWhite", "zrvkmem,file", nullptr},
    {"ZrvkBlack", nullptr, "zrvkmem"},
};

std::mutex gLogMutex;
std::string gLog;
// Lower level numbers are more severe, so this keeps warnings and errors and drops info. The text
// may start with the context prefix and is cut to the buffer size, so look for substrings in gLog,
// not for whole lines.
void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog += line;
}

// The record keeps the name pointer, not a copy, so the caller's string must outlive it. Zeroing
// first leaves the other callbacks null and the private data size 0. Opening fails with ENOSYS, as
// these records serve for listing only.
URLProtocol make_record(const char* name) {
    URLProtocol p;
    memset(&p, 0, sizeof p);
    p.name = name;
    p.url_open = [](URLContext*, const char*, int) { return AVERROR(ENOSYS); };
    p.url_read = [](URLContext*, unsigned char*, int) { return AVERROR_EOF; };
    p.url_close = [](URLContext*) { return 0; };
    return p;
}

// Compares order as well as content, since the expected list is the built-in order with the
// filtered names taken out.
TEST(UrlProtocols, NothingRegisteredListEqualsBuiltinsUnderEveryList) {
    const std::vector<std::string> builtins = builtin_names();
    ASSERT_FALSE(builtins.empty());
    for (const ListCase& c : kListCases) {
        EXPECT_EQ(list_names(c.white, c.black), filtered(builtins, c.white, c.black)) << c.name;
    }
}

TEST(UrlProtocols, RegisteredComeFirstNewestFirstUnderTheSameLists) {
    const std::vector<std::string> builtins = builtin_names();
    // Static because the library goes on listing these very objects after the test returns, as the
    // address checks below show. Locals would leave dangling entries for later listings.
    static URLProtocol older = make_record("zrvkmem");
    static URLProtocol newer = make_record("zrvkmem");
    static URLProtocol other = make_record("zrvkother");
    av_register_protocol(&older);
    av_register_protocol(&other);
    av_register_protocol(&newer);

    // Newest first turns the order of the calls around: older, other, newer is listed as newer,
    // other, older, so the shared name zrvkmem stands at index 0 and 2.
    std::vector<std::string> all = {"zrvkmem", "zrvkother", "zrvkmem"};
    all.insert(all.end(), builtins.begin(), builtins.end());
    for (const ListCase& c : kListCases) {
        EXPECT_EQ(list_names(c.white, c.black), filtered(all, c.white, c.black)) << c.name;
    }
    // The lookup takes the first match: the newest record of the name.
    const URLProtocol** list = ffurl_get_protocols(nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    // Two records share a name, so only their addresses tell whether the newer one really comes
    // first.
    EXPECT_EQ(list[0], &newer);
    EXPECT_EQ(list[2], &older);
    av_free(list);
    // The library's own walks see the built-ins only.
    EXPECT_EQ(builtin_names(), builtins);
    EXPECT_EQ(avio_protocol_get_class("zrvkmem"), nullptr);
}

// Three threads list without pause while this one registers 60 records. The readers just count bad
// lists, and the counter is checked once they have been joined.
TEST(UrlProtocols, RegistrationsWhileOtherThreadsListStayWhole) {
    const std::vector<std::string> names = builtin_names();
    const size_t builtins = names.size();
    // Counts whatever earlier tests in the process registered, so the final check asks for exactly
    // 60 more. With the limit of 99 that works when at most 39 were registered before.
    const size_t before = list_names(nullptr, nullptr).size();
    const URLProtocol** all = ffurl_get_protocols(nullptr, nullptr);
    ASSERT_NE(all, nullptr);
    // The name belongs to the protocol record, not to the array, so the pointer stays valid after
    // av_free. The readers compare this pointer, not the text.
    const char* lastBuiltin = all[before - 1]->name;
    av_free(all);
    // Built at its full size and never resized, so the addresses handed to av_register_protocol
    // stay valid, and static so that they outlast the test.
    static std::vector<URLProtocol> records(60, make_record("zrvkrace"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                // No record is called zrvknone, so the filter runs but drops nothing, and each
                // list must still hold at least the built-ins.
                const URLProtocol** list = ffurl_get_protocols(nullptr, "zrvknone");
                size_t n = 0;
                while (list && list[n]) ++n;
                // Every entry is a whole record, the built-ins last.
                if (!list || n < builtins || list[n - 1]->name != lastBuiltin) ++bad;
                // Checks the entries one by one: a slot counted before its record was filled in
                // would show up here as a null name.
                for (size_t i = 0; list && i < n; ++i)
                    if (!list[i]->name) ++bad;
                av_free(list);
            }
        });
    }
    for (URLProtocol& r : records) av_register_protocol(&r);
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(list_names(nullptr, nullptr).size(), before + records.size());
}

// ---- a host "tcp" over the library's own -----------------------------------

std::atomic<int> gTcpOpens{0};
std::mutex gUriMutex;
std::vector<std::string> gTcpUris;

// Notes the opening and hands it to the built-in TCP, so the connection behaves as usual. The
// mutex guards the URI list because openings may come from a library thread.
int counting_tcp_open(URLContext* h, const char* uri, int flags) {
    ++gTcpOpens;
    {
        std::lock_guard<std::mutex> lock(gUriMutex);
        gTcpUris.push_back(uri);
    }
    return ff_tcp_protocol.url_open(h, uri, flags);
}

URLProtocol counting_tcp() {
    // Copying the whole record keeps the private data size and class, which the built-in open
    // needs to find its own context behind h.
    URLProtocol p = ff_tcp_protocol;  // same private data and options
    p.url_open = counting_tcp_open;
    // The library prefers url_open2 when it is set, so it must be null for the counting url_open
    // to be reached.
    p.url_open2 = nullptr;
    return p;
}

// A one-shot HTTP server on a loopback port.
struct HttpOnce {
    int fd = -1;
    int port = 0;
    std::thread th;
    // The port is left at 0, so bind picks a free one and getsockname reads it back. listen comes
    // before the thread starts, so a client may connect as soon as the constructor returns.
    explicit HttpOnce(const std::string& body) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 4);
        // The body is captured by value, but fd is read through this, so the object must stay in
        // place while the thread runs.
        th = std::thread([this, body] {
            // Fails when the destructor shuts the socket down before a client has come, which lets
            // the thread end.
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[2048];
            (void)!read(c, buf, sizeof buf);
            // The length tells the client where the body ends; for "hello over a host tcp" it is
            // 21.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body;
            (void)!write(c, reply.data(), reply.size());
            close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept. Without it the join could wait forever
    // when no client ever connected.
    ~HttpOnce() {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (th.joinable()) th.join();
    }
};

// Takes the port as its first argument. The "ready" line is flushed because output sent to a file
// is buffered, and the test polls that file before it connects.
const char kRtspServer[] = R"PY(
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
s = GstRtspServer.RTSPServer(); s.set_address('127.0.0.1'); s.set_service(sys.argv[1])
f = GstRtspServer.RTSPMediaFactory()
f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! openh264enc gop-size=25 ! rtph264pay name=pay0 pt=96 )')
f.set_shared(True)
s.get_mount_points().add_factory('/test', f)
s.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
)PY";

// ---- use_ipv4 of the RTSP demuxer ------------------------------------------

const char kRtspLaunch[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! openh264enc gop-size=25 "
    "! rtph264pay name=pay0 pt=96 )";

struct RtspOpen {
    // Stays at -1 until avformat_open_input has run, which gives 0 on success. If opening fails,
    // streams stays empty and packets 0.
    int ret = -1;
    std::string streams;  // codec, size of every stream
    int packets = 0;
    std::vector<std::string> log;  // info and above, digits folded
};

// Numbers (ports, session ids, times) folded to '#', so that lines of two
// sessions compare.
std::string fold_digits(const char* line) {
    // A run of digits becomes a single '#', whatever its length: "port 8554, id 12" gives "port #,
    // id #". Numbers of different length thus fold to the same text.
    std::string folded;
    for (const char* c = line; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (folded.empty() || folded.back() != '#') folded += '#';
        } else {
            folded += *c;
        }
    }
    return folded;
}

std::mutex gInfoMutex;
std::vector<std::string> gInfo;
// Formats the bare message without the context prefix, which holds an address that differs between
// sessions. Whole lines can therefore be compared, including the newline at their end.
void capture_info(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_INFO) return;
    (void)avcl;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
    std::lock_guard<std::mutex> lock(gInfoMutex);
    gInfo.push_back(fold_digits(line));
}

// Runs one complete session and returns what it logged. The log callback is process-wide and gInfo
// is cleared at the start, so sessions must run one after another.
RtspOpen open_rtsp(const std::string& url, bool useIpv4) {
    RtspOpen r;
    {
        std::lock_guard<std::mutex> lock(gInfoMutex);
        gInfo.clear();
    }
    av_log_set_callback(capture_info);
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    // Carries RTP inside the control connection, so a session needs a single TCP connection. This
    // is what lets the tests count openings.
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    // In microseconds, so a silent server ends the session after 5 s instead of blocking the test.
    av_dict_set(&opts, "stimeout", "5000000", 0);
    if (useIpv4) av_dict_set(&opts, "use_ipv4", "1", 0);
    r.ret = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    // avformat_open_input takes out the options it used and leaves the others in the dictionary,
    // so it must be freed on success and on failure.
    av_dict_free(&opts);
    // On failure the library has already freed the context, so there is nothing to close.
    if (r.ret == 0) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            r.streams += std::string(avcodec_get_name(fmt->streams[i]->codecpar->codec_id)) + " ";
        AVPacket* pkt = av_packet_alloc();
        while (r.packets < 10 && av_read_frame(fmt, pkt) >= 0) {
            ++r.packets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    }
    // Restored only after the input is closed, so messages from the teardown are part of the
    // compared log too.
    av_log_set_callback(av_log_default_callback);
    std::lock_guard<std::mutex> lock(gInfoMutex);
    r.log = gInfo;
    return r;
}

int count_of(const std::vector<std::string>& lines, const char* line) {
    // The searched line is folded like the stored ones: "use_ipv4" is kept as "use_ipv#", and the
    // unfolded text would never match.
    return static_cast<int>(std::count(lines.begin(), lines.end(), fold_digits(line)));
}

const char kUseIpv4Line[] = "pass use_ipv4 option to tcp \n";

// Runs before any "tcp" is registered in this process.
TEST(UrlProtocols, UseIpv4WithTheBuiltinTcpChangesOnlyTheInfoLine) {
    const URLProtocol** list = ffurl_get_protocols(nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    const URLProtocol* tcp = nullptr;
    for (size_t i = 0; list[i] && !tcp; ++i)
        if (std::string(list[i]->name) == "tcp") tcp = list[i];
    av_free(list);
    // A host tcp would be listed ahead of the built-in, so the first entry of that name having
    // this address proves that none is registered.
    ASSERT_EQ(tcp, &ff_tcp_protocol) << "a host tcp is registered: run this test in a process of its own";

    testutil::GstRtspServer server(kRtspLaunch);
    ASSERT_TRUE(server.Start()) << server.last_error();
    avformat_network_init();
    const RtspOpen plain = open_rtsp(server.url(), false);
    const RtspOpen flagged = open_rtsp(server.url(), true);
    ASSERT_EQ(plain.ret, 0);
    ASSERT_EQ(flagged.ret, 0);
    EXPECT_EQ(flagged.streams, plain.streams);
    EXPECT_EQ(plain.packets, 10);
    EXPECT_EQ(flagged.packets, 10);
    EXPECT_EQ(count_of(plain.log, kUseIpv4Line), 0);
    EXPECT_EQ(count_of(flagged.log, kUseIpv4Line), 1);
    std::vector<std::string> a = plain.log, b = flagged.log;
    // Takes out the one line counted above, so that what remains must equal the plain session's
    // log.
    b.erase(std::remove(b.begin(), b.end(), fold_digits(kUseIpv4Line)), b.end());
    // Sorting drops the order, which may vary between sessions, but keeps repeated lines, so a
    // message logged twice in only one of them still fails the test.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

// A host "tcp" that records the options each opening receives.
std::mutex gOptsMutex;
std::vector<std::pair<std::string, std::string>> gOpened;  // uri, "use_ipv4" value or "-"

// Notes the option's value, or "-" when the entry is absent, then opens through the built-in
// url_open, which takes no options. The null check covers a caller that passes no dictionary
// pointer.
int option_tcp_open2(URLContext* h, const char* uri, int flags, AVDictionary** options) {
    const AVDictionaryEntry* e = options ? av_dict_get(*options, "use_ipv4", nullptr, 0) : nullptr;
    {
        std::lock_guard<std::mutex> lock(gOptsMutex);
        gOpened.emplace_back(uri, e ? e->value : "-");
    }
    return ff_tcp_protocol.url_open(h, uri, flags);
}

TEST(UrlProtocols, RegisteredTcpReceivesUseIpv4OnTheRtspControlConnection) {
    // With url_open null, url_open2 is the one way in, so an opening cannot go past the recorder.
    static URLProtocol tcp = [] {
        URLProtocol p = ff_tcp_protocol;
        p.url_open = nullptr;
        p.url_open2 = option_tcp_open2;
        return p;
    }();
    av_register_protocol(&tcp);
    testutil::GstRtspServer server(kRtspLaunch);
    ASSERT_TRUE(server.Start()) << server.last_error();
    avformat_network_init();
    const std::string port = ":" + std::to_string(server.port());

    // The run with the option comes first, so the second one also shows that the entry does not
    // linger into a session without it.
    for (const bool useIpv4 : {true, false}) {
        {
            std::lock_guard<std::mutex> lock(gOptsMutex);
            gOpened.clear();
        }
        const RtspOpen r = open_rtsp(server.url(), useIpv4);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.packets, 10);
        // Held to the end of this pass and released before the next one locks the same mutex to
        // clear the list.
        std::lock_guard<std::mutex> lock(gOptsMutex);
        ASSERT_EQ(gOpened.size(), 1u) << "one control connection, interleaved RTP";
        EXPECT_NE(gOpened[0].first.find(port), std::string::npos) << gOpened[0].first;
        EXPECT_EQ(gOpened[0].second, useIpv4 ? "1" : "-");
        EXPECT_EQ(count_of(r.log, kUseIpv4Line), useIpv4 ? 1 : 0);
    }
}

TEST(UrlProtocols, RegisteredTcpCarriesHttpAndRtspControlConnections) {
    // The newest registration of a name wins, so this record is used even if another test in the
    // process has registered a tcp.
    static URLProtocol tcp = counting_tcp();
    av_register_protocol(&tcp);
    avformat_network_init();

    {
        HttpOnce server("hello over a host tcp");
        AVIOContext* io = nullptr;
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
        ASSERT_GE(avio_open(&io, url.c_str(), AVIO_FLAG_READ), 0);
        unsigned char buf[64] = {};
        // A negative result is an error code, so the string below uses a length of 0 in that case
        // rather than a huge size.
        const int n = avio_read(io, buf, sizeof buf);
        avio_closep(&io);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0), "hello over a host tcp");
        // Holds as long as nothing earlier in the process opened a connection through
        // counting_tcp_open.
        EXPECT_EQ(gTcpOpens, 1);
    }

    // GStreamer's RTSP server (peer): the control connection is ours too.
    testutil::TempDir dir("zrvk-rtsp");
    const std::string script = dir.file("rtsp_server.py");
    ASSERT_TRUE(testutil::write_text(script, kRtspServer));
    const int port = testutil::free_tcp_port();
    const std::string log = dir.file("server.log");
    const std::string pidFile = dir.file("server.pid");
    // The shell puts the server in the background and writes its process id to a file, so the
    // command returns at once while the server runs on.
    testutil::CommandResult start = testutil::run_command(
        "/usr/bin/python3 " + testutil::shell_quote(script) + " " + std::to_string(port) + " >" +
        testutil::shell_quote(log) + " 2>&1 & echo $! >" + testutil::shell_quote(pidFile));
    ASSERT_EQ(start.exitCode, 0);
    // Keeps just the digits, which drops the newline echo wrote, so the id can go straight into
    // the kill command.
    const std::string pid = [&] {
        std::string t;
        for (uint8_t ch : testutil::read_file(pidFile))
            if (ch >= '0' && ch <= '9') t += static_cast<char>(ch);
        return t;
    }();
    ASSERT_FALSE(pid.empty());
    // A failing ASSERT returns from the test at once; this destructor still stops the server then.
    // It is set up before the wait, so a server that never gets ready is killed too.
    struct Stop {
        std::string pid;
        ~Stop() { testutil::run_command("kill " + pid); }
    } stop{pid};
    ASSERT_TRUE(testutil::wait_for(
        [&] {
            const testutil::Bytes b = testutil::read_file(log);
            return std::string(b.begin(), b.end()).find("ready") != std::string::npos;
        },
        15000))
        << "GStreamer's RTSP server did not start (python3 gi GstRtspServer)";

    // The HTTP part has already raised the counter, so the RTSP openings are measured as a
    // difference.
    const int before = gTcpOpens;
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "stimeout", "5000000", 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
    const int ret = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    ASSERT_EQ(ret, 0) << "cannot open " << url;
    AVPacket* pkt = av_packet_alloc();
    EXPECT_GE(av_read_frame(fmt, pkt), 0);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    EXPECT_GE(gTcpOpens - before, 1);
    std::lock_guard<std::mutex> lock(gUriMutex);
    // The count alone does not say where a connection went. A URI with this server's port shows
    // that the control connection came through the host tcp.
    bool sawRtspPort = false;
    for (const std::string& u : gTcpUris)
        if (u.find(":" + std::to_string(port)) != std::string::npos) sawRtspPort = true;
    EXPECT_TRUE(sawRtspPort);
}

TEST(UrlProtocols, NinetyNinthRegistrationWorksHundredthIsIgnoredWithWarning) {
    const size_t builtins = builtin_names().size();
    // The records point into these strings, and short strings keep their text inside the object,
    // so the vector must be full before the first c_str() is taken. The records vector is likewise
    // filled before any address is registered.
    static std::vector<std::string> names;
    static std::vector<URLProtocol> records;
    names.clear();
    for (int i = 0; i < 100; ++i) names.push_back("zp" + std::to_string(i));
    records.clear();
    for (int i = 0; i < 100; ++i) records.push_back(make_record(names[i].c_str()));

    // Fill up to 99 (tests before this one in the same process may have
    // registered some already).
    const size_t registered = list_names(nullptr, nullptr).size() - builtins;
    ASSERT_LT(registered, 99u);
    // With none registered this is 99 and zp0 to zp98 go in; with 60 it is 39 and zp0 to zp38 go
    // in. The assertion above keeps it at 1 or more, so names[more - 1] exists.
    const int more = static_cast<int>(99 - registered);
    for (int i = 0; i < more; ++i) av_register_protocol(&records[i]);
    std::vector<std::string> listed = list_names(nullptr, nullptr);
    ASSERT_EQ(listed.size(), 99 + builtins);
    // Newest first again: with 99 added, zp98 is at index 0 and zp0 at index 98, just ahead of
    // anything registered earlier.
    EXPECT_EQ(listed[0], names[more - 1]);
    EXPECT_EQ(listed[more - 1], "zp0");

    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
    av_log_set_callback(capture_log);
    // The fill loop stops at index 98 at the latest, so this record is new to the library and is
    // refused for the limit alone.
    av_register_protocol(&records[99]);
    av_log_set_callback(av_log_default_callback);
    // The refused record must neither appear nor push out or reorder an older one.
    EXPECT_EQ(list_names(nullptr, nullptr), listed);
    std::lock_guard<std::mutex> lock(gLogMutex);
    EXPECT_NE(gLog.find("\"zp99\" ignored"), std::string::npos) << gLog;
}

}  // namespace
