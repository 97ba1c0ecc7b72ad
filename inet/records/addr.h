// IPv4 addresses and prefixes as small values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace inet {

// An IPv4 address. The all-zero address is a real address (0.0.0.0); "no
// address" is expressed with std::optional<IPAddr> where it can occur.
class IPAddr {
public:
    constexpr IPAddr() = default;
    constexpr IPAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
        : v_(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d) {}
    // From the address read as one big-endian number.
    static constexpr IPAddr FromUint32(uint32_t v) {
        IPAddr a;
        a.v_ = v;
        return a;
    }
    // Dotted form, four decimal parts 0-255 without leading zeros beyond "0".
    static platform::Result<IPAddr> Parse(std::string_view text);

    constexpr uint32_t Uint32() const { return v_; }
    constexpr std::array<uint8_t, 4> Bytes() const {
        return {uint8_t(v_ >> 24), uint8_t(v_ >> 16), uint8_t(v_ >> 8), uint8_t(v_)};
    }
    std::string String() const;

    constexpr auto operator<=>(const IPAddr&) const = default;

private:
    uint32_t v_ = 0;
};

// An address together with a prefix length 0-32, written "10.0.0.2/24".
struct Prefix {
    IPAddr Addr;
    int Bits = 0;

    static platform::Result<Prefix> Parse(std::string_view text);

    // The network mask of the prefix as a number (prefix length 0 gives 0).
    constexpr uint32_t Mask() const { return Bits <= 0 ? 0 : Bits >= 32 ? ~0u : ~0u << (32 - Bits); }
    constexpr bool Contains(IPAddr a) const { return ((a.Uint32() ^ Addr.Uint32()) & Mask()) == 0; }
    std::string String() const;

    constexpr bool operator==(const Prefix&) const = default;
};

// The limited broadcast address 255.255.255.255.
inline constexpr IPAddr broadcastIP = IPAddr::FromUint32(0xffffffff);

// The directed broadcast address of a prefix: every host bit set.
constexpr IPAddr subnetBroadcast(Prefix p) { return IPAddr::FromUint32(p.Addr.Uint32() | ~p.Mask()); }

// Whether an address can be a host's on a network: not the zero network
// (0/8), loopback (127/8), multicast (224/4), nor the reserved class E with
// the limited broadcast (240/4). No packet comes from or goes to the others
// on a link.
constexpr bool IsHostAddress(IPAddr a) {
    const uint32_t top = a.Uint32() >> 24;
    return top != 0 && top != 127 && top < 224;
}

extern const platform::Error ErrBadAddress;

}  // namespace inet

template <>
struct std::hash<inet::IPAddr> {
    size_t operator()(inet::IPAddr a) const noexcept { return std::hash<uint32_t>{}(a.Uint32()); }
};

template <>
struct fmt::formatter<inet::IPAddr> : fmt::formatter<std::string_view> {
    auto format(inet::IPAddr a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.String(), ctx);
    }
};

template <>
struct fmt::formatter<inet::Prefix> : fmt::formatter<std::string_view> {
    auto format(const inet::Prefix& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(p.String(), ctx);
    }
};
