#include "nginx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace testutil {

namespace {

constexpr const char* kModulePath = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

bool connect_loopback(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    close(fd);
    return rc == 0;
}

// True when a socket can be bound on ::1 (the host has IPv6 loopback).
bool have_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

NginxRtmpServer::NginxRtmpServer() : NginxRtmpServer(Options()) {}

NginxRtmpServer::NginxRtmpServer(const Options& options)
    : m_options(options), m_dir(new TempDir("zrvk-nginx")), m_port(options.port) {}

NginxRtmpServer::~NginxRtmpServer() { Stop(); }

const std::string& NginxRtmpServer::prefix() const { return m_dir->path(); }

std::string NginxRtmpServer::recordDir(int run) const {
    return m_dir->file("rec-" + std::to_string(run > 0 ? run : m_run));
}

std::string NginxRtmpServer::recordedFile(const std::string& stream, int run) const {
    return recordDir(run) + "/" + stream + ".flv";
}

std::string NginxRtmpServer::url(const std::string& stream, const std::string& host) const {
    std::string h = host;
    if (h.find(':') != std::string::npos && h.front() != '[') {
        h = "[" + h + "]";
    }
    return "rtmp://" + h + ":" + std::to_string(m_port) + "/" + m_options.app + "/" + stream;
}

std::string NginxRtmpServer::httpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/" + path;
}

std::string NginxRtmpServer::errorLog() const {
    std::ifstream in(m_dir->file("error.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool NginxRtmpServer::writeConfig() {
    const std::string& d = m_dir->path();
    std::ostringstream c;
    c << "load_module " << kModulePath << ";\n"
      << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log info;\n"
      << "events { worker_connections 256; }\n"
      << "rtmp {\n"
      << "  access_log " << d << "/access.log;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << m_port << ";\n";
    if (m_ipv6) {
        c << "    listen [::1]:" << m_port << " ipv6only=on;\n";
    }
    c << "    application " << m_options.app << " {\n"
      << "      live on;\n"
      << "      idle_streams off;\n";
    if (m_options.record) {
        c << "      record all;\n"
          << "      record_path " << recordDir() << ";\n";
    } else {
        c << "      record off;\n";
    }
    c << m_options.extraAppConfig << "\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
    if (!m_options.httpRoot.empty()) {
        c << "http {\n"
          << "  access_log off;\n"
          << "  client_body_temp_path " << d << "/http-body;\n"
          << "  proxy_temp_path " << d << "/http-proxy;\n"
          << "  fastcgi_temp_path " << d << "/http-fastcgi;\n"
          << "  uwsgi_temp_path " << d << "/http-uwsgi;\n"
          << "  scgi_temp_path " << d << "/http-scgi;\n"
          << "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << m_httpPort << ";\n"
          << "    root " << m_options.httpRoot << ";\n"
          << "  }\n"
          << "}\n";
    }
    c << m_options.extraTopConfig << "\n";
    return write_text(m_dir->file("nginx.conf"), c.str());
}

bool NginxRtmpServer::waitForPort(int timeoutMs) {
    auto t0 = Clock::now();
    while (ms_since(t0) < timeoutMs) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_error = "nginx exited during start-up (status " + std::to_string(status) + "): " + errorLog();
            return false;
        }
        if (connect_loopback(AF_INET, m_port) && (!m_ipv6 || connect_loopback(AF_INET6, m_port)) &&
            (m_options.httpRoot.empty() || connect_loopback(AF_INET, m_httpPort))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "nginx did not accept on port " + std::to_string(m_port) + " within " + std::to_string(timeoutMs) +
              " ms: " + errorLog();
    return false;
}

bool NginxRtmpServer::Start() {
    if (running()) {
        return true;
    }
    m_error.clear();
    if (m_dir->path().empty()) {
        m_error = "no temporary directory";
        return false;
    }
    if (access(kModulePath, R_OK) != 0 || !have_tool("nginx")) {
        m_error = "nginx or its RTMP module is not installed";
        return false;
    }
    m_ipv6 = m_options.listenIPv6 && have_ipv6_loopback();
    const bool fixedPort = m_port > 0;
    // A picked port may be taken in between; pick again a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!fixedPort) {
            m_port = free_tcp_port();
            if (!m_options.httpRoot.empty()) {
                do m_httpPort = free_tcp_port();
                while (m_port > 0 && m_httpPort == m_port);
            }
            if (m_port <= 0 || (!m_options.httpRoot.empty() && m_httpPort <= 0)) {
                m_error = "no free port";
                return false;
            }
        }
        ++m_run;
        if (mkdir(recordDir().c_str(), 0755) != 0 && errno != EEXIST) {
            m_error = "cannot create " + recordDir();
            return false;
        }
        if (!writeConfig()) {
            m_error = "cannot write nginx.conf";
            return false;
        }
        const std::string d = m_dir->path();
        const std::string conf = d + "/nginx.conf";
        const std::string errLog = d + "/error.log";
        pid_t pid = fork();
        if (pid < 0) {
            m_error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            // Own process group, so that a stop reaches nothing else.
            setpgid(0, 0);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", errLog.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        m_pid = pid;
        if (waitForPort(m_options.startTimeoutMs)) {
            return true;
        }
        Stop(1000);
        const bool portTaken = m_error.find("Address already in use") != std::string::npos;
        if (fixedPort || !portTaken) {
            return false;
        }
    }
    return false;
}

bool NginxRtmpServer::Stop(int timeoutMs) {
    if (m_pid <= 0) {
        return true;
    }
    auto wait_gone = [this](int ms) {
        auto t0 = Clock::now();
        do {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (ms_since(t0) < ms);
        return false;
    };
    bool gone = false;
    // Graceful first: nginx finishes its recordings on SIGQUIT.
    if (kill(m_pid, SIGQUIT) == 0) {
        gone = wait_gone(timeoutMs);
    }
    if (!gone && kill(m_pid, SIGTERM) == 0) {
        gone = wait_gone(1000);
    }
    if (!gone) {
        kill(m_pid, SIGKILL);
        gone = wait_gone(2000);
    }
    m_pid = -1;
    return gone;
}

bool NginxRtmpServer::Restart() {
    Stop();
    return Start();
}

std::string NginxRtmpServer::WaitForRecording(const std::string& stream, int run, int timeoutMs,
                                              int quietMs) const {
    const std::string path = recordedFile(stream, run);
    auto t0 = Clock::now();
    int64_t last = -1;
    auto stableSince = Clock::now();
    while (ms_since(t0) < timeoutMs) {
        int64_t size = file_size(path);
        if (size != last) {
            last = size;
            stableSince = Clock::now();
        } else if (size > 0 && ms_since(stableSince) >= quietMs) {
            return path;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

}  // namespace testutil
