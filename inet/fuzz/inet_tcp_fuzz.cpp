// Feeds TCP segments, application operations and timer firings to a stack
// holding connections in several states, and checks after every step that
// every connection's record keeps its invariants, that every segment the
// stack sends is well formed, and that no announced window shrinks. At the
// end every connection is aborted and the tables must be empty.
//
// Input: one byte of set-up flags, then records. Each record is an operation
// byte and that operation's fields; fields past the end of the input read as
// zero. Segments to a connection are built relative to its state (sequence
// number from rcvNxt, acknowledgement from sndUna) with correct checksums, so
// that the fuzzer reaches deep into input processing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "inet/arp_packet.h"
#include "inet/checksum.h"
#include "inet/ethernet_header.h"
#include "inet/inet.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"
#include "inet/tcp_conn.h"
#include "inet/testing/stack_inspector.h"

namespace inet {
namespace {

constexpr HardwareAddr ourMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr HardwareAddr peerMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x09}};
constexpr IPAddr ourIP{10, 0, 0, 2};
constexpr IPAddr peerIP{10, 0, 0, 9};
constexpr int mtu = 1500;
constexpr uint16_t listenPort = 80;
constexpr uint16_t dialPort = 443;
constexpr size_t maxRecords = 200;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inet_tcp_fuzz: %s\n", what);
        std::abort();
    }
}

// Reads fields from the fuzz input; zero past its end.
struct Reader {
    const uint8_t* P;
    size_t N;
    uint8_t U8() {
        if (N == 0) return 0;
        N--;
        return *P++;
    }
    uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
    std::vector<uint8_t> Bytes(size_t count) {
        std::vector<uint8_t> b(count);
        for (auto& x : b) x = U8();
        return b;
    }
};

// Builds a whole Ethernet frame from the peer to the stack. Options are padded with zeros to a
// multiple of four bytes and must then be at most 40 long, the most a TCP header can hold.
std::vector<uint8_t> tcpFrame(uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint32_t ack, uint8_t flags,
                              uint16_t wnd, std::vector<uint8_t> options, const std::vector<uint8_t>& data) {
    while (options.size() % 4 != 0) options.push_back(0);
    const size_t tcpLength = 20 + options.size() + data.size();
    std::vector<uint8_t> f(EthernetHeader::Size + IPv4Header::Size + tcpLength);
    EthernetHeader{ourMAC, peerMAC, etherIPv4}.Put(std::span(f).first<EthernetHeader::Size>());
    IPv4Header ip;
    ip.TotalLength = uint16_t(IPv4Header::Size + tcpLength);
    ip.Protocol = protoTCP;
    ip.Src = peerIP;
    ip.Dst = ourIP;
    ip.Put(std::span(f).subspan<EthernetHeader::Size, IPv4Header::Size>());
    uint8_t* t = f.data() + EthernetHeader::Size + IPv4Header::Size;
    Put16(t, srcPort);
    Put16(t + 2, dstPort);
    Put32(t + 4, seq);
    Put32(t + 8, ack);
    // Header length in 32-bit words, in the high four bits: with 8 option bytes (20 + 8) / 4 = 7
    // gives 0x70.
    t[12] = uint8_t((20 + options.size()) / 4 << 4);
    t[13] = flags;
    Put16(t + 14, wnd);
    std::copy(options.begin(), options.end(), t + 20);
    std::copy(data.begin(), data.end(), t + 20 + options.size());
    // Comes last: the sum covers header, options and data, and the checksum field is still zero
    // from the vector's construction.
    Put16(t + 16, checksum(std::span(t, tcpLength), pseudoSum(peerIP, ourIP, protoTCP, uint32_t(tcpLength))));
    return f;
}

// The peer's link: checks every frame the stack sends, answers ARP requests
// at once, and answers the stack's SYN to dialPort with a SYN-ACK while
// `AnswerDial` is set.
class PeerDevice : public Device {
public:
    HardwareAddr MAC() const override { return ourMAC; }
    int MTU() const override { return mtu; }

