#include "dispatch/dispatch.h"

#include "zrvk_log.h"

#include <future>

DispatchQueue::DispatchQueue(const std::string& label, int width)
    : m_label(label), m_state(std::make_shared<State>()) {
    if (width < 1) width = 1;
    for (int i = 0; i < width; ++i) {
        std::shared_ptr<State> state = m_state;
        m_threads.emplace_back([state] { run(state); });
        m_ids.push_back(m_threads.back().get_id());
    }
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    for (auto& t : m_threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            // The last reference went inside one of our own blocks: joining
            // would wait for ourselves. This thread drains and ends alone.
            ZLOGW("dispatch queue [%s] released from its own thread", m_label.c_str());
            t.detach();
        } else {
            t.join();
        }
    }
}

bool DispatchQueue::is_current() const {
    for (const auto& id : m_ids) {
        if (id == std::this_thread::get_id()) return true;
    }
    return false;
}

void DispatchQueue::async(dispatch_block_t block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->tasks.push_back(std::move(block));
    }
    m_state->wake.notify_one();
}

void DispatchQueue::sync(dispatch_block_t block) {
    if (!block) return;
    if (is_current()) {
        ZLOGW("dispatch queue [%s]: sync from its own thread, run inline", m_label.c_str());
        block();
        return;
    }
    std::promise<void> done;
    std::future<void> waited = done.get_future();
    async([&block, &done] {
        block();
        done.set_value();
    });
    waited.wait();
}

void DispatchQueue::run(const std::shared_ptr<State>& state) {
    for (;;) {
        dispatch_block_t task;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;  // stopping, and drained
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();  // may release the queue itself: only the state is used after it
    }
}

dispatch_queue_t dispatch_queue_create(const char* label, int /*attr*/) {
    return std::make_shared<DispatchQueue>(label ? label : "", 1);
}

dispatch_queue_t dispatch_get_global_queue(long /*priority*/, unsigned long /*flags*/) {
    // Never destroyed: blocks may still be queued while the process exits.
    static dispatch_queue_t* global = new dispatch_queue_t(std::make_shared<DispatchQueue>("global", 4));
    return *global;
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (queue) queue->async(std::move(block));
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (queue) queue->sync(std::move(block));
}
