// IPv4: the checks on received packets, and next-hop choice, limits and
// header fields of sent ones.
#include <gtest/gtest.h>

#include "inet/testing/stack_fixture.h"
#include "inet/udp.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

// The receive tests judge a packet by its effect: it was accepted if its data comes out of a UDP
// endpoint, and refused if nothing is queued there.
class IPv4Test : public StackTest {
protected:
    // A UDP datagram from the peer to port 7 in an IPv4 packet to `dst`.
    Bytes packetTo(IPAddr dst, const Bytes& data = {'e', 'c', 'h', 'o'}) {
        // The addresses go to both builders because the UDP checksum also covers the source and
        // destination of the IP header; a datagram built for another `dst` would not match.
        return IPv4({.Src = peerIP, .Dst = dst, .Proto = 17}, udp(peerIP, dst, 5000, 7, data));
    }
    // Whether a datagram reached port 7, with the data it carried.
    std::optional<Bytes> delivered(UDPConn& conn) {
        // Looking at the queue first lets a refused packet return nullopt without entering
        // ReadFrom and its timeout. The datagram is taken out, so the next case starts with an
        // empty queue.
        if (StackInspector::Queued(conn) == 0) return std::nullopt;
        auto d = conn.ReadFrom(1s);
        if (!d) return std::nullopt;
        return d->Payload;
    }
};

TEST_F(IPv4Test, InputChecks) {
    const Bytes data = {'e', 'c', 'h', 'o'};
    // Applies one change to an otherwise good packet. The checksum is made right again afterwards,
    // so that a refusal comes from the changed field and not from the checksum; only the
    // bad-checksum case passes false to keep the mismatch.
    auto changed = [&](auto change, bool fix = true) {
        Bytes p = packetTo(ourIP);
        change(p);
        if (fix) FixIPv4Checksum(p);
        return p;
    };
    // The plain packet has a total length of 20 + 8 + 4 = 32. Raising byte 3 by one claims 33
    // bytes where 32 came, and 16 is less than the header. In bytes 6 and 7, 0x20 sets
    // more-fragments, while 0x0010 and 0x4001 give a nonzero offset; each of them makes IsFragment
    // true.
    struct Case {
        const char* Name;
        Bytes Packet;
        bool Delivered;
    } cases[] = {
        {"plain", packetTo(ourIP), true},
        {"Ethernet padding after the total length", packetTo(ourIP) + Bytes(20, 0), true},
        {"don't-fragment clear, other TTL and TOS", changed([](Bytes& p) { p[6] = 0, p[8] = 1, p[1] = 0xb8; }),
         true},
        {"bad header checksum", changed([](Bytes& p) { p[8] = 1; }, false), false},
        {"first fragment", changed([](Bytes& p) { p[6] = 0x20; }), false},
        {"later fragment", changed([](Bytes& p) { p[6] = 0x00, p[7] = 0x10; }), false},
        {"last fragment", changed([](Bytes& p) { p[6] = 0x40, p[7] = 0x01; }), false},
        {"total length beyond the frame", changed([](Bytes& p) { p[3] += 1; }), false},
        {"total length below the header", changed([](Bytes& p) { p[3] = 16; }), false},
        {"version 6", changed([](Bytes& p) { p[0] = 0x65; }), false},
        {"header length 16", changed([](Bytes& p) { p[0] = 0x44; }), false},
        {"19 bytes", Head(packetTo(ourIP), 19), false},
        {"unknown protocol", changed([](Bytes& p) { p[9] = 99; }), false},
        {"to the subnet broadcast", packetTo({10, 0, 0, 255}), true},
        {"to the limited broadcast", packetTo(broadcastIP), true},
        {"to another host", packetTo({10, 0, 0, 77}), false},
        {"to another subnet's broadcast", packetTo({10, 0, 1, 255}), false},
    };
    // The address must be set before the loop: without one, ipInput takes every destination, and
    // the cases sent to another host or another subnet's broadcast would be delivered.
    configure();
    auto conn = stack_->ListenUDP(7);
    ASSERT_TRUE(conn);
    for (const auto& c : cases) {
        input(Ethernet(ourMAC, peerMAC, 0x0800, c.Packet));
        auto got = delivered(**conn);
        EXPECT_EQ(got.has_value(), c.Delivered) << c.Name;
        // Comparing the data as well shows that the 20 padding bytes are cut off at the total
        // length and do not reach the reader.
        if (got) EXPECT_EQ(*got, data) << c.Name;
    }
}

