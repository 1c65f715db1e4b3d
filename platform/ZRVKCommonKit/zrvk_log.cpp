#include "zrvk_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"};

bool valid_level(int level) { return level >= ZLOG_LEVEL_TRACE && level <= ZLOG_LEVEL_FATAL; }
bool valid_logger(int id) { return id >= 0 && id < ZLOG_MAX_LOGGERS; }

// Accepts "0".."6" or a level name in any case.
int parse_level(const char* text) {
    if (!text || !*text) return -1;
    if (text[0] >= '0' && text[0] <= '6' && text[1] == '\0') return text[0] - '0';
    for (int i = 0; i <= ZLOG_LEVEL_FATAL; ++i) {
        if (strcasecmp(text, kLevelNames[i]) == 0) return i;
    }
    if (strcasecmp(text, "warning") == 0) return ZLOG_LEVEL_WARN;
    return -1;
}

const char* base_name(const char* path) {
    if (!path) return "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// A callback that logs again must not feed itself.
thread_local int t_inCallback = 0;

}  // namespace

struct ILog4zManager::Impl {
    std::atomic<int> levels[ZLOG_MAX_LOGGERS];
    std::atomic<bool> toStderr{true};
    // Serialises every output; recursive so a callback may log (to the other outputs).
    mutable std::recursive_mutex outputMutex;
    FILE* file = nullptr;
    zrvk_log_callback callback = nullptr;
    void* callbackContext = nullptr;
    // Named loggers' own outputs, under the output lock.
    struct Own {
        std::string name;
        FILE* file = nullptr;
        int fileLevel = ZLOG_LEVEL_INFO;
        zrvk_logger_line_callback callback;
    };
    Own own[ZLOG_MAX_LOGGERS];
};

ILog4zManager::ILog4zManager() : m_impl(new Impl) {
    int level = ZLOG_LEVEL_INFO;
    int fromEnv = parse_level(getenv("ZRVK_LOG_LEVEL"));
    if (fromEnv >= 0) level = fromEnv;
    for (auto& l : m_impl->levels) l.store(level);
    m_impl->own[ZLOG_MAIN_LOGGER].name = "main";
    const char* path = getenv("ZRVK_LOG_FILE");
    if (path && *path) m_impl->file = fopen(path, "a");
}

ILog4zManager::~ILog4zManager() {
    if (m_impl->file) fclose(m_impl->file);
    for (auto& o : m_impl->own) {
        if (o.file) fclose(o.file);
    }
    delete m_impl;
}

ILog4zManager* ILog4zManager::getInstance() {
    // Never destroyed: threads may still log while the process exits.
    static ILog4zManager* instance = new ILog4zManager();
    return instance;
}

bool ILog4zManager::isLoggerEnable(int logger_id, int level) const {
    if (!valid_logger(logger_id) || !valid_level(level)) return false;
    return level >= m_impl->levels[logger_id].load(std::memory_order_relaxed);
}

bool ILog4zManager::pushLog(int logger_id, int level, const char* text, const char* file, int line) {
    if (!isLoggerEnable(logger_id, level)) return false;
    if (!text) text = "";
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char stamp[40];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    long tid = static_cast<long>(syscall(SYS_gettid));

    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    if (m_impl->toStderr.load()) {
        fprintf(stderr, "%s %-5s [%ld] %s (%s:%d)\n", stamp, kLevelNames[level], tid, text, base_name(file), line);
    }
    if (m_impl->file) {
        fprintf(m_impl->file, "%s %-5s [%ld] %s (%s:%d)\n", stamp, kLevelNames[level], tid, text, base_name(file),
                line);
        fflush(m_impl->file);
    }
    Impl::Own& own = m_impl->own[logger_id];
    if (own.file && level >= own.fileLevel) {
        fprintf(own.file, "%s %-5s [%ld] %s (%s:%d)\n", stamp, kLevelNames[level], tid, text, base_name(file), line);
        fflush(own.file);
    }
    if (t_inCallback == 0 && (m_impl->callback || own.callback)) {
        ++t_inCallback;
        if (m_impl->callback) m_impl->callback(level, text, file ? file : "", line, m_impl->callbackContext);
        if (own.callback) {
            zrvk_logger_line_callback cb = own.callback;  // may replace itself while it runs
            cb(level, text);
        }
        --t_inCallback;
    }
    return true;
}

