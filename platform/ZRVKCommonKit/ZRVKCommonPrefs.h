/* Process-wide preferences of the companion layer: the application's
 * documents folder (by default $HOME/Documents, /tmp without HOME) and the
 * folder log files go to (by default "ZRVKLogs" inside it). Thread-safe. */
#ifndef ZRVK_COMMON_PREFS_H
#define ZRVK_COMMON_PREFS_H

#include <memory>
#include <mutex>
#include <string>

class ZRVKCommonPrefs {
public:
    static std::shared_ptr<ZRVKCommonPrefs> sharedPrefs();

    std::string documentsDirectory() const;
    void setDocumentsDirectory(const std::string& path);
    std::string loggerFileOutputDirectory() const;
    /* "" returns to the default inside the documents folder. */
    void setLoggerFileOutputDirectory(const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::string m_documents;
    std::string m_logs;
};

#endif
