#include "ZRVKToolDeviceModel.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <strings.h>

namespace {
std::mutex g_mutex;
std::string g_model;
std::atomic<double> g_version{12.0};

/* "iphoneN,M" (prefix in any case) into N and M. */
bool parse_model(const std::string& text, long* major, long* minor) {
    static const char kPrefix[] = "iphone";
    const size_t n = sizeof kPrefix - 1;
    if (text.size() <= n || strncasecmp(text.c_str(), kPrefix, n) != 0) return false;
    size_t i = n;
    auto number = [&](long* out) {
        if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
        long v = 0;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
            if (v > 100000) return false;
            v = v * 10 + (text[i++] - '0');
        }
        *out = v;
        return true;
    };
    if (!number(major)) return false;
    if (i >= text.size() || text[i] != ',') return false;
    ++i;
    return number(minor) && i == text.size();
}
}  // namespace

bool ZRVKToolDeviceModel::isDeviceBelowModel(const std::string& model) {
    long a, b, x, y;
    const std::string current = deviceModel();
    if (!parse_model(current, &a, &b) || !parse_model(model, &x, &y)) return false;
    return a < x || (a == x && b < y);
}

void ZRVKToolDeviceModel::setDeviceModel(const std::string& model) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_model = model;
}

std::string ZRVKToolDeviceModel::deviceModel() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_model;
}

void ZRVKToolDeviceModel::setPlatformVersion(double version) { g_version.store(version); }
double ZRVKToolDeviceModel::platformVersion() { return g_version.load(); }
