// A stack and a scripted TCP peer: the test sends the peer's segments and
// reads the stack's, and brings connections into any state. After every test
// no connection may be left once time-wait has passed.
#pragma once

#include <future>
#include <gtest/gtest.h>

#include "inet/ip4_header.h"
#include "inet/records/wire.h"
#include "inet/tcp_conn.h"
#include "inet/tcp_segment.h"
#include "inet/testing/stack_fixture.h"

namespace inet::testing {

// A segment the stack sent, as the peer reads it.
struct Sent {
    TCPHeader H;
    Bytes data;
    bool Has(uint8_t f) const { return (H.Flags & f) != 0; }
    uint32_t seq() const { return H.Seq; }
    uint32_t ack() const { return H.Ack; }
};

inline constexpr uint16_t peerPort = 40000;
inline constexpr uint16_t ourPort = 80;
// The peer's initial sequence number, near the wrap to test modulo arithmetic.
inline constexpr uint32_t peerISS = 0xfffff000;

class TCPTest : public StackTest {
protected:
    TCPTest() {
        configure();
        learnPeer();
        // Long timers: none fires while a test scripts an exchange, unless the
        // test shortens them.
        StackInspector::SetTCPTimers(*stack_, 100, std::chrono::milliseconds(20));
    }

    void TearDown() override {
        if (listener_) listener_->Close();
        for (auto& c : StackInspector::TCPConns(*stack_)) {
            EXPECT_TRUE(StackInspector::WaitFor(*c, [](const auto& v) { return v.state == TCPState::Closed; }))
                << "a connection was left in " << TCPStateName(StackInspector::View(*c).state);
        }
        EXPECT_EQ(StackInspector::TCPSize(*stack_), 0u);
        EXPECT_EQ(StackInspector::ListenerSize(*stack_), 0u);
    }

    // The peer sends a segment (its ports filled in unless given).
    void send(TCPFields f, const Bytes& data = {}) {
        if (f.SrcPort == 0) f.SrcPort = theirPort_;
        if (f.DstPort == 0) f.DstPort = myPort_;
        input(Ethernet(ourMAC, peerMAC, 0x0800,
                       IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 6}, tcp(peerIP, ourIP, f, data))));
    }
    // The peer's segment at its current sequence number, acknowledging `ack`.
    void sendData(const Bytes& data, uint8_t flags = tcpACK, uint16_t wnd = 65535) {
        send({.seq = peerNxt_, .ack = ourNxt_, .flags = flags, .wnd = wnd}, data);
        peerNxt_ += uint32_t(data.size()) + ((flags & tcpFIN) ? 1 : 0);
    }
    void ackUpTo(uint32_t ack, uint16_t wnd = 65535) { send({.seq = peerNxt_, .ack = ack, .flags = tcpACK, .wnd = wnd}); }

    // The next segment the stack sent, which must come and be well formed.
    Sent sent(platform::Duration timeout = std::chrono::seconds(10)) {
        auto frame = device_->Next(timeout);
        EXPECT_TRUE(frame) << "the stack sent nothing";
        if (!frame) return Sent{};
        std::span<const uint8_t> f(*frame);
        EXPECT_EQ(Get16(f.data() + 12), 0x0800);
        auto ip = IPv4Header::Parse(f.subspan(14));
        EXPECT_TRUE(ip && ip->Protocol == 6 && ip->Dst == peerIP) << "not a TCP segment to the peer";
        if (!ip) return Sent{};
        auto message = f.subspan(14 + ip->HeaderLength, ip->TotalLength - ip->HeaderLength);
        auto h = TCPHeader::Parse(message, ourIP, peerIP);
        EXPECT_TRUE(h) << "a malformed segment: " << (h ? "" : h.error().Message());
        if (!h) return Sent{};
        return Sent{*h, Bytes(message.begin() + h->Length, message.end())};
    }
    // Nothing was sent.
    void quiet() { EXPECT_EQ(device_->Pending(), 0u) << "the stack sent a segment"; }
    // The stack sent exactly a bare ACK of rcvNxt.
    void expectAck(uint32_t ack, const char* why = "") {
        Sent s = sent();
        EXPECT_EQ(s.H.Flags, tcpACK) << why;
        EXPECT_EQ(s.ack(), ack) << why;
        EXPECT_TRUE(s.data.empty()) << why;
    }

    // A listener on `port` and an accepted connection: the peer's SYN (with
    // the given options), the stack's SYN-ACK, the peer's ACK.
    std::shared_ptr<TCPConn> accept(Bytes options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7}) {
        if (!listener_) listener_ = stack_->ListenTCP(ourPort).value();
        myPort_ = ourPort;
        theirPort_ = peerPort;
        peerNxt_ = peerISS;
        send({.seq = peerNxt_, .flags = tcpSYN, .Options = options});
        peerNxt_++;
        Sent synAck = sent();
        EXPECT_EQ(synAck.H.Flags, tcpSYN | tcpACK);
        ourNxt_ = synAck.seq() + 1;
        send({.seq = peerNxt_, .ack = ourNxt_, .flags = tcpACK, .wnd = 65535});
        auto c = listener_->Accept();
        EXPECT_TRUE(c);
        return c.value_or(nullptr);
    }

    // A dialled connection: the stack's SYN, the peer's SYN-ACK (with the
    // given options), the stack's ACK.
    std::shared_ptr<TCPConn> dial(Bytes options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7}, uint16_t wnd = 65535) {
        auto dialing =
            std::async(std::launch::async, [&] { return stack_->DialTCP(peerIP, peerPort, std::chrono::seconds(30)); });
        Sent syn = sent();
        EXPECT_EQ(syn.H.Flags, tcpSYN);
        myPort_ = syn.H.SrcPort;
        theirPort_ = peerPort;
        ourNxt_ = syn.seq() + 1;
        peerNxt_ = peerISS;
        send({.seq = peerNxt_, .ack = ourNxt_, .flags = tcpSYN | tcpACK, .wnd = wnd, .Options = options});
        peerNxt_++;
        auto c = dialing.get();
        EXPECT_TRUE(c) << (c ? "" : c.error().Message());
        Sent ack = sent();
        EXPECT_EQ(ack.H.Flags, tcpACK);
        return c.value_or(nullptr);
    }

    // Ends an accepted connection cleanly, the peer closing first.
    void closeByPeer(TCPConn& c) {
        sendData({}, tcpFIN | tcpACK);
        expectAck(peerNxt_, "the peer's FIN");
        c.Close();
        Sent fin = sent();
        EXPECT_TRUE(fin.Has(tcpFIN));
        ackUpTo(fin.seq() + 1);
    }

    // The ports of the connection the peer speaks on.
    uint16_t myPort_ = ourPort;
    uint16_t theirPort_ = peerPort;
    uint32_t peerNxt_ = 0;  // the peer's next sequence number
    uint32_t ourNxt_ = 0;   // the next sequence number the peer expects from us
    std::shared_ptr<TCPListener> listener_;
};

inline bool IsClosed(const StackInspector::TCPView& v) { return v.state == TCPState::Closed; }

}  // namespace inet::testing
