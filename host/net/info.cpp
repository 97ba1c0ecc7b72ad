// info and resolve: the service's own answers, printed.
#include <fmt/format.h>

#include "host/net/ops.h"
#include "sdk/network/client.h"

namespace host::net {

// Returns the operation's result as the exit status. A new operation needs a branch here as well
// as in ParseCommand.
int Run(const Command& c) {
    if (c.Op == "info") return Info();
    if (c.Op == "resolve") return Resolve(c);
    if (c.Op == "ping") return Ping(c);
    if (c.Op == "get") return Get(c);
    if (c.Op == "dial") return Dial(c);
    if (c.Op == "listen") return Listen(c);
    if (c.Op == "answers") return Answers(c);
    // ParseCommand already refuses unknown names, so only a Command built some other way gets
    // here.
    fmt::print(stderr, "zem net: unknown command {:?}\n", c.Op);
    return 2;
}

int Info() {
    auto r = network::call(network::Request{.Op = "info"});
    if (!r) {
        fmt::print(stderr, "zem net: info: {}\n", r.error());
        return 1;
    }
    // The call can succeed and still bring no interface, or one that is not up; both count as
    // failure. The test also guards the dereference below.
    if (!r->Info || !r->Info->Up) {
        fmt::print(stderr, "zem net: info: no network interface\n");
        return 1;
    }
    const network::Info& i = *r->Info;
    fmt::print("{}: {}, mac {}, mtu {}\n", i.Name, i.Kind, i.MAC, i.MTU);
    // The source in brackets is left out when the service gives none.
    if (!i.Addr.empty()) fmt::print("    inet {}{}\n", i.Addr, i.From.empty() ? "" : fmt::format(" ({})", i.From));
    if (!i.Gateway.empty()) fmt::print("    gateway {}\n", i.Gateway);
    for (const auto& dns : i.DNS) fmt::print("    dns {}\n", dns);
    return 0;
}

int Resolve(const Command& c) {
    auto r = network::call(network::Request{.Op = "resolve", .Host = c.Host, .Reason = "zem net resolve"});
    if (!r) {
        fmt::print(stderr, "zem net: resolve: {}: {}\n", c.Host, r.error());
        return 1;
    }
    // One line per address; an empty list prints nothing and still returns 0.
    for (const auto& a : r->Addrs) fmt::print("{} has address {}\n", c.Host, a);
    return 0;
}

}  // namespace host::net
