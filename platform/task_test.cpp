/*
 * Checks that a Task joins its thread on destruction, having first asked a body that takes a
 * stop_token to stop, that it can be moved and joined, and that Go runs work nobody joins.
 */
#include "platform/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/signal.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Task, JoinsOnDestruction) {
    std::atomic<bool> ran{false};
    {
        Task t([&] {
            std::this_thread::sleep_for(10ms);
            ran = true;
        });
        EXPECT_TRUE(t.Joinable());
    }
    EXPECT_TRUE(ran.load());
}

TEST(Task, DestructionRequestsStop) {
    std::atomic<bool> sawStop{false};
    {
        // The loop ends only on a stop request, so without one the destructor's join would hang.
        Task t([&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
            sawStop = true;
        });
    }
    EXPECT_TRUE(sawStop.load());
}

TEST(Task, JoinAndMove) {
    std::atomic<int> n{0};
    Task a([&] { ++n; });
    Task b = std::move(a);
    EXPECT_FALSE(a.Joinable());
    b.Join();
    EXPECT_FALSE(b.Joinable());
    EXPECT_EQ(n.load(), 1);
    Task empty;
    empty.Join();  // nothing to join
}

TEST(Go, RunsDetached) {
    // Shared with the detached task, so the signal outlives this test even if the wait times out.
    auto done = std::make_shared<Signal>();
    Go([done] { done->Fire(); });
    EXPECT_TRUE(done->WaitFor(10s));
}

}  // namespace
}  // namespace platform
