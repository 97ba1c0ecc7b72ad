// UDP: ports, queues, checksums, and the port-unreachable answer.
#include <future>
#include <gtest/gtest.h>

#include "inet/testing/stack_fixture.h"
#include "platform/task.h"
#include "inet/udp.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;

class UDPTest : public StackTest {
protected:
    UDPTest() {
        configure();
        learnPeer();
    }
    // `dst` goes into both the IPv4 header and the pseudo-header, so a broadcast datagram still
    // has a valid checksum. The Ethernet destination stays ourMAC.
    Bytes datagramFrame(uint16_t dstPort, const Bytes& data, IPAddr dst = ourIP, uint16_t srcPort = 5000) {
        return Ethernet(ourMAC, peerMAC, 0x0800,
                        IPv4({.Src = peerIP, .Dst = dst, .Proto = 17}, udp(peerIP, dst, srcPort, dstPort, data)));
    }
    std::shared_ptr<UDPConn> listen(uint16_t port) {
        auto c = stack_->ListenUDP(port);
        EXPECT_TRUE(c) << c.error().Message();
        return c.value_or(nullptr);
    }
};

// The returned pointers are dropped at once, yet the ports stay taken, because the table holds its
// own reference until Close.
TEST_F(UDPTest, EphemeralPortsGoRoundTheRange) {
    EXPECT_EQ(listen(0)->Port(), 49152);
    EXPECT_EQ(listen(0)->Port(), 49153);
    listen(49154);
    EXPECT_EQ(listen(0)->Port(), 49155);  // skips the port in use
    StackInspector::SetNextPort(*stack_, 65534);
    // Binding a named port leaves the cursor alone: the next search still begins at 65534, not
    // after 59152.
    listen(49152 + 10000);
    EXPECT_EQ(listen(0)->Port(), 65534);
    EXPECT_EQ(listen(0)->Port(), 65535);
    EXPECT_EQ(listen(0)->Port(), 49156);  // wrapped, skipping 49152 to 49155
}

TEST_F(UDPTest, NoFreeEphemeralPort) {
    auto holder = listen(1000);
    // All 16384 ephemeral ports now lead to one endpoint, so the search tries each candidate once
    // and gives up instead of looping.
    StackInspector::Occupy(*stack_, 49152, 65535, holder);
    auto c = stack_->ListenUDP(0);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrPortInUse));
    // Ports below the range are still bound on request.
    EXPECT_TRUE(stack_->ListenUDP(53));
}

TEST_F(UDPTest, PortInUseUntilClosed) {
    auto first = listen(5353);
    auto again = stack_->ListenUDP(5353);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrPortInUse));
    EXPECT_TRUE(first->Close());
    EXPECT_TRUE(first->Close());  // any number of times
    auto second = listen(5353);
    // Closing the old endpoint again does not unbind the new one.
    EXPECT_TRUE(first->Close());
    // The one endpoint left is `second`. Close does its work once per endpoint, so the repeated
    // calls on `first` never reach the table.
    EXPECT_EQ(StackInspector::UDPSize(*stack_), 1u);

    // The closed signal ends this read at once; the 10 seconds only bound a failure.
    auto read = first->ReadFrom(10s);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrClosed));
    auto write = first->WriteTo(Bytes{1}, {peerIP, 9});
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().Is(ErrClosed));
}

