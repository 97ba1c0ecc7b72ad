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
        std::lock_guard lock(i.Mu);
        stop = i.Stop;
        i.St.State = "off";
        i.St.Addr.clear();
        i.St.Gateway.clear();
        i.From.clear();
    }
    if (stop) stop->Fire();
    fmt::print("network: {} turned off\n", i.St.Name);
}

void reportSettingsError(const platform::Error& e) { fmt::print(stderr, "network: settings: {}\n", e); }

}  // namespace

// A pass asked for while another waits to start is folded into it: that pass
// reads the newest policy.
void LearnSites(NetworkInterface& i) {
    {
        std::lock_guard lock(i.Mu);
        if (!i.Learner.Joinable()) {
            i.Learner = platform::Task([&i] {
                while (i.LearnAsked.Pop()) i.Stack->LearnSites();
            });
        }
    }
    i.LearnAsked.TryPush(true);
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
    for (auto& site : st.Policy.Sites) inet::NormalizeSite(site);
    {
        std::lock_guard lock(s.Mu);
        s.Settings = st;
    }
    for (const auto& i : s.Ifs) {
        inet::Policy p = st.Policy;
        p.Off = std::ranges::find(st.Off, i->St.Name) != st.Off.end();
        bool wasOff = i->Stack->Policy().Off;
        i->Stack->SetPolicy(p);
        if (p.Off && !wasOff) turnOff(*i);
        if (!p.Off && wasOff) {
            start(s, *i);
            fmt::print("network: {} turned on\n", i->St.Name);
        }
        LearnSites(*i);
    }
    tell(s);
}

platform::Status save(Service& s) {
    if (!files::MountedConn()) return platform::Fail(errNoFileService);
    // One writer at a time: two would share the temporary file beside the
    // settings file, and the later encoding must be the one that stays.
    std::lock_guard writing(s.Saving);
    std::string text;
    {
        std::lock_guard lock(s.Mu);
        text = platform::json::MarshalIndent(s.Settings, "  ");
    }
    return files::ReplaceFile(settingsFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              0600);
}

void LearnSitesEvery(Service& s, platform::Duration period, const platform::Signal& stop) {
    while (platform::WaitAny({stop, platform::Deadline::In(period)}) != 0) {
        for (const auto& i : s.Ifs) LearnSites(*i);
    }
}

}  // namespace network::service
