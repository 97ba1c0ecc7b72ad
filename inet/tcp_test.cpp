// TCP connections against a scripted peer: handshakes both ways, options and
// window fields, ports, refusals, listeners and their backlog, resets in
// every state, close, abort and half close.
#include <future>
#include <gtest/gtest.h>

#include <algorithm>

#include "inet/testing/tcp_fixture.h"

namespace inet::testing {
namespace {

using namespace std::chrono_literals;
using V = StackInspector::TCPView;

// The length comes from strlen, so the terminating zero is left out: "hi" gives two bytes.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// Reads until at least n bytes have come, or until Read fails, which includes the end of the
// stream. A caller that passes more than will arrive, such as 100, therefore gets everything up to
// the peer's FIN.
std::string readAll(TCPConn& c, size_t n) {
    std::string got;
    while (got.size() < n) {
        uint8_t buf[4096];
        auto r = c.Read(buf);
        if (!r) break;
        got.append(buf, buf + *r);
    }
    return got;
}

class TCPConnTest : public TCPTest {};

TEST_F(TCPConnTest, PassiveOpen) {
    listener_ = stack_->ListenTCP(ourPort).value();
    EXPECT_EQ(listener_->Port(), ourPort);
    send({.seq = peerISS, .flags = tcpSYN, .wnd = 5000, .Options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7}});
    Sent synAck = sent();
    EXPECT_EQ(synAck.H.Flags, tcpSYN | tcpACK);
    // A SYN takes one sequence number, so the peer's next byte is peerISS + 1.
    EXPECT_EQ(synAck.ack(), peerISS + 1);
    EXPECT_EQ(synAck.H.Window, 65535) << "a SYN-ACK's window is not scaled";
    EXPECT_EQ(synAck.H.MSS, 1460);
    EXPECT_EQ(synAck.H.WScale, 3);
    EXPECT_EQ(synAck.H.SrcPort, ourPort);
    EXPECT_EQ(synAck.H.DstPort, peerPort);
    // The connection counts as pending from its SYN until the handshake ends; the same count is 0
    // after Accept below.
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 1);

    auto conns = StackInspector::TCPConns(*stack_);
    ASSERT_EQ(conns.size(), 1u);
    V v = StackInspector::View(*conns[0]);
    EXPECT_EQ(v.state, TCPState::SynReceived);
    EXPECT_EQ(v.sndWnd, 5000u) << "the SYN's window is taken unscaled";

    // The first segment without SYN is also the first whose window is scaled: 100 with the peer's
    // shift of 7 means 12800 bytes.
    send({.seq = peerISS + 1, .ack = synAck.seq() + 1, .flags = tcpACK, .wnd = 100});
    auto c = listener_->Accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 0);
    v = StackInspector::View(**c);
    EXPECT_EQ(v.state, TCPState::Established);
    EXPECT_EQ(v.sndWnd, 100u << 7);
    EXPECT_EQ((*c)->LocalAddr(), (AddrPort{ourIP, ourPort}));
    EXPECT_EQ((*c)->RemoteAddr(), (AddrPort{peerIP, peerPort}));
    (*c)->Abort();
    sent();
}

TEST_F(TCPConnTest, PeerOptionsOnPassiveOpen) {
    struct Case {
        const char* Name;
        Bytes Options;
        int mss;
        uint8_t sndShift, rcvShift;
        int SynAckWScale;
    } cases[] = {
        {"MSS 1200", {2, 4, 0x04, 0xb0}, 1200, 0, 0, -1},
        {"MSS 1 is raised to the least we send", {2, 4, 0, 1}, 536, 0, 0, -1},
        {"MSS 535 is raised as well", {2, 4, 0x02, 0x17}, 536, 0, 0, -1},
        {"MSS 537 is kept", {2, 4, 0x02, 0x19}, 537, 0, 0, -1},
        {"no options", {}, 536, 0, 0, -1},
        {"MSS above ours", {2, 4, 0x23, 0x28, 1, 3, 3, 2}, 1460, 2, 3, 3},
        {"window scale 14", {1, 3, 3, 14}, 536, 14, 3, 3},
        {"window scale beyond 14", {1, 3, 3, 20}, 536, 14, 3, 3},
        {"window scale 0 still scales ours", {1, 3, 3, 0}, 536, 0, 3, 3},
    };
    listener_ = stack_->ListenTCP(ourPort).value();
    // Each case comes from a port of its own. The earlier connections stay in the table, and a SYN
    // with the same key would go to the old connection instead of the listener.
    uint16_t from = 1000;
    for (const auto& c : cases) {
        send({.SrcPort = from, .seq = 1, .flags = tcpSYN, .Options = c.Options});
        Sent synAck = sent();
        EXPECT_EQ(synAck.H.MSS, 1460) << c.Name;
        EXPECT_EQ(synAck.H.WScale, c.SynAckWScale) << c.Name;
        std::shared_ptr<TCPConn> conn;
        // All connections so far are still listed, in no fixed order, so the one of this case is
        // found by its remote port.
        for (auto& x : StackInspector::TCPConns(*stack_))
            if (x->RemoteAddr().Port == from) conn = x;
        ASSERT_TRUE(conn) << c.Name;
        V v = StackInspector::View(*conn);
        EXPECT_EQ(v.mss, c.mss) << c.Name;
        // The congestion window starts at ten segments of the MSS in use, after it was raised or
        // capped: an offer of 1 gives 536 and so 5360 bytes.
        EXPECT_EQ(v.cwnd, 10 * c.mss) << c.Name;
        EXPECT_EQ(v.sndShift, c.sndShift) << c.Name;
        EXPECT_EQ(v.rcvShift, c.rcvShift) << c.Name;
        from++;
    }
    listener_->Close();  // resets the connections still opening
    // No case finished its handshake, so each of the nine connections is reset.
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
}

