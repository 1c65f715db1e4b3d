/* The facade's logger: a named logger of the companion layer
 * ("zrvk_live_log"), made by the first setLogLevel, writing to a file in
 * the companion's log folder (level info and above) and to an optional
 * callback; the transport logger (the publishing core's) follows the same
 * level and callback. Lines printed before the logger exists are dropped.
 * Any thread. */
#ifndef ZRVK_LIVE_LOGGER_H
#define ZRVK_LIVE_LOGGER_H

#include "ZRVKCommonLogEntry.h"
#include "ZRVKDictionary.h"

#include <cstdint>
#include <string>

class ZRVKLiveLogger {
public:
    /* Levels of the facade's lines. */
    enum : int64_t { kDebug = 1, kInfo = 2, kError = 4 };

    /* Levels 0 (trace) to 6 (fatal); any other is refused with a log line. */
    static void setLogLevel(int64_t level);
    /* Ignored when empty or before the first setLogLevel. */
    static void setLogOutputCallBack(ZRVKLoggerCallback callback);
    /* Ignored for an empty text or before the first setLogLevel. */
    static void printLogger(int64_t level, const std::string& content);
    static void printLogger(int64_t level, const std::string& content, const ZRVKDictionary& dict);
    /* The facade logger's id; -1 until the first setLogLevel made it. */
    static int32_t liveLogerId();
};

/* printf-style facade line (formatted into the logger's 8,192-byte buffer). */
void zrvk_live_log(int64_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#endif