// Packets no host can have sent, or sent to every host, get no answer of any
// kind: no echo reply, no SYN-ACK or reset, no port unreachable, and no
// address resolution for their source.
TEST_F(IPv4Test, ImpossibleSourcesAndBroadcastsAreNotAnswered) {
    // Each of the four packets below would draw a different answer if it came from a real host to
    // our own address: the ping, a SYN to each of the two TCP ports, and a datagram to the UDP
    // port nobody has bound.
    constexpr uint16_t listening = 80, closedPort = 81, bound = 7, unbound = 9;
    const IPAddr subnetBcast{10, 0, 0, 255};
    struct Case {
        const char* Name;
        IPAddr Src, Dst;
    } cases[] = {
        {"from 0.0.0.0", IPAddr{}, ourIP},
        {"from loopback", IPAddr{127, 0, 0, 1}, ourIP},
        {"from loopback's far end", IPAddr{127, 255, 0, 9}, ourIP},
        {"from multicast", IPAddr{224, 0, 0, 1}, ourIP},
        {"from multicast's far end", IPAddr{239, 255, 255, 250}, ourIP},
        {"from class E", IPAddr{240, 0, 0, 1}, ourIP},
        {"from the limited broadcast", broadcastIP, ourIP},
        {"from the subnet broadcast", subnetBcast, ourIP},
        {"to the subnet broadcast", peerIP, subnetBcast},
        {"to the limited broadcast", peerIP, broadcastIP},
    };
    for (const auto& c : cases) {
        // Every case starts over, so that a neighbour entry, half-open connection or queued
        // datagram left by one case cannot change the counts of the next.
        reset();
        configure();
        learnPeer();
        auto listener = stack_->ListenTCP(listening);
        auto conn = stack_->ListenUDP(bound);
        ASSERT_TRUE(listener && conn);
        const Bytes packets[] = {
            IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 1}, icmp(8, 0, 1, 1, {'p'})),
            IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 6},
                 tcp(c.Src, c.Dst, {.SrcPort = 4000, .DstPort = listening, .seq = 1, .flags = tcpSYN}, {})),
            IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 6},
                 tcp(c.Src, c.Dst, {.SrcPort = 4000, .DstPort = closedPort, .seq = 1, .flags = tcpSYN}, {})),
            IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 17}, udp(c.Src, c.Dst, 4000, unbound, {'u'})),
        };
        // The Ethernet destination is the broadcast address even when the IP destination is ours,
        // so the cases differ in their IP addresses alone.
        for (const Bytes& p : packets) input(Ethernet(Broadcast, peerMAC, 0x0800, p));
        EXPECT_EQ(device_->Pending(), 0u) << c.Name << ": something was sent";
        // ipInput hands TCP a segment only when its destination equals the interface address, so a
        // SYN sent to a broadcast address must not reach the listener.
        EXPECT_EQ(StackInspector::pending(*stack_, **listener), 0) << c.Name << ": a half-open connection";
        // The peer is left out because learnPeer has already given it an entry; for any other
        // source an entry would mean that the stack tried to answer it.
        EXPECT_FALSE(StackInspector::ARPFor(*stack_, c.Src) && c.Src != peerIP) << c.Name << ": resolved";
        // A broadcast from a real host still reaches an endpoint that
        // listens for it; an impossible source reaches nobody.
        input(Ethernet(Broadcast, peerMAC, 0x0800,
                       IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 17}, udp(c.Src, c.Dst, 4000, bound, {'u'}))));
        // Only the last two cases come from peerIP. They count 1 and not 2, because the earlier
        // datagram went to the unbound port.
        EXPECT_EQ(StackInspector::Queued(**conn), c.Src == peerIP ? 1u : 0u) << c.Name;
    }
}

TEST_F(IPv4Test, OptionsAreSkipped) {
    configure();
    auto conn = stack_->ListenUDP(7);
    ASSERT_TRUE(conn);
    // Header length 24: a record-route-like option the stack does not read.
    const Bytes data = {'o', 'p', 't'};
    // The four option bytes move the payload from offset 20 to 24. Read from 20, they would pass
    // for UDP ports 0x0704 and 0, and nothing would arrive at port 7.
    input(Ethernet(ourMAC, peerMAC, 0x0800,
                   IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17, .Options = {7, 4, 0, 0}},
                        udp(peerIP, ourIP, 5000, 7, data))));
    EXPECT_EQ(delivered(**conn), data);
}