TEST_F(TCPConnTest, ActiveOpen) {
    // DialTCP blocks until the handshake ends, so it runs on its own thread while the test plays
    // the peer. With a deferred launch the dial would start only at get(), and no SYN would come
    // before that.
    auto dialing = std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, 443, 30s); });
    Sent syn = sent();
    EXPECT_EQ(syn.H.Flags, tcpSYN);
    EXPECT_EQ(syn.H.SrcPort, 49152) << "the first dial of a stack";
    EXPECT_EQ(syn.H.DstPort, 443);
    EXPECT_EQ(syn.ack(), 0u);
    EXPECT_EQ(syn.H.Window, 65535);
    // The 28 bytes are the 20 of the fixed header, 4 for MSS, 1 for the NOP and 3 for window
    // scale.
    EXPECT_EQ(syn.H.Length, 28u);
    EXPECT_EQ(syn.H.MSS, 1460);
    EXPECT_EQ(syn.H.WScale, 3);
    // The peer's segments below name no ports, so the fixture's pair has to match the dialled
    // connection before the SYN-ACK goes out.
    myPort_ = 49152;
    theirPort_ = 443;
    send({.seq = peerISS, .ack = syn.seq() + 1, .flags = tcpSYN | tcpACK, .wnd = 1000,
          .Options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7}});
    auto c = dialing.get();
    ASSERT_TRUE(c) << c.error().Message();
    Sent ack = sent();
    EXPECT_EQ(ack.H.Flags, tcpACK);
    EXPECT_EQ(ack.seq(), syn.seq() + 1);
    EXPECT_EQ(ack.ack(), peerISS + 1);
    // This segment has no SYN, so its window is scaled by our shift of 3: 262144 bytes go out as
    // 32768. The SYN could announce no more than 65535.
    EXPECT_EQ(ack.H.Window, 262144 >> 3) << "the first acknowledgement announces the buffer's room";
    V v = StackInspector::View(**c);
    EXPECT_EQ(v.state, TCPState::Established);
    EXPECT_EQ(v.sndWnd, 1000u) << "the SYN-ACK's window is not scaled";
    // The same field value now means 128000 bytes, because the shift of 7 applies once the SYNs
    // are past.
    send({.seq = peerISS + 1, .ack = syn.seq() + 1, .flags = tcpACK, .wnd = 1000});
    EXPECT_EQ(StackInspector::View(**c).sndWnd, 1000u << 7);
    (*c)->Abort();
    EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
}

TEST_F(TCPConnTest, SimultaneousOpen) {
    auto dialing = std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, 443, 30s); });
    Sent syn = sent();
    myPort_ = syn.H.SrcPort;
    theirPort_ = 443;
    // A SYN without ACK crosses ours. The dialling connection moves to syn-received and sends its
    // SYN again, now with an acknowledgement, under the number it already used.
    send({.seq = peerISS, .flags = tcpSYN, .Options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7}});
    Sent synAck = sent();
    EXPECT_EQ(synAck.H.Flags, tcpSYN | tcpACK);
    EXPECT_EQ(synAck.seq(), syn.seq()) << "the same initial sequence number";
    EXPECT_EQ(synAck.ack(), peerISS + 1);
    EXPECT_EQ(synAck.H.WScale, 3);
    auto conns = StackInspector::TCPConns(*stack_);
    // The peer's SYN was taken by the dialling connection; it made no second record.
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(StackInspector::View(*conns[0]).state, TCPState::SynReceived);
    // This acknowledges our SYN, which is what DialTCP was still waiting for.
    send({.seq = peerISS + 1, .ack = syn.seq() + 1, .flags = tcpACK});
    auto c = dialing.get();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(StackInspector::View(**c).state, TCPState::Established);
    (*c)->Abort();
    sent();
}

TEST_F(TCPConnTest, EphemeralPorts) {
    // An accepted connection first: dialling still starts at 49152.
    auto in = accept();
    // The cursor is put two ports before the end of the range, so that two dials cover the last
    // free port, the skipped one and the wrap.
    StackInspector::SetTCPNextPort(*stack_, 65534);
    // Asking for a port by number leaves the cursor where it is; only a search for a free port
    // moves it.
    auto held = stack_->ListenTCP(65535).value();
    std::vector<uint16_t> ports;
    for (int i = 0; i < 2; i++) {
        auto dialing = std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, 443, 30s); });
        Sent syn = sent();
        ports.push_back(syn.H.SrcPort);
        // Refusing the dial ends it at once instead of after 30 seconds. The RST must acknowledge
        // the SYN, since syn-sent drops one without ACK.
        send({.SrcPort = 443, .DstPort = syn.H.SrcPort, .seq = 0, .ack = syn.seq() + 1, .flags = tcpRST | tcpACK});
        auto c = dialing.get();
        ASSERT_FALSE(c);
        EXPECT_TRUE(c.error().Is(ErrRefused));
    }
    // The first dial takes 65534. The second finds 65535 in the listener table, goes on to 49152
    // and takes that.
    EXPECT_EQ(ports, (std::vector<uint16_t>{65534, 49152})) << "65535 is a listener's; the search wraps";
    held->Close();
    in->Abort();
    sent();
}

