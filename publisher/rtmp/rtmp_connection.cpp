/* The connection-level helpers of rtmp_api.h: which push addresses the RTMP
 * client may see, and what a connection attempt recorded. */
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "librtmp/rtmp_client.h"
#include "rtmp/rtmp_api.h"

namespace {

constexpr size_t kMaxUrlLength = 255;

}  // namespace

bool rtmp_url_acceptable(const char* url) {
    if (!url) {
        return false;
    }
    const size_t n = std::strlen(url);
    if (n <= 7 || n > kMaxUrlLength || strncasecmp(url, "rtmp://", 7) != 0) {
        return false;
    }
    /* A blank starts the client's option list ("socks=", "tcUrl=", ...),
     * which would redirect the connection: the address is refused, not cut. */
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    const char* host = url + 7;
    if (*host == '[') {
        const char* close = std::strchr(host, ']');
        if (!close || close - host - 1 <= 0 || close - host - 1 >= INET6_ADDRSTRLEN) {
            return false;
        }
        char literal[INET6_ADDRSTRLEN];
        std::memcpy(literal, host + 1, static_cast<size_t>(close - host - 1));
        literal[close - host - 1] = '\0';
        struct in6_addr a6;
        if (inet_pton(AF_INET6, literal, &a6) != 1) {
            return false;
        }
        const char next = close[1];
        return next == '\0' || next == ':' || next == '/';
    }
    /* A host name without user information (the client does not read it and
     * would take it for the host). The client's host ends at the first ':'
     * or '/' only, so a '?' before them would hand it a name that was never
     * looked at here ("rtmp://a?@b/..."). */
    const size_t hostLen = std::strcspn(host, ":/");
    const size_t authorityLen = std::strcspn(host, "/?");
    if (hostLen == 0) {
        return false;
    }
    for (size_t i = 0; i < hostLen; ++i) {
        if (host[i] == '?') {
            return false;
        }
    }
    for (size_t i = 0; i < authorityLen; ++i) {
        if (host[i] == '@' || host[i] == '[' || host[i] == ']') {
            return false;
        }
    }
    return true;
}

bool rtmp_get_conn_info(const void* eventParam, rtmp_conn_info_t* out) {
    if (!eventParam || !out) {
        return false;
    }
    rtmp_client_t* client = const_cast<rtmp_client_t*>(static_cast<const rtmp_client_t*>(eventParam));
    RTMP* r = rtmp_client_rtmp(client);
    std::memset(out, 0, sizeof(*out));
    std::snprintf(out->ip, sizeof(out->ip), "%s", rtmp_client_ip_text(client));
    if (r->Link.hostname.av_val && r->Link.hostname.av_len > 0) {
        const int n = r->Link.hostname.av_len < static_cast<int>(sizeof(out->host)) - 1
                          ? r->Link.hostname.av_len
                          : static_cast<int>(sizeof(out->host)) - 1;
        std::memcpy(out->host, r->Link.hostname.av_val, static_cast<size_t>(n));
        out->host[n] = '\0';
    }
    std::snprintf(out->url, sizeof(out->url), "%s", rtmp_client_url(client));
    std::memcpy(&out->connectAddr, rtmp_client_address(client), sizeof(out->connectAddr));
    out->stage = rtmp_client_stage(client);
    out->firstError = rtmp_client_first_error(client);
    out->dnsTime = rtmp_client_dns_time(client);
    out->port = r->Link.port;
    return true;
}

