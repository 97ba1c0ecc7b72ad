// A bound on requests in flight: slots are refused or waited for at the
// bound, and come back exactly once, on the task that drops the ticket.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "cmd/network/in_flight.h"

namespace network::service {
namespace {

TEST(InFlight, TheBoundRefusesOrWaitsUntilATicketGoes) {
    InFlight work(2);
    std::vector<InFlight::Ticket> held;
    held.push_back(work.Take());
    auto second = work.TryTake();
    ASSERT_TRUE(second);
    held.push_back(std::move(*second));
    EXPECT_FALSE(work.TryTake()) << "a third slot past a bound of two";

    auto waiting = std::async(std::launch::async, [&] { return work.Take(); });
    // The waiting task is released by the first ticket that goes, from
    // another task than the one that took it.
    std::async(std::launch::async, [t = std::move(held.front())] {}).wait();
    InFlight::Ticket third = waiting.get();
    EXPECT_EQ(work.Taken(), 2u);
    EXPECT_FALSE(work.TryTake());
}

TEST(InFlight, AMovedTicketGivesItsSlotBackOnce) {
    InFlight work(1);
    {
        InFlight::Ticket first = work.Take();
        InFlight::Ticket moved = std::move(first);
        EXPECT_FALSE(work.TryTake());
        EXPECT_EQ(work.Taken(), 1u);
    }
    EXPECT_EQ(work.Taken(), 0u);
    auto again = work.TryTake();
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace network::service