    // Runs inside the stack's own call. ARP and dial answers go back through Input before Send
    // returns, so resolving and connecting need no second thread.
    platform::Status Send(std::vector<uint8_t> frame) override {
        auto eth = EthernetHeader::Parse(frame);
        check(eth.has_value() && eth->Src == ourMAC, "sent a frame that is not ours");
        check(frame.size() <= EthernetHeader::Size + mtu, "sent a frame beyond the MTU");
        auto payload = std::span<const uint8_t>(frame).subspan(EthernetHeader::Size);
        if (eth->Type == etherARP) {
            auto arp = ARPPacket::Parse(payload);
            check(arp.has_value(), "sent a malformed ARP packet");
            if (arp->Op == arpRequest) answerARP(*arp);
            return platform::Ok();
        }
        check(eth->Type == etherIPv4, "sent a frame of an unknown type");
        auto ip = IPv4Header::Parse(payload);
        check(ip.has_value() && ip->TotalLength == payload.size(), "sent a malformed IPv4 packet");
        check(ip->Protocol == protoTCP, "sent something other than TCP");
        auto segment = payload.subspan(ip->HeaderLength);
        auto h = TCPHeader::Parse(segment, ip->Src, ip->Dst);
        check(h.has_value(), "sent a malformed TCP segment");
        // Only a bare SYN, from a dial, must carry both options; a SYN-ACK may offer the scale
        // only when the peer did.
        if ((h->Flags & tcpSYN) && !(h->Flags & tcpACK)) {
            check(h->MSS == mtu - 40 && h->WScale == tcpShift, "a SYN without our options");
            if (AnswerDial && h->DstPort == dialPort) {
                // The SYN takes one sequence number, hence Seq + 1. The options offer a segment
                // size of 0x05b4 = 1460 and a window scale of 2.
                auto synAck = tcpFrame(dialPort, h->SrcPort, 5000, h->Seq + 1, tcpSYN | tcpACK, 65535,
                                       {2, 4, 0x05, 0xb4, 1, 3, 3, 2}, {});
                Stack->Input(SharedBytes::Own(std::move(synAck)));
            }
        }
        checkEdge(*h);
        return platform::Ok();
    }

    inet::Stack* Stack = nullptr;
    bool AnswerDial = false;

private:
    // The right edge a segment announces never moves back (within the
    // rounding of the scale).
    void checkEdge(const TCPHeader& h) {
        // The ports alone tell connections apart, since the two addresses are the same for each of
        // them.
        const uint64_t key = uint64_t(h.SrcPort) << 16 | h.DstPort;
        if (h.Flags & tcpSYN) edges_.erase(key);  // a new connection on these ports
        // A SYN's window is never scaled and a reset's announces nothing to keep, so neither is
        // compared.
        if (!(h.Flags & tcpACK) || (h.Flags & (tcpSYN | tcpRST))) return;
        // A connection may send its last segments after it left the table:
        // its scale is remembered from before.
        for (auto& c : StackInspector::TCPConns(*Stack))
            if (c->LocalAddr().Port == h.SrcPort && c->RemoteAddr().Port == h.DstPort)
                shifts_[key] = StackInspector::rcvShift(*c);
        const uint8_t shift = shifts_[key];
        const uint32_t edge = h.Ack + (uint32_t(h.Window) << shift);
        auto it = edges_.find(key);
        // The subtraction wraps, so a segment whose Ack is older than the recorded one, such as
        // 990 after 1000, gives a huge difference and is skipped. Otherwise scaling may lose less
        // than one unit: with shift 2 and edge 1400, Ack 1001 leaves 399, sent as 99, which reads
        // as 1397; 1397 + 4 passes.
        if (it != edges_.end() && (h.Ack - it->second.ack) < (1u << 31))
            check(seqGE(edge + (1u << shift), it->second.Edge), "an announced window shrank");
        // A rounded-down edge doesn't replace the higher one on record, so small losses can't add
        // up over many segments.
        if (it == edges_.end() || seqGE(edge, it->second.Edge)) edges_[key] = {h.Ack, edge};
    }