TEST_F(TCPConnTest, DialFailures) {
    // No free port: every ephemeral port has a listener.
    auto holder = stack_->ListenTCP(1).value();
    // All 16384 ports point to the one listener, which is itself on port 1, so no listener has to
    // be made for each.
    StackInspector::OccupyTCP(*stack_, Stack::firstEphemeral, Stack::lastEphemeral, holder);
    auto full = stack_->DialTCP(peerIP, 443, 1s);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().Is(ErrPortInUse));
    EXPECT_EQ(full.error().Message(), "inet: port in use");
    // Removing a listener takes it off its own port only, here port 1, so the ephemeral ports have
    // to be given back separately.
    StackInspector::FreeTCP(*stack_, Stack::firstEphemeral, Stack::lastEphemeral);
    holder->Close();
    // The dial failed before any segment was sent.
    quiet();

    // A host that never answers, within the dial's time.
    auto silent = stack_->DialTCP(peerIP, 443, 50ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().Is(ErrTimeout));
    EXPECT_EQ(silent.error().Message(), "inet: timed out");
    EXPECT_EQ(sent().H.Flags, tcpSYN);
    quiet();

    // No address.
    stack_->SetConfig(Config{});
    auto unconfigured = stack_->DialTCP(peerIP, 443, 1s);
    ASSERT_FALSE(unconfigured);
    EXPECT_TRUE(unconfigured.error().Is(ErrNoAddress));
}

// A reset has to carry numbers its receiver will accept. When the segment had an ACK, the reset
// takes that value, 5000, as its sequence number and has no ACK itself. Otherwise its sequence
// number is 0 and it acknowledges all the segment took: 1000 plus 1 for a SYN is 1001, plus three
// data bytes is 1003, plus one byte and a FIN is 1002.
TEST_F(TCPConnTest, SegmentsOfNoConnectionAreRefused) {
    listener_ = stack_->ListenTCP(ourPort).value();
    struct Case {
        const char* Name;
        uint16_t port;
        uint8_t flags;
        Bytes data;
        std::optional<uint8_t> Answer;  // flags of the RST, or nothing
        uint32_t seq, ack;
    } cases[] = {
        {"SYN to a closed port", 81, tcpSYN, {}, tcpRST | tcpACK, 0, 1001},
        {"ACK to a closed port", 81, tcpACK, {}, tcpRST, 5000, 0},
        {"data without ACK", 81, tcpPSH, {'a', 'b', 'c'}, tcpRST | tcpACK, 0, 1003},
        {"FIN without ACK", 81, tcpFIN, {'a'}, tcpRST | tcpACK, 0, 1002},
        {"RST", 81, tcpRST, {}, std::nullopt, 0, 0},
        {"RST|ACK", 81, tcpRST | tcpACK, {}, std::nullopt, 0, 0},
        {"SYN|ACK to a listener", ourPort, tcpSYN | tcpACK, {}, tcpRST, 5000, 0},
        {"ACK to a listener", ourPort, tcpACK, {}, tcpRST, 5000, 0},
        {"SYN|RST to a listener", ourPort, tcpSYN | tcpRST, {}, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        send({.DstPort = c.port, .seq = 1000, .ack = 5000, .flags = c.flags}, c.data);
        // A segment with RST gets no answer, whatever other flags it has; otherwise two ends could
        // go on resetting each other.
        if (!c.Answer) {
            quiet();
            continue;
        }
        Sent rst = sent();
        EXPECT_EQ(rst.H.Flags, *c.Answer) << c.Name;
        EXPECT_EQ(rst.seq(), c.seq) << c.Name;
        EXPECT_EQ(rst.ack(), c.ack) << c.Name;
        EXPECT_EQ(rst.H.Window, 0) << c.Name;
        EXPECT_EQ(rst.H.SrcPort, c.port) << c.Name;
    }
    // None of the segments left a connection behind, not even those sent to the listener's port.
    EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u);
}

TEST_F(TCPConnTest, SegmentsToBroadcastGetNoAnswer) {
    // Port 81 has no listener, so the same SYN sent to our own address would draw a reset, as the
    // test above shows. Only the broadcast destination keeps the stack silent.
    input(Ethernet(ourMAC, peerMAC, 0x0800,
                   IPv4({.Src = peerIP, .Dst = broadcastIP, .Proto = 6},
                        tcp(peerIP, broadcastIP, {.SrcPort = 1, .DstPort = 81, .seq = 1, .flags = tcpSYN}, {}))));
    quiet();
}

TEST_F(TCPConnTest, PortZero) {
    // Listening on port 0 takes a free ephemeral port.
    listener_ = stack_->ListenTCP(0).value();
    // The first listener still holds its port, so the second search has to end on another one.
    auto second = stack_->ListenTCP(0).value();
    EXPECT_GE(listener_->Port(), Stack::firstEphemeral);
    EXPECT_GE(second->Port(), Stack::firstEphemeral);
    EXPECT_NE(listener_->Port(), second->Port());
    second->Close();

    // The chosen port answers.
    send({.DstPort = listener_->Port(), .seq = 1, .flags = tcpSYN});
    EXPECT_EQ(sent().H.Flags, tcpSYN | tcpACK);

    // Segments to or from port 0 get nothing, not even a reset.
    struct Case {
        const char* Name;
        uint16_t From, To;
    } cases[] = {
        {"SYN to port 0", peerPort, 0},
        {"SYN from port 0 to a listener", 0, listener_->Port()},
        {"SYN from port 0 to a closed port", 0, 81},
    };
    for (const auto& c : cases) {
        input(Ethernet(ourMAC, peerMAC, 0x0800,
                       IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 6},
                            tcp(peerIP, ourIP, {.SrcPort = c.From, .DstPort = c.To, .seq = 1, .flags = tcpSYN}, {}))));
        quiet();
        // The one connection is the half-open one the chosen port answered above; the segments
        // with port 0 add none.
        EXPECT_EQ(StackInspector::TCPSize(*stack_), 1u) << c.Name;
    }
    // Closing the listener resets that half-open connection.
    listener_->Close();
    EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
}