TEST_F(IPv4Test, WithoutAnAddressEveryDestinationIsTaken) {
    auto conn = stack_->ListenUDP(68);
    ASSERT_TRUE(conn);
    const IPAddr offered{10, 0, 0, 77};
    input(Ethernet(ourMAC, peerMAC, 0x0800,
                   IPv4({.Src = peerIP, .Dst = offered, .Proto = 17}, udp(peerIP, offered, 67, 68, {1}))));
    EXPECT_EQ(delivered(**conn), Bytes{1});
    configure();
    input(Ethernet(ourMAC, peerMAC, 0x0800,
                   IPv4({.Src = peerIP, .Dst = offered, .Proto = 17}, udp(peerIP, offered, 67, 68, {1}))));
    EXPECT_FALSE(delivered(**conn));
}

TEST_F(IPv4Test, SentPacketHeader) {
    configure();
    learnPeer();
    const Bytes payload = {1, 2, 3, 4};
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, payload));
    // Identification 1 (the first packet), don't fragment, TTL 64.
    const Bytes golden = {0x45, 0x00, 0x00, 0x18, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11,
                          0x26, 0xca, 10,   0,    0,    2,    10,   0,    0,    9};
    // The total length 0x0018 is 20 + 4. The other nine header words add up to 0xd935, whose
    // complement is the checksum 0x26ca.
    EXPECT_EQ(next(), Ethernet(peerMAC, ourMAC, 0x0800, golden + payload));
}

TEST_F(IPv4Test, IdentificationCountsEveryAttempt) {
    // The identification is at offset 4 of the IP header, which follows 14 bytes of Ethernet
    // header: 14 + 4 = 18.
    auto idOf = [](const Bytes& frame) { return uint16_t(frame[18] << 8 | frame[19]); };
    // Without an address the send fails, but uses up a value.
    EXPECT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}).error().Is(ErrNoAddress));
    // SendIPFrame takes the number together with the configuration, before it looks for a source
    // address, so the failed send used 1 and the next two get 2 and 3.
    EXPECT_EQ(StackInspector::ipID(*stack_), 1);
    configure();
    learnPeer();
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}));
    ASSERT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes{}));
    EXPECT_EQ(idOf(next()), 2);
    EXPECT_EQ(idOf(next()), 3);
}

TEST_F(IPv4Test, SendChecks) {
    const platform::Error* none = nullptr;
    struct Case {
        const char* Name;
        // nullopt stands for an interface without an address; the loop turns it into an empty
        // Config.
        std::optional<inet::Config> Config;
        Policy policy;
        std::optional<IPAddr> Src;
        IPAddr Dst;
        size_t Size;
        // Null when the send must succeed; only then are To and SentFrom compared.
        const platform::Error* Want;
        HardwareAddr To;   // when sent
        IPAddr SentFrom;   // when sent
    } cases[] = {
        {"on-link", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, {}, peerIP, 10, none, peerMAC, ourIP},
        {"off-link through the gateway", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, {}, farIP, 10, none,
         otherMAC, ourIP},
        {"off-link without a gateway", Config{Prefix{ourIP, 24}, {}, {}}, {}, {}, farIP, 10, &ErrUnreachable},
        {"no address", std::nullopt, {}, {}, peerIP, 10, &ErrNoAddress},
        {"broadcast from 0.0.0.0 without an address", std::nullopt, {}, IPAddr{}, broadcastIP, 10, none,
         Broadcast, IPAddr{}},
        {"broadcast without an address or source", std::nullopt, {}, {}, broadcastIP, 10, &ErrNoAddress},
        {"to the subnet broadcast: no resolution", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, {},
         IPAddr{10, 0, 0, 255}, 10, none, Broadcast, ourIP},
        {"to the last address of a /31: a host", Config{Prefix{IPAddr{10, 0, 0, 8}, 31}, gatewayIP, {}}, {}, {},
         peerIP, 10, none, peerMAC, IPAddr{10, 0, 0, 8}},
        {"explicit source", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, IPAddr{10, 0, 0, 3}, peerIP, 10, none,
         peerMAC, IPAddr{10, 0, 0, 3}},
        {"largest payload", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, {}, peerIP, 1480, none, peerMAC,
         ourIP},
        {"one byte too many", Config{Prefix{ourIP, 24}, gatewayIP, {}}, {}, {}, peerIP, 1481, &ErrTooBig},
        {"switched off", Config{Prefix{ourIP, 24}, gatewayIP, {}}, Policy{.Off = true}, {}, peerIP, 10,
         &ErrDisabled},
        {"next hop blocked", Config{Prefix{ourIP, 24}, gatewayIP, {}}, Policy{.BlockMACs = {{peerMAC, Broadcast}}},
         {}, peerIP, 10, &ErrBlocked},
    };
    for (const auto& c : cases) {
        reset();
        configure();
        learnPeer(peerMAC, peerIP);
        // The gateway gets a hardware address different from the peer's, so the frame's
        // destination shows which next hop was chosen.
        learnPeer(otherMAC, gatewayIP);
        // Policy and configuration come after the neighbours are learned, so the case that blocks
        // peerMAC fails at the send and not while the peer is being learned.
        stack_->SetPolicy(c.policy);
        stack_->SetConfig(c.Config.value_or(Config{}));
        // Size is the payload alone. With an MTU of 1500, 1480 bytes plus the 20-byte header just
        // fit, and 1481 do not.
        auto st = StackInspector::sendIPFrom(*stack_, c.Src, c.Dst, 17, Bytes(c.Size, 0xab));
        if (c.Want != nullptr) {
            ASSERT_FALSE(st) << c.Name;
            EXPECT_TRUE(st.error().Is(*c.Want)) << c.Name << ": " << st.error().Message();
            EXPECT_EQ(device_->Pending(), 0u) << c.Name;
            continue;
        }
        ASSERT_TRUE(st) << c.Name << ": " << st.error().Message();
        Bytes frame = next();
        ASSERT_EQ(frame.size(), 14 + 20 + c.Size) << c.Name;
        EXPECT_EQ(Head(frame, 14), Ethernet(c.To, ourMAC, 0x0800, {})) << c.Name;
        auto from = c.SentFrom.Bytes();
        // The source address is at offset 12 of the IP header, so at 14 + 12 = 26 in the frame.
        EXPECT_EQ(Bytes(frame.begin() + 26, frame.begin() + 30), Bytes(from.begin(), from.end())) << c.Name;
    }
}

