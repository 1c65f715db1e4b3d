// Shared pieces of the RTMP transport tests: an event recorder that serves
// as the weak context of a writer or sink, loopback addresses, playing a
// stream back; bounded waits and silent listeners from the test support.
#ifndef ZRVK_RTMP_TEST_COMMON_H
#define ZRVK_RTMP_TEST_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "librtmp/rtmp_client.h"
#include "rtmp/rtmp_api.h"
#include "silent_listener.h"
#include "test_util.h"
#include "zrvk_object.h"

namespace rtmptest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::SilentListener;
using testutil::wait_for;

inline int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Records every event with a copy of the connection state (events 1 and 2)
// and the dropped count (event 10).
class EventLog : public Object {
public:
    struct Event {
        EEvent event;
        bool hasInfo = false;
        rtmp_conn_info_t info{};
        uint32_t dropped = 0;
        Clock::time_point when;
    };

    static void Callback(EEvent event, const void* param, const std::weak_ptr<Object>& context) {
        auto self = lock_as<EventLog>(context);
        if (!self) {
            return;
        }
        Event e;
        e.event = event;
        e.when = Clock::now();
        if (event == EEVENT_CONNECTED || event == EEVENT_CONNECT_FAILED) {
            e.hasInfo = rtmp_get_conn_info(param, &e.info);
        }
        if (event == EEVENT_FRAMES_DROPPED && param) {
            e.dropped = *static_cast<const uint32_t*>(param);
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(e);
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Event> of(EEvent kind) const {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.event == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    size_t count(EEvent kind) const { return of(kind).size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

inline sockaddr_storage loopback_address(int family, int port) {
    sockaddr_storage s{};
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
    }
    return s;
}

// Plays the live stream at `url` for `ms` milliseconds (it must be publishing
// already) and keeps what the client's reader makes of it: an FLV file, with
// the metadata the server hands to players. False when playing failed.
inline bool play_capture(const std::string& url, int ms, std::vector<uint8_t>& flv) {
    rtmp_client_t* client = rtmp_client_alloc();
    if (!client) {
        return false;
    }
    RTMP* r = rtmp_client_rtmp(client);
    RTMP_Init(r);
    r->Link.timeout = 2;
    std::string buffer = url;
    bool ok = RTMP_SetupURL(r, &buffer[0]) != 0;
    if (ok) {
        r->Link.lFlags |= RTMP_LF_LIVE;
        RTMP_SetBufferMS(r, 3600 * 1000);
        ok = RTMP_Connect(r, nullptr) && RTMP_ConnectStream(r, 0);
    }
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<char> chunk(64 * 1024);
    while (ok && Clock::now() < end) {
        const int n = RTMP_Read(r, chunk.data(), static_cast<int>(chunk.size()));
        if (n <= 0) {
            break;
        }
        flv.insert(flv.end(), chunk.begin(), chunk.begin() + n);
    }
    RTMP_Close(r);
    rtmp_client_free(client);
    return ok && !flv.empty();
}

}  // namespace rtmptest

#endif
