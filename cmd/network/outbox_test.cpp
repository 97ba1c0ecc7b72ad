// Replies to a client that does not keep up: they wait for it in order,
// and a client that goes away releases the task waiting for it and every
// handle that was on its way.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "cmd/network/outbox.h"
#include "sdk/zem/channel.h"

namespace network::service {
namespace {

struct Ends {
    zem::OwnedHandle Service, Client;
};

Ends newChannel() {
    auto ends = zem::NewChannel();
    EXPECT_TRUE(ends);
    return ends ? Ends{zem::OwnedHandle(ends->first), zem::OwnedHandle(ends->second)} : Ends{};
}

// Writes small messages into `ch` until it is full.
void fill(zem::Channel ch) {
    for (;;) {
        auto w = zem::Write(ch, "x");
        if (!w) {
            ASSERT_TRUE(w.error().Is(zem::ErrShouldWait)) << w.error().Message();
            return;
        }
    }
}

TEST(Outbox, RepliesThatDoNotFitWaitForTheClientInOrder) {
    Ends ends = newChannel();
    Outbox out(ends.Service.Get());
    constexpr int replies = 3000;  // many times what the channel holds
    std::jthread requests([&] {
        for (int n = 0; n < replies; n++) out.Send("reply " + std::to_string(n));
    });
    std::vector<uint8_t> buf(256);
    for (int n = 0; n < replies; n++) {
        auto got = zem::ReadWait(ends.Client.Get(), buf);
        ASSERT_TRUE(got) << "reply " << n << ": " << got.error().Message();
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "reply " + std::to_string(n));
    }
    requests.join();
    out.WaitForRoom();  // everything was read: no wait
    EXPECT_TRUE(zem::Read(ends.Client.Get(), buf).error().Is(zem::ErrShouldWait)) << "a reply too many";
}

TEST(Outbox, AClientThatGoesAwayReleasesTheWriterAndTheHandles) {
    Ends ends = newChannel();
    Outbox out(ends.Service.Get(), 1);
    fill(ends.Service.Get());
    // Sockets' channels whose client ends ride on replies: one reply waits
    // for room, the other is queued behind it, in whichever order they
    // come, and the client may go before or after either.
    Ends socket = newChannel(), later = newChannel();
    {
        std::jthread first([&] { out.Send("waits", std::move(socket.Client)); });
        std::jthread second([&] { out.Send("queued", std::move(later.Client)); });
        ends.Client.Reset();
    }
    out.WaitForRoom();
    out.Send("after");  // dropped at once
    for (zem::Channel ch : {socket.Service.Get(), later.Service.Get()}) {
        auto set = zem::Wait(ch, zem::SigPeerClosed, 0);
        EXPECT_TRUE(set && (*set & zem::SigPeerClosed)) << "a handle on its way was not closed";
    }
}

}  // namespace
}  // namespace network::service
