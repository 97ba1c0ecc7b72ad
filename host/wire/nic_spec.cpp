/*
 * Turns the command-line text of a network device into a NicSpec, or into an error that quotes the
 * offending part. The text is cut at commas: the first piece picks the device, and each later
 * piece must be a key=value option. Port forwards are parsed here and only for slirp, while the
 * other options go to ApplyImpairmentOption, which fills spec.How. The first bad piece ends the
 * parse, so no half-filled spec is returned.
 */
#include "host/wire/nic_spec.h"

#include <charconv>

#include <fmt/format.h>

namespace host::wire {
namespace {

// N separators give N + 1 parts, empty ones included: "a,,b" gives "a", "" and "b". There is
// therefore always a first part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool parsePort(std::string_view text, uint16_t& port) {
    // from_chars reports 65536 as out of range for uint16_t, and the check on `rest` refuses
    // trailing characters such as "80x".
    auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && rest == text.data() + text.size() && port != 0;
}

// "tcp:8080:80" forwards host port 8080 on the loopback to guest port 80.
platform::Result<HostForward> parseForward(std::string_view value) {
    auto parts = split(value, ':');
    HostForward f;
    // The size check comes first because the later tests index parts[0] to parts[2].
    if (parts.size() != 3 || (parts[0] != "tcp" && parts[0] != "udp") || !parsePort(parts[1], f.HostPort) ||
        !parsePort(parts[2], f.GuestPort))
        return platform::Fail(platform::Error::New(fmt::format("wire: bad forward {:?} (want tcp:HOSTPORT:GUESTPORT)", std::string(value))));
    f.UDP = parts[0] == "udp";
    return f;
}

}  // namespace

platform::Result<NicSpec> ParseNicSpec(std::string_view text) {
    auto options = split(text, ',');
    NicSpec spec;
    std::string_view head = options[0];
    if (head == "slirp") {
        spec.Kind = NicSpec::Kind::Slirp;
    } else if (head.starts_with("tap:") && head.size() > 4) {
        spec.Kind = NicSpec::Kind::Tap;
        spec.TapName = std::string(head.substr(4));
    } else {
        return platform::Fail(platform::Error::New(fmt::format("wire: unknown device {:?} (want slirp or tap:NAME)", std::string(head))));
    }
    for (size_t i = 1; i < options.size(); i++) {
        auto eq = options[i].find('=');
        if (eq == std::string_view::npos)
            return platform::Fail(platform::Error::New(fmt::format("wire: bad option {:?}", std::string(options[i]))));
        // Only the first '=' separates, so a later one stays in the value.
        auto key = options[i].substr(0, eq), value = options[i].substr(eq + 1);
        // With a tap device, fwd is not taken here and goes on to ApplyImpairmentOption like any
        // other key.
        if (key == "fwd" && spec.Kind == NicSpec::Kind::Slirp) {
            spec.Forwards.push_back(TRY(parseForward(value)));
        } else if (!TRY(ApplyImpairmentOption(key, value, spec.How))) {
            return platform::Fail(platform::Error::New(fmt::format("wire: unknown option {:?}", std::string(key))));
        }
    }
    return spec;
}

}  // namespace host::wire
