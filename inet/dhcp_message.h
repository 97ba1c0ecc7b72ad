// DHCP messages (RFC 2131 with the options of RFC 2132) as the client sends
// and reads them: building a request cannot fail, reading an answer checks
// every length before it touches a byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"

namespace inet {

inline constexpr uint16_t dhcpClientPort = 68;
inline constexpr uint16_t dhcpServerPort = 67;

// Message types (option 53).
inline constexpr uint8_t dhcpDiscover = 1;
inline constexpr uint8_t dhcpOffer = 2;
inline constexpr uint8_t dhcpRequest = 3;
inline constexpr uint8_t dhcpDecline = 4;
inline constexpr uint8_t dhcpAck = 5;
inline constexpr uint8_t dhcpNak = 6;

// Option codes.
inline constexpr uint8_t optPad = 0;
inline constexpr uint8_t optSubnet = 1;
inline constexpr uint8_t optRouter = 3;
inline constexpr uint8_t optDNS = 6;
inline constexpr uint8_t optHostname = 12;
inline constexpr uint8_t optRequested = 50;
inline constexpr uint8_t optLease = 51;
inline constexpr uint8_t optType = 53;
inline constexpr uint8_t optServer = 54;
inline constexpr uint8_t optParams = 55;
inline constexpr uint8_t optRenewal = 58;
inline constexpr uint8_t optEnd = 255;

// Offsets of the fixed part, and its size up to the options.
inline constexpr size_t dhcpXidAt = 4;
inline constexpr size_t dhcpFlagsAt = 10;
inline constexpr size_t dhcpCiaddrAt = 12;
inline constexpr size_t dhcpYiaddrAt = 16;
inline constexpr size_t dhcpChaddrAt = 28;
inline constexpr size_t dhcpCookieAt = 236;
inline constexpr size_t dhcpFixed = 240;
inline constexpr uint8_t dhcpCookie[4] = {99, 130, 83, 99};

// One option to send: its code and value (at most 255 bytes; a longer value
// is cut there, since one length byte cannot say more).
struct DHCPOption {
    uint8_t Code = 0;
    std::vector<uint8_t> Value;
};

// A client message: op 1 (request) from `mac`. With a client address it goes
// to ciaddr; without one the broadcast flag asks the server to answer by
// broadcast. Options: the type, the parameter request list, the host name
// "zem", the extra options in the order given, and the end.
std::vector<uint8_t> BuildDHCPMessage(const HardwareAddr& mac, uint8_t type, uint32_t xid,
                                 std::optional<IPAddr> client, std::span<const DHCPOption> extra);

// A parsed answer.
struct DHCPMessage {
    uint8_t typ = 0;  // the message type, option 53
    uint32_t xid = 0;
    IPAddr yiaddr;  // the offered or assigned address
    // Option values by code; the values of a code that occurs more than once
    // are joined in order, as for a long option split in parts.
    std::unordered_map<uint8_t, std::vector<uint8_t>> opts;

    // The value of an option, or nullptr.
    const std::vector<uint8_t>* Option(uint8_t code) const {
        auto it = opts.find(code);
        return it == opts.end() ? nullptr : &it->second;
    }
};

// Reads a server's answer to the client with hardware address `mac`; nothing
// when it is not a well-formed reply to that client: shorter than the fixed
// part, not a reply (op 2), a wrong magic cookie, another client's hardware
// address, an option running past the end, or no message type of one
// non-zero byte.
std::optional<DHCPMessage> parseDHCP(std::span<const uint8_t> message, const HardwareAddr& mac);

}  // namespace inet
