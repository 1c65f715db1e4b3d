#include "url_mask.h"

namespace {

const char kMask[] = "***";

// Where the RTMP client's application ends inside `path` (the text after the
// host's "/"): "app", "app/instance" or "app/instance/more" as its URL parser
// takes it, so that what follows is the stream name.
size_t application_end(const std::string& path) {
    const size_t s2 = path.find('/');
    if (s2 == std::string::npos) return path.size();
    const size_t s3 = path.find('/', s2 + 1);
    if (s3 == std::string::npos) return s2;
    const size_t s4 = path.find('/', s3 + 1);
    return s4 == std::string::npos ? s3 : s4;
}

}  // namespace

std::string mask_stream_url(const char* url) {
    if (url == nullptr) return std::string();
    const std::string in(url);

    size_t authority = 0;
    const size_t scheme = in.find("://");
    if (scheme != std::string::npos) authority = scheme + 3;

    // The authority ends at the first path, query, fragment or option separator.
    size_t authorityEnd = in.find_first_of("/?# \t", authority);
    if (authorityEnd == std::string::npos) authorityEnd = in.size();

    std::string out = in.substr(0, authority);
    const std::string host = in.substr(authority, authorityEnd - authority);
    const size_t at = host.rfind('@');
    if (at != std::string::npos) {
        out += kMask;
        out += host.substr(at);
    } else {
        out += host;
    }
    if (authorityEnd == in.size()) return out;
    if (in[authorityEnd] != '/') {
        out += kMask;  // a query or options right behind the host
        return out;
    }

    // Path: the application stays, the stream name goes with whatever
    // follows it (query, fragment, client options). Without a stream name
    // the client's application has taken it ("live/key/"): then everything
    // behind the application's first part goes.
    const std::string rest = in.substr(authorityEnd + 1);
    size_t cut = rest.find_first_of("?# \t");
    if (cut == std::string::npos) cut = rest.size();
    const std::string path = rest.substr(0, cut);
    size_t appEnd = application_end(path);
    size_t nameStart = appEnd < path.size() ? appEnd + 1 : path.size();
    if (nameStart >= path.size()) {
        const size_t first = path.find('/');
        if (first != std::string::npos && first + 1 < path.size()) {
            appEnd = first;
            nameStart = first + 1;
        }
    }
    out += '/';
    if (nameStart >= rest.size()) {
        out += rest;  // nothing behind the application
        return out;
    }
    if (nameStart == path.size()) {
        // No name; a query, fragment or options follow, which the client
        // reads as part of a lone application.
        if (path.find('/') != std::string::npos) out += path;
    } else {
        out += rest.substr(0, nameStart);
    }
    out += kMask;
    return out;
}