    void answerARP(const ARPPacket& request) {
        std::vector<uint8_t> frame(EthernetHeader::Size + ARPPacket::Size);
        EthernetHeader{ourMAC, peerMAC, etherARP}.Put(std::span(frame).first<EthernetHeader::Size>());
        ARPPacket{arpReply, peerMAC, request.TargetIP, ourMAC, request.SenderIP}.Put(
            std::span(frame).subspan<EthernetHeader::Size, ARPPacket::Size>());
        Stack->Input(SharedBytes::Own(std::move(frame)));
    }

    struct Announced {
        uint32_t ack, Edge;
    };
    std::map<uint64_t, Announced> edges_;
    std::map<uint64_t, uint8_t> shifts_;
};

// The world of one run.
struct World {
    std::shared_ptr<PeerDevice> Device = std::make_shared<PeerDevice>();
    std::shared_ptr<inet::Stack> Stack = Stack::New(Device);
    std::shared_ptr<TCPListener> Listener;
    std::vector<std::shared_ptr<TCPConn>> Conns;
    platform::Time Clock = platform::Time(std::chrono::hours(24 * 365 * 50));

    void input(std::vector<uint8_t> frame) { Stack->Input(SharedBytes::Own(std::move(frame))); }

    // A passive open from `port` with the given SYN options: the connection.
    std::shared_ptr<TCPConn> accept(uint16_t port, std::vector<uint8_t> options) {
        // The SYN takes number 1000, so the acknowledgement below carries 1001. The connection is
        // looked up by remote port in between, because its initial sequence number is needed to
        // complete the handshake.
        input(tcpFrame(port, listenPort, 1000, 0, tcpSYN, 65535, std::move(options), {}));
        std::shared_ptr<TCPConn> c;
        for (auto& x : StackInspector::TCPConns(*Stack))
            if (x->RemoteAddr().Port == port) c = x;
        check(c != nullptr, "no connection from a SYN to a listener");
        auto v = StackInspector::View(*c);
        input(tcpFrame(port, listenPort, 1001, v.iss + 1, tcpACK, 65535, {}, {}));
        auto accepted = Listener->Accept();
        check(accepted.has_value(), "a completed handshake was not accepted");
        return *accepted;
    }

    // The order matters: the device needs its stack pointer, and the clock, spawner, timers and
    // address must be in place before the first handshake sends anything. Conns ends up as passive
    // open, dialed, peer closed, own side closed, half open, which Run picks by index.
    void SetUp(uint8_t flags) {
        Device->Stack = Stack.get();
        Stack->SetClock([this] { return Clock; });
        // Tasks run in place, on the caller's thread, so what they do is done before CheckAll
        // looks.
        Stack->SetSpawner([](std::function<void()> task) { task(); });
        StackInspector::SetTCPTimers(*Stack, 1e6);  // no timer fires by itself
        Stack->SetConfig(Config{Prefix{ourIP, 24}, std::nullopt, {}});
        Listener = Stack->ListenTCP(listenPort).value();
        std::vector<uint8_t> options;
        // Bit 0 offers a segment size, 1460 or, with bit 1, 536; bit 2 offers a window scale taken
        // from the high four bits. Flags 0x25 give 1460 and scale 2.
        if (flags & 1) options = {2, 4, uint8_t(flags & 2 ? 0x02 : 0x05), uint8_t(flags & 2 ? 0x18 : 0xb4)};
        if (flags & 4) options.insert(options.end(), {1, 3, 3, uint8_t(flags >> 4)});
        Conns.push_back(accept(1000, options));  // established
        Device->AnswerDial = true;
        // Send answers the SYN from within this call, so the handshake needs no other thread;
        // AnswerDial is set only around it.
        auto dialed = Stack->DialTCP(peerIP, dialPort, std::chrono::seconds(1));
        Device->AnswerDial = false;
        check(dialed.has_value(), "a dial answered at once did not connect");
        Conns.push_back(*dialed);
        auto closeWait = accept(1002, options);
        input(tcpFrame(1002, listenPort, 1001, StackInspector::View(*closeWait).sndNxt, tcpFIN | tcpACK, 65535, {}, {}));
        Conns.push_back(closeWait);
        auto finWait = accept(1003, options);
        // The peer device never acknowledges the FIN by itself, so that is left to the records.
        finWait->CloseWrite();
        Conns.push_back(finWait);
        input(tcpFrame(1004, listenPort, 1000, 0, tcpSYN, 65535, options, {}));  // left half open
        for (auto& c : StackInspector::TCPConns(*Stack))
            if (c->RemoteAddr().Port == 1004) Conns.push_back(c);
    }

