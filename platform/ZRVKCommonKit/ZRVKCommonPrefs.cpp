#include "ZRVKCommonPrefs.h"

#include <cstdlib>

std::shared_ptr<ZRVKCommonPrefs> ZRVKCommonPrefs::sharedPrefs() {
    static auto* prefs = new std::shared_ptr<ZRVKCommonPrefs>(new ZRVKCommonPrefs());  // lives to the end
    return *prefs;
}

std::string ZRVKCommonPrefs::documentsDirectory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_documents.empty()) return m_documents;
    const char* home = getenv("HOME");
    return (home && *home) ? std::string(home) + "/Documents" : std::string("/tmp");
}

void ZRVKCommonPrefs::setDocumentsDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_documents = path;
}

std::string ZRVKCommonPrefs::loggerFileOutputDirectory() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_logs.empty()) return m_logs;
    }
    return documentsDirectory() + "/ZRVKLogs";
}

void ZRVKCommonPrefs::setLoggerFileOutputDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logs = path;
}
