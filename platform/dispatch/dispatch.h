/* Serial and global dispatch queues (Debian has no libdispatch).
 *
 * A serial queue runs its blocks one at a time, in submission order, on one
 * thread of its own. `sync` waits for the block to have run; called from the
 * queue's own thread (where waiting would dead-lock) it runs the block inline
 * and logs that it did. Destroying a queue runs what is still queued, then
 * joins its thread; when the last reference goes inside one of its own
 * blocks, the thread finishes the queue on its own and ends (logged).
 *
 * The global queue is one process-wide queue with a few threads; blocks on
 * it run concurrently and in no particular order. It is never destroyed. */
#ifndef ZRVK_DISPATCH_H
#define ZRVK_DISPATCH_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using dispatch_block_t = std::function<void()>;

class DispatchQueue {
public:
    /* `width` threads (1: serial). */
    DispatchQueue(const std::string& label, int width);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(dispatch_block_t block);
    void sync(dispatch_block_t block);
    const std::string& label() const { return m_label; }
    /* True on one of this queue's threads. */
    bool is_current() const;

private:
    /* Shared with the threads, so a thread outliving its queue still has it. */
    struct State {
        std::mutex mutex;  /* guards the tasks and the stop flag */
        std::condition_variable wake;
        std::deque<dispatch_block_t> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::string m_label;
    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_threads;
    std::vector<std::thread::id> m_ids;
};

using dispatch_queue_t = std::shared_ptr<DispatchQueue>;

enum { DISPATCH_QUEUE_SERIAL = 0, DISPATCH_QUEUE_CONCURRENT = 1 };
enum { DISPATCH_QUEUE_PRIORITY_DEFAULT = 0, DISPATCH_QUEUE_PRIORITY_HIGH = 2, DISPATCH_QUEUE_PRIORITY_LOW = -2 };

/* A new serial queue (the attribute is accepted for the call's shape; every
 * queue made here is serial). */
dispatch_queue_t dispatch_queue_create(const char* label, int attr);
/* The process-wide global queue, whatever the priority. */
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);

#endif
