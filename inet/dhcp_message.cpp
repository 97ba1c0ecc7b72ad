/*
 * Writes the client's DHCP messages as bytes and reads servers' answers back into a DHCPMessage.
 * Building fills a zeroed fixed part by offset, then appends options through putOption and closes
 * with the end code. Parsing checks the fixed part first, then walks the options by their length
 * bytes, gathering values by code. Neither direction keeps state, so matching an answer's xid and
 * type to a request is left to the caller.
 */
#include "inet/dhcp_message.h"

#include <algorithm>
#include <cstring>

#include "inet/records/wire.h"

namespace inet {

namespace {

// What every client message asks for: subnet mask, router, DNS servers,
// lease time and renewal time.
constexpr uint8_t requestedParams[] = {optSubnet, optRouter, optDNS, optLease, optRenewal};
constexpr uint8_t hostName[] = {'z', 'e', 'm'};

void putOption(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value) {
    size_t length = std::min<size_t>(value.size(), 255);
    out.push_back(code);
    out.push_back(uint8_t(length));
    out.insert(out.end(), value.begin(), value.begin() + length);
}

}  // namespace

std::vector<uint8_t> BuildDHCPMessage(const HardwareAddr& mac, uint8_t type, uint32_t xid,
                                 std::optional<IPAddr> client, std::span<const DHCPOption> extra) {
    std::vector<uint8_t> out(dhcpFixed);
    out[0] = 1;  // op: request
    out[1] = 1;  // htype: Ethernet
    out[2] = 6;  // hlen
    // Most significant byte first: 0x01020304 goes out as 1, 2, 3, 4.
    for (int i = 0; i < 4; i++) out[dhcpXidAt + i] = uint8_t(xid >> (24 - 8 * i));
    if (client) {
        auto a = client->Bytes();
        std::copy(a.begin(), a.end(), out.begin() + dhcpCiaddrAt);
    } else {
        out[dhcpFlagsAt] = 0x80;  // broadcast: we cannot take a unicast answer yet
    }
    std::copy(mac.Bytes.begin(), mac.Bytes.end(), out.begin() + dhcpChaddrAt);
    std::copy(std::begin(dhcpCookie), std::end(dhcpCookie), out.begin() + dhcpCookieAt);

    putOption(out, optType, std::span(&type, 1));
    putOption(out, optParams, requestedParams);
    putOption(out, optHostname, hostName);
    for (const DHCPOption& o : extra) putOption(out, o.Code, o.Value);
    out.push_back(optEnd);
    return out;
}

std::optional<DHCPMessage> parseDHCP(std::span<const uint8_t> m, const HardwareAddr& mac) {
    // The size check has to come first: the fixed offsets read below all lie under dhcpFixed.
    if (m.size() < dhcpFixed || m[0] != 2) return std::nullopt;
    if (std::memcmp(m.data() + dhcpCookieAt, dhcpCookie, sizeof dhcpCookie) != 0) return std::nullopt;
    if (std::memcmp(m.data() + dhcpChaddrAt, mac.Bytes.data(), mac.Bytes.size()) != 0) return std::nullopt;

    DHCPMessage msg;
    msg.xid = Get32(&m[dhcpXidAt]);
    msg.yiaddr = IPAddr::FromUint32(Get32(&m[dhcpYiaddrAt]));
    size_t at = dhcpFixed;
    while (at < m.size()) {
        uint8_t code = m[at++];
        if (code == optPad) continue;
        if (code == optEnd) break;
        if (at >= m.size()) return std::nullopt;  // no length byte
        size_t length = m[at++];
        // `at` is at most m.size() here, so the subtraction cannot wrap.
        if (length > m.size() - at) return std::nullopt;  // the value runs past the end
        // Creates the entry even for a zero length, so Option then gives an empty vector, not
        // nullptr.
        std::vector<uint8_t>& value = msg.opts[code];
        value.insert(value.end(), m.begin() + at, m.begin() + at + length);
        at += length;
    }
    // Looked up only after the walk: a repeated type option has joined to two bytes by now and is
    // refused.
    const std::vector<uint8_t>* type = msg.Option(optType);
    if (!type || type->size() != 1 || (*type)[0] == 0) return std::nullopt;
    msg.typ = (*type)[0];
    return msg;
}

}  // namespace inet