    // A segment to a connection, its numbers relative to the connection's.
    void SegmentTo(TCPConn& c, Reader& r) {
        uint8_t flags = r.U8();
        // Signed, so a segment can fall before or after the expected number: 0xffff becomes -1,
        // one number too early, while zero is exactly in order.
        int16_t seqOffset = int16_t(r.U16());
        int16_t ackOffset = int16_t(r.U16());
        uint16_t wnd = r.U16();
        size_t optLength = r.U8() % 41;
        auto options = r.Bytes(optLength);
        size_t dataLength = r.U16() % 1500;
        // Only the first 64 bytes cost fuzz input; a 1000-byte segment is filled up with 936 bytes
        // of 0x5a.
        std::vector<uint8_t> data = r.Bytes(std::min<size_t>(dataLength, 64));
        data.resize(dataLength, 0x5a);
        auto v = StackInspector::View(c);
        input(tcpFrame(c.RemoteAddr().Port, c.LocalAddr().Port, v.rcvNxt + uint32_t(int32_t(seqOffset)),
                       v.sndUna + uint32_t(int32_t(ackOffset)), flags, wnd, std::move(options), data));
    }

    // Read and Write may wait, and on this single thread nothing could wake them, so the snapshot
    // decides beforehand whether the call can return at once; if not, the operation is skipped.
    void AppOperation(TCPConn& c, Reader& r) {
        auto v = StackInspector::View(c);
        const uint8_t op = r.U8() % 5;
        const size_t n = r.U16();
        switch (op) {
        case 0: {
            // Only when it cannot wait.
            if (v.Unread == 0 && !v.finRecvd && !v.err && v.state != TCPState::Closed) return;
            std::vector<uint8_t> buf(n);
            (void)c.Read(buf);
            return;
        }
        case 1: {
            // Data can be taken at once only in these two states, and only if it fits the buffer.
            // A write bound to fail doesn't wait either and is let through; during the handshake
            // it would wait and is skipped.
            const bool open = v.state == TCPState::Established || v.state == TCPState::CloseWait;
            const bool fails = v.err || v.state == TCPState::Closed || (!open && v.state != TCPState::SynSent && v.state != TCPState::SynReceived);
            if (!fails && !(open && v.Buffered + n <= tcpBuffer)) return;
            std::vector<uint8_t> buf(n, 0xa5);
            if (n & 1) {
                (void)c.Write(std::move(buf));  // given away: large ones are kept as they are
            } else {
                (void)c.Write(buf);
            }
            return;
        }
        case 2:
            c.CloseWrite();
            return;
        case 3:
            c.Close();
            return;
        default:
            c.Abort();
            return;
        }
    }

    // Conns also holds connections that have left the table, and the table can hold ones Conns
    // lacks, so each is walked for what must hold there.
    void CheckAll() {
        for (auto& c : Conns) {
            std::string broken = StackInspector::TCPInvariant(*c);
            if (!broken.empty()) check(false, broken.c_str());
        }
        for (auto& c : StackInspector::TCPConns(*Stack))
            check(StackInspector::View(*c).state != TCPState::Closed, "a closed connection in the table");
    }

