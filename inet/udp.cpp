// UDP: binding endpoints, datagram output with the pseudo-header checksum,
// and input into the endpoints' queues, with a port-unreachable answer for
// ports nobody holds.
#include "inet/udp.h"

#include "inet/icmp_message.h"
#include "inet/inet.h"
#include "inet/udp_header.h"
#include "platform/wait.h"

namespace inet {

platform::Result<std::shared_ptr<UDPConn>> Stack::ListenUDP(uint16_t port) {
    return udpEndpoints_.Bind(
        port, [this](uint16_t p) { return std::shared_ptr<UDPConn>(new UDPConn(weak_from_this(), p)); });
}

platform::Status Stack::sendUDP(std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst, uint16_t dstPort,
                                std::span<const uint8_t> payload) {
    IPAddr source;  // 0.0.0.0 without an address: UDP never fails for lack of one
    if (src) {
        source = *src;
    } else {
        std::lock_guard lock(mu_);
        if (cfg_.Addr) source = cfg_.Addr->Addr;
    }
    // Larger datagrams cannot be described by the length fields at all.
    if (payload.size() > 0xffff - IPv4Header::Size - UDPHeader::Size) return platform::Fail(ErrTooBig);
    uint8_t header[UDPHeader::Size];
    UDPHeader{srcPort, dstPort}.Put(header, source, dst, payload);
    std::span<const uint8_t> parts[] = {header, payload};
    return sendIPParts(source, dst, protoUDP, parts);
}

void Stack::udpInput(IPAddr src, IPAddr dst, bool toBroadcast, std::span<const uint8_t> message, const SharedBytes& packet) {
    auto h = UDPHeader::Parse(message, src, dst);
    if (!h) return;
    if (auto endpoint = udpEndpoints_.Find(h->DstPort)) {
        auto data = message.subspan(UDPHeader::Size, h->Length - UDPHeader::Size);
        // A full queue drops the datagram.
        endpoint->in_.TryPush(Datagram{{src, h->SrcPort}, std::vector<uint8_t>(data.begin(), data.end())});
        return;
    }
    // Nobody on the link hears of a broadcast no one took.
    if (toBroadcast) return;
    // Sent from input itself, as every answer to input is: it never waits
    // for a resolution, and starts no task of its own.
    sendICMPError(src, icmpUnreachable, icmpPortUnreachable, packet.Bytes());
}

platform::Result<Datagram> UDPConn::ReadFrom(platform::Duration timeout) {
    platform::MonoTime deadline = timeout > platform::Duration::zero() ? platform::After(timeout) : platform::Forever;
    for (;;) {
        switch (platform::WaitAny({in_, closed_}, deadline)) {
        case 0:
            if (auto d = in_.TryPop()) return std::move(*d);
            break;  // another reader took it: wait again
        case 1:
            return platform::Fail(ErrClosed);
        default:
            return platform::Fail(ErrTimeout);
        }
    }
}

platform::Status UDPConn::WriteTo(std::span<const uint8_t> payload, AddrPort dst) {
    auto stack = s_.lock();
    if (closed_.Fired() || !stack) return platform::Fail(ErrClosed);
    return stack->sendUDP(std::nullopt, port_, dst.Addr, dst.Port, payload);
}

platform::Status UDPConn::writeFrom(IPAddr src, std::span<const uint8_t> payload, AddrPort dst) {
    auto stack = s_.lock();
    if (closed_.Fired() || !stack) return platform::Fail(ErrClosed);
    return stack->sendUDP(src, port_, dst.Addr, dst.Port, payload);
}

platform::Status UDPConn::Close() {
    std::call_once(closeOnce_, [this] {
        if (auto stack = s_.lock()) stack->udpEndpoints_.Unbind(this, port_);
        closed_.Fire();
    });
    return platform::Ok();
}

}  // namespace inet
