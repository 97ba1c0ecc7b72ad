#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/queue.h"
#include "platform/task.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Timer, RunsOnceAfterDuration) {
    Signal fired;
    std::atomic<int> runs{0};
    Timer t([&] {
        ++runs;
        fired.Fire();
    });
    EXPECT_FALSE(t.Pending());
    auto start = MonoNow();
    t.Start(30ms);
    EXPECT_TRUE(t.Pending());
    ASSERT_TRUE(fired.WaitFor(10s));
    EXPECT_GE(MonoNow() - start, 30ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(t.Pending());
    EXPECT_FALSE(t.Stop());  // already ran
}

// Timers run one after another in the order of their deadlines: once a
// timer started after another and due later has run, the earlier one has
// run too, unless it was stopped.
TEST(Timer, StopPreventsRun) {
    std::atomic<int> runs{0};
    Timer t([&] { ++runs; });
    t.Start(30ms);
    // On a loaded machine the 30 ms may pass before Stop: then Stop says so
    // and the action runs.
    const bool stopped = t.Stop();
    EXPECT_FALSE(t.Stop());
    EXPECT_FALSE(t.Pending());
    Signal fence;
    Timer after([&] { fence.Fire(); });
    after.Start(40ms);
    ASSERT_TRUE(fence.WaitFor(10s));
    EXPECT_EQ(runs.load(), stopped ? 0 : 1);
}

TEST(Timer, ResetMovesDeadline) {
    Signal fired;
    Timer t([&] { fired.Fire(); });
    EXPECT_FALSE(t.Reset(1h));  // was not pending
    EXPECT_TRUE(t.Reset(20ms));  // was pending: moved earlier
    auto start = MonoNow();
    ASSERT_TRUE(fired.WaitFor(10s));
    EXPECT_LT(MonoNow() - start, 5s);

    // Moving it later delays the run: a timer due after its first deadline
    // runs while it waits.
    std::atomic<int> runs{0};
    Timer u([&] { ++runs; });
    u.Start(30ms);
    const bool moved = u.Reset(1h);  // false only if the 30 ms passed first
    Signal fence;
    Timer after([&] { fence.Fire(); });
    after.Start(40ms);
    ASSERT_TRUE(fence.WaitFor(10s));
    EXPECT_EQ(runs.load(), moved ? 0 : 1);
    EXPECT_EQ(u.Pending(), moved);
    EXPECT_EQ(u.Stop(), moved);
}

TEST(Timer, RestartAfterRun) {
    std::atomic<int> runs{0};
    Queue<int> done(4);
    Timer t([&] {
        ++runs;
        done.TryPush(1);
    });
    t.Start(1ms);
    ASSERT_TRUE(done.PopFor(10s));
    t.Start(1ms);
    ASSERT_TRUE(done.PopFor(10s));
    EXPECT_EQ(runs.load(), 2);
}

TEST(Timer, FiresInDeadlineOrder) {
    std::mutex mu;
    std::vector<int> order;
    Queue<int> done(16);
    std::vector<std::unique_ptr<Timer>> timers;
    const int delays[] = {50, 10, 40, 20, 30, 0};
    for (int i = 0; i < 6; ++i) {
        timers.push_back(std::make_unique<Timer>([&, i] {
            {
                std::lock_guard lock(mu);
                order.push_back(delays[i]);
            }
            done.TryPush(i);
        }));
    }
    // Deadlines from one base time, however slowly the loop runs.
    const MonoTime base = MonoNow() + 20ms;
    for (int i = 0; i < 6; ++i) timers[i]->Start(base + std::chrono::milliseconds(delays[i]) - MonoNow());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(done.PopFor(10s));
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30, 40, 50}));
}

TEST(Timer, EqualDeadlinesFireInStartOrder) {
    std::mutex mu;
    std::vector<int> order;
    Queue<int> done(64);
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 20; ++i)
        timers.push_back(std::make_unique<Timer>([&, i] {
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            done.TryPush(i);
        }));
    // Start them all with one deadline in the past: due at once, in start order.
    for (auto& t : timers) t->Start(-1ms);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(done.PopFor(10s));
    std::lock_guard lock(mu);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(Timer, DestroyWhilePendingNeverRuns) {
    std::atomic<int> runs{0};
    {
        Timer t([&] { ++runs; });
        t.Start(20ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, DestroyWaitsForRunningAction) {
    Signal entered;
    std::atomic<bool> finished{false};
    auto t = std::make_unique<Timer>([&] {
        entered.Fire();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    t->Start(0ms);
    ASSERT_TRUE(entered.WaitFor(10s));
    t.reset();  // must wait for the action
    EXPECT_TRUE(finished.load());
}

TEST(Timer, ActionMayDestroyItsOwnTimer) {
    Signal done;
    auto* holder = new std::unique_ptr<Timer>();
    *holder = std::make_unique<Timer>([holder, &done] {
        delete holder;  // destroys the Timer whose action this is
        done.Fire();
    });
    (*holder)->Start(1ms);
    ASSERT_TRUE(done.WaitFor(10s));
}

TEST(Timer, ActionMayRestartItsTimer) {
    std::atomic<int> runs{0};
    Signal done;
    std::unique_ptr<Timer> t;
    t = std::make_unique<Timer>([&] {
        if (++runs < 5)
            t->Start(1ms);
        else
            done.Fire();
    });
    t->Start(1ms);
    ASSERT_TRUE(done.WaitFor(10s));
    EXPECT_EQ(runs.load(), 5);
}

TEST(Timer, ManyTimersFromManyThreads) {
    std::atomic<int> runs{0}, stopped{0};
    constexpr int threads = 4, each = 200;
    {
        std::vector<Task> tasks;
        for (int k = 0; k < threads; ++k)
            tasks.emplace_back([&] {
                std::vector<std::unique_ptr<Timer>> timers;
                for (int i = 0; i < each; ++i) {
                    timers.push_back(std::make_unique<Timer>([&] { ++runs; }));
                    timers.back()->Start(std::chrono::microseconds(i * 10));
                }
                // Stop every other one; destroy the rest while some run.
                for (int i = 0; i < each; i += 2) stopped += timers[i]->Stop();
                std::this_thread::sleep_for(5ms);
            });
    }
    // A stopped timer never runs, and a destroyed one never runs afterwards.
    EXPECT_LE(runs.load(), threads * each - stopped.load());
}

TEST(Timer, StopRacesWithFiring) {
    // Stop returning true must mean the action does not run.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> runs{0};
        Timer t([&] { ++runs; });
        t.Start(std::chrono::microseconds(round % 50));
        std::this_thread::sleep_for(std::chrono::microseconds(round % 37));
        bool stopped = t.Stop();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (stopped) {
            EXPECT_EQ(runs.load(), 0) << "round " << round;
        }
    }
}

TEST(Timer, HugeDurationNeverFiresAndOthersStillDo) {
    std::atomic<int> runs{0};
    Timer never([&] { ++runs; });
    never.Start(Duration::max());
    EXPECT_TRUE(never.Pending());
    auto soon = Timer::After(1ms);
    EXPECT_TRUE(soon->WaitFor(10s));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(never.Stop());
}

TEST(Timer, AfterFiresEvenWhenDropped) {
    { auto dropped = Timer::After(1ms); }
    auto s = Timer::After(5ms);
    EXPECT_TRUE(s->WaitFor(10s));
}

}  // namespace
}  // namespace platform