TEST_F(UDPTest, ReceivedDatagrams) {
    auto conn = listen(7);
    // Overwrites the checksum, bytes 6 and 7 of the header, and leaves everything else valid.
    auto withChecksum = [&](uint8_t hi, uint8_t lo) {
        Bytes message = udp(peerIP, ourIP, 5000, 7, {'a', 'b'});
        message[6] = hi;
        message[7] = lo;
        return Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, message));
    };
    // Overwrites the length, bytes 4 and 5, and clears the checksum so that the length check alone
    // decides the outcome. The real message is 8 + 2 = 10 bytes: 9 cuts the data to one byte, 11
    // runs past the end, and 7 is less than a header.
    auto withLength = [&](uint16_t length) {
        Bytes message = udp(peerIP, ourIP, 5000, 7, {'a', 'b'});
        message[4] = uint8_t(length >> 8);
        message[5] = uint8_t(length);
        message[6] = message[7] = 0;
        return Ethernet(ourMAC, peerMAC, 0x0800, IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, message));
    };
    // Needed only for its correct checksum, which the wrong-checksum case changes in the low byte.
    Bytes good = udp(peerIP, ourIP, 5000, 7, {'a', 'b'});
    struct Case {
        const char* Name;
        Bytes Frame;
        std::optional<Bytes> Payload;
    } cases[] = {
        {"plain", datagramFrame(7, {'a', 'b'}), Bytes{'a', 'b'}},
        {"no data", datagramFrame(7, {}), Bytes{}},
        {"checksum 0 is not checked", withChecksum(0, 0), Bytes{'a', 'b'}},
        {"wrong checksum", withChecksum(good[6], uint8_t(good[7] + 1)), std::nullopt},
        {"length shorter than the data", withLength(9), Bytes{'a'}},
        {"length beyond the data", withLength(11), std::nullopt},
        {"length below the header", withLength(7), std::nullopt},
        {"to the broadcast address", datagramFrame(7, {'b'}, broadcastIP), Bytes{'b'}},
    };
    for (const auto& c : cases) {
        input(c.Frame);
        if (!c.Payload) {
            // Looking at the queue shows a refusal directly, where a read would have to wait out
            // its timeout.
            EXPECT_EQ(StackInspector::Queued(*conn), 0u) << c.Name;
            continue;
        }
        auto d = conn->ReadFrom(1s);
        ASSERT_TRUE(d) << c.Name;
        EXPECT_EQ(d->Payload, *c.Payload) << c.Name;
        EXPECT_EQ(d->From, (AddrPort{peerIP, 5000})) << c.Name;
    }
    // With port 7 bound, neither the delivered datagrams nor the malformed ones draw an answer.
    EXPECT_EQ(device_->Pending(), 0u);
}

TEST_F(UDPTest, QueueHoldsAHundredAndTwentyEight) {
    auto conn = listen(7);
    // The last datagram, with value 128, finds the queue full and is the one dropped. The reads
    // below therefore return 0 to 127 in order, which shows that older datagrams are not pushed
    // out.
    for (int i = 0; i < 129; i++) input(datagramFrame(7, {uint8_t(i)}));
    for (int i = 0; i < 128; i++) {
        auto d = conn->ReadFrom(1s);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Payload, Bytes{uint8_t(i)});
    }
    // The timeout has to be above zero, since 0 would wait forever on the empty queue.
    EXPECT_TRUE(conn->ReadFrom(1ms).error().Is(ErrTimeout));
}

TEST_F(UDPTest, ReadWithoutTimeLimitEndsWithClose) {
    auto conn = listen(7);
    auto reading = std::async(std::launch::async, [&] { return conn->ReadFrom(0s); });
    // Still waiting after 20 ms, the read has not taken 0 as a deadline that has already passed.
    EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
    // Must come before get(), which would otherwise block for good on a read that has no deadline.
    conn->Close();
    auto d = reading.get();
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrClosed));
}

TEST_F(UDPTest, ReadWithoutTimeLimitGetsTheNextDatagram) {
    auto conn = listen(7);
    // A negative timeout also means no limit. The datagram may arrive before or after this task
    // starts to wait; the queue keeps it either way.
    auto reading = std::async(std::launch::async, [&] { return conn->ReadFrom(-1s); });
    input(datagramFrame(7, {42}));
    auto d = reading.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Payload, Bytes{42});
}

TEST_F(UDPTest, UnboundPortIsAnsweredWithPortUnreachable) {
    Bytes packet = IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, udp(peerIP, ourIP, 5000, 9, Bytes(40, 7)));
    input(Ethernet(ourMAC, peerMAC, 0x0800, packet));
    // Type 3, code 3, quoting the 20-byte header and the 8-byte UDP header.
    EXPECT_EQ(next(), Ethernet(peerMAC, ourMAC, 0x0800,
                               IPv4({.Src = ourIP, .Dst = peerIP, .Proto = 1, .ID = 1}, icmp(3, 3, 0, 0, Head(packet, 28)))));
    // Not for a datagram to the limited broadcast address.
    input(datagramFrame(9, Bytes(40, 7), broadcastIP));
    // Nor for one the checks refuse.
    Bytes broken = packet;
    // Byte 27 is the low byte of the UDP checksum. The IPv4 header checksum doesn't cover it, so
    // the packet still reaches UDP input, where parsing fails before the port is looked up.
    broken[20 + 7] ^= 1;
    input(Ethernet(ourMAC, peerMAC, 0x0800, broken));
    EXPECT_EQ(device_->Pending(), 0u);
}

