/*
 * Formats a socket address as text, parses such text back, and reduces an address to its IPv4 form
 * for code that needs one.
 */
#include "sdk/network/addr.h"

#include <charconv>

#include <fmt/format.h>

namespace network {

std::string Addr::String() const {
    if (IP.empty() && Port == 0) return "";
    // The brackets keep the port apart from the address's own colons: "::1" with port 80 gives
    // "[::1]:80".
    if (IP.find(':') != std::string::npos) return fmt::format("[{}]:{}", IP, Port);
    return fmt::format("{}:{}", IP, Port);
}

std::optional<Addr> ParseAddr(std::string_view net, std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = inet::IPAddr::Parse(text.substr(0, colon));
    std::string_view port = text.substr(colon + 1);
    uint16_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The end check rejects trailing text such as "80x"; "70000" overflows uint16_t and sets ec.
    if (!ip || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return Addr{std::string(net), ip->String(), p};
}

std::optional<inet::IPAddr> IPv4Of(const Addr& a) {
    std::string_view ip = a.IP;
    if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
    auto v4 = inet::IPAddr::Parse(ip);
    if (!v4) return std::nullopt;
    return *v4;
}

}  // namespace network
