#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "platform/queue.h"
#include "platform/signal.h"
#include "platform/task.h"
#include "platform/timer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(WaitAny, ReadySourcesReturnAtOnceLowestIndexFirst) {
    Queue<int> q(1);
    Signal a, b;
    b.Fire();
    EXPECT_EQ(WaitAny({q, a, b}), 2);
    a.Fire();
    EXPECT_EQ(WaitAny({q, a, b}), 1);
    q.TryPush(1);
    EXPECT_EQ(WaitAny({q, a, b}), 0);
    EXPECT_EQ(q.Size(), 1u);  // readiness only: the item stays queued
}

TEST(WaitAny, QueueItemWakes) {
    Queue<int> q(1);
    Signal never;
    Task producer([&] {
        std::this_thread::sleep_for(20ms);
        q.TryPush(1);
    });
    EXPECT_EQ(WaitAny({never, q}, After(10s)), 1);
    EXPECT_EQ(q.TryPop(), 1);
}

TEST(WaitAny, QueueCloseWakes) {
    Queue<int> q(1);
    Task closer([&] {
        std::this_thread::sleep_for(20ms);
        q.Close();
    });
    EXPECT_EQ(WaitAny({q}, After(10s)), 0);
    EXPECT_TRUE(q.Closed());
}

TEST(WaitAny, SignalWakes) {
    Queue<int> q(1);
    Signal s;
    Task firer([&] {
        std::this_thread::sleep_for(20ms);
        s.Fire();
    });
    EXPECT_EQ(WaitAny({q, s}), 1);
}

TEST(WaitAny, TimerAfterWakes) {
    Queue<int> q(1);
    auto start = MonoNow();
    auto fired = Timer::After(30ms);
    EXPECT_EQ(WaitAny({q, *fired}, After(10s)), 1);
    EXPECT_GE(MonoNow() - start, 30ms);
    EXPECT_TRUE(fired->Fired());
}

TEST(WaitAny, DeadlineSource) {
    Queue<int> q(1);
    Signal s;
    auto start = MonoNow();
    // The earlier deadline ends the wait (were both passed, index 1 would win).
    EXPECT_EQ(WaitAny({q, Deadline::In(10s), s, Deadline::In(30ms)}), 3);
    EXPECT_GE(MonoNow() - start, 30ms);
    // A deadline already passed is ready at once.
    EXPECT_EQ(WaitAny({q, Deadline::At(MonoNow() - 1s)}), 1);
}

TEST(WaitAny, TimesOutWithinBounds) {
    Queue<int> q(1);
    Signal s;
    auto start = MonoNow();
    EXPECT_EQ(WaitAny({q, s}, start + 40ms), waitTimedOut);
    auto took = MonoNow() - start;
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 1s);
    // The wait's own deadline wins over a later Deadline source.
    EXPECT_EQ(WaitAny({q, Deadline::In(1h)}, After(10ms)), waitTimedOut);
    // No sources, no deadline: nothing could ever end the wait.
    EXPECT_EQ(WaitAny({}), waitTimedOut);
}

TEST(WaitAny, ManySources) {
    std::deque<Queue<int>> queues;
    for (int i = 0; i < 20; ++i) queues.emplace_back(1);
    std::vector<Source> sources(queues.begin(), queues.end());
    Task producer([&] {
        std::this_thread::sleep_for(10ms);
        queues[13].TryPush(1);
    });
    EXPECT_EQ(WaitAny(std::span<const Source>(sources), After(10s)), 13);
}

TEST(WaitAny, ItemTakenByAnotherConsumerKeepsWaiting) {
    // A queue that is ready when WaitAny looks again may have been emptied
    // by another consumer: WaitAny goes back to waiting, not returning early.
    Queue<int> q(1);
    Signal done;
    std::atomic<int> got{0};
    Task other([&] {
        while (auto v = q.Pop()) ++got;
    });
    Task producer([&] {
        for (int i = 0; i < 100; ++i) q.Push(i);
        q.Close();
    });
    for (;;) {
        int i = WaitAny({q, done}, After(10s));
        ASSERT_NE(i, waitTimedOut);
        if (auto v = q.TryPop()) {
            ++got;
            continue;
        }
        if (q.Closed() && q.Size() == 0) break;
    }
    other.Join();
    EXPECT_EQ(got.load(), 100);
}

TEST(WaitAny, StressManyWaitersAndProducers) {
    // Waiters register and unregister with the same sources while producers
    // push and close: checked for races under ThreadSanitizer.
    Queue<int> q(4);
    Signal stop;
    std::atomic<int> taken{0};
    constexpr int items = 4000;
    {
        std::vector<Task> consumers;
        for (int c = 0; c < 4; ++c)
            consumers.emplace_back([&] {
                for (;;) {
                    int i = WaitAny({stop, q, Deadline::In(1ms)});
                    if (i == 0) return;
                    while (auto v = q.TryPop()) ++taken;
                    if (q.Closed() && q.Size() == 0) return;
                }
            });
        {
            std::vector<Task> producers;
            for (int p = 0; p < 4; ++p)
                producers.emplace_back([&] {
                    for (int i = 0; i < items / 4; ++i) q.Push(i);
                });
        }
        q.Close();
    }
    EXPECT_EQ(taken.load(), items);
}

}  // namespace
}  // namespace platform
