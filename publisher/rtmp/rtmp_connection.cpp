/* The connection-level helpers of rtmp_api.h: which push addresses the RTMP
 * client may see, and what a connection attempt recorded. */
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "librtmp/rtmp_client.h"
#include "rtmp/rtmp_api.h"
#include "zrvk_log.h"
#include <string>

namespace {

/* Whether the client's URL parser finds an application and a stream name
 * in `path` (the text behind the host's "/", without client options). */
void parse_path(const std::string& path, bool* app, bool* name) {
    *app = false;
    *name = false;
    if (path.empty()) {
        return;
    }
    const size_t ques = path.find('?');
    if (ques != std::string::npos && path.find("slist=") != std::string::npos) {
        /* Everything is the application; the name comes from slist=. */
        *app = true;
        *name = path.find("slist=") + 6 < path.size();
        return;
    }
    size_t appEnd;
    if (path.compare(0, 9, "ondemand/") == 0) {
        appEnd = 8;
    } else {
        const size_t s2 = path.find('/');
        const size_t s3 = s2 == std::string::npos ? std::string::npos : path.find('/', s2 + 1);
        const size_t s4 = s3 == std::string::npos ? std::string::npos : path.find('/', s3 + 1);
        appEnd = s4 != std::string::npos ? s4 : s3 != std::string::npos ? s3 : s2 != std::string::npos ? s2 : path.size();
    }
    *app = appEnd > 0;
    size_t nameStart = appEnd;
    if (nameStart < path.size() && path[nameStart] == '/') {
        ++nameStart;
    }
    *name = nameStart < path.size();
}

bool refuse(const char* why) {
    ZLOGW("RTMP push address refused: %s", why);
    return false;
}

}  // namespace

bool rtmp_url_acceptable(const char* url) {
    if (!url) {
        return false;
    }
    const size_t n = std::strlen(url);
    if (n <= 7 || strncasecmp(url, "rtmp://", 7) != 0) {
        return refuse("not an rtmp:// address");
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7F) {
            return refuse("control character");
        }
    }
    /* A blank starts the client's options (name=value pairs, its own rules). */
    const char* blank = std::strchr(url, ' ');
    const std::string address(url, blank ? static_cast<size_t>(blank - url) : n);
    bool optionApp = false;
    bool optionName = false;
    if (blank) {
        const std::string options(blank + 1);
        size_t pos = 0;
        while (pos < options.size()) {
            size_t end = options.find(' ', pos);
            if (end == std::string::npos) {
                end = options.size();
            }
            const std::string option = options.substr(pos, end - pos);
            pos = end + 1;
            const size_t eq = option.find('=');
            if (option.empty()) {
                continue;
            }
            if (eq == std::string::npos) {
                break;  /* the client stops reading options here */
            }
            const std::string key = option.substr(0, eq);
            if (key == "socks") {
                return refuse("the socks option is not supported (no proxy negotiation is built)");
            }
            if (key == "app" && eq + 1 < option.size()) {
                optionApp = true;
            }
            if (key == "playpath" && eq + 1 < option.size()) {
                optionName = true;
            }
        }
    }

    const char* host = address.c_str() + 7;
    size_t authority;  /* length of host[:port] */
    if (*host == '[') {
        const char* close = std::strchr(host, ']');
        if (!close || close - host - 1 <= 0 || close - host - 1 >= INET6_ADDRSTRLEN) {
            return refuse("bad IPv6 host");
        }
        char literal[INET6_ADDRSTRLEN];
        std::memcpy(literal, host + 1, static_cast<size_t>(close - host - 1));
        literal[close - host - 1] = '\0';
        struct in6_addr a6;
        if (inet_pton(AF_INET6, literal, &a6) != 1) {
            return refuse("bad IPv6 host");
        }
        const char next = close[1];
        if (next != '\0' && next != ':' && next != '/') {
            return refuse("bad IPv6 host");
        }
        authority = static_cast<size_t>(close - host) + 1 + std::strcspn(close + 1, "/");
    } else {
        /* A host name without user information (the client does not read it and
         * would take it for the host). The client's host ends at the first ':'
         * or '/' only, so a '?' before them would hand it a name that was never
         * looked at here ("rtmp://a?@b/..."). */
        const size_t hostLen = std::strcspn(host, ":/");
        const size_t authorityLen = std::strcspn(host, "/?");
        if (hostLen == 0) {
            return refuse("no host");
        }
        if (hostLen > 255) {
            return refuse("host name longer than 255 characters");  /* the client would drop it */
        }
        for (size_t i = 0; i < hostLen; ++i) {
            if (host[i] == '?') {
                return refuse("bad host");
            }
        }
        for (size_t i = 0; i < authorityLen; ++i) {
            if (host[i] == '@' || host[i] == '[' || host[i] == ']') {
                return refuse("user information or brackets in the host");
            }
        }
        authority = std::strcspn(host, "/");
    }
    /* Without an application the client's connect command would copy from
     * nowhere; without a stream name there is nothing to publish. */
    if (host[authority] != '/') {
        return refuse("no application");
    }
    bool app = false;
    bool name = false;
    parse_path(std::string(host + authority + 1), &app, &name);
    if (!app && !optionApp) {
        return refuse("no application");
    }
    if (!name && !optionName) {
        return refuse("no stream name");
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

