// ping: echo requests one second apart, with the summary Linux's ping prints.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "host/net/ops.h"
#include "inet/records/addr.h"
#include "sdk/network/client.h"

namespace host::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 1s;
constexpr auto kReplyLimit = 1s;
constexpr std::string_view kReason = "zem net ping";

// The address pinged: a dotted address is its own; a name is looked up once.
platform::Result<std::string> target(const std::string& host) {
    if (inet::IPAddr::Parse(host)) return host;
    auto r = TRY(network::call(network::Request{.Op = "resolve", .Host = host, .Reason = std::string(kReason)}));
    if (r.Addrs.empty()) return platform::Fail(platform::Error::New("no such host"));
    return r.Addrs.front();
}

struct Tally {
    int sent = 0;
    std::vector<double> rtts;  // milliseconds

    void print(const std::string& host, std::chrono::milliseconds took) const {
        const int received = int(rtts.size());
        fmt::print("\n--- {} ping statistics ---\n", host);
        fmt::print("{} packets transmitted, {} received, {}% packet loss, time {}ms\n", sent, received,
                   sent == 0 ? 0 : (sent - received) * 100 / sent, took.count());
        if (rtts.empty()) return;
        double sum = 0, squares = 0;
        for (double t : rtts) sum += t, squares += t * t;
        const double avg = sum / received;
        const double mdev = std::sqrt(std::max(0.0, squares / received - avg * avg));
        fmt::print("rtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms\n", *std::ranges::min_element(rtts), avg,
                   *std::ranges::max_element(rtts), mdev);
    }
};

}  // namespace

int Ping(const Command& c) {
    auto addr = target(c.host);
    if (!addr) {
        fmt::print(stderr, "ping: {}: {}\n", c.host, addr.error());
        return 2;
    }
    fmt::print("PING {} ({}) {}({}) bytes of data.\n", c.host, *addr, c.size, c.size + 28);
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (int seq = 1; seq <= c.count; seq++) {
        // The pace of the requests, as with Linux's ping: one a second.
        if (seq > 1) std::this_thread::sleep_until(start + (seq - 1) * kInterval);
        tally.sent++;
        auto r = network::call(network::Request{.Op = "ping", .Host = *addr, .Seq = seq, .Size = c.size,
                                                .Timeout = std::chrono::nanoseconds(kReplyLimit).count(),
                                                .Reason = std::string(kReason)});
        if (r) {
            const double ms = double(r->RTT) / 1e6;
            tally.rtts.push_back(ms);
            fmt::print("{} bytes from {}: icmp_seq={} time={:.3f} ms\n", c.size + 8, *addr, seq, ms);
        } else if (r.error().Message() != "no reply") {
            // A lost request is silent, as with Linux's ping; other failures are told.
            fmt::print("From {} icmp_seq={} {}\n", *addr, seq, r.error());
        }
        std::fflush(stdout);
    }
    tally.print(c.host, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    return tally.rtts.empty() ? 1 : 0;
}

}  // namespace host::net
