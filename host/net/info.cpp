// info and resolve: the service's own answers, printed.
#include <fmt/format.h>

#include "host/net/ops.h"
#include "sdk/network/client.h"

namespace host::net {

int Run(const Command& c) {
    if (c.op == "info") return Info();
    if (c.op == "resolve") return Resolve(c);
    if (c.op == "ping") return Ping(c);
    if (c.op == "get") return Get(c);
    if (c.op == "dial") return Dial(c);
    if (c.op == "listen") return Listen(c);
    if (c.op == "answers") return Answers(c);
    fmt::print(stderr, "zem net: unknown command {:?}\n", c.op);
    return 2;
}

int Info() {
    auto r = network::call(network::Request{.Op = "info"});
    if (!r) {
        fmt::print(stderr, "zem net: info: {}\n", r.error());
        return 1;
    }
    if (!r->Info || !r->Info->Up) {
        fmt::print(stderr, "zem net: info: no network interface\n");
        return 1;
    }
    const network::Info& i = *r->Info;
    fmt::print("{}: {}, mac {}, mtu {}\n", i.Name, i.Kind, i.MAC, i.MTU);
    if (!i.Addr.empty()) fmt::print("    inet {}{}\n", i.Addr, i.From.empty() ? "" : fmt::format(" ({})", i.From));
    if (!i.Gateway.empty()) fmt::print("    gateway {}\n", i.Gateway);
    for (const auto& dns : i.DNS) fmt::print("    dns {}\n", dns);
    return 0;
}

int Resolve(const Command& c) {
    auto r = network::call(network::Request{.Op = "resolve", .Host = c.host, .Reason = "zem net resolve"});
    if (!r) {
        fmt::print(stderr, "zem net: resolve: {}: {}\n", c.host, r.error());
        return 1;
    }
    for (const auto& a : r->Addrs) fmt::print("{} has address {}\n", c.host, a);
    return 0;
}

}  // namespace host::net
