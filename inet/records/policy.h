// The packet filter's policy record: whether the interface is off, which
// hardware addresses are ignored, ordered rules per direction with a default
// for each, and blocked sites. A plain value that the service's protocol
// records carry; the filter that applies it is in filter.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inet/records/addr.h"
#include "inet/records/hardware_addr.h"

namespace inet {

// "deny" refuses; every other text, the empty one included, permits.
using Action = std::string;
inline constexpr std::string_view actionDeny = "deny";
// "in" or "out".
using Direction = std::string;
inline constexpr std::string_view dirIn = "in";
inline constexpr std::string_view dirOut = "out";

// [first, last] of a rule's destination ports.
struct PortRange : std::array<uint16_t, 2> {};

// One packet rule; a rule applies only to packets of its direction and the
// first matching rule decides.
struct Rule {
    Direction Dir;
    inet::Action Action;
    // "icmp", "tcp" or "udp"; empty matches every protocol, any other name
    // matches nothing.
    std::string Proto;
    // The remote address must lie in it; unset matches every address.
    std::optional<Prefix> Remote;
    // [first, last]: the destination port must lie in first..last; a first
    // of 0 matches every port.
    PortRange Ports{};

    // "out deny tcp to 10.0.0.0/8 ports 1-1024": direction and action, then
    // the protocol, the prefix and the ports where set.
    std::string String() const;

    bool operator==(const Rule&) const = default;
};

// A block rule on hardware addresses: an address matches when it equals Addr
// in every bit that Mask sets.
struct MACRule {
    HardwareAddr Addr;
    HardwareAddr Mask;

    bool matches(const HardwareAddr& a) const {
        for (size_t i = 0; i < a.Bytes.size(); i++)
            if ((a.Bytes[i] & Mask.Bytes[i]) != (Addr.Bytes[i] & Mask.Bytes[i])) return false;
        return true;
    }

    bool operator==(const MACRule&) const = default;
};

// The zero policy permits everything.
struct Policy {
    // Every received frame is dropped and every send fails.
    bool Off = false;
    // Frames from matching addresses are dropped; frames to them (broadcast
    // excepted) are not sent.
    std::vector<MACRule> BlockMACs;
    std::vector<Rule> Rules;
    inet::Action DefaultIn;
    inet::Action DefaultOut;
    // Blocked site names; each also blocks its subdomains.
    std::vector<std::string> Sites;

    bool operator==(const Policy&) const = default;
};

// A site name as the filter keeps it: one trailing dot removed, lower case.
void NormalizeSite(std::string& name);

}  // namespace inet
