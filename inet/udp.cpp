// UDP: binding endpoints, datagram output with the pseudo-header checksum,
// and input into the endpoints' queues, with a port-unreachable answer for
// ports nobody holds.
#include "inet/udp.h"

#include "inet/errors.h"
#include "inet/icmp.h"
#include "inet/icmp_message.h"
#include "inet/interface.h"
#include "inet/ip4_header.h"
#include "inet/udp_header.h"
#include "platform/wait.h"

namespace inet {

platform::Result<std::shared_ptr<UDPConn>> UDP::Listen(uint16_t port) {
    const std::weak_ptr<UDP> self = runtime_.Life.Hold(this);
    return endpoints_.Bind(port, [&](uint16_t p) { return std::shared_ptr<UDPConn>(new UDPConn(self, p)); });
}

platform::Status UDP::Send(std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst, uint16_t dstPort,
                          std::span<const uint8_t> payload) {
    // 0.0.0.0 without an address: UDP never fails for lack of one.
    const IPAddr source = src ? *src : iface_.Address().value_or(IPAddr{});
    // Larger datagrams cannot be described by the length fields at all.
    if (payload.size() > 0xffff - IPv4Header::Size - UDPHeader::Size) return platform::Fail(ErrTooBig);
    uint8_t header[UDPHeader::Size];
    UDPHeader{srcPort, dstPort}.Put(header, source, dst, payload);
    std::span<const uint8_t> parts[] = {header, payload};
    return iface_.SendIPParts(source, dst, protoUDP, parts);
}

void UDP::Input(IPAddr src, IPAddr dst, bool toBroadcast, std::span<const uint8_t> message, const SharedBytes& packet) {
    auto h = UDPHeader::Parse(message, src, dst);
    if (!h) return;
    if (auto endpoint = endpoints_.Find(h->DstPort)) {
        auto data = message.subspan(UDPHeader::Size, h->Length - UDPHeader::Size);
        // A full queue drops the datagram.
        endpoint->in_.TryPush(Datagram{{src, h->SrcPort}, std::vector<uint8_t>(data.begin(), data.end())});
        return;
    }
    // Nobody on the link hears of a broadcast no one took.
    if (toBroadcast) return;
    // Sent from input itself, as every answer to input is: it never waits
    // for a resolution, and starts no task of its own.
    icmp_.SendError(src, icmpUnreachable, icmpPortUnreachable, packet.Bytes());
}

platform::Result<Datagram> UDPConn::ReadFrom(platform::Duration timeout) {
    platform::MonoTime deadline = timeout > platform::Duration::zero() ? platform::After(timeout) : platform::forever;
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
    auto udp = udp_.lock();
    if (closed_.Fired() || !udp) return platform::Fail(ErrClosed);
    return udp->Send(std::nullopt, port_, dst.Addr, dst.Port, payload);
}

platform::Status UDPConn::writeFrom(IPAddr src, std::span<const uint8_t> payload, AddrPort dst) {
    auto udp = udp_.lock();
    if (closed_.Fired() || !udp) return platform::Fail(ErrClosed);
    return udp->Send(src, port_, dst.Addr, dst.Port, payload);
}

platform::Status UDPConn::Close() {
    std::call_once(closeOnce_, [this] {
        if (auto udp = udp_.lock()) udp->endpoints_.Unbind(this, port_);
        closed_.Fire();
    });
    return platform::Ok();
}

}  // namespace inet
