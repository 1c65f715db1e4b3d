/* Process-wide preferences of the companion layer: the application's
 * documents folder (by default $HOME/Documents, /tmp without HOME), the
 * folder log files go to (by default "ZRVKLogs" inside it) and the address
 * of the scheduling service used when a push names none. Thread-safe. */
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
    std::string defaultScheduleAddress() const;
    /* "" returns to the built-in address. */
    void setDefaultScheduleAddress(const std::string& address);

    static constexpr const char* kBuiltInScheduleAddress = "https://schedule.zrvklive.com/v1/publish";

private:
    mutable std::mutex m_mutex;
    std::string m_documents;
    std::string m_logs;
    std::string m_scheduleAddress;
};

#endif
