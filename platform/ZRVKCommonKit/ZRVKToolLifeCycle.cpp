#include "ZRVKToolLifeCycle.h"

#include <mutex>
#include <vector>

const char* const ZRVKApplicationWillResignActiveNotification = "ZRVKApplicationWillResignActiveNotification";
const char* const ZRVKApplicationDidBecomeActiveNotification = "ZRVKApplicationDidBecomeActiveNotification";

namespace {
std::mutex g_mutex;
std::vector<std::weak_ptr<ZRVKToolLifeCycleDelegate>>& listeners() {
    static auto* list = new std::vector<std::weak_ptr<ZRVKToolLifeCycleDelegate>>();  // lives to the end
    return *list;
}
}  // namespace

void ZRVKToolLifeCycle::registerLifeCycleListener(const std::weak_ptr<ZRVKToolLifeCycleDelegate>& listener) {
    auto strong = listener.lock();
    if (!strong) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& l : listeners()) {
        if (l.lock() == strong) return;
    }
    listeners().push_back(listener);
}

void ZRVKToolLifeCycle::unregisterLifeCycleListener(const ZRVKToolLifeCycleDelegate* listener) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& list = listeners();
    for (auto it = list.begin(); it != list.end();) {
        auto strong = it->lock();
        if (!strong || strong.get() == listener) {
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void ZRVKToolLifeCycle::postLifeCycleNotification(const std::string& name) {
    const bool resign = name == ZRVKApplicationWillResignActiveNotification;
    if (!resign && name != ZRVKApplicationDidBecomeActiveNotification) return;
    std::vector<std::shared_ptr<ZRVKToolLifeCycleDelegate>> live;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& list = listeners();
        for (auto it = list.begin(); it != list.end();) {
            if (auto strong = it->lock()) {
                live.push_back(std::move(strong));
                ++it;
            } else {
                it = list.erase(it);
            }
        }
    }
    // Called without the lock, so a listener may register or unregister.
    const ZRVKNotification n{name};
    for (const auto& l : live) {
        if (resign) {
            l->willResignActive(n);
        } else {
            l->didBecomeActive(n);
        }
    }
}
