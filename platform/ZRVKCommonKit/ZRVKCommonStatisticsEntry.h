/* User statistics of the companion layer: push start and stop, and the
 * wish to report the stream as H.264. This stand-in keeps every call in
 * memory so tests can read them back. Thread-safe. */
#ifndef ZRVK_COMMON_STATISTICS_ENTRY_H
#define ZRVK_COMMON_STATISTICS_ENTRY_H

#include "ZRVKDictionary.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ZRVKCommonStatisticsEntry {
public:
    struct Record {
        std::string call;                /* "userStart", "userStop" or "trans264" */
        std::string sessionId;
        std::string userId, channelId, net;
        std::optional<std::string> sn;   /* nil when the stream id is not known yet */
        ZRVKDictionary kvList;
        bool transH264 = false;
    };

    static std::shared_ptr<ZRVKCommonStatisticsEntry> sharedInstance();

    void userStart(const std::string& sessionId, const std::string& userId, const std::string& channelId,
                   const std::string& net, const std::optional<std::string>& sn, const ZRVKDictionary& kvList);
    void userStop(const std::string& sessionId);
    void notify_set_trans264(const std::string& sessionId, bool transH264);

    std::vector<Record> records() const;
    void clearRecords();

private:
    void add(Record record);
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

#endif
