// IPv4: building packets with next-hop choice, and the checks on received
// packets before they go to ICMP, TCP or UDP. No fragmentation, no options
// sent, no forwarding, no loopback.
#include <fmt/format.h>

#include "inet/errors.h"
#include "inet/ethernet_header.h"
#include "inet/filter.h"
#include "inet/icmp.h"
#include "inet/interface.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "inet/ip4_header.h"

namespace inet {

namespace {

// The subnet's directed broadcast address; none for /31 and /32, where every
// address is a host's.
std::optional<IPAddr> directedBroadcast(const std::optional<Prefix>& own) {
    if (!own || own->Bits > 30) return std::nullopt;
    return subnetBroadcast(*own);
}

// Whether no host can send from `a`: the zero network (0/8), loopback
// (127/8), multicast (224/4), the reserved class E with the limited
// broadcast (240/4), or the subnet's broadcast `subnetBroadcast`. Such a
// packet is forged or broken, and answering it would reach many hosts or
// none.
bool impossibleSource(IPAddr a, const std::optional<IPAddr>& subnetBroadcast) {
    return !IsHostAddress(a) || a == subnetBroadcast;
}

}  // namespace

platform::Status CheckDestination(IPAddr dst) {
    if (IsHostAddress(dst) || dst == broadcastIP) return platform::Ok();
    return platform::Fail(ErrNotAHost.WrapAs(
        fmt::format("{}: {} (loopback, zero, multicast or reserved)", ErrNotAHost.Message(), dst)));
}

platform::Status Interface::SendIP(IPAddr dst, uint8_t proto, std::span<const uint8_t> payload) {
    return SendIPFrom(std::nullopt, dst, proto, payload);
}

platform::Status Interface::SendIPFrom(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                   std::span<const uint8_t> payload) {
    std::span<const uint8_t> parts[] = {payload};
    return SendIPParts(src, dst, proto, parts);
}

platform::Status Interface::SendIPParts(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                    std::span<const std::span<const uint8_t>> parts) {
    size_t length = 0;
    for (auto part : parts) length += part.size();
    std::vector<uint8_t> frame(EthernetHeader::Size + IPv4Header::Size + length);
    auto out = frame.begin() + EthernetHeader::Size + IPv4Header::Size;
    for (auto part : parts) out = std::copy(part.begin(), part.end(), out);
    return SendIPFrame(src, dst, proto, std::move(frame));
}

platform::Status Interface::SendIPFrame(std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                    std::vector<uint8_t> frame) {
    static_assert(ipFrameRoom == EthernetHeader::Size + IPv4Header::Size);
    const auto payload = std::span<const uint8_t>(frame).subspan(ipFrameRoom);
    const size_t length = payload.size();
    TRY(CheckDestination(dst));

    // Only the address and the gateway matter here; a concurrent SetConfig
    // affects later sends only.
    std::optional<Prefix> addr;
    std::optional<IPAddr> gateway;
    uint16_t id = 0;
    {
        std::lock_guard lock(mu_);
        addr = cfg_.Addr;
        gateway = cfg_.Gateway;
        id = ++ipID_;
    }
    // Asked even when the send fails below: the check may record the flow.
    TRY(filter_.Outbound(dst, proto, payload));

    IPAddr source;
    if (src) {
        source = *src;
    } else if (addr) {
        source = addr->Addr;
    } else {
        return platform::Fail(ErrNoAddress);
    }

    int mtu = dev_->MTU();
    if (mtu < 0 || size_t(mtu) < IPv4Header::Size + length) return platform::Fail(ErrTooBig);

    std::optional<IPAddr> hop;  // none: a broadcast, sent to every host
    if (dst != broadcastIP && dst != directedBroadcast(addr)) {
        if (addr && addr->Contains(dst)) {
            hop = dst;
        } else if (gateway) {
            hop = *gateway;
        } else {
            return platform::Fail(ErrUnreachable);
        }
    }

    IPv4Header h;
    h.TotalLength = uint16_t(IPv4Header::Size + length);
    h.ID = id;
    h.Protocol = proto;
    h.Src = source;
    h.Dst = dst;
    h.Put(std::span(frame).subspan<EthernetHeader::Size, IPv4Header::Size>());
    if (!hop) return transmit(Broadcast, etherIPv4, std::move(frame));
    return sendResolved(*hop, std::move(frame));
}

void Interface::ipInput(const SharedBytes& packet) {
    auto h = IPv4Header::Parse(packet.Bytes());
    if (!h || h->IsFragment()) return;
    auto payload = packet.Bytes().subspan(h->HeaderLength, h->TotalLength - h->HeaderLength);
    std::optional<IPAddr> local;
    bool toBroadcast = h->Dst == broadcastIP;
    {
        std::lock_guard lock(mu_);
        const std::optional<IPAddr> subnetBroadcast = directedBroadcast(cfg_.Addr);
        if (impossibleSource(h->Src, subnetBroadcast)) return;
        toBroadcast = toBroadcast || h->Dst == subnetBroadcast;
        // Before the interface has an address every destination is taken
        // (a DHCP offer comes to the offered address).
        if (cfg_.Addr && h->Dst != cfg_.Addr->Addr && !toBroadcast) return;
        if (cfg_.Addr) local = cfg_.Addr->Addr;
    }
    if (!filter_.Ingress(h->Src, local, h->Protocol, payload)) return;
    switch (h->Protocol) {
    case protoICMP:
        // An echo request to every host is not answered: one packet would
        // make the whole subnet answer its (possibly forged) source.
        if (!toBroadcast) icmp_->Input(h->Src, payload);
        break;
    case protoTCP:
        // Connections live on the interface address only: segments sent to
        // a broadcast address, or before there is an address, get no
        // connection and no answer.
        if (local == h->Dst) tcp_->Input(h->Src, h->Dst, packet.Slice(h->HeaderLength, h->TotalLength - h->HeaderLength));
        break;
    case protoUDP:
        udp_->Input(h->Src, h->Dst, toBroadcast, payload, packet.Slice(0, h->TotalLength));
        break;
    default:
        break;  // other protocols get no answer
    }
}

}  // namespace inet
