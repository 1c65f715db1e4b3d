/* Logger set-up for the facade over the process logger: named loggers with
 * their own file (in a folder, as "<name>.log"), file level, level and line
 * callback. Logger 0 is the transport's (the publishing core's lines). */
#ifndef ZRVK_COMMON_LOG_ENTRY_H
#define ZRVK_COMMON_LOG_ENTRY_H

#include "ZRVKDictionary.h"

#include <cstdint>
#include <functional>
#include <string>

/* A logger's lines: level and text. */
using ZRVKLoggerCallback = std::function<void(int64_t level, const std::string& content)>;

class ZRVKCommonLogEntry {
public:
    /* The id of the logger `name` (made on first use), -1 when none can be made. */
    static int32_t createLogger(const std::string& name);
    /* Writes the logger's lines to "<folder>/<name>.log" (the folder is made
     * when missing); false when that fails. */
    static bool setLoggerFilePath(const std::string& folder, int32_t loggerId);
    static bool setLoggerFileLevel(int64_t level, int32_t loggerId);
    static bool setLoggerLevel(int64_t level, int32_t loggerId);
    /* Empty removes the callback. */
    static bool setLoggerCallback(ZRVKLoggerCallback callback, int32_t loggerId);
    static void printLogger(int32_t loggerId, int64_t loggerLevel, const std::string& content);
    /* The content, a blank and the dictionary as JSON. */
    static void printLogger(int32_t loggerId, int64_t loggerLevel, const std::string& content,
                            const ZRVKDictionary& dict);
    static int32_t transportLoggerId() { return 0; }
};

#endif
