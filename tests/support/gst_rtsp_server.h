// GStreamer 1.22's RTSP server as a test peer: tests/support/gst_rtsp_server.py (run
// by /usr/bin/python3, which has the gi bindings) serves one mount on a free
// loopback port, and is stopped by its own PID.
//
//   testutil::GstRtspServer server("( videotestsrc ... ! rtph264pay name=pay0 pt=96 )");
//   ASSERT_TRUE(server.Start()) << server.last_error();
//   open server.url() ...
//
// Options::dropAt drops, once each, the first whole H.264 P-frame (every
// RTP packet the payloader pushes for it at once) whose time stamp reaches
// each given second: scripted loss inside the served pipeline, per client
// (every client gets its own pipeline, starting from the beginning).
// Nothing here depends on GoogleTest; every wait is bounded.
#ifndef ZRVK_GST_RTSP_SERVER_H
#define ZRVK_GST_RTSP_SERVER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testutil {

class TempDir;

class GstRtspServer {
public:
    struct Options {
        std::vector<double> dropAt;   // seconds of stream time (video payloader "pay0")
        bool shared = false;          // one pipeline for all clients
        int startTimeoutMs = 15000;
    };

    explicit GstRtspServer(const std::string& launch);
    GstRtspServer(const std::string& launch, const Options& options);
    ~GstRtspServer();  // Stop()

    GstRtspServer(const GstRtspServer&) = delete;
    GstRtspServer& operator=(const GstRtspServer&) = delete;

    // False with last_error() when python3, gi or GstRtspServer are missing
    // or the server never reports that it listens.
    bool Start();
    void Stop();

    int port() const { return m_port; }
    std::string url() const;  // rtsp://127.0.0.1:<port>/test
    // The server's output: "dropped <n> packets at <seconds>" per drop.
    std::string log() const;
    const std::string& last_error() const { return m_error; }

private:
    std::string m_launch;
    Options m_options;
    std::unique_ptr<TempDir> m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_error;
};

}  // namespace testutil

#endif  // ZRVK_GST_RTSP_SERVER_H