TEST_F(TCPConnTest, ListenerBacklogOfCompletedConnections) {
    listener_ = stack_->ListenTCP(ourPort).value();
    // Each handshake is completed but nothing calls Accept, so the connections move from pending
    // into the accept queue until it holds 128.
    for (uint16_t i = 0; i < 128; i++) {
        const uint16_t from = uint16_t(1000 + i);
        send({.SrcPort = from, .seq = 1, .flags = tcpSYN});
        Sent synAck = sent();
        // The peer's SYN had number 1 and took it, so its next segment starts at 2.
        send({.SrcPort = from, .seq = 2, .ack = synAck.seq() + 1, .flags = tcpACK});
    }
    EXPECT_EQ(StackInspector::Queued(*listener_), 128u);
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 0);
    // The queue alone has reached the limit, so AddOpening returns neither a connection nor leave
    // to send a cookie. A cookie would be of no use while the finished connection has no place to
    // wait.
    send({.SrcPort = 2000, .seq = 1, .flags = tcpSYN});
    quiet();  // a full accept queue drops the SYN: nothing can give way
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 0);

    // Accepting makes room.
    auto c = listener_->Accept();
    ASSERT_TRUE(c);
    send({.SrcPort = 2001, .seq = 1, .flags = tcpSYN});
    EXPECT_EQ(sent().H.Flags, tcpSYN | tcpACK);

    (*c)->Abort();
    sent();
    listener_->Close();
    // The 128 resets are for the 127 connections still queued and the half-open one from port
    // 2001.
    for (int i = 0; i < 128; i++) EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
    quiet();
}

TEST_F(TCPConnTest, HalfOpenFloodIsAnsweredWithCookies) {
    listener_ = stack_->ListenTCP(ourPort).value();
    // Opens a handshake from the given port and returns the SYN-ACK, whose sequence number a test
    // needs to finish it. The SYN has number 1, so the acknowledgement is 2 whether or not a
    // record was kept.
    auto synAckTo = [&](uint16_t from, Bytes options = {}) {
        send({.SrcPort = from, .seq = 1, .flags = tcpSYN, .Options = options});
        Sent synAck = sent();
        EXPECT_EQ(synAck.H.Flags, tcpSYN | tcpACK) << "SYN from " << from;
        EXPECT_EQ(synAck.ack(), 2u);
        return synAck;
    };
    // One completed connection waits in the queue, the rest of the backlog
    // is half open, as a flood from addresses that never answer leaves it.
    Sent first = synAckTo(999);
    send({.SrcPort = 999, .seq = 2, .ack = first.seq() + 1, .flags = tcpACK});
    // With the one in the queue these 127 fill the backlog of 128. The queue itself still has
    // room, which is the condition for answering further SYNs with a cookie.
    for (uint16_t i = 0; i < 127; i++) synAckTo(uint16_t(1000 + i));
    EXPECT_EQ(StackInspector::pending(*stack_, *listener_), 127);
    EXPECT_EQ(StackInspector::TCPSize(*stack_), 128u);

    // A real client still gets its SYN-ACK, with no record kept: MSS, but
    // no window scaling, which the cookie cannot remember.
    Sent cookie = synAckTo(2000, {2, 4, 0x05, 0x00, 1, 3, 3, 7});
    EXPECT_EQ(cookie.H.MSS, 1460);
    EXPECT_EQ(cookie.H.WScale, -1);
    EXPECT_EQ(cookie.H.Window, 65535);
    // The count has not moved: what the stack needs to know later is in the sequence number it
    // just sent.
    EXPECT_EQ(StackInspector::TCPSize(*stack_), 128u);

    // A forged acknowledgement is refused; the real one makes the connection
    // and its data is taken.
    send({.SrcPort = 2001, .seq = 2, .ack = cookie.seq() + 1, .flags = tcpACK});
    EXPECT_EQ(sent().H.Flags, tcpRST) << "a cookie made for another port";
    // One more than the right acknowledgement stands for an initial sequence number that was not
    // sent.
    send({.SrcPort = 2000, .seq = 2, .ack = cookie.seq() + 2, .flags = tcpACK});
    EXPECT_EQ(sent().H.Flags, tcpRST) << "a wrong cookie";
    // The acknowledgement that ends the handshake also carries data. The connection is made and
    // queued first, and the two bytes, numbered 2 and 3, are then taken by it.
    send({.SrcPort = 2000, .seq = 2, .ack = cookie.seq() + 1, .flags = tcpACK | tcpPSH, .wnd = 1000}, text("hi"));
    // The queue holds the connection from port 999 and the one made from the cookie.
    EXPECT_EQ(StackInspector::Queued(*listener_), 2u);
    auto a = listener_->Accept();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->RemoteAddr().Port, 999);
    (*a)->Abort();
    sent();
    auto c = listener_->Accept();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->RemoteAddr().Port, 2000);
    V v = StackInspector::View(**c);
    EXPECT_EQ(v.state, TCPState::Established);
    EXPECT_EQ(v.mss, 1220) << "the peer's 1280 rounded down to what a cookie holds";
    EXPECT_EQ(v.sndWnd, 1000u) << "not scaled";
    EXPECT_EQ(v.rcvShift, 0);
    EXPECT_EQ(readAll(**c, 2), "hi");
    expectAck(4, "the read shows the room beyond the cookie's window");
    ASSERT_EQ((*c)->Write(text("ok")).N, 2u);
    Sent answer = sent();
    // The cookie was the initial sequence number of our side, so our first data byte follows it
    // directly.
    EXPECT_EQ(answer.seq(), cookie.seq() + 1);
    EXPECT_EQ(answer.ack(), 4u);
    EXPECT_EQ(answer.data, text("ok"));
    (*c)->Abort();
    sent();

    listener_->Close();
    // The connection made from a cookie was not counted as pending, so exactly the 127 half-open
    // ones are left to reset.
    for (int i = 0; i < 127; i++) EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);
    quiet();
}

