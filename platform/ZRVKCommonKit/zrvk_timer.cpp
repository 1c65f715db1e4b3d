// One-shot timers on one thread. A timer is owned by the manager from
// WrapperAddTimer until its callback has returned or it was removed.
#include "zrvk_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zrvk_internal.h"
#include "zrvk_log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TimerImpl : xtimer_t {
    xtimer_callback callback = nullptr;
    xtimer_release release = nullptr;
    uint64_t sequence = 0;  // orders timers with equal deadlines by arming order
    SteadyClock::time_point deadline;
};

using QueueKey = std::pair<SteadyClock::time_point, uint64_t>;

struct TimerThread {
    std::mutex mutex;
    std::condition_variable wake;      // queue changed or stop
    std::condition_variable finished;  // a callback returned
    std::map<QueueKey, TimerImpl*> queue;
    std::unordered_map<xtimer_t*, TimerImpl*> live;  // queued or running
    TimerImpl* runningTimer = nullptr;
    uint64_t nextSequence = 1;
    bool running = false;
    bool stopping = false;
    std::thread thread;
    std::thread::id id;
};

TimerThread& timers() {
    static TimerThread* t = new TimerThread();  // never destroyed
    return *t;
}

std::atomic<uint32_t> g_tickMs{250};

void timer_loop() {
    TimerThread& t = timers();
    std::unique_lock<std::mutex> lock(t.mutex);
    while (!t.stopping) {
        if (t.queue.empty()) {
            t.wake.wait(lock);
            continue;
        }
        auto first = t.queue.begin();
        // A copy: wait_until reads the deadline again after waking, when a
        // remove_timer may have freed the queue entry it came from.
        const SteadyClock::time_point deadline = first->first.first;
        if (deadline > SteadyClock::now()) {
            t.wake.wait_until(lock, deadline);
            continue;
        }
        TimerImpl* timer = first->second;
        t.queue.erase(first);
        t.runningTimer = timer;
        lock.unlock();
        timer->callback(timer);
        lock.lock();
        t.runningTimer = nullptr;
        t.live.erase(timer);
        delete timer;
        t.finished.notify_all();
    }
}

}  // namespace

xtimer_t* WrapperAddTimer(xtimer_callback callback, uint32_t delay, void* context, xtimer_release release) {
    if (!callback) return nullptr;
    TimerThread& t = timers();
    auto* timer = new TimerImpl();
    timer->context = context;
    timer->delay = delay;
    timer->callback = callback;
    timer->release = release;
    timer->deadline = SteadyClock::now() + std::chrono::milliseconds(static_cast<uint64_t>(delay) * g_tickMs.load());
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // While the last Cleanup stops the thread a callback may still re-arm:
        // such timers are discarded (and released) by timer_stop.
        if (!t.running) {
            delete timer;
            ZLOGW("WrapperAddTimer refused: framework not initialised");
            return nullptr;
        }
        timer->sequence = t.nextSequence++;
        t.queue.emplace(QueueKey(timer->deadline, timer->sequence), timer);
        t.live.emplace(timer, timer);
    }
    t.wake.notify_one();
    return timer;
}

namespace timer_manager {

int remove_timer(xtimer_t* handle) {
    if (!handle) return -1;
    TimerThread& t = timers();
    std::unique_lock<std::mutex> lock(t.mutex);
    auto it = t.live.find(handle);
    if (it == t.live.end()) return -1;
    TimerImpl* timer = it->second;
    if (timer == t.runningTimer) {
        // From the timer thread itself the callback is on our stack: nothing to wait for.
        if (std::this_thread::get_id() != t.id) {
            t.finished.wait(lock, [&] { return t.live.find(handle) == t.live.end(); });
        }
        return 0;
    }
    t.queue.erase(QueueKey(timer->deadline, timer->sequence));
    t.live.erase(it);
    lock.unlock();
    t.wake.notify_one();
    delete timer;
    return 0;
}

}  // namespace timer_manager

namespace zrvk_internal {

bool timer_start() {
    TimerThread& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.running) return true;
    t.stopping = false;
    t.running = true;
    t.thread = std::thread(timer_loop);
    t.id = t.thread.get_id();
    return true;
}

void timer_stop() {
    TimerThread& t = timers();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.running) return;
        t.stopping = true;
        thread = std::move(t.thread);
    }
    t.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::vector<TimerImpl*> discarded;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto& entry : t.queue) discarded.push_back(entry.second);
        t.queue.clear();
        t.live.clear();
        t.running = false;
        t.stopping = false;
        t.id = std::thread::id();
    }
    // Armed timers own their contexts: give each back exactly once.
    for (TimerImpl* timer : discarded) {
        if (timer->release) timer->release(timer->context);
        delete timer;
    }
    if (!discarded.empty()) ZLOGD("timer thread stopped, %zu pending timers discarded", discarded.size());
}

bool timer_on_thread() {
    TimerThread& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.running && std::this_thread::get_id() == t.id;
}

}  // namespace zrvk_internal

uint32_t zrvk_test_set_timer_tick_ms(uint32_t ms) { return g_tickMs.exchange(ms < 1 ? 1 : ms); }

int zrvk_test_pending_timers() {
    TimerThread& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<int>(t.queue.size());
}
