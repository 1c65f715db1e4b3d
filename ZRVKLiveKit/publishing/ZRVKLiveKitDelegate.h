/* What the application implements to hear about its push: the result of
 * preparing the stream (scheduling, then the connection). Optional: the
 * default does nothing. Called on the companion layer's threads. */
#ifndef ZRVK_LIVE_KIT_DELEGATE_H
#define ZRVK_LIVE_KIT_DELEGATE_H

#include "ZRVKDictionary.h"

class ZRVKLiveKitDelegate {
public:
    virtual ~ZRVKLiveKitDelegate() = default;
    /* `publishDict` is null when there is nothing to tell (a failure before
     * the session opened). */
    virtual void onPreparePublishWithStatus(bool status, const ZRVKDictionary* publishDict) {
        (void)status;
        (void)publishDict;
    }
};

#endif
