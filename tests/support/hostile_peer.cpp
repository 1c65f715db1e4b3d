#include "hostile_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testutil {

HostilePeer::HostilePeer(const std::string& behaviour, int seconds) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zrvk-peer-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        m_error = "no temporary folder";
        return;
    }
    m_dir = tmpl;
    m_out = m_dir + "/out.txt";
    const std::string portFile = m_dir + "/port";
    const std::string script = std::string(ZRVK_SOURCE_DIR) + "/tests/support/hostile_rtmp_peer.py";
    const std::string secs = std::to_string(seconds);
    if (access("/usr/bin/python3", X_OK) != 0) {
        m_error = "/usr/bin/python3 is missing";
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        const int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl("/usr/bin/python3", "python3", script.c_str(), behaviour.c_str(), portFile.c_str(), secs.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (m_pid < 0) {
        m_error = "fork failed";
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            m_port = port;
            return;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "the peer exited: " + output();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "the peer did not listen within 10 s: " + output();
}

HostilePeer::~HostilePeer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (!m_dir.empty()) {
        unlink((m_dir + "/port").c_str());
        unlink(m_out.c_str());
        rmdir(m_dir.c_str());
    }
}

std::string HostilePeer::output() const {
    std::ifstream in(m_out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testutil
