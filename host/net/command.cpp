/*
 * Turns the words after "net" into one Command, or into an error whose text can be shown to the
 * user. ParseCommand takes the first word as the operation and chooses the options it knows; split
 * then sorts the remaining words into positionals and option pairs. Each operation's branch checks
 * the positional count through expect and converts numeric text through number. The first failure
 * ends the parse through TRY, so a half-filled Command is never returned.
 */
#include "host/net/command.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace host::net {
namespace {

platform::Error bad(std::string text) { return platform::Error::New(std::move(text)); }

// A whole decimal number within [low, high].
platform::Result<int64_t> number(std::string_view what, std::string_view text, int64_t low, int64_t high) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is not part of the number, so "3x" leaves end
    // short of the text and is refused. Overflow shows up in ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high) {
        return platform::Fail(bad(fmt::format("{} must be a number from {} to {}, not {:?}", what, low, high, text)));
    }
    return v;
}

// The positional arguments and options of one operation.
struct Split {
    // Kept in the order typed: for "dial HOST PORT", index 0 is the host and 1 the port.
    std::vector<std::string> Positional;
    std::vector<std::pair<std::string, std::string>> Options;  // name, value
};

platform::Result<Split> split(std::span<const std::string> args, std::span<const std::string_view> known) {
    Split s;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // A lone "-" counts as positional. Longer words with a leading dash are options, so
        // "listen -1" fails as an unknown option before number sees it.
        if (a.size() < 2 || a[0] != '-') {
            s.Positional.push_back(a);
            continue;
        }
        if (std::ranges::find(known, a) == known.end()) return platform::Fail(bad(fmt::format("unknown option {}", a)));
        if (i + 1 == args.size()) return platform::Fail(bad(fmt::format("option {} needs a value", a)));
        // The next word is taken as the value whatever it looks like, and ++i keeps the loop from
        // reading it again.
        s.Options.emplace_back(a, args[++i]);
    }
    return s;
}

// Callers index Positional only after this has passed.
platform::Status expect(const Command& c, const Split& s, size_t n, std::string_view names) {
    if (s.Positional.size() != n) return platform::Fail(bad(fmt::format("{} takes {}", c.Op, names)));
    return platform::Ok();
}

}  // namespace

const char* Usage() {
    return "usage: zem net [--attach SOCKET] [--nic SPEC]... COMMAND\n"
           "  info                          the interface: address, gateway, name servers\n"
           "  resolve HOST                  the host's IPv4 addresses\n"
           "  ping HOST [-c COUNT] [-s SIZE]\n"
           "  get URL [-o FILE] [--cacert PEM]\n"
           "  dial HOST PORT                standard input to the connection, the connection to standard output\n"
           "  listen PORT                   the same for one connection accepted on PORT\n"
           "  answers [--forget APP]        the remembered answers to apps' network questions\n"
           "                                (of the running system), or forget one\n";
}

platform::Result<Command> ParseCommand(std::span<const std::string> args) {
    if (args.empty()) return platform::Fail(bad("no command given"));
    Command c{.Op = args[0]};
    static constexpr std::string_view none[] = {"--"};
    static constexpr std::string_view ping[] = {"-c", "-s"};
    static constexpr std::string_view get[] = {"-o", "--cacert"};
    static constexpr std::string_view answers[] = {"--forget"};
    // An operation without options of its own, or an unknown one, keeps this list.
    std::span<const std::string_view> known = none;
    if (c.Op == "ping") known = ping;
    if (c.Op == "get") known = get;
    if (c.Op == "answers") known = answers;
    Split s = TRY(split(args.subspan(1), known));
    if (c.Op == "info") {
        TRY(expect(c, s, 0, "no arguments"));
    } else if (c.Op == "resolve") {
        TRY(expect(c, s, 1, "HOST"));
        c.Host = s.Positional[0];
    } else if (c.Op == "ping") {
        TRY(expect(c, s, 1, "HOST"));
        c.Host = s.Positional[0];
        // Later pairs overwrite earlier ones: "-c 2 -c 5" leaves 5. An option not given leaves
        // Command's default.
        for (const auto& [name, value] : s.Options) {
            if (name == "-c") c.Count = int(TRY(number("the count", value, 1, 1000000)));
            if (name == "-s") c.Size = int(TRY(number("the size", value, 0, 65507)));
        }
    } else if (c.Op == "get") {
        TRY(expect(c, s, 1, "URL"));
        c.URL = s.Positional[0];
        for (const auto& [name, value] : s.Options) {
            if (name == "-o") c.Output = value;
            if (name == "--cacert") c.CaFile = value;
        }
    } else if (c.Op == "dial") {
        TRY(expect(c, s, 2, "HOST PORT"));
        c.Host = s.Positional[0];
        // The upper bound keeps the cast lossless; 65536 would otherwise wrap to port 0.
        c.Port = uint16_t(TRY(number("the port", s.Positional[1], 1, 65535)));
    } else if (c.Op == "listen") {
        TRY(expect(c, s, 1, "PORT"));
        c.Port = uint16_t(TRY(number("the port", s.Positional[0], 1, 65535)));
    } else if (c.Op == "answers") {
        TRY(expect(c, s, 0, "no arguments but --forget APP"));
        // The name needs no check, as split let through only --forget.
        for (const auto& [name, value] : s.Options) c.Forget = value;
    } else {
        return platform::Fail(bad(fmt::format("unknown command {:?}", c.Op)));
    }
    return c;
}

}  // namespace host::net
