// answers: the network service's remembered answers to "may this app use the
// network?", shown and forgotten through its own settings requests.
#include <fmt/format.h>

#include "host/net/ops.h"
#include "sdk/network/client.h"

namespace host::net {

int Answers(const Command& c) {
    auto r = network::call(network::Request{.Op = "settings"});
    if (!r || !r->Settings) {
        fmt::print(stderr, "zem net: answers: {}\n", r ? "the service sent no settings" : r.error().Message());
        return 1;
    }
    network::Settings st = *r->Settings;
    if (c.Forget.empty()) {
        if (st.Apps.empty()) fmt::print("no remembered answers\n");
        for (const auto& [app, allowed] : st.Apps) fmt::print("{} {}\n", app, allowed ? "allowed" : "refused");
        return 0;
    }
    if (st.Apps.erase(c.Forget) == 0) {
        fmt::print(stderr, "zem net: answers: no remembered answer for {:?}\n", c.Forget);
        return 1;
    }
    auto set = network::call(network::Request{.Op = "set-settings", .Settings = st});
    if (!set) {
        fmt::print(stderr, "zem net: answers: {}\n", set.error());
        return 1;
    }
    fmt::print("forgot {}'s answer: it will be asked again\n", c.Forget);
    return 0;
}

}  // namespace host::net