// No packet leaves for an address no host on a network can have: a send,
// a dial, a datagram and a ping to one fail at once with the address named,
// and nothing goes out (a redirect to 127.0.0.1 went out through the
// gateway).
TEST_F(IPv4Test, NothingIsSentToLoopbackOrReservedAddresses) {
    configure();
    learnPeer();
    // With the gateway resolved, a packet that got past the destination check would leave at once
    // and show up in Pending.
    learnPeer(otherMAC, gatewayIP);
    // Inside this test the name hides the fixture's udp() builder.
    auto udp = stack_->ListenUDP(0).value();
    for (IPAddr dst : {IPAddr{127, 0, 0, 1}, IPAddr{127, 9, 9, 9}, IPAddr{0, 0, 0, 0}, IPAddr{0, 1, 2, 3},
                       IPAddr{224, 0, 0, 1}, IPAddr{240, 0, 0, 1}}) {
        const std::string name = dst.String();
        auto sent = StackInspector::sendIPFrom(*stack_, std::nullopt, dst, 17, Bytes(8));
        ASSERT_FALSE(sent) << name;
        EXPECT_TRUE(sent.error().Is(ErrNotAHost)) << name << ": " << sent.error().Message();
        // CheckDestination wraps ErrNotAHost with a text that names the address, so the error
        // still matches by Is.
        EXPECT_NE(sent.error().Message().find(name), std::string::npos) << sent.error().Message();

        auto dialled = stack_->DialTCP(dst, 80, 10s);
        ASSERT_FALSE(dialled) << name;
        EXPECT_TRUE(dialled.error().Is(ErrNotAHost)) << name << ": " << dialled.error().Message();
        auto written = udp->WriteTo(Bytes{1}, {dst, 53});
        ASSERT_FALSE(written) << name;
        EXPECT_TRUE(written.error().Is(ErrNotAHost)) << name;
        auto pinged = stack_->Ping(dst, 1, 1, 0, 10s);
        ASSERT_FALSE(pinged) << name;
        EXPECT_TRUE(pinged.error().Is(ErrNotAHost)) << name;
        EXPECT_EQ(device_->Pending(), 0u) << name << ": a frame went out";
    }
    EXPECT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, broadcastIP, 17, Bytes(8)));
    udp->Close();
}

TEST_F(IPv4Test, MTUIsAskedAtEverySend) {
    configure();
    learnPeer();
    // 80 bytes and the header make exactly 100; 81 make 101. SendIPFrame reads the MTU from the
    // device on each call, so the later change to 1500 takes effect without a new configuration.
    device_->SetMTU(100);
    EXPECT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes(80)));
    EXPECT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes(81)).error().Is(ErrTooBig));
    device_->SetMTU(1500);
    EXPECT_TRUE(StackInspector::sendIPFrom(*stack_, std::nullopt, peerIP, 17, Bytes(81)));
}

}  // namespace
}  // namespace inet::testing
