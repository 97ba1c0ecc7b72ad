// The six-byte Ethernet hardware address.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace inet {

// An Ethernet (IEEE 802 MAC) address, bytes in transmission order.
struct HardwareAddr {
    std::array<uint8_t, 6> Bytes{};

    // "02:00:0a:1b:2c:3d": two lower-case hexadecimal digits per byte.
    std::string String() const;
    bool IsZero() const { return *this == HardwareAddr{}; }

    constexpr bool operator==(const HardwareAddr&) const = default;
};

// ff:ff:ff:ff:ff:ff.
inline constexpr HardwareAddr Broadcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

}  // namespace inet

template <>
struct std::hash<inet::HardwareAddr> {
    size_t operator()(const inet::HardwareAddr& a) const noexcept {
        uint64_t v = 0;
        std::memcpy(&v, a.Bytes.data(), a.Bytes.size());
        return std::hash<uint64_t>{}(v);
    }
};

template <>
struct fmt::formatter<inet::HardwareAddr> : fmt::formatter<std::string_view> {
    auto format(const inet::HardwareAddr& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.String(), ctx);
    }
};
