// The receive task never waits for an address resolution: what it sends to a
// neighbour being resolved waits in the neighbour's entry and goes out when
// the answer comes through that same task, or is dropped when none comes.
#include <gtest/gtest.h>

#include "inet/testing/tcp_fixture.h"
#include "platform/task.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

constexpr IPAddr silentIP{10, 0, 0, 50};

Bytes readExactly(TCPConn& c, size_t n) {
    Bytes got;
    while (got.size() < n) {
        uint8_t buf[8192];
        auto r = c.Read(std::span(buf, std::min(sizeof buf, n - got.size())));
        if (!r) break;
        got.insert(got.end(), buf, buf + *r);
    }
    return got;
}

class NeighbourTest : public TCPTest {
protected:
    NeighbourTest() {
        // Tasks run on threads of their own, as in the service: a task that
        // resolves must not run on the receive task.
        stack_->SetSpawner([](std::function<void()> task) { platform::Go(std::move(task)); });
    }

    // The frame the stack sends next to `ip` waits for the resolution that
    // is running: input returned without waiting for it.
    void expectHeldFor(IPAddr ip, const char* what) {
        auto e = StackInspector::ARPFor(*stack_, ip);
        ASSERT_TRUE(e) << what;
        EXPECT_FALSE(e->Failed) << what;
        EXPECT_FALSE(e->Held.empty()) << what;
    }

    // The next frame sent of the given Ethernet type, skipping others.
    Bytes nextOfType(uint16_t type, platform::Duration timeout = 5s) {
        const platform::MonoTime deadline = platform::After(timeout);
        while (platform::MonoNow() < deadline) {
            auto f = device_->Next(deadline - platform::MonoNow());
            if (f && f->size() >= 14 && Get16(f->data() + 12) == type) return *f;
        }
        ADD_FAILURE() << "no frame of type " << type << " came";
        return {};
    }

    // The stack asked for `ip`'s hardware address.
    void expectRequestFor(IPAddr ip) {
        Bytes f = nextOfType(0x0806);
        ASSERT_EQ(f.size(), 14u + 28u);
        EXPECT_EQ(IPAddr::FromUint32(Get32(f.data() + 14 + 24)), ip) << "an ARP request for another host";
    }
};

TEST_F(NeighbourTest, SynFromASilentHostLeavesInputFree) {
    listener_ = stack_->ListenTCP(ourPort).value();
    const Bytes syn = Ethernet(ourMAC, otherMAC, 0x0800,
                               IPv4({.Src = silentIP, .Dst = ourIP, .Proto = 6},
                                    tcp(silentIP, ourIP, {.SrcPort = peerPort, .DstPort = ourPort, .seq = 1,
                                                          .flags = tcpSYN},
                                        {})));
    input(syn);
    expectHeldFor(silentIP, "input waited for the SYN-ACK's next hop");
    expectRequestFor(silentIP);

    // A ping from a known host is answered while the resolution runs (it
    // takes seconds before it fails).
    input(Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, icmp(8, 0, 5, 1, {}))));
    Bytes reply = nextOfType(0x0800);
    EXPECT_EQ(Bytes(reply.begin() + 34, reply.end()), icmp(0, 0, 5, 1, {}));
    EXPECT_FALSE(StackInspector::ARPFor(*stack_, silentIP)->Failed) << "the ping was answered after the resolution";

    // The resolution ends as any does: failed, and the SYN-ACK dropped.
    const platform::MonoTime deadline = platform::After(10s);
    while (platform::MonoNow() < deadline) {
        auto e = StackInspector::ARPFor(*stack_, silentIP);
        if (e && e->Failed) break;
        device_->Next(50ms);  // the later requests
    }
    auto e = StackInspector::ARPFor(*stack_, silentIP);
    ASSERT_TRUE(e && e->Failed);
    EXPECT_TRUE(e->Held.empty());
    while (auto f = device_->Next(100ms)) EXPECT_NE(Get16(f->data() + 12), 0x0800) << "the SYN-ACK went out";
}

TEST_F(NeighbourTest, DataBothWaysAcrossTheNeighboursExpiry) {
    auto c = accept();  // MSS 1460
    for (int round = 0; round < 2; round++) {
        // The peer's entry expires; two full segments want an immediate ACK.
        clock_.Advance(arpLifetime + 1s);
        const Bytes data(1460, uint8_t(round));
        sendData(data);
        sendData(data);
        expectHeldFor(peerIP, "input waited for the ACK's next hop");
        expectRequestFor(peerIP);
        answerARP(peerMAC, peerIP);
        expectAck(peerNxt_, "the held ACK, sent with the answer");
        EXPECT_EQ(readExactly(*c, 2920), Bytes(2920, uint8_t(round)));
        // The window update the read may send.
        while (device_->Next(20ms)) {
        }

        // The other way: the application's task resolves, as before.
        clock_.Advance(arpLifetime + 1s);
        auto writing = std::async(std::launch::async, [&] { return c->Write(Bytes{'p', 'o', 'n', 'g'}).N; });
        expectRequestFor(peerIP);
        answerARP(peerMAC, peerIP);
        Sent s = sent();
        EXPECT_EQ(s.data, (Bytes{'p', 'o', 'n', 'g'}));
        EXPECT_EQ(writing.get(), 4u);
        ourNxt_ += 4;
        ackUpTo(ourNxt_);
    }
    closeByPeer(*c);
}

TEST_F(NeighbourTest, HeldPacketsAreFewAndTheOldestAreDropped) {
    auto c = accept();  // MSS 1460
    clock_.Advance(arpLifetime + 1s);
    // Every second full segment wants an ACK; only the last few of them
    // wait for the answer.
    const uint32_t first = peerNxt_;
    const int acks = int(arpHeldPackets) + 3;
    for (int i = 0; i < 2 * acks; i++) sendData(Bytes(1460, uint8_t(i)));
    expectRequestFor(peerIP);
    EXPECT_EQ(StackInspector::ARPFor(*stack_, peerIP)->Held.size(), arpHeldPackets);
    answerARP(peerMAC, peerIP);
    for (int i = acks - int(arpHeldPackets); i < acks; i++) expectAck(first + uint32_t(i + 1) * 2920);
    while (auto f = device_->Next(100ms)) EXPECT_NE(Get16(f->data() + 12), 0x0800) << "more than the held ACKs";
    EXPECT_EQ(readExactly(*c, 2 * acks * 1460).size(), size_t(2 * acks * 1460));
    while (device_->Next(20ms)) {
    }
    closeByPeer(*c);
}

}  // namespace
}  // namespace inet::testing