TEST_F(TCPConnTest, ListenerClose) {
    listener_ = stack_->ListenTCP(ourPort).value();
    auto again = stack_->ListenTCP(ourPort);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrPortInUse));

    // One connection waits in the queue, one is still opening.
    send({.SrcPort = 1, .seq = 1, .flags = tcpSYN});
    Sent s1 = sent();
    send({.SrcPort = 1, .seq = 2, .ack = s1.seq() + 1, .flags = tcpACK});
    send({.SrcPort = 2, .seq = 1, .flags = tcpSYN});
    Sent s2 = sent();

    // The thread takes the queued connection, aborts it, and then asks for another while the test
    // closes the listener.
    auto waiting = std::async(std::launch::async, [&] {
        auto c = listener_->Accept();  // takes the queued one
        if (c) (*c)->Abort();
        return listener_->Accept();
    });
    // Waiting for this reset makes sure the queued connection has been taken before Close. Close
    // then finds an empty queue and only the half-open connection to reset.
    EXPECT_EQ(sent().H.Flags, tcpRST | tcpACK);  // the queued one, aborted
    listener_->Close();
    // Closing again does nothing: a further reset would turn up in place of the answers read
    // below.
    listener_->Close();
    auto after = waiting.get();
    ASSERT_FALSE(after);
    // The second Accept ends with ErrClosed whether it was already waiting at Close or began after
    // it.
    EXPECT_TRUE(after.error().Is(ErrClosed));
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST | tcpACK) << "the connection still opening is reset";
    EXPECT_EQ(rst.H.DstPort, 2);
    // Our SYN took one number, so the reset starts at the one after it.
    EXPECT_EQ(rst.seq(), s2.seq() + 1);

    // The port is free again, and the closed listener's peer is refused.
    send({.SrcPort = 2, .seq = 2, .ack = s2.seq() + 1, .flags = tcpACK});
    EXPECT_EQ(sent().H.Flags, tcpRST);
    auto next = stack_->ListenTCP(ourPort);
    ASSERT_TRUE(next);
    (*next)->Close();
}

// Brings a connection into each state with the scripted peer.
class TCPStateTest : public TCPTest {
protected:
    // What reach returns. For syn-sent the dial is still running, and a future from std::async
    // waits in its destructor for the thread to finish, so a test has to end the connection before
    // it drops this.
    struct Reached {
        std::shared_ptr<TCPConn> Conn;
        std::future<platform::Result<std::shared_ptr<TCPConn>>> Dialing;  // for syn-sent
    };

    // Brings a connection to the given state, using only the stack's own calls and segments from
    // the peer, and leaves ourNxt_ and peerNxt_ at the next number of each side. The two states
    // within the handshake return early; the others start from an accepted connection.
    Reached reach(TCPState state) {
        Reached r;
        switch (state) {
        case TCPState::SynSent: {
            r.Dialing = std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, peerPort, 30s); });
            Sent syn = sent();
            myPort_ = syn.H.SrcPort;
            ourNxt_ = syn.seq() + 1;
            // The peer has sent nothing yet, so its next number is the initial one itself.
            peerNxt_ = peerISS;
            // Taking the first connection relies on an otherwise empty table.
            r.Conn = StackInspector::TCPConns(*stack_).at(0);
            return r;
        }
        case TCPState::SynReceived: {
            listener_ = stack_->ListenTCP(ourPort).value();
            myPort_ = ourPort;
            theirPort_ = peerPort;
            peerNxt_ = peerISS;
            send({.seq = peerNxt_, .flags = tcpSYN});
            peerNxt_++;
            ourNxt_ = sent().seq() + 1;
            r.Conn = StackInspector::TCPConns(*stack_).at(0);
            return r;
        }
        default:
            break;
        }
        r.Conn = accept();
        TCPConn& c = *r.Conn;
        switch (state) {
        case TCPState::Established:
            break;
        case TCPState::FinWait1:
        case TCPState::FinWait2:
        case TCPState::Closing:
        case TCPState::TimeWait: {
            // Our FIN goes first in all four states. Fin-wait-1 stops here; the other three differ
            // in whether the peer acknowledges the FIN, sends its own, or does both.
            c.CloseWrite();
            Sent fin = sent();
            ourNxt_ = fin.seq() + 1;
            if (state == TCPState::FinWait2 || state == TCPState::TimeWait) ackUpTo(ourNxt_);
            // The peer's FIN acknowledges everything up to our FIN but not the FIN itself, so the
            // two have crossed and the state is closing.
            if (state == TCPState::Closing) {
                send({.seq = peerNxt_, .ack = ourNxt_ - 1, .flags = tcpFIN | tcpACK});
                peerNxt_++;
                sent();
            }
            // Our FIN was acknowledged just above, so the peer's FIN leads from fin-wait-2 to
            // time-wait. The answer is taken off the device so that tests start with nothing
            // waiting.
            if (state == TCPState::TimeWait) {
                sendData({}, tcpFIN | tcpACK);
                sent();
            }
            break;
        }
        case TCPState::CloseWait:
        case TCPState::LastAck:
            // Here the peer closes first. Close-wait ends with its FIN answered; last-ack needs
            // our FIN as well.
            sendData({}, tcpFIN | tcpACK);
            sent();
            if (state == TCPState::LastAck) {
                c.CloseWrite();
                ourNxt_ = sent().seq() + 1;
            }
            break;
        }
        // A wrong step above shows up here and not as a puzzling failure in the test that asked
        // for the state.
        EXPECT_EQ(StackInspector::View(c).state, state);
        return r;
    }
};

