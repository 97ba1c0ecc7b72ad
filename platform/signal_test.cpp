/*
 * Covers repeated firing, timeouts and wake-ups across threads. Tasks sit in inner blocks so that
 * their destructors join them before the results are read.
 */
#include "platform/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/task.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FireIsIdempotent) {
    Signal s;
    EXPECT_FALSE(s.Fired());
    EXPECT_FALSE(s.WaitFor(0ms));
    s.Fire();
    s.Fire();
    EXPECT_TRUE(s.Fired());
    s.Wait();  // returns at once
    // A past deadline still gives true, because Fired is checked before any wait.
    EXPECT_TRUE(s.WaitUntil(MonoNow() - 1s));
}

TEST(Signal, WaitUntilTimesOut) {
    Signal s;
    auto start = MonoNow();
    EXPECT_FALSE(s.WaitUntil(start + 30ms));
    auto took = MonoNow() - start;
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, 1s);
}

TEST(Signal, FireWakesAllWaiters) {
    Signal s;
    std::atomic<int> woke{0};
    {
        std::vector<Task> tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.emplace_back([&] {
                s.Wait();
                ++woke;
            });
            tasks.emplace_back([&] {
                EXPECT_TRUE(s.WaitUntil(forever));
                ++woke;
            });
            tasks.emplace_back([&] {
                EXPECT_TRUE(s.WaitFor(10s));
                ++woke;
            });
        }
        std::this_thread::sleep_for(10ms);
        // Holds even for tasks that have not started yet, since none gets past its wait before
        // Fire, short of the 10s timeout.
        EXPECT_EQ(woke.load(), 0);
        s.Fire();
    }
    // Four rounds of three tasks.
    EXPECT_EQ(woke.load(), 12);
}

TEST(Signal, ConcurrentFires) {
    Signal s;
    {
        std::vector<Task> tasks;
        // The fires race for the mutex; the first sets the flag and the rest return early.
        for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { s.Fire(); });
    }
    EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace platform
