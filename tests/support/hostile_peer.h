// The scripted hostile RTMP server (hostile_rtmp_peer.py) as a child process
// on a free loopback port, stopped by its own pid when the object goes.
#ifndef ZRVK_TEST_HOSTILE_PEER_H
#define ZRVK_TEST_HOSTILE_PEER_H

#include <sys/types.h>

#include <string>

namespace testutil {

class HostilePeer {
public:
    // Starts `behaviour`; the peer exits on its own after `seconds`.
    HostilePeer(const std::string& behaviour, int seconds = 20);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    bool started() const { return m_port > 0; }
    int port() const { return m_port; }
    const std::string& error() const { return m_error; }
    // What the peer printed so far (one event per line).
    std::string output() const;

private:
    std::string m_dir;
    std::string m_out;
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_error;
};

}  // namespace testutil

#endif