TEST_F(TCPStateTest, ResetInEachState) {
    struct Case {
        TCPState state;
        std::optional<platform::Error> err;  // nullopt: the RST is dropped
    } cases[] = {
        {TCPState::SynSent, ErrRefused},      {TCPState::SynReceived, ErrRefused}, {TCPState::Established, ErrReset},
        {TCPState::FinWait1, ErrReset},       {TCPState::FinWait2, ErrReset},      {TCPState::CloseWait, ErrReset},
        {TCPState::Closing, ErrReset},        {TCPState::LastAck, ErrReset},       {TCPState::TimeWait, platform::ErrEOF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TCPStateName(c.state));
        // Every state starts from a fixture set up again, since reach counts on finding its
        // connection first in the table.
        reset();
        configure();
        learnPeer();
        // The last argument is the length of time-wait, made long enough that the connection does
        // not expire before its reset arrives.
        StackInspector::SetTCPTimers(*stack_, 100, 10s);
        listener_.reset();
        Reached r = reach(c.state);
        ASSERT_TRUE(r.Conn);

        // A RST beside the expected sequence number draws a challenge ACK.
        if (c.state != TCPState::SynSent) {
            // The number lies inside the window but is not the next one expected. The stack
            // answers with its own numbers and keeps the connection; a peer that really reset
            // would then send a RST with the exact number.
            send({.seq = peerNxt_ + 10, .flags = tcpRST});
            expectAck(peerNxt_, "challenge");
            EXPECT_EQ(StackInspector::View(*r.Conn).state, c.state);
            // Outside the window it is dropped.
            send({.seq = peerNxt_ - 1000, .flags = tcpRST});
            quiet();
        }
        if (c.state == TCPState::SynSent) {
            // In syn-sent the peer's numbers are not known yet, so only an acknowledgement of our
            // SYN shows that a RST belongs to this dial.
            send({.seq = 0, .flags = tcpRST});  // without ACK: dropped
            quiet();
            send({.seq = 0, .ack = ourNxt_, .flags = tcpRST | tcpACK});
        } else {
            send({.seq = peerNxt_, .flags = tcpRST});
        }
        quiet();
        V v = StackInspector::View(*r.Conn);
        EXPECT_EQ(v.state, TCPState::Closed);
        // After time-wait the error is ErrEOF, because both directions had already ended in order
        // when the RST came.
        ASSERT_TRUE(v.err);
        EXPECT_TRUE(v.err->Is(*c.err)) << v.err->Message();
        // Only syn-sent has a dial running; the RST ends it with ErrRefused long before its 30
        // seconds are over.
        if (r.Dialing.valid()) {
            auto d = r.Dialing.get();
            ASSERT_FALSE(d);
            EXPECT_TRUE(d.error().Is(ErrRefused));
        }
        if (c.state != TCPState::SynSent && c.state != TCPState::SynReceived) {
            // After the peer's FIN a reader sees the end of the stream first.
            const bool peerClosed = c.state == TCPState::CloseWait || c.state == TCPState::Closing || c.state == TCPState::LastAck ||
                                    c.state == TCPState::TimeWait;
            uint8_t buf[8];
            // In close-wait, closing, last-ack and time-wait the peer's FIN had already ended the
            // stream, so Read gives ErrEOF even where the connection's own error is ErrReset.
            auto read = r.Conn->Read(buf);
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().Is(peerClosed ? platform::ErrEOF : *c.err)) << read.error().Message();
        }
        if (listener_) listener_->Close();
        // The reset connections have left the table, whichever state they were in.
        EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u);
    }
}

TEST_F(TCPStateTest, SynSentIgnoresWrongAcknowledgements) {
    Reached r = reach(TCPState::SynSent);
    // The number acknowledges something we have not sent, so the segment cannot be an answer to
    // our SYN. It draws a reset that starts at the acknowledged number, and the dial goes on.
    send({.seq = peerISS, .ack = ourNxt_ + 5, .flags = tcpSYN | tcpACK});
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST);
    EXPECT_EQ(rst.seq(), ourNxt_ + 5);
    // A RST with the wrong acknowledgement is dropped too, or a leftover of an earlier connection
    // could end the dial.
    send({.seq = peerISS, .ack = ourNxt_ + 5, .flags = tcpRST | tcpACK});
    quiet();
    // The acknowledgement is right this time, but without a SYN the peer's initial number stays
    // unknown and the handshake cannot go on.
    send({.seq = peerISS, .ack = ourNxt_, .flags = tcpACK});  // no SYN
    quiet();
    EXPECT_EQ(StackInspector::View(*r.Conn).state, TCPState::SynSent);
    // The abort still has to wake the dial, which returns ErrReset and not ErrRefused, since the
    // end came from our side.
    r.Conn->Abort();
    quiet() ;  // nothing is sent from syn-sent
    auto d = r.Dialing.get();
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrReset));
}

TEST_F(TCPStateTest, SynReceivedChecksTheAcknowledgement) {
    Reached r = reach(TCPState::SynReceived);
    // One too many: our SYN-ACK took a single number. The wrong segment is reset but the half-open
    // connection stays, so the proper acknowledgement below can still finish it.
    send({.seq = peerNxt_, .ack = ourNxt_ + 1, .flags = tcpACK});
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST);
    EXPECT_EQ(rst.seq(), ourNxt_ + 1);
    send({.seq = peerNxt_, .flags = 0}, {'x'});  // no ACK: dropped
    quiet();
    EXPECT_EQ(StackInspector::View(*r.Conn).state, TCPState::SynReceived);
    send({.seq = peerNxt_, .ack = ourNxt_, .flags = tcpACK});
    auto c = listener_->Accept();
    ASSERT_TRUE(c);
    (*c)->Abort();
    sent();
}

