#include "ZRVKCommonLogEntry.h"

#include "zrvk_log.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

bool valid_level(int64_t level) { return level >= ZLOG_LEVEL_TRACE && level <= ZLOG_LEVEL_FATAL; }

bool make_folders(const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int32_t ZRVKCommonLogEntry::createLogger(const std::string& name) {
    return ILog4zManager::getInstance()->createLogger(name.c_str());
}

bool ZRVKCommonLogEntry::setLoggerFilePath(const std::string& folder, int32_t loggerId) {
    ILog4zManager* log = ILog4zManager::getInstance();
    const std::string name = log->getLoggerName(loggerId);
    if (name.empty() || !make_folders(folder)) return false;
    return log->setLoggerFile(loggerId, (folder + "/" + name + ".log").c_str());
}

bool ZRVKCommonLogEntry::setLoggerFileLevel(int64_t level, int32_t loggerId) {
    return valid_level(level) && ILog4zManager::getInstance()->setLoggerFileLevel(loggerId, static_cast<int>(level));
}

bool ZRVKCommonLogEntry::setLoggerLevel(int64_t level, int32_t loggerId) {
    return valid_level(level) && ILog4zManager::getInstance()->setLoggerLevel(loggerId, static_cast<int>(level));
}

bool ZRVKCommonLogEntry::setLoggerCallback(ZRVKLoggerCallback callback, int32_t loggerId) {
    zrvk_logger_line_callback line;
    if (callback) {
        line = [callback](int level, const char* text) { callback(level, text ? text : ""); };
    }
    return ILog4zManager::getInstance()->setLoggerLineCallback(loggerId, std::move(line));
}

void ZRVKCommonLogEntry::printLogger(int32_t loggerId, int64_t loggerLevel, const std::string& content) {
    if (!valid_level(loggerLevel) || !zrvk_log_enabled(loggerId, static_cast<int>(loggerLevel))) return;
    // Through the formatter, so the line is cut like every other.
    zrvk_log_printf(loggerId, static_cast<int>(loggerLevel), __FILE__, __LINE__, "%s", content.c_str());
}

void ZRVKCommonLogEntry::printLogger(int32_t loggerId, int64_t loggerLevel, const std::string& content,
                                     const ZRVKDictionary& dict) {
    printLogger(loggerId, loggerLevel, content + " " + dict.toJSONString());
}
