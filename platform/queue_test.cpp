/*
 * Exercises Queue from a single thread for order, capacity and close results, then with Tasks for
 * blocking and waking. The task bodies capture locals by reference, so each test relies on Task
 * joining in its destructor before those locals go away; declaring tasks after the queue, or in an
 * inner block, gives that order. The short sleeps only make it likely that a task is already
 * blocked, and the expected results hold even if it is not.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/task.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Queue, FifoAndCapacity) {
    Queue<int> q(3);
    EXPECT_EQ(q.Capacity(), 3u);
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_TRUE(q.TryPush(2));
    EXPECT_TRUE(q.TryPush(3));
    EXPECT_FALSE(q.TryPush(4));  // full
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_EQ(q.TryPop(), 1);
    // The head is now slot 1 with two items queued, so the tail is 1 + 2 = 3, which wraps to slot
    // 0.
    EXPECT_TRUE(q.TryPush(4));  // wraps around the ring
    EXPECT_EQ(q.TryPop(), 2);
    EXPECT_EQ(q.TryPop(), 3);
    EXPECT_EQ(q.TryPop(), 4);
    EXPECT_EQ(q.TryPop(), std::nullopt);
    EXPECT_EQ(q.Size(), 0u);
}

TEST(Queue, CapacityZeroMeansOne) {
    Queue<int> q(0);
    EXPECT_EQ(q.Capacity(), 1u);
    EXPECT_TRUE(q.TryPush(1));
    EXPECT_FALSE(q.TryPush(2));
}

TEST(Queue, FailedPushLeavesItemAlone) {
    Queue<std::unique_ptr<int>> q(1);
    EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
    auto item = std::make_unique<int>(2);
    // std::move is only a cast; the full queue returns before it constructs anything from item, so
    // the pointer stays here.
    EXPECT_FALSE(q.TryPush(std::move(item)));
    ASSERT_NE(item, nullptr);  // not moved from
    EXPECT_EQ(*item, 2);
    q.Close();
    // The queue is still full, so this Push would block forever if Close had not come first.
    EXPECT_FALSE(q.Push(std::move(item)));
    ASSERT_NE(item, nullptr);
}

TEST(Queue, CloseSemantics) {
    Queue<int> q(4);
    q.TryPush(1);
    q.TryPush(2);
    EXPECT_FALSE(q.Closed());
    q.Close();
    q.Close();  // harmless
    EXPECT_TRUE(q.Closed());
    EXPECT_FALSE(q.TryPush(3));
    EXPECT_FALSE(q.Push(3));
    // Items already queued can still be taken...
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.PopUntil(forever).value(), 2);
    // ...and then the queue reports its end.
    EXPECT_EQ(q.Pop(), std::nullopt);
    EXPECT_EQ(q.TryPop(), std::nullopt);
    // The hour is not waited out: closed and empty skips the wait loop, which gives Closed rather
    // than TimedOut.
    auto r = q.PopUntil(After(1h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WaitEnd::Closed);
}

TEST(Queue, CloseWakesEveryWaiter) {
    Queue<int> full(1);
    full.TryPush(0);
    Queue<int> empty(1);
    std::atomic<int> woke{0};
    {
        // Destroying this vector joins all nine tasks before woke is read. Both Close calls must
        // come before that, or the joins would hang.
        std::vector<Task> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.emplace_back([&] {
                EXPECT_EQ(empty.Pop(), std::nullopt);
                ++woke;
            });
            tasks.emplace_back([&] {
                EXPECT_EQ(empty.PopUntil(forever).error(), WaitEnd::Closed);
                ++woke;
            });
            tasks.emplace_back([&] {
                EXPECT_FALSE(full.Push(1));
                ++woke;
            });
        }
        std::this_thread::sleep_for(20ms);
        empty.Close();
        full.Close();
    }
    EXPECT_EQ(woke.load(), 9);
}

TEST(Queue, PushWaitsForRoom) {
    Queue<int> q(1);
    q.TryPush(1);
    std::atomic<bool> pushed{false};
    Task producer([&] {
        EXPECT_TRUE(q.Push(2));
        pushed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pushed.load());
    // Taking the 1 frees the only slot; the next Pop waits for the 2 if the producer has not
    // queued it yet.
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.Pop(), 2);
    // The 2 can be popped before the producer stores true, so pushed is read only after the join.
    producer.Join();
    EXPECT_TRUE(pushed.load());
}

TEST(Queue, PopWaitsForItem) {
    Queue<std::string> q(1);
    Task consumer([&] { EXPECT_EQ(q.Pop(), "hello"); });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(q.Push("hello"));
}

TEST(Queue, PopUntilTimesOutWithinBounds) {
    Queue<int> q(1);
    auto start = MonoNow();
    auto r = q.PopUntil(start + 50ms);
    auto took = MonoNow() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WaitEnd::TimedOut);
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 1s);
    // A deadline in the past times out without waiting for an item.
    start = MonoNow();
    EXPECT_EQ(q.PopUntil(start - 1s).error(), WaitEnd::TimedOut);
    EXPECT_EQ(q.PopFor(0ms).error(), WaitEnd::TimedOut);
    // An item that is there is taken even with a past deadline.
    q.TryPush(7);
    EXPECT_EQ(q.PopUntil(start - 1s).value(), 7);
}

TEST(Queue, PopUntilGetsItemPushedLater) {
    Queue<int> q(1);
    Task producer([&] {
        std::this_thread::sleep_for(10ms);
        q.Push(5);
    });
    auto r = q.PopUntil(After(5s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
}

TEST(Queue, ManyProducersManyConsumers) {
    constexpr int producerCount = 4, consumerCount = 4, each = 5000;
    Queue<int> q(8);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    {
        std::vector<Task> consumers;
        for (int c = 0; c < consumerCount; ++c)
            consumers.emplace_back([&] {
                // Pop gives nullopt only once the queue is closed and drained, so consumers leave
                // no item behind.
                while (auto v = q.Pop()) {
                    sum += *v;
                    ++count;
                }
            });
        {
            std::vector<Task> producers;
            for (int p = 0; p < producerCount; ++p)
                producers.emplace_back([&, p] {
                    // Producer p pushes p * 5000 + 1 to p * 5000 + 5000, so the four ranges cover
                    // 1 to 20000 once each.
                    for (int i = 1; i <= each; ++i) ASSERT_TRUE(q.Push(p * each + i));
                });
        }
        // The producers are joined by now, so no Push meets a closed queue. Without Close the
        // consumers would wait forever and their join would hang.
        q.Close();
    }
    const long n = long(producerCount) * each;
    EXPECT_EQ(count.load(), n);
    // For n = 20000 this is 200010000.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(Queue, OrderIsKeptPerProducer) {
    Queue<int> q(2);
    Task producer([&] {
        for (int i = 0; i < 2000; ++i) q.Push(i);
        q.Close();
    });
    int want = 0;
    while (auto v = q.Pop()) EXPECT_EQ(*v, want++);
    // The loop would also pass if the last items were missing; this count rules that out.
    EXPECT_EQ(want, 2000);
}

}  // namespace
}  // namespace platform