TEST_F(TCPStateTest, SynInASynchronizedStateIsAnsweredWithAnAck) {
    Reached r = reach(TCPState::Established);
    // The SYN carries the very number expected next and still does not disturb the connection. The
    // answer gives our current numbers, to which a peer that has really started again can reply
    // with a reset.
    send({.seq = peerNxt_, .flags = tcpSYN});
    expectAck(peerNxt_);
    EXPECT_EQ(StackInspector::View(*r.Conn).state, TCPState::Established);
    r.Conn->Abort();
    sent();
}

// Each answer to a segment that fails a check costs a write: a flood of them
// (resets or SYNs inside the window, impossible acknowledgements, segments
// outside the window, with data or without) is answered once per
// tcpInvalidAnswerGap.
TEST_F(TCPStateTest, AnswersToInvalidSegmentsAreLimited) {
    Reached r = reach(TCPState::Established);
    // An offset of 0x40000000 is 2 to the 30th, just above the largest window that scaling allows,
    // 65535 << 14, and still counts as ahead in the modulo comparison.
    struct Case {
        const char* Name;
        TCPFields F;
        Bytes data;
        bool EveryTime;
    } cases[] = {
        {"a reset inside the window", {.seq = peerNxt_ + 10, .flags = tcpRST}, {}, false},
        {"a SYN", {.seq = peerNxt_, .flags = tcpSYN}, {}, false},
        {"an impossible acknowledgement", {.seq = peerNxt_, .ack = ourNxt_ + 1000, .flags = tcpACK}, {'x'}, false},
        {"an acknowledgement outside the window", {.seq = peerNxt_ + 0x40000000, .ack = ourNxt_, .flags = tcpACK}, {},
         false},
        {"data sent again", {.seq = peerNxt_ - 1, .ack = ourNxt_, .flags = tcpACK}, {'x'}, false},
        {"data beyond the window", {.seq = peerNxt_ + 0x40000000, .ack = ourNxt_, .flags = tcpACK}, {'x'}, false},
        {"a FIN sent again", {.seq = peerNxt_ - 1, .ack = ourNxt_, .flags = tcpACK | tcpFIN}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The case before ended with an answer, so a whole gap has to pass or the first segment of
        // this case would get none.
        clock_.Advance(tcpInvalidAnswerGap);
        // The first of the ten is answered and the other nine meet silence.
        for (int i = 0; i < 10; i++) {
            send(c.F, c.data);
            if (i == 0 || c.EveryTime) expectAck(peerNxt_);
            quiet();
        }
        // One millisecond short of the gap there is still no answer.
        clock_.Advance(tcpInvalidAnswerGap - 1ms);
        send(c.F, c.data);
        if (c.EveryTime) expectAck(peerNxt_);
        quiet();
        // This completes the gap counted from the last answer. The segments dropped in between did
        // not start it again, or the next one would stay unanswered.
        clock_.Advance(1ms);
        send(c.F, c.data);
        expectAck(peerNxt_, "after the gap");
        EXPECT_EQ(StackInspector::View(*r.Conn).state, TCPState::Established);
    }
    r.Conn->Abort();
    sent();
}

// A window probe, one byte where our closed window begins, is answered
// every time, however often it comes: its answer is how the peer learns
// that the window opened.
TEST_F(TCPConnTest, WindowProbesAreAnsweredEveryTime) {
    auto c = accept();
    const Bytes chunk(1456, 'z');
    // Nothing reads, so the buffer fills exactly; the last chunk is cut to the room left. For
    // 262144 bytes that makes 180 whole chunks and one of 64.
    for (size_t given = 0; given < tcpBuffer; given += chunk.size())
        sendData(Bytes(chunk.begin(), chunk.begin() + std::min(chunk.size(), tcpBuffer - given)));
    while (device_->Pending() > 0) sent();
    for (int i = 0; i < 10; i++) {
        // The byte does not fit and is not taken, so peerNxt_ stays and every probe has the same
        // number. No time is advanced between the probes, so the limit on answers to invalid
        // segments clearly does not apply to them.
        send({.seq = peerNxt_, .ack = ourNxt_, .flags = tcpACK}, {'p'});
        Sent a = sent();
        EXPECT_EQ(a.H.Flags, tcpACK) << "probe " << i;
        EXPECT_EQ(a.ack(), peerNxt_) << "probe " << i;
        EXPECT_EQ(a.H.Window, 0) << "probe " << i;
    }
    c->Abort();
    sent();
}

TEST_F(TCPConnTest, CloseWithUnreadDataResets) {
    auto c = accept();
    sendData(text("unread"));
    // Data the application has not read would be lost, so Close sends a reset in place of a FIN
    // and the peer learns that not everything arrived.
    c->Close();
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST | tcpACK);
    EXPECT_EQ(rst.seq(), ourNxt_);
    // The unread bytes were received in order and are still acknowledged by the reset.
    EXPECT_EQ(rst.ack(), peerNxt_);
    uint8_t buf[8];
    auto r = c->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST_F(TCPConnTest, DataAfterCloseResets) {
    auto c = accept();
    c->Close();
    Sent fin = sent();
    EXPECT_EQ(fin.H.Flags, tcpFIN | tcpACK);
    // After a full Close nobody can read this data, so it is refused with a reset. After
    // CloseWrite alone the peer may go on sending.
    sendData(text("late"));
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST | tcpACK);
    auto w = c->Write(text("x"));
    EXPECT_EQ(w.N, 0u);
    // The reset replaces the plain close as the reason a later write fails.
    EXPECT_TRUE(w.Err.error().Is(ErrReset));
}

