/*
 * Keeps one process-wide logger id and passes the facade's lines through it to ZRVKCommonLogEntry.
 * The id starts at -1 and is set once, by the first setLogLevel that manages to create the logger;
 * the printing and callback functions read it atomically and return quietly while it is -1. A
 * callback given before that is not remembered, so setLogLevel has to come first.
 */
#include "logging/ZRVKLiveLogger.h"

#include "ZRVKCommonPrefs.h"
#include "zrvk_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<int32_t> g_liveLogerId{-1};
std::mutex g_createMutex;  /* one creation when first calls race */
}  // namespace

int32_t ZRVKLiveLogger::liveLogerId() { return g_liveLogerId.load(); }

void ZRVKLiveLogger::setLogLevel(int64_t level) {
    if (level < ZLOG_LEVEL_TRACE || level > ZLOG_LEVEL_FATAL) {
        // The loggers know levels 0-6 only; anything else would leave their
        // level undefined.
        ZLOGW("setLogLevel: level %lld refused (0-6)", static_cast<long long>(level));
        zrvk_live_log(kError, "setLogLevel: level %lld refused (0-6)", static_cast<long long>(level));
        return;
    }
    {
        // The id is tested under the lock, so the second of two racing first calls finds the
        // logger already made. When creation fails the id stays -1 and a later call tries again.
        std::lock_guard<std::mutex> lock(g_createMutex);
        if (g_liveLogerId.load() == -1) {
            const int32_t id = ZRVKCommonLogEntry::createLogger("zrvk_live_log");
            if (id != -1) {
                const std::string folder = ZRVKCommonPrefs::sharedPrefs()->loggerFileOutputDirectory();
                for (int32_t logger : {id, ZRVKCommonLogEntry::transportLoggerId()}) {
                    ZRVKCommonLogEntry::setLoggerFilePath(folder, logger);
                    ZRVKCommonLogEntry::setLoggerFileLevel(2, logger);
                }
                // Stored last: other threads read the id without the lock and must not find a
                // logger whose file path and file level are still unset.
                g_liveLogerId.store(id);
            }
        }
    }
    const int32_t id = g_liveLogerId.load();
    if (id == -1) return;
    ZRVKCommonLogEntry::setLoggerLevel(level, id);
    ZRVKCommonLogEntry::setLoggerLevel(level, ZRVKCommonLogEntry::transportLoggerId());
}

void ZRVKLiveLogger::setLogOutputCallBack(ZRVKLoggerCallback callback) {
    const int32_t id = g_liveLogerId.load();
    if (!callback || id == -1) return;
    ZRVKCommonLogEntry::setLoggerCallback(callback, id);
    ZRVKCommonLogEntry::setLoggerCallback(callback, ZRVKCommonLogEntry::transportLoggerId());
}

void ZRVKLiveLogger::printLogger(int64_t level, const std::string& content) {
    const int32_t id = g_liveLogerId.load();
    if (id == -1 || content.empty()) return;
    ZRVKCommonLogEntry::printLogger(id, level, content);
}

void ZRVKLiveLogger::printLogger(int64_t level, const std::string& content, const ZRVKDictionary& dict) {
    const int32_t id = g_liveLogerId.load();
    if (id == -1) return;
    ZRVKCommonLogEntry::printLogger(id, level, content, dict);
}

void zrvk_live_log(int64_t level, const char* format, ...) {
    const int32_t id = g_liveLogerId.load();
    // The range test comes before the cast to int, so a large 64-bit level cannot wrap into a
    // valid one.
    if (id == -1 || level < ZLOG_LEVEL_TRACE || level > ZLOG_LEVEL_FATAL || !zrvk_log_enabled(id, int(level))) return;
    char line[ZLOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    // Longer text is cut to the buffer and still terminated; only a negative result, a formatting
    // error, drops the line.
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    ZRVKLiveLogger::printLogger(level, line);
}
