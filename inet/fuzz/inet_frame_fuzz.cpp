// Feeds arbitrary frames into a configured stack and checks that its tables
// stay within their bounds and that everything it sends is well formed.
//
// Input: one byte of set-up flags, then frames, each as a two-byte
// big-endian length and that many bytes (the last one may be cut short).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "inet/arp_packet.h"
#include "inet/ethernet_header.h"
#include "inet/inet.h"
#include "inet/ip4_header.h"
#include "inet/records/wire.h"
#include "inet/testing/stack_inspector.h"
#include "inet/udp.h"

namespace inet {
namespace {

constexpr HardwareAddr ourMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr HardwareAddr peerMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x09}};
constexpr IPAddr ourIP{10, 0, 0, 2};
constexpr IPAddr gatewayIP{10, 0, 0, 1};
constexpr int mtu = 1500;
constexpr size_t maxFrames = 64;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inet_frame_fuzz: %s\n", what);
        std::abort();
    }
}

// A device that checks every frame the stack sends and answers every ARP
// request at once, so that no resolution ever waits.
class PeerDevice : public Device {
public:
    HardwareAddr MAC() const override { return ourMAC; }
    int MTU() const override { return mtu; }

    platform::Status Send(std::vector<uint8_t> frame) override {
        auto eth = EthernetHeader::Parse(frame);
        check(eth.has_value(), "sent a frame shorter than its header");
        check(eth->Src == ourMAC, "sent a frame from another address");
        check(frame.size() <= EthernetHeader::Size + mtu, "sent a frame beyond the MTU");
        auto payload = std::span<const uint8_t>(frame).subspan(EthernetHeader::Size);
        if (eth->Type == etherIPv4) {
            auto ip = IPv4Header::Parse(payload);
            check(ip.has_value(), "sent a malformed IPv4 header");
            check(ip->TotalLength == payload.size(), "sent an IPv4 length that is not the packet's");
        } else if (eth->Type == etherARP) {
            auto arp = ARPPacket::Parse(payload);
            check(arp.has_value() && payload.size() == ARPPacket::Size, "sent a malformed ARP packet");
            if (arp->Op == arpRequest && Stack != nullptr) answer(*arp);
        } else {
            check(false, "sent a frame of an unknown type");
        }
        return platform::Ok();
    }

    inet::Stack* Stack = nullptr;

private:
    void answer(const ARPPacket& request) {
        std::vector<uint8_t> frame(EthernetHeader::Size + ARPPacket::Size);
        EthernetHeader{ourMAC, peerMAC, etherARP}.Put(std::span(frame).first<EthernetHeader::Size>());
        ARPPacket{arpReply, peerMAC, request.TargetIP, ourMAC, request.SenderIP}.Put(
            std::span(frame).subspan<EthernetHeader::Size, ARPPacket::Size>());
        Stack->Input(SharedBytes::Own(std::move(frame)));
    }
};

// Whether a frame is an ARP packet the stack may learn a new host from.
bool mayLearn(std::span<const uint8_t> frame, bool configured) {
    if (frame.size() < EthernetHeader::Size || Get16(frame.data() + 12) != etherARP) return false;
    auto arp = ARPPacket::Parse(frame.subspan(EthernetHeader::Size));
    return arp && configured && arp->TargetIP == ourIP;
}

}  // namespace
}  // namespace inet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace inet;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const bool configured = (flags & 1) == 0;

    auto device = std::make_shared<PeerDevice>();
    auto stack = Stack::New(device);
    device->Stack = stack.get();
    const platform::Time fixed = platform::Time(std::chrono::hours(24 * 365 * 50));
    stack->SetClock([fixed] { return fixed; });
    stack->SetSpawner([](std::function<void()> task) { task(); });
    Policy policy;
    if (flags & 2) policy.BlockMACs.push_back({{{0x02, 0, 0, 0, 0, 0x0a}}, Broadcast});
    stack->SetPolicy(policy);
    if (configured) stack->SetConfig(Config{Prefix{ourIP, 24}, gatewayIP, {}});
    auto echoPort = stack->ListenUDP(7);
    auto dhcpPort = stack->ListenUDP(68);
    check(echoPort && dhcpPort, "could not bind the fuzz ports");

    size_t at = 1;
    for (size_t n = 0; n < maxFrames && at + 2 <= size; n++) {
        size_t length = std::min<size_t>(Get16(data + at), size - at - 2);
        std::span<const uint8_t> frame(data + at + 2, length);
        at += 2 + length;

        size_t arpBefore = StackInspector::ARPSize(*stack);
        stack->Input(SharedBytes::Own(std::vector<uint8_t>(frame.begin(), frame.end())));
        size_t arpAfter = StackInspector::ARPSize(*stack);
        // One frame teaches at most one host: the sender of an ARP packet
        // for us, or the host an answer to it was resolved for.
        check(arpAfter <= arpBefore + 1, "one frame added several resolution entries");
        if (frame.size() >= EthernetHeader::Size && Get16(frame.data() + 12) == etherARP)
            check(arpAfter == arpBefore || mayLearn(frame, configured), "learned from a stranger");
        check(StackInspector::EchoSize(*stack) == 0, "an echo entry without a ping");
        check(StackInspector::UDPSize(*stack) == 2, "endpoints appeared or vanished");
        check(StackInspector::Queued(**echoPort) <= udpQueue, "a queue beyond its room");
    }
    (*echoPort)->Close();
    (*dhcpPort)->Close();
    return 0;
}
