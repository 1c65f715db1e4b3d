// A real RTMP server for tests: Debian's nginx with its RTMP module, started
// in the foreground (no daemon, no master process) from a temporary prefix
// on a free loopback port, stopped by its own PID. Every server run records
// what it receives ("record all") into its own folder, so a restart keeps the
// recording of the run before it.
//
//   testutil::NginxRtmpServer server;
//   ASSERT_TRUE(server.Start()) << server.last_error();
//   publish to server.url("s1") ...
//   std::string flv = server.WaitForRecording("s1");
//
// Nothing here depends on GoogleTest; every wait is bounded.
#ifndef ZRVK_NGINX_FIXTURE_H
#define ZRVK_NGINX_FIXTURE_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testutil {

class TempDir;

// A loopback TCP port that was free a moment ago (bound and released).
int free_tcp_port();

class NginxRtmpServer {
public:
    struct Options {
        std::string app = "live";     // application name: rtmp://host:port/<app>/<stream>
        bool record = true;           // "record all" into a folder per run
        bool listenIPv6 = true;       // also listen on [::1] (when the host has IPv6 loopback)
        int port = 0;                 // 0: pick a free port (kept across restarts)
        std::string extraAppConfig;   // more directives inside the application block
        std::string extraTopConfig;   // more top-level blocks (e.g. an http block)
        int startTimeoutMs = 10000;   // Start() waits this long for the port to accept
        std::string httpRoot;         // when set, also serves this folder over HTTP (httpUrl())
    };

    NginxRtmpServer();
    explicit NginxRtmpServer(const Options& options);
    ~NginxRtmpServer();  // Stop()

    NginxRtmpServer(const NginxRtmpServer&) = delete;
    NginxRtmpServer& operator=(const NginxRtmpServer&) = delete;

    // Starts a new run (the first, or the next after Stop()). False with
    // last_error() when nginx is missing, exits, or the port never accepts.
    bool Start();
    // Graceful stop (SIGQUIT), then SIGTERM and SIGKILL when it lingers; waits
    // for the process. True when it is gone. Safe to call when not running.
    bool Stop(int timeoutMs = 5000);
    // Stop() then Start() on the same port.
    bool Restart();
    bool running() const { return m_pid > 0; }

    int port() const { return m_port; }
    // http://127.0.0.1:<http port>/<path> of a file under Options::httpRoot.
    std::string httpUrl(const std::string& path) const;
    pid_t pid() const { return m_pid; }
    int run() const { return m_run; }                 // 1 for the first run
    const std::string& app() const { return m_options.app; }
    bool hasIPv6() const { return m_ipv6; }           // listening on [::1] too
    // rtmp://<host>:<port>/<app>/<stream>; an IPv6 host is bracketed.
    std::string url(const std::string& stream, const std::string& host = "127.0.0.1") const;

    const std::string& prefix() const;                // the temporary nginx prefix
    std::string recordDir(int run = 0) const;         // 0: the current run
    // Path of the recording of `stream` in `run` (0: current), existing or not.
    std::string recordedFile(const std::string& stream, int run = 0) const;
    // Waits until the recording of `stream` exists and has stopped growing
    // for `quietMs`; returns its path, or "" after `timeoutMs`.
    std::string WaitForRecording(const std::string& stream, int run = 0, int timeoutMs = 10000,
                                 int quietMs = 400) const;
    // Text of nginx's error log (all runs).
    std::string errorLog() const;
    const std::string& last_error() const { return m_error; }

private:
    bool writeConfig();
    bool waitForPort(int timeoutMs);

    Options m_options;
    std::unique_ptr<TempDir> m_dir;
    int m_port = 0;
    int m_httpPort = 0;
    pid_t m_pid = -1;
    int m_run = 0;
    bool m_ipv6 = false;
    std::string m_error;
};

}  // namespace testutil

#endif
