/* The application's life cycle: listeners hear when the application leaves
 * the foreground and when it comes back. The host (or a test) posts the
 * changes; each post reaches every live listener synchronously on the
 * posting thread (the application's main thread on the phones), in the
 * order of registration. Listeners are held weakly; one that is gone is
 * skipped and forgotten. A post must not come from inside a listener. */
#ifndef ZRVK_TOOL_LIFE_CYCLE_H
#define ZRVK_TOOL_LIFE_CYCLE_H

#include <memory>
#include <string>

extern const char* const ZRVKApplicationWillResignActiveNotification;
extern const char* const ZRVKApplicationDidBecomeActiveNotification;

struct ZRVKNotification {
    std::string name;
};

class ZRVKToolLifeCycleDelegate {
public:
    virtual ~ZRVKToolLifeCycleDelegate() = default;
    virtual void willResignActive(const ZRVKNotification& notification) {}
    virtual void didBecomeActive(const ZRVKNotification& notification) {}
};

class ZRVKToolLifeCycle {
public:
    /* Adds a listener (a second registration of the same one is ignored). */
    static void registerLifeCycleListener(const std::weak_ptr<ZRVKToolLifeCycleDelegate>& listener);
    static void unregisterLifeCycleListener(const ZRVKToolLifeCycleDelegate* listener);
    /* Delivers one of the two notifications above; other names are ignored. */
    static void postLifeCycleNotification(const std::string& name);
};

#endif
