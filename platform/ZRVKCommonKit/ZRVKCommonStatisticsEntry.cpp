#include "ZRVKCommonStatisticsEntry.h"

#include "zrvk_log.h"

std::shared_ptr<ZRVKCommonStatisticsEntry> ZRVKCommonStatisticsEntry::sharedInstance() {
    static auto* entry = new std::shared_ptr<ZRVKCommonStatisticsEntry>(new ZRVKCommonStatisticsEntry());
    return *entry;
}

void ZRVKCommonStatisticsEntry::add(Record record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(record));
}

void ZRVKCommonStatisticsEntry::userStart(const std::string& sessionId, const std::string& userId,
                                          const std::string& channelId, const std::string& net,
                                          const std::optional<std::string>& sn, const ZRVKDictionary& kvList) {
    Record r;
    r.call = "userStart";
    r.sessionId = sessionId;
    r.userId = userId;
    r.channelId = channelId;
    r.net = net;
    r.sn = sn;
    r.kvList = kvList.copy();
    ZLOGI("statistics user start sid:%s", sessionId.c_str());
    add(std::move(r));
}

void ZRVKCommonStatisticsEntry::userStop(const std::string& sessionId) {
    Record r;
    r.call = "userStop";
    r.sessionId = sessionId;
    ZLOGI("statistics user stop sid:%s", sessionId.c_str());
    add(std::move(r));
}

void ZRVKCommonStatisticsEntry::notify_set_trans264(const std::string& sessionId, bool transH264) {
    Record r;
    r.call = "trans264";
    r.sessionId = sessionId;
    r.transH264 = transH264;
    add(std::move(r));
}

std::vector<ZRVKCommonStatisticsEntry::Record> ZRVKCommonStatisticsEntry::records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

void ZRVKCommonStatisticsEntry::clearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}
