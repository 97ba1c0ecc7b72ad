// An app's allowance of sockets and buffer bytes: taken while within both
// bounds, refused past either with its own error, given back exactly once
// when a socket's share goes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cmd/network/allowance.h"

namespace network::service {
namespace {

TEST(Allowance, EachBoundRefusesWithItsOwnError) {
    auto app = Allowance::New(3, 1000);
    struct Step {
        size_t Bytes;
        const platform::Error* Refused;  // null: taken
    } steps[] = {
        {600, nullptr},
        {500, &ErrTooMuchBuffered},  // 1,100 bytes
        {400, nullptr},              // exactly the bound
        {1, &ErrTooMuchBuffered},
        {0, nullptr},  // a third socket that reserves nothing
        {0, &ErrTooManySockets},
    };
    std::vector<Allowance::Share> held;
    for (const auto& s : steps) {
        auto share = app->Take(s.Bytes);
        if (s.Refused == nullptr) {
            ASSERT_TRUE(share) << s.Bytes << ": " << share.error().Message();
            held.push_back(std::move(*share));
        } else {
            ASSERT_FALSE(share) << s.Bytes;
            EXPECT_TRUE(share.error().Is(*s.Refused)) << s.Bytes << ": " << share.error().Message();
        }
    }
    held.erase(held.begin());  // the 600-byte socket closes
    EXPECT_TRUE(app->Take(600));
}

TEST(Allowance, ASharesBytesComeBackOnceWhereverItMoved) {
    auto app = Allowance::New(2, 100);
    {
        auto first = app->Take(100);
        ASSERT_TRUE(first);
        Allowance::Share moved = std::move(*first);
        Allowance::Share assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(app->Take(1)) << "the moved share gave its bytes back";
        auto second = app->Take(0);
        ASSERT_TRUE(second);
        assigned = std::move(*second);  // the first share's bytes come back here
        EXPECT_TRUE(app->Take(100));
    }
    // Everything was given back, and only once: both sockets and all bytes.
    auto a = app->Take(100), b = app->Take(0);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(app->Take(0));
}

TEST(Allowance, TheRealBoundsLeaveRoomForBusyApps) {
    // An app may keep a couple of hundred TCP streams, and its full count
    // of UDP sockets, before either bound refuses it.
    EXPECT_GE(appBufferBytes / StreamReservation(), 200u);
    EXPECT_GE(appBufferBytes / DatagramReservation(), appSockets);
}

// Apps draw on the whole service's allowance: however many names there are,
// the whole's bounds hold, with the service's own errors; an app refused by
// the whole takes nothing of its own, and what is given back is free for
// any app.
TEST(Allowance, EveryAppDrawsOnTheWholeServices) {
    auto whole = Allowance::NewWhole(3, 1000);
    auto first = Allowance::New(2, 1000, whole), second = Allowance::New(2, 1000, whole);
    struct Step {
        Allowance* App;
        size_t Bytes;
        const platform::Error* Refused;  // null: taken
    } steps[] = {
        {first.get(), 600, nullptr},
        {second.get(), 500, &ErrServiceTooMuchBuffered},  // 1,100 bytes in the service
        {second.get(), 400, nullptr},
        {second.get(), 0, nullptr},
        {second.get(), 0, &ErrTooManySockets},  // the app's own bound says so first
        {first.get(), 0, &ErrServiceTooManySockets},
    };
    std::vector<Allowance::Share> held;
    for (const auto& s : steps) {
        auto share = s.App->Take(s.Bytes);
        if (s.Refused == nullptr) {
            ASSERT_TRUE(share) << s.Bytes << ": " << share.error().Message();
            held.push_back(std::move(*share));
        } else {
            ASSERT_FALSE(share) << s.Bytes;
            EXPECT_TRUE(share.error().Is(*s.Refused)) << s.Bytes << ": " << share.error().Message();
        }
    }
    // The refusals took nothing of the first app's own: with the second
    // app's sockets gone it has room for one more beside its first.
    held.erase(held.begin() + 1, held.end());
    auto again = first->Take(400);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(first->Take(0).error().Is(ErrTooManySockets));
    EXPECT_TRUE(second->Take(0));
}

}  // namespace
}  // namespace network::service
