/* The cloud-control store of the companion layer: the publisher's
 * cloud-control object, set by the host or carried by a scheduling answer
 * (the last one wins). Thread-safe; readers get their own copy. */
#ifndef ZRVK_COMMON_CLOUD_CONTROL_H
#define ZRVK_COMMON_CLOUD_CONTROL_H

#include "ZRVKDictionary.h"

#include <memory>
#include <mutex>

class ZRVKCommonCloudControl {
public:
    static std::shared_ptr<ZRVKCommonCloudControl> sharedInstance();

    /* An empty dictionary when nothing was set. */
    ZRVKDictionary fetchPublisherCCInfo() const;
    void setPublisherCCInfo(const ZRVKDictionary& info);
    void clear();

private:
    mutable std::mutex m_mutex;
    ZRVKDictionary m_info;
};

#endif
