#include "ZRVKCommonCloudControl.h"

std::shared_ptr<ZRVKCommonCloudControl> ZRVKCommonCloudControl::sharedInstance() {
    static auto* store = new std::shared_ptr<ZRVKCommonCloudControl>(new ZRVKCommonCloudControl());
    return *store;
}

ZRVKDictionary ZRVKCommonCloudControl::fetchPublisherCCInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info.copy();
}

void ZRVKCommonCloudControl::setPublisherCCInfo(const ZRVKDictionary& info) {
    ZRVKDictionary own = info.copy();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = own;
}

void ZRVKCommonCloudControl::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = ZRVKDictionary();
}
