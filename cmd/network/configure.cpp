#include "cmd/network/configure.h"

#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cmd/network/settings.h"

namespace network::service {

namespace {

// An unset gateway in the log.
constexpr const char* noGateway = "none";

// "[10.0.2.3 10.0.2.4]".
std::string addressList(const std::vector<inet::IPAddr>& list) {
    std::string out = "[";
    for (size_t n = 0; n < list.size(); n++) {
        if (n > 0) out += ' ';
        out += list[n].String();
    }
    return out + "]";
}

std::optional<std::tm> localTime(platform::Time t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    return local;
}

// A time on the local 24-hour clock, with the day when it is not today, so
// that a lease of a day never reads as one already over: "07:05",
// "07:05 tomorrow", "2026-12-20 07:05".
std::string localEnd(platform::Time t, platform::Time now) {
    const auto end = localTime(t), today = localTime(now), tomorrow = localTime(now + std::chrono::hours(24));
    if (!end || !today || !tomorrow) return "??:??";
    const auto sameDay = [](const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; };
    const std::string clock = fmt::format("{:02d}:{:02d}", end->tm_hour, end->tm_min);
    if (sameDay(*end, *today)) return clock;
    if (sameDay(*end, *tomorrow)) return clock + " tomorrow";
    return fmt::format("{:04d}-{:02d}-{:02d} {}", end->tm_year + 1900, end->tm_mon + 1, end->tm_mday, clock);
}

}  // namespace

NetworkInterface::~NetworkInterface() {
    std::shared_ptr<platform::Signal> current;
    {
        std::lock_guard lock(Mu);
        current = Stop;
    }
    if (current) current->Fire();
    DHCP.Join();
    LearnAsked.Close();
    Learner.Join();
}

void start(Service& s, NetworkInterface& i) {
    auto stop = std::make_shared<platform::Signal>();
    std::shared_ptr<platform::Signal> previousStop;
    platform::Task previous;
    {
        std::lock_guard lock(i.Mu);
        previousStop = std::exchange(i.Stop, stop);
        previous = std::move(i.DHCP);
        i.St.State = "configuring";
    }
    // The previous client ends before the new one binds the DHCP port; its
    // callback takes the interface lock, so it is awaited without it.
    if (previousStop) previousStop->Fire();
    previous.Join();
    std::lock_guard lock(i.Mu);
    if (i.Stop != stop) return;  // a later start took over meanwhile
    i.DHCP = platform::Task([&s, &i, stop] { configure(s, i, stop); });
}

void configure(Service& s, NetworkInterface& i, std::shared_ptr<platform::Signal> stop) {
    i.Stack->RunDHCP(*stop, [&s, &i, stop](const inet::Lease& lease) { LeaseChanged(s, i, *stop, lease); });
}

void LeaseChanged(Service& s, NetworkInterface& i, const platform::Signal& stop, const inet::Lease& lease) {
    std::string name;
    {
        std::lock_guard lock(i.Mu);
        // Checked under the lock that turning the interface off takes, so a
        // late lease never brings an interface that is off back up.
        if (stop.Fired()) return;
        name = i.St.Name;
        if (lease.Config.Addr) {
            i.St.State = "up";
            i.St.Addr = lease.Config.Addr->String();
            i.St.Gateway = lease.Config.Gateway ? lease.Config.Gateway->String() : "";
            i.From = "dhcp";
        } else {
            i.St.State = "configuring";
            i.St.Addr.clear();
            i.St.Gateway.clear();
            i.From.clear();
        }
    }
    fmt::print("{}", LeaseLine(name, lease, platform::Now()));
    tell(s);
    // Sites blocked before the interface had a name server (settings loaded
    // at start) are resolved now, not at the next periodic pass minutes later:
    // until then their addresses could be reached directly.
    if (!lease.Config.DNS.empty() && !i.Stack->Policy().Sites.empty()) LearnSites(i);
}

std::string LeaseLine(const std::string& name, const inet::Lease& lease, platform::Time now) {
    const inet::Config& c = lease.Config;
    if (!c.Addr) return fmt::format("network: {}: lease lost\n", name);
    return fmt::format("network: {}: {}, gateway {}, DNS {}, until {}\n", name, c.Addr->String(),
                       c.Gateway ? c.Gateway->String() : noGateway, addressList(c.DNS),
                       localEnd(lease.Expires, now));
}

}  // namespace network::service