    void Run(Reader& r) {
        for (size_t i = 0; i < maxRecords && r.N > 0; i++) {
            // The high four bits pick the connection, the low three the operation: 0x32 with five
            // connections sends a segment to Conns[3], the one closed by CloseWrite.
            const uint8_t op = r.U8();
            // Stays valid when case 3 grows Conns: the reference is to the connection, not to the
            // vector's element.
            TCPConn& c = *Conns[(op >> 4) % Conns.size()];
            switch (op % 8) {
            case 0:
            case 1:
            case 2:
                SegmentTo(c, r);
                break;
            case 3: {
                // A segment to the listener or a port nobody holds.
                uint16_t from = uint16_t(2000 + r.U8());
                // An odd byte picks the listener; an even one takes another byte as the port, 0 to
                // 255.
                uint16_t to = r.U8() & 1 ? listenPort : uint16_t(r.U8());
                uint8_t flags = r.U8();
                uint32_t seq = uint32_t(r.U16()) << 16;
                input(tcpFrame(from, to, seq, r.U16(), flags, r.U16(), r.Bytes(r.U8() % 12), r.Bytes(r.U8() % 32)));
                // Accept is called only with something queued, so it doesn't wait. The half-open
                // connection from SetUp, once completed, can come out here as well and is then in
                // Conns twice.
                if (StackInspector::Queued(*Listener) > 0) Conns.push_back(Listener->Accept().value());
                break;
            }
            case 4:
                AppOperation(c, r);
                break;
            case 5:
                StackInspector::FireTCPTimer(c, r.U8() % 4);
                break;
            case 6:
                Clock += std::chrono::milliseconds(r.U16());
                break;
            default: {
                // A raw segment to the connection, checksum made good.
                auto raw = r.Bytes(r.U8());
                if (raw.size() < 4) break;
                Put16(raw.data(), c.RemoteAddr().Port);
                Put16(raw.data() + 2, c.LocalAddr().Port);
                std::vector<uint8_t> f(EthernetHeader::Size + IPv4Header::Size + raw.size());
                EthernetHeader{ourMAC, peerMAC, etherIPv4}.Put(std::span(f).first<EthernetHeader::Size>());
                IPv4Header ip;
                ip.TotalLength = uint16_t(IPv4Header::Size + raw.size());
                ip.Protocol = protoTCP;
                ip.Src = peerIP;
                ip.Dst = ourIP;
                ip.Put(std::span(f).subspan<EthernetHeader::Size, IPv4Header::Size>());
                uint8_t* t = f.data() + EthernetHeader::Size + IPv4Header::Size;
                std::copy(raw.begin(), raw.end(), t);
                // The checksum occupies bytes 16 and 17 and counts as zero in its own sum. Shorter
                // segments, of 4 to 17 bytes, go in without one as truncated headers.
                if (raw.size() >= 18) {
                    Put16(t + 16, 0);
                    Put16(t + 16, checksum(std::span(t, raw.size()),
                                           pseudoSum(peerIP, ourIP, protoTCP, uint32_t(raw.size()))));
                }
                input(std::move(f));
                break;
            }
            }
            CheckAll();
        }
    }

    void TearDown() {
        Listener->Close();
        // Conns may include connections that already ended, so Abort is called on finished ones
        // too; the loop after it catches those in the table that were never accepted.
        for (auto& c : Conns) c->Abort();
        for (auto& c : StackInspector::TCPConns(*Stack)) c->Abort();
        check(StackInspector::TCPSize(*Stack) == 0, "connections left behind");
        check(StackInspector::ListenerSize(*Stack) == 0, "a listener left behind");
    }
};

}  // namespace
}  // namespace inet

// Each input gets a fresh World, so no connection carries over to the next; an empty input lacks
// even the set-up flags.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    inet::World w;
    w.SetUp(data[0]);
    inet::Reader r{data + 1, size - 1};
    w.Run(r);
    w.TearDown();
    return 0;
}
