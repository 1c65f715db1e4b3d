// libFuzzer target for push addresses: the acceptance check, the masking for
// the log, and, for every address the check lets through, the RTMP client's
// URL set-up exactly as a connection attempt runs it (no connect). The
// client must end up with the host the check looked at, inside the buffer,
// and leave the address text as it was; every allocation is released by the
// close.
#include <librtmp/log.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "librtmp/rtmp_client.h"
#include "rtmp/rtmp_api.h"
#include "url_mask.h"

namespace {

bool inside(const AVal& v, const std::vector<char>& buffer) {
    if (v.av_len == 0) return true;
    return v.av_len > 0 && v.av_val >= buffer.data() &&
           v.av_val + v.av_len <= buffer.data() + buffer.size();
}

void check_mask(const char* url) {
    const std::string masked = mask_stream_url(url);
    const std::string in(url);
    // What stays is a prefix of the address (the user information aside), then at most the mask.
    if (in.find('@') == std::string::npos) {
        const std::string kept = masked.size() >= 3 && masked.compare(masked.size() - 3, 3, "***") == 0 &&
                                         in.compare(0, masked.size(), masked) != 0
                                     ? masked.substr(0, masked.size() - 3)
                                     : masked;
        if (in.compare(0, kept.size(), kept) != 0) __builtin_trap();
    }
    if (masked.size() > in.size() + 6) __builtin_trap();  // a mask for the user information and one for the name
}

void set_up(const char* url) {
    const size_t n = std::strlen(url);
    std::vector<char> buffer(url, url + n + 1);  // exact size, as the sink keeps it
    rtmp_client_t* client = rtmp_client_alloc();
    if (client == nullptr) return;
    RTMP* r = rtmp_client_rtmp(client);
    RTMP_Init(r);
    const int ok = RTMP_SetupURL(r, buffer.data());
    const bool options = std::strchr(url, ' ') != nullptr;
    // Without options nothing may change, and an accepted address always
    // parses; options are the client's to judge (conn= may not parse).
    if (!options && std::memcmp(buffer.data(), url, n + 1) != 0) __builtin_trap();
    if (!ok && !options) __builtin_trap();
    if (!ok) {
        RTMP_Close(r);
        rtmp_client_free(client);
        return;
    }
    if (!inside(r->Link.hostname, buffer) || (!inside(r->Link.app, buffer) && !(r->Link.lFlags & RTMP_LF_FAPU)))
        __builtin_trap();
    if (!(r->Link.lFlags & RTMP_LF_FTCU) && !inside(r->Link.tcUrl, buffer)) __builtin_trap();
    if (r->Link.port == 0 || r->Link.socksport != 0) __builtin_trap();

    // The host the client resolves is the one the check judged.
    const char* authority = url + 7;
    std::string expected;
    if (*authority == '[') {
        expected.assign(authority + 1, std::strchr(authority, ']'));
        struct in6_addr a6;
        if (inet_pton(AF_INET6, expected.c_str(), &a6) != 1) __builtin_trap();
    } else {
        expected.assign(authority, std::strcspn(authority, ":/"));
    }
    const std::string host(r->Link.hostname.av_val ? r->Link.hostname.av_val : "",
                           static_cast<size_t>(r->Link.hostname.av_len));
    if (host != expected || host.empty()) __builtin_trap();
    if (*authority != '[' && host.find_first_of("@[]?") != std::string::npos) __builtin_trap();

    rtmp_conn_info_t info;
    if (!rtmp_get_conn_info(client, &info)) __builtin_trap();
    if (std::strncmp(info.url, url, 255) != 0 || std::strlen(info.url) > 255 || info.host != host || info.stage != RTMP_STAGE_URL || info.port == 0)
        __builtin_trap();

    RTMP_Close(r);
    rtmp_client_free(client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Often enough with the scheme, so the checks past it are reached.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) text.replace(0, 1, "rtmp://");
    const char* url = text.c_str();

    check_mask(url);
    if (!rtmp_url_acceptable(url)) return 0;
    set_up(url);
    return 0;
}
