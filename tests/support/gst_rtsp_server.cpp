#include "gst_rtsp_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "nginx_fixture.h"
#include "test_util.h"

namespace testutil {

namespace {

std::string text_of(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

GstRtspServer::GstRtspServer(const std::string& launch) : GstRtspServer(launch, Options()) {}

GstRtspServer::GstRtspServer(const std::string& launch, const Options& options)
    : m_launch(launch), m_options(options) {}

GstRtspServer::~GstRtspServer() { Stop(); }

std::string GstRtspServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/test"; }

std::string GstRtspServer::log() const { return m_dir ? text_of(m_dir->file("server.log")) : ""; }

bool GstRtspServer::Start() {
    Stop();
    m_dir = std::make_unique<TempDir>("zrvk-gst-rtsp");
    const std::string script = std::string(ZRVK_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py";
    std::string drops;
    for (double d : m_options.dropAt) drops += (drops.empty() ? "" : ",") + std::to_string(d);
    m_port = free_tcp_port();
    const std::string logPath = m_dir->file("server.log");
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        FILE* out = freopen(logPath.c_str(), "w", stdout);
        (void)out;
        dup2(1, 2);
        const std::string port = std::to_string(m_port);
        execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), m_launch.c_str(),
              m_options.shared ? "1" : "0", drops.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    const bool ready = wait_for(
        [&] {
            const std::string t = text_of(logPath);
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            return t.find("ready") != std::string::npos;
        },
        m_options.startTimeoutMs);
    if (!ready || m_pid < 0) {
        m_error = "GStreamer's RTSP server did not start (/usr/bin/python3 with gi and GstRtspServer 1.0, "
                  "gir1.2-gst-rtsp-server-1.0): " + text_of(logPath);
        Stop();
        return false;
    }
    return true;
}

void GstRtspServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

}  // namespace testutil
