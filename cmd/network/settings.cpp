#include "cmd/network/settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/network/configure.h"

namespace network::service {

namespace {

const platform::Error errNoSettingsFile = platform::Error::New("no settings file yet");

// Turns the interface off: its DHCP client ends and its address goes.
void turnOff(iface& i) {
    std::shared_ptr<platform::Signal> stop;
    {
        std::lock_guard lock(i.mu);
        stop = i.stop;
        i.st.State = "off";
        i.st.Addr.clear();
        i.st.Gateway.clear();
        i.from.clear();
    }
    if (stop) stop->Fire();
    fmt::print("network: {} turned off\n", i.st.Name);
}

}  // namespace

void apply(service& s, Settings st) {
    {
        std::lock_guard lock(s.mu);
        s.settings = st;
    }
    for (const auto& i : s.ifs) {
        inet::Policy p = st.Policy;
        p.Off = std::ranges::find(st.Off, i->st.Name) != st.Off.end();
        bool wasOff = i->stack->Policy().Off;
        i->stack->SetPolicy(p);
        if (p.Off && !wasOff) turnOff(*i);
        if (!p.Off && wasOff) {
            start(s, *i);
            fmt::print("network: {} turned on\n", i->st.Name);
        }
    }
    tell(s);
}

// The settings file comes with the file service's mount; until then nothing
// can be kept.
platform::Status save(service&) { return platform::Fail(errNoSettingsFile); }

}  // namespace network::service
