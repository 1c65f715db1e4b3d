// Serial queues: order, sync waits, sync from the queue's own thread runs
// inline (and says so), destruction runs what is queued and joins; the
// global queue runs blocks concurrently.
#include "dispatch/dispatch.h"

#include "test_util.h"
#include "zrvk_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

// Pins down the ordering and lifetime rules of dispatch queues. One test fills a serial queue,
// waits with a sync, nests a sync inside another and leaves the rest to the queue's destruction;
// the next measures overlap on the global queue; the last drops a queue from inside its own block.
// Blocks capture locals by reference, so each test has to see its last block done before those
// locals go, either through destruction or by waiting on a counter or flag.
TEST(DispatchQueue, SerialOrderSyncInlineAndDrainingDestruction) {
    std::vector<int> order;
    std::mutex m;
    // Declared outside the queue's scope because blocks still increment it while the queue is
    // being destroyed.
    std::atomic<int> ran{0};
    {
        auto q = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
        EXPECT_EQ("test.serial", q->label());
        for (int i = 0; i < 100; ++i) {
            // The index is captured by value, since the loop variable has moved on by the time the
            // block runs.
            dispatch_async(q, [&, i] {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(i);
            });
        }
        int seen = -1;
        dispatch_sync(q, [&] {
            std::lock_guard<std::mutex> lock(m);
            seen = static_cast<int>(order.size());
        });
        EXPECT_EQ(100, seen) << "sync runs after everything queued before it";

        zrvk::LogCapture capture;
        bool inner = false;
        // The inner sync would wait for the block it is called from, a deadlock, unless the queue
        // notices its own thread and runs it in place.
        dispatch_sync(q, [&] { q->sync([&] { inner = true; }); });
        EXPECT_TRUE(inner);
        EXPECT_EQ(1u, capture.Count("sync from its own thread"));

        // Fifty sleeps of 200 microseconds take at least 10 ms, so the scope normally ends with
        // blocks still waiting.
        for (int i = 0; i < 50; ++i) {
            q->async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++ran;
            });
        }
    }  // destruction drains
    EXPECT_EQ(50, ran.load());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, order[i]);
}

TEST(DispatchQueue, GlobalQueueRunsBlocksAtOnce) {
    auto g = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    // Both priorities give the same queue.
    EXPECT_EQ(g, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
    std::atomic<int> inside{0}, peak{0}, done{0};
    for (int i = 0; i < 4; ++i) {
        g->async([&] {
            const int now = ++inside;
            int p = peak.load();
            // Raises peak to now without losing a higher value from another thread: a failed
            // exchange reloads p, and the loop stops once p is at least now.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Holds the block inside long enough for others to enter, or peak could stay at 1 even
            // on a concurrent queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --inside;
            // Last use of the locals in the block, so a count of 4 means they may go out of scope.
            ++done;
        });
    }
    ASSERT_TRUE(testutil::wait_for([&] { return done.load() == 4; }, 5000));
    EXPECT_GT(peak.load(), 1);
}

TEST(DispatchQueue, ReleasedInsideItsOwnBlockStillFinishes) {
    // The flag queued holds the first block back until the second is enqueued; otherwise the reset
    // could empty holder while the main thread still calls through it.
    std::atomic<bool> queued{false}, first{false}, second{false};
    auto holder = std::make_shared<dispatch_queue_t>(dispatch_queue_create("test.self", DISPATCH_QUEUE_SERIAL));
    (*holder)->async([&] {
        while (!queued.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The queue is destroyed on its own thread here, where a join would mean the thread
        // waiting for itself.
        holder->reset();  // the last reference, from the queue's own thread
        first = true;
    });
    (*holder)->async([&] { second = true; });
    queued.store(true);  // the main thread uses the queue no more
    // The second block runs after the reset, so this flag proves that work already queued outlives
    // the last reference.
    ASSERT_TRUE(testutil::wait_for([&] { return second.load(); }, 5000));
    EXPECT_TRUE(first.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the detached thread ends
}