TEST_F(TCPConnTest, AbortSendsResetWithCurrentNumbers) {
    auto c = accept();
    sendData(text("abc"));
    uint8_t buf[3];
    ASSERT_EQ(c->Read(buf).value(), 3u);
    // The window update must be taken off the device here, or the sent() after Write would return
    // it instead of the data.
    expectAck(peerNxt_, "the first read shows the buffer's room beyond the SYN-ACK's window");
    ASSERT_EQ(c->Write(text("hello")).N, 5u);
    sent();
    c->Abort();
    Sent rst = sent();
    EXPECT_EQ(rst.H.Flags, tcpRST | tcpACK);
    // The five bytes are sent but not acknowledged. The reset starts after them, at the next
    // number the peer expects.
    EXPECT_EQ(rst.seq(), ourNxt_ + 5);
    EXPECT_EQ(rst.ack(), peerNxt_);
    auto w = c->Write(text("x"));
    EXPECT_TRUE(w.Err.error().Is(ErrReset));
    EXPECT_EQ(w.Err.error().Message(), "inet: connection reset");
}

TEST_F(TCPConnTest, HalfCloseByUs) {
    auto c = accept();
    ASSERT_EQ(c->Write(text("request")).N, 7u);
    c->CloseWrite();
    Sent data = sent();
    EXPECT_EQ(data.data, text("request"));
    Sent fin = sent();
    EXPECT_EQ(fin.H.Flags, tcpFIN | tcpACK);
    // The FIN comes after the seven bytes of the request, so closing for writing does not cut off
    // what was written before.
    EXPECT_EQ(fin.seq(), ourNxt_ + 7);
    auto w = c->Write(text("more"));
    EXPECT_TRUE(w.Err.error().Is(ErrClosed));
    // A deadline of now makes this a check without waiting.
    EXPECT_FALSE(c->WaitDelivered(platform::MonoNow())) << "the FIN is not acknowledged yet";

    // Eight numbers are the seven bytes and the FIN.
    ackUpTo(ourNxt_ + 8);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::FinWait2);
    EXPECT_TRUE(c->WaitDelivered(platform::MonoNow()));
    // The first part draws no acknowledgement of its own before the FIN follows; the one expected
    // below covers both segments.
    sendData(text("response"), tcpACK | tcpPSH);
    sendData(text(" and more"), tcpACK | tcpFIN);
    expectAck(peerNxt_);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::TimeWait);
    // Asking for 100 bytes makes readAll go on to the end of the stream, and the data is still
    // readable in time-wait.
    EXPECT_EQ(readAll(*c, 100), "response and more");
    uint8_t buf[4];
    auto eof = c->Read(buf);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(platform::ErrEOF));
}

TEST_F(TCPConnTest, HalfCloseByPeer) {
    auto c = accept();
    sendData(text("question"), tcpACK | tcpFIN);
    expectAck(peerNxt_);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::CloseWait);
    EXPECT_EQ(readAll(*c, 100), "question");
    uint8_t buf[4];
    auto eof = c->Read(buf);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(platform::ErrEOF));

    // We may still send, then close.
    ASSERT_EQ(c->Write(text("answer")).N, 6u);
    EXPECT_EQ(sent().data, text("answer"));
    // Everything received has been read, so this Close sends a FIN and not a reset.
    c->Close();
    Sent fin = sent();
    EXPECT_EQ(fin.H.Flags, tcpFIN | tcpACK);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::LastAck);
    // One past the FIN also covers the answer, which was not acknowledged before.
    ackUpTo(fin.seq() + 1);
    V v = StackInspector::View(*c);
    EXPECT_EQ(v.state, TCPState::Closed);
    // Both sides ended in order, so the closed connection records the end of the stream and not a
    // failure.
    EXPECT_TRUE(v.err->Is(platform::ErrEOF));
}

TEST_F(TCPConnTest, SimultaneousClose) {
    auto c = accept();
    c->Close();
    Sent fin = sent();
    // The acknowledgement stops at the FIN's own number, so our FIN counts as still under way.
    send({.seq = peerNxt_, .ack = fin.seq(), .flags = tcpFIN | tcpACK});  // crosses our FIN
    peerNxt_++;
    expectAck(peerNxt_);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::Closing);
    // The missing acknowledgement arrives, and closing goes straight to time-wait without passing
    // fin-wait-2.
    ackUpTo(fin.seq() + 1);
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::TimeWait);
}

TEST_F(TCPConnTest, TimeWaitAnswersRetransmittedFINAndStartsAgain) {
    // Time-wait is cut to 300 ms, because this test lets real time pass.
    StackInspector::SetTCPTimers(*stack_, 100, 300ms);
    auto c = accept();
    c->CloseWrite();
    Sent fin = sent();
    ackUpTo(fin.seq() + 1);
    sendData({}, tcpFIN | tcpACK);
    expectAck(peerNxt_);
    auto entered = platform::MonoNow();
    EXPECT_EQ(StackInspector::View(*c).state, TCPState::TimeWait);

    std::this_thread::sleep_for(150ms);  // time passing, not a wait for state
    auto again = platform::MonoNow();
    // The FIN took the number before peerNxt_, and a retransmission uses it again.
    send({.seq = peerNxt_ - 1, .ack = fin.seq() + 1, .flags = tcpFIN | tcpACK});
    expectAck(peerNxt_, "the retransmitted FIN");
    ASSERT_TRUE(StackInspector::WaitFor(*c, IsClosed));
    auto closed = platform::MonoNow();
    // The time is taken before the FIN is sent, so the full 300 ms must lie between the two
    // readings.
    EXPECT_GE(closed - again, 300ms);
    // The 150 ms slept and a full new period make 450 ms; a timer that was not started again would
    // have closed the connection about 300 ms after it entered.
    EXPECT_GE(closed - entered, 450ms);
    EXPECT_TRUE(StackInspector::View(*c).err->Is(platform::ErrEOF));
}

}  // namespace
}  // namespace inet::testing
