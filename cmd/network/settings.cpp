#include "cmd/network/settings.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/network/configure.h"
#include "inet/records/policy_json.h"
#include "platform/json.h"
#include "platform/task.h"
#include "platform/wait.h"
#include "sdk/files/fs.h"
#include "sdk/files/mount.h"

namespace network::service {

namespace {

// Without the file service "/data" leads nowhere: the settings cannot be
// kept (and must not land in the host's own folders).
const platform::Error errNoFileService = platform::Error::New("network: no file service");

// Turns the interface off: its DHCP client ends and its address goes.
void turnOff(NetworkInterface& i) {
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

void reportSettingsError(const platform::Error& e) { fmt::print(stderr, "network: settings: {}\n", e); }

}  // namespace

// A pass asked for while another waits to start is folded into it: that pass
// reads the newest policy.
void learnSites(NetworkInterface& i) {
    {
        std::lock_guard lock(i.mu);
        if (!i.learner.Joinable()) {
            i.learner = platform::Task([&i] {
                while (i.learnAsked.Pop()) i.stack->LearnSites();
            });
        }
    }
    i.learnAsked.TryPush(true);
}

void loadSettings(Service& s, zem::Handle files) {
    if (auto mounted = files::Mount(files); !mounted) return reportSettingsError(mounted.error());
    auto text = files::ReadFile(settingsFile);
    if (!text) return;  // none kept yet: the defaults hold
    auto st = platform::json::Unmarshal<Settings>(*text);
    if (!st) return reportSettingsError(st.error());
    apply(s, std::move(*st));
}

void apply(Service& s, Settings st) {
    // Kept as every stack keeps them, so the stored file shows the names
    // the filter compares.
    for (auto& site : st.Policy.Sites) inet::normalizeSite(site);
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
        learnSites(*i);
    }
    tell(s);
}

platform::Status save(Service& s) {
    if (!files::MountedConn()) return platform::Fail(errNoFileService);
    // One writer at a time: two would share the temporary file beside the
    // settings file, and the later encoding must be the one that stays.
    std::lock_guard writing(s.saving);
    std::string text;
    {
        std::lock_guard lock(s.mu);
        text = platform::json::MarshalIndent(s.settings, "  ");
    }
    return files::ReplaceFile(settingsFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              0600);
}

void learnSitesEvery(Service& s, platform::Duration period, const platform::Signal& stop) {
    while (platform::WaitAny({stop, platform::Deadline::In(period)}) != 0) {
        for (const auto& i : s.ifs) learnSites(*i);
    }
}

}  // namespace network::service
