/*
 * Converts IPv4 addresses and prefixes between text and their value types. Both Parse methods read
 * their numbers through parseSmall and report bad text as ErrBadAddress.
 */
#include "inet/records/addr.h"

#include <charconv>

namespace inet {

const platform::Error ErrBadAddress = platform::Error::New("inet: not an IPv4 address");

namespace {

// Reads a decimal number 0..max with no sign, no leading zeros (except "0").
bool parseSmall(std::string_view text, int max, int& out) {
    // Three digits at most also keep the number far from overflowing an int.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

platform::Result<IPAddr> IPAddr::Parse(std::string_view text) {
    uint32_t v = 0;
    for (int part = 0; part < 4; part++) {
        // The last part takes all the remaining text, so "1.2.3.4.5" leaves "4.5", which
        // parseSmall refuses because its number ends before the text does.
        size_t end = part < 3 ? text.find('.') : text.size();
        int n = 0;
        if (end == std::string_view::npos || !parseSmall(text.substr(0, end), 255, n))
            return platform::Fail(ErrBadAddress);
        v = v << 8 | uint32_t(n);
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return FromUint32(v);
}

std::string IPAddr::String() const {
    auto b = Bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

platform::Result<Prefix> Prefix::Parse(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return platform::Fail(ErrBadAddress);
    IPAddr a = TRY(IPAddr::Parse(text.substr(0, slash)));
    int bits = 0;
    if (!parseSmall(text.substr(slash + 1), 32, bits)) return platform::Fail(ErrBadAddress);
    return Prefix{a, bits};
}

std::string Prefix::String() const { return fmt::format("{}/{}", Addr.String(), Bits); }

}  // namespace inet