int ILog4zManager::createLogger(const char* name) {
    if (!name || !*name) return -1;
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    int freeId = -1;
    for (int i = 0; i < ZLOG_MAX_LOGGERS; ++i) {
        if (m_impl->own[i].name == name) return i;
        if (freeId < 0 && m_impl->own[i].name.empty()) freeId = i;
    }
    if (freeId >= 0) m_impl->own[freeId].name = name;
    return freeId;
}

std::string ILog4zManager::getLoggerName(int logger_id) const {
    if (!valid_logger(logger_id)) return std::string();
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    return m_impl->own[logger_id].name;
}

bool ILog4zManager::setLoggerFile(int logger_id, const char* path) {
    if (!valid_logger(logger_id)) return false;
    FILE* next = nullptr;
    if (path && *path) {
        next = fopen(path, "a");
        if (!next) return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    Impl::Own& own = m_impl->own[logger_id];
    if (own.file) fclose(own.file);
    own.file = next;
    return true;
}

bool ILog4zManager::setLoggerFileLevel(int logger_id, int level) {
    if (!valid_logger(logger_id) || !valid_level(level)) return false;
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    m_impl->own[logger_id].fileLevel = level;
    return true;
}

bool ILog4zManager::setLoggerLineCallback(int logger_id, zrvk_logger_line_callback callback) {
    if (!valid_logger(logger_id)) return false;
    // Taking the output lock waits for a callback running in another thread.
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    m_impl->own[logger_id].callback = std::move(callback);
    return true;
}

bool ILog4zManager::setLoggerLevel(int logger_id, int level) {
    if (!valid_logger(logger_id) || !valid_level(level)) return false;
    m_impl->levels[logger_id].store(level);
    return true;
}

int ILog4zManager::getLoggerLevel(int logger_id) const {
    if (!valid_logger(logger_id)) return -1;
    return m_impl->levels[logger_id].load();
}

bool ILog4zManager::setLoggerFile(const char* path) {
    FILE* next = nullptr;
    if (path && *path) {
        next = fopen(path, "a");
        if (!next) return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    if (m_impl->file) fclose(m_impl->file);
    m_impl->file = next;
    return true;
}

void ILog4zManager::setStderrOutput(bool enabled) { m_impl->toStderr.store(enabled); }

void ILog4zManager::setLoggerCallback(zrvk_log_callback callback, void* context) {
    // Taking the output lock waits for a callback running in another thread.
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    m_impl->callback = callback;
    m_impl->callbackContext = callback ? context : nullptr;
}

void ILog4zManager::getLoggerCallback(zrvk_log_callback* callback, void** context) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->outputMutex);
    if (callback) *callback = m_impl->callback;
    if (context) *context = m_impl->callbackContext;
}

extern "C" int zrvk_log_enabled(int logger_id, int level) {
    return ILog4zManager::getInstance()->isLoggerEnable(logger_id, level) ? 1 : 0;
}

extern "C" void zrvk_log_vprintf(int logger_id, int level, const char* file, int line, const char* format,
                                 va_list args) {
    char buffer[ZLOG_BUFFER_SIZE];
    if (!format) format = "";
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) buffer[0] = '\0';
    ILog4zManager::getInstance()->pushLog(logger_id, level, buffer, file, line);
}

extern "C" void zrvk_log_printf(int logger_id, int level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zrvk_log_vprintf(logger_id, level, file, line, format, args);
    va_end(args);
}

namespace zrvk {

LogCapture::LogCapture(int level) {
    ILog4zManager* log = ILog4zManager::getInstance();
    m_savedLevel = log->getLoggerLevel(ZLOG_MAIN_LOGGER);
    log->getLoggerCallback(&m_prevCallback, &m_prevContext);
    log->setLoggerLevel(ZLOG_MAIN_LOGGER, level);
    log->setLoggerCallback(&LogCapture::OnLine, this);
}

LogCapture::~LogCapture() {
    ILog4zManager* log = ILog4zManager::getInstance();
    log->setLoggerCallback(m_prevCallback, m_prevContext);
    log->setLoggerLevel(ZLOG_MAIN_LOGGER, m_savedLevel);
}

void LogCapture::OnLine(int level, const char* text, const char* file, int line, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back(Line{level, text, file, line});
    }
    if (self->m_prevCallback) self->m_prevCallback(level, text, file, line, self->m_prevContext);
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& l : m_lines) {
        if (l.text.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace zrvk
