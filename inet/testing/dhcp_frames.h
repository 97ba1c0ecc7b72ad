// The scripted DHCP server's side of the tests: answers built field by field
// (so a test can spoil any of them) and a reader of what the client sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/wire.h"
#include "inet/dhcp_message.h"
#include "inet/records/hardware_addr.h"

namespace inet::testing {

struct DHCPReply {
    uint8_t Type = dhcpOffer;  // option 53 first; 0 leaves it out
    uint32_t xid = 0;
    IPAddr yiaddr;
    HardwareAddr Chaddr;
    std::vector<DHCPOption> Options;  // after option 53, in order
    std::vector<uint8_t> Raw;         // laid after the options as they stand
    bool End = true;                  // close the list with option 255
};

inline std::vector<uint8_t> DHCPReplyBytes(const DHCPReply& r) {
    std::vector<uint8_t> b(dhcpFixed);
    b[0] = 2;  // op: reply
    b[1] = 1;
    b[2] = 6;
    for (int i = 0; i < 4; i++) b[dhcpXidAt + i] = uint8_t(r.xid >> (24 - 8 * i));
    auto y = r.yiaddr.Bytes();
    std::copy(y.begin(), y.end(), b.begin() + dhcpYiaddrAt);
    std::copy(r.Chaddr.Bytes.begin(), r.Chaddr.Bytes.end(), b.begin() + dhcpChaddrAt);
    std::copy(std::begin(dhcpCookie), std::end(dhcpCookie), b.begin() + dhcpCookieAt);
    if (r.Type != 0) b.insert(b.end(), {optType, 1, r.Type});
    for (const auto& o : r.Options) {
        b.push_back(o.Code);
        b.push_back(uint8_t(o.Value.size()));
        b.insert(b.end(), o.Value.begin(), o.Value.end());
    }
    b.insert(b.end(), r.Raw.begin(), r.Raw.end());
    if (r.End) b.push_back(optEnd);
    return b;
}

inline std::vector<uint8_t> AddrBytes(IPAddr a) {
    auto b = a.Bytes();
    return {b.begin(), b.end()};
}
inline std::vector<uint8_t> SecondsBytes(uint32_t s) {
    return {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
}

// A client message as it left the stack, in an Ethernet frame.
struct SentDHCP {
    HardwareAddr EthDst;
    IPAddr Src, Dst;
    uint16_t SrcPort = 0, DstPort = 0;
    std::vector<uint8_t> Message;  // the UDP payload
    uint8_t Op = 0;
    uint16_t flags = 0;
    uint32_t xid = 0;
    IPAddr Ciaddr;
    HardwareAddr Chaddr;
    std::vector<uint8_t> Codes;  // option codes in the order sent
    std::map<uint8_t, std::vector<uint8_t>> opts;

    uint8_t Type() const {
        auto it = opts.find(optType);
        return it == opts.end() || it->second.size() != 1 ? 0 : it->second[0];
    }
};

// Nothing unless the frame is an IPv4 UDP datagram with a DHCP message whose
// options are well formed.
inline std::optional<SentDHCP> ReadSent(const std::vector<uint8_t>& f) {
    constexpr size_t at = 14 + 20 + 8;
    if (f.size() < at + dhcpFixed || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) return std::nullopt;
    auto u16 = [&](size_t i) { return Get16(&f[i]); };
    auto u32 = [&](size_t i) { return Get32(&f[i]); };
    SentDHCP s;
    std::copy(f.begin(), f.begin() + 6, s.EthDst.Bytes.begin());
    s.Src = IPAddr::FromUint32(u32(14 + 12));
    s.Dst = IPAddr::FromUint32(u32(14 + 16));
    s.SrcPort = u16(34);
    s.DstPort = u16(36);
    s.Message.assign(f.begin() + at, f.end());
    s.Op = f[at];
    s.flags = u16(at + dhcpFlagsAt);
    s.xid = u32(at + dhcpXidAt);
    s.Ciaddr = IPAddr::FromUint32(u32(at + dhcpCiaddrAt));
    std::copy(f.begin() + at + dhcpChaddrAt, f.begin() + at + dhcpChaddrAt + 6, s.Chaddr.Bytes.begin());
    for (size_t i = at + dhcpFixed; i < f.size();) {
        uint8_t code = f[i++];
        s.Codes.push_back(code);
        if (code == optEnd) break;
        if (i >= f.size() || f[i] > f.size() - i - 1) return std::nullopt;
        size_t n = f[i++];
        s.opts[code].assign(f.begin() + i, f.begin() + i + n);
        i += n;
    }
    return s;
}

}  // namespace inet::testing
