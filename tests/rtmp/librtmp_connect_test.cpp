// The changed connection set-up of the RTMP client, driven directly: what
// RTMP_Init and RTMP_SetupURL record, IPv6 literals, a preset address that
// skips name resolution, and a close after a failed send that does not talk
// to the server any more.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sstream>
#include <string>
#include <vector>

#include "nginx_fixture.h"
#include "rtmp_test_common.h"

#include <librtmp/rtmp.h>

namespace {

using namespace rtmptest;

// Ties one client handle to one test scope. c is declared before r because r is obtained from c,
// and the destructor closes the connection before it frees the handle that r belongs to.
struct Client {
    rtmp_client_t* c = rtmp_client_alloc();
    RTMP* r = rtmp_client_rtmp(c);
    std::string url;  // the client keeps pointers into it
    Client() { RTMP_Init(r); }
    ~Client() {
        RTMP_Close(r);
        rtmp_client_free(c);
    }
    // The argument is copied into url first, since RTMP_SetupURL takes a writable buffer that has
    // to live as long as the client does. Calling setup again would replace the text under the
    // pointers of the earlier call.
    bool setup(const std::string& u) {
        url = u;
        return RTMP_SetupURL(r, &url[0]) != 0;
    }
    // The link's strings are a pointer and a length into the URL text, with no terminator of their
    // own, so each accessor builds its copy from both. Reading av_val as a C string would run on
    // into the rest of the URL.
    std::string host() const { return std::string(r->Link.hostname.av_val, r->Link.hostname.av_len); }
    std::string app() const { return std::string(r->Link.app.av_val, r->Link.app.av_len); }
    std::string tcUrl() const { return std::string(r->Link.tcUrl.av_val, r->Link.tcUrl.av_len); }
    std::string playpath() const { return std::string(r->Link.playpath.av_val, r->Link.playpath.av_len); }
};

TEST(LibrtmpSetup, InitAndUrlSetUpRecordWhatTheyGot) {
    Client k;
    EXPECT_EQ(RTMP_STAGE_INIT, rtmp_client_stage(k.c));
    EXPECT_EQ(-1, rtmp_client_first_error(k.c));
    EXPECT_EQ(0, rtmp_client_dns_time(k.c));
    EXPECT_EQ(0, rtmp_client_send_failed(k.c));
    EXPECT_EQ(0, rtmp_client_address(k.c)->ss_family);
    EXPECT_FALSE(RTMP_IsConnected(k.r));

    struct Case {
        std::string url;
        std::string host, app, playpath, tcUrl;
        int port;
        bool live;
    };
    const std::string longName(300, 'n');
    const std::vector<Case> cases = {
        {"rtmp://example.org/live/stream", "example.org", "live", "stream", "rtmp://example.org/live", 1935, false},
        {"rtmp://[::1]:19350/live/s", "::1", "live", "s", "rtmp://[::1]:19350/live", 19350, false},
        {"rtmp://[fe80::1%25eth0]/app/x", "fe80::1%25eth0", "app", "x", "rtmp://[fe80::1%25eth0]/app", 1935, false},
        // Options after a blank follow the library's rules.
        {"rtmp://h:1/live/s live=1 tcUrl=rtmp://other/app", "h", "live", "s", "rtmp://other/app", 1, true},
        {"rtmp://h/live/" + longName, "h", "live", longName, "rtmp://h/live", 1935, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        // A fresh client for each row, hiding the outer k, so that options such as live=1 cannot
        // carry over to the next row.
        Client k;
        ASSERT_TRUE(k.setup(c.url));
        EXPECT_EQ(RTMP_STAGE_URL, rtmp_client_stage(k.c));
        // The copy keeps the whole text, options included, up to 255 characters.
        EXPECT_EQ(c.url.substr(0, 255), rtmp_client_url(k.c));
        EXPECT_EQ(c.host, k.host());
        EXPECT_EQ(c.app, k.app());
        EXPECT_EQ(c.playpath, k.playpath());
        EXPECT_EQ(c.tcUrl, k.tcUrl());
        EXPECT_EQ(c.port, k.r->Link.port);
        EXPECT_EQ(c.live, (k.r->Link.lFlags & RTMP_LF_LIVE) != 0);
    }
}

TEST(LibrtmpSetup, PresetIPv6AddressSkipsNameResolution) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    ASSERT_TRUE(server.hasIPv6()) << "no IPv6 loopback";
    Client k;
    // The URL's host does not resolve; only the preset address can work.
    ASSERT_TRUE(k.setup("rtmp://never-resolved.invalid:1/live/preset"));
    // The preset carries the server's real port while the URL says port 1, so both host and port
    // of the URL are unusable here.
    sockaddr_storage preset = loopback_address(AF_INET6, server.port());
    rtmp_client_set_address(k.c, &preset);
    RTMP_EnableWrite(k.r);
    ASSERT_TRUE(RTMP_Connect(k.r, nullptr));
    EXPECT_STREQ("::1", rtmp_client_ip_text(k.c));
    EXPECT_EQ(0, rtmp_client_dns_time(k.c));
    EXPECT_EQ(server.port(), k.r->Link.port) << "the port comes from the preset address";
    ASSERT_TRUE(RTMP_ConnectStream(k.r, 0));
    EXPECT_EQ(RTMP_STAGE_PUBLISHED, rtmp_client_stage(k.c));
    EXPECT_EQ(-1, rtmp_client_first_error(k.c));
}

// nginx logs "deleteStream" when the client sends it and again when the
// connection goes; count the lines of one connection before its disconnect.
int delete_streams_before_disconnect(const std::string& log, const std::string& stream) {
    // First pass: find the connection that published the stream. From "... *7 publish:
    // name='normal'" the text between the blank before the star and the next blank gives "*7". If
    // several lines match, the last one counts.
    std::istringstream in(log);
    std::string line, conn;
    while (std::getline(in, line)) {
        if (line.find("publish: name='" + stream + "'") != std::string::npos) {
            size_t star = line.find(" *");
            conn = line.substr(star + 1, line.find(' ', star + 1) - star - 1);
        }
    }
    // -1 tells "not published yet" from "published, no deleteStream", which is 0; the caller polls
    // until the result is no longer negative.
    if (conn.empty()) {
        return -1;
    }
    std::istringstream again(log);
    int n = 0;
    while (std::getline(again, line)) {
        // The blanks on both sides keep "*1" from matching the lines of "*12".
        if (line.find(" " + conn + " ") == std::string::npos) {
            continue;
        }
        if (line.find("disconnect") != std::string::npos) {
            // Counting stops here, so the deleteStream that nginx logs at the end of the
            // connection stays out.
            return n;
        }
        n += line.find("deleteStream") != std::string::npos;
    }
    // No disconnect has been logged yet, so this is the count so far.
    return n;
}

TEST(LibrtmpSetup, CloseAfterAFailedSendSendsNoClosingCommands) {
    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    // The normal close is the control: it must show exactly one deleteStream, which gives the zero
    // of the second round its meaning.
    for (bool sendFailed : {false, true}) {
        SCOPED_TRACE(sendFailed ? "after a failed send" : "normal close");
        const std::string stream = sendFailed ? "failed" : "normal";
        {
            Client k;
            ASSERT_TRUE(k.setup(server.url(stream)));
            RTMP_EnableWrite(k.r);
            ASSERT_TRUE(RTMP_Connect(k.r, nullptr));
            ASSERT_TRUE(RTMP_ConnectStream(k.r, 0));
            if (sendFailed) {
                // The flag is set by hand on a healthy connection. The server could still receive
                // closing commands, so their absence comes from the flag and not from a dead
                // socket.
                rtmp_client_set_send_failed(k.c);
            }
            RTMP_Close(k.r);
            EXPECT_FALSE(RTMP_IsConnected(k.r));
        }
        ASSERT_TRUE(wait_for([&] { return delete_streams_before_disconnect(server.errorLog(), stream) >= 0 &&
                                          server.errorLog().find("disconnect") != std::string::npos; },
                             3s));
        // Gives late log lines time to arrive before the exact count is compared.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sendFailed ? 0 : 1, delete_streams_before_disconnect(server.errorLog(), stream));
    }
}

}  // namespace
