/* Process logger of the companion layer.
 *
 * Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 alarm, 6 fatal.
 * The ZLOG macros first ask whether the level is enabled for logger 0, then
 * format into an 8,192-byte buffer (longer text is cut, always NUL-ended) and
 * hand the line over with __FILE__ and __LINE__.
 * Outputs: stderr (on by default), an optional file, an optional callback.
 * Default level info; the environment variable ZRVK_LOG_LEVEL (0-6 or a
 * level name) overrides it when the logger is first used, ZRVK_LOG_FILE names
 * a file to append to. Usable from C and C++. */
#ifndef ZRVK_LOG_H
#define ZRVK_LOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZLOG_LEVEL_TRACE = 0,
    ZLOG_LEVEL_DEBUG = 1,
    ZLOG_LEVEL_INFO = 2,
    ZLOG_LEVEL_WARN = 3,
    ZLOG_LEVEL_ERROR = 4,
    ZLOG_LEVEL_ALARM = 5,
    ZLOG_LEVEL_FATAL = 6
};

#define ZLOG_BUFFER_SIZE 8192 /* bytes of one formatted line, NUL included */
#define ZLOG_MAIN_LOGGER 0    /* logger id the ZLOG macros write to */
#define ZLOG_MAX_LOGGERS 16   /* logger ids 0..15 */

/* Line callback: level, formatted text (no prefix, no newline), source file and line, context. */
typedef void (*zrvk_log_callback)(int level, const char* text, const char* file, int line, void* context);

/* True when `level` is written for logger `logger_id`. */
int zrvk_log_enabled(int logger_id, int level);
/* Formats into an 8,192-byte buffer and writes the line (no level test). */
void zrvk_log_printf(int logger_id, int level, const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
/* va_list form of zrvk_log_printf. */
void zrvk_log_vprintf(int logger_id, int level, const char* file, int line, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#define ZLOG_AT(level, ...)                                                        \
    do {                                                                           \
        if (zrvk_log_enabled(ZLOG_MAIN_LOGGER, (level)))                           \
            zrvk_log_printf(ZLOG_MAIN_LOGGER, (level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define ZLOGT(...) ZLOG_AT(ZLOG_LEVEL_TRACE, __VA_ARGS__)
#define ZLOGD(...) ZLOG_AT(ZLOG_LEVEL_DEBUG, __VA_ARGS__)
#define ZLOGI(...) ZLOG_AT(ZLOG_LEVEL_INFO, __VA_ARGS__)
#define ZLOGW(...) ZLOG_AT(ZLOG_LEVEL_WARN, __VA_ARGS__)
#define ZLOGE(...) ZLOG_AT(ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define ZLOGA(...) ZLOG_AT(ZLOG_LEVEL_ALARM, __VA_ARGS__)
#define ZLOGF(...) ZLOG_AT(ZLOG_LEVEL_FATAL, __VA_ARGS__)

#ifdef __cplusplus
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/* Line callback of one logger: level and formatted text. */
using zrvk_logger_line_callback = std::function<void(int level, const char* text)>;

/* The process logger; every output and level lives here. Thread-safe. */
class ILog4zManager {
public:
    static ILog4zManager* getInstance();

    /* True when `level` is written for `logger_id` (unknown ids: false). */
    bool isLoggerEnable(int logger_id, int level) const;
    /* Writes one already formatted line; false when the level is off. */
    bool pushLog(int logger_id, int level, const char* text, const char* file, int line);
    /* Sets the lowest written level of one logger (0-6); false for bad arguments. */
    bool setLoggerLevel(int logger_id, int level);
    /* Lowest written level of one logger, -1 for an unknown id. */
    int getLoggerLevel(int logger_id) const;
    /* Appends to `path` from now on; null or "" closes the file. False when it cannot be opened. */
    bool setLoggerFile(const char* path);
    /* Switches the stderr output. */
    void setStderrOutput(bool enabled);
    /* Installs the line callback (null removes it). After it returns the old callback no longer runs. */
    void setLoggerCallback(zrvk_log_callback callback, void* context);
    /* The installed callback and context (null when none). */
    void getLoggerCallback(zrvk_log_callback* callback, void** context) const;

    /* Named loggers beside logger 0. The id of the logger called `name`,
     * made on first use (level info, no file, no callback); -1 for an
     * empty name or when all ids are taken. Logger 0 is "main". */
    int createLogger(const char* name);
    /* The name of a logger, "" for an unknown id. */
    std::string getLoggerName(int logger_id) const;
    /* One logger's own file, appended to from now on, beside the process
     * outputs; null or "" closes it. False for a bad id or an unopenable path. */
    bool setLoggerFile(int logger_id, const char* path);
    /* Lowest level written to that logger's own file (default info). */
    bool setLoggerFileLevel(int logger_id, int level);
    /* One logger's own line callback (empty removes it); after it returns
     * the old one no longer runs. False for a bad id. */
    bool setLoggerLineCallback(int logger_id, zrvk_logger_line_callback callback);

    ILog4zManager(const ILog4zManager&) = delete;
    ILog4zManager& operator=(const ILog4zManager&) = delete;

private:
    ILog4zManager();
    ~ILog4zManager();
    struct Impl;
    Impl* m_impl;
};

namespace zrvk {

/* Test helper: captures every written line while it lives (restores the previous callback when it goes). */
class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
        std::string file;
        int line;
    };
    explicit LogCapture(int level = ZLOG_LEVEL_TRACE); /* sets logger 0 to `level` while it lives; earlier callbacks still get lines */
    ~LogCapture();
    std::vector<Line> Lines() const;
    bool Contains(const std::string& fragment) const;          /* any captured line contains it */
    size_t Count(const std::string& fragment) const;           /* lines that contain it */
    void Clear();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    static void OnLine(int level, const char* text, const char* file, int line, void* context);
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    int m_savedLevel;
    zrvk_log_callback m_prevCallback = nullptr;
    void* m_prevContext = nullptr;
};

}  // namespace zrvk
#endif

#endif