TEST_F(UDPTest, PortUnreachableIsSentFromInput) {
    // No task per datagram: a flood to closed ports must not start one each.
    stack_->SetSpawner([](std::function<void()>) { ADD_FAILURE() << "a task was started"; });
    Bytes packet = IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, udp(peerIP, ourIP, 5000, 9, Bytes(4, 7)));
    input(Ethernet(ourMAC, peerMAC, 0x0800, packet));
    Bytes frame = next();
    // The quote starts after 14 bytes of Ethernet, 20 of IPv4 and 8 of ICMP header. It ends before
    // the 4 data bytes of the 32-byte packet.
    EXPECT_EQ(Bytes(frame.begin() + 34 + 8, frame.end()), Head(packet, 28));
}

TEST_F(UDPTest, SentDatagram) {
    // A named port rather than 0 fixes the source port that the expected bytes contain.
    auto conn = listen(49152);
    ASSERT_TRUE(conn->WriteTo(Bytes{'h', 'i'}, {peerIP, 53}));
    // Written out literally, so the header is checked against fixed bytes: port 49152 is c0 00,
    // port 53 is 00 35, and the length 8 + 2 = 10 is 00 0a.
    const Bytes golden = {0xc0, 0x00, 0x00, 0x35, 0x00, 0x0a, 0xc3, 0x30, 'h', 'i'};
    EXPECT_EQ(next(), Ethernet(peerMAC, ourMAC, 0x0800, IPv4({.Src = ourIP, .Dst = peerIP, .Proto = 17, .ID = 1}, golden)));
}

TEST_F(UDPTest, SendingWithoutAnAddress) {
    stack_->SetConfig(Config{});
    auto conn = listen(68);
    ASSERT_TRUE(conn->WriteTo(Bytes{1}, {broadcastIP, 67}));
    Bytes frame = next();
    EXPECT_EQ(Head(frame, 14), Ethernet(Broadcast, ourMAC, 0x0800, {}));
    // Bytes 26 to 29 are the IPv4 source address: 14 bytes of Ethernet header, then offset 12.
    EXPECT_EQ(Bytes(frame.begin() + 26, frame.begin() + 30), (Bytes{0, 0, 0, 0}));
    // Without an address only the broadcast goes out; the same call to a unicast address is
    // refused.
    auto st = conn->WriteTo(Bytes{1}, {peerIP, 67});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnreachable)) << st.error().Message();
    // The DHCP client's way: an explicit source.
    ASSERT_TRUE(StackInspector::sendUDP(*stack_, IPAddr{}, 68, broadcastIP, 67, Bytes{2}));
    // These 43 bytes also show that the stack hands the device a frame without padding it to
    // Ethernet's minimum.
    EXPECT_EQ(next().size(), 14u + 20 + 8 + 1);
}

TEST_F(UDPTest, TooBigForTheMTU) {
    auto conn = listen(7);
    // The largest payload for an MTU of 1500: 1500 - 20 - 8 = 1472. One byte more is refused
    // rather than split into fragments.
    EXPECT_TRUE(conn->WriteTo(Bytes(1472), {peerIP, 9}));
    auto st = conn->WriteTo(Bytes(1473), {peerIP, 9});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTooBig));
    // This one is refused earlier, by the limit of 65535 - 20 - 8 = 65507 in UDP::Send. Past that
    // check the 16-bit length would wrap: 70008 would become 4472.
    EXPECT_TRUE(conn->WriteTo(Bytes(70000), {peerIP, 9}).error().Is(ErrTooBig));
}

TEST_F(UDPTest, AnEndpointDoesNotKeepItsStack) {
    auto conn = listen(7);
    stack_.reset();
    // The endpoint was never closed, but its weak reference to UDP no longer locks, and WriteTo
    // reports that as ErrClosed too.
    EXPECT_TRUE(conn->WriteTo(Bytes{1}, {peerIP, 9}).error().Is(ErrClosed));
    // Close then skips the unbinding, as there is no table left, and still fires the signal and
    // succeeds.
    EXPECT_TRUE(conn->Close());
}

}  // namespace
}  // namespace inet::testing
