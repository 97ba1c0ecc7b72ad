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

constexpr auto interval = 1s;
// No longer than the interval, so a request that gets no reply uses up its own second without
// pushing the next one far back.
constexpr auto replyLimit = 1s;
constexpr std::string_view reason = "zem net ping";

// The address pinged: a dotted address is its own; a name is looked up once.
platform::Result<std::string> target(const std::string& host) {
    if (inet::IPAddr::Parse(host)) return host;
    // A failed call returns its error from here to Ping, which prints it beside the host and exits
    // with 2.
    auto r = TRY(network::call(network::Request{.Op = "resolve", .Host = host, .Reason = std::string(reason)}));
    // An answer without addresses counts as a failure, which keeps front() below valid.
    if (r.Addrs.empty()) return platform::Fail(platform::Error::New("no such host"));
    return r.Addrs.front();
}

// Sent counts attempts and Rtts gains one entry for each reply, so the received count and the loss
// both follow from the two.
struct Tally {
    int Sent = 0;
    std::vector<double> Rtts;  // milliseconds

    void Print(const std::string& host, std::chrono::milliseconds took) const {
        const int received = int(Rtts.size());
        fmt::print("\n--- {} ping statistics ---\n", host);
        // The loss is cut to a whole number: 3 sent and 2 received give 100 / 3 = 33%. With
        // nothing sent it is 0, which avoids a division by zero.
        fmt::print("{} packets transmitted, {} received, {}% packet loss, time {}ms\n", Sent, received,
                   Sent == 0 ? 0 : (Sent - received) * 100 / Sent, took.count());
        // Without replies there is no average or minimum to take.
        if (Rtts.empty()) return;
        double sum = 0, squares = 0;
        for (double t : Rtts) sum += t, squares += t * t;
        const double avg = sum / received;
        // The root of the mean square less the squared mean: 1 and 3 ms give 10 / 2 - 2 * 2 = 1,
        // so 1 ms. Rounding can push the difference just below zero, where the root would be NaN.
        const double mdev = std::sqrt(std::max(0.0, squares / received - avg * avg));
        fmt::print("rtt min/avg/max/mdev = {:.3f}/{:.3f}/{:.3f}/{:.3f} ms\n", *std::ranges::min_element(Rtts), avg,
                   *std::ranges::max_element(Rtts), mdev);
    }
};

}  // namespace

int Ping(const Command& c) {
    auto addr = target(c.Host);
    if (!addr) {
        fmt::print(stderr, "ping: {}: {}\n", c.Host, addr.error());
        return 2;
    }
    // 28 is the 20-byte IPv4 header plus the 8-byte ICMP header: 56 becomes 84.
    fmt::print("PING {} ({}) {}({}) bytes of data.\n", c.Host, *addr, c.Size, c.Size + 28);
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    // Request n is due n - 1 seconds after the start, not a second after the last one, so delays
    // do not add up.
    for (int seq = 1; seq <= c.Count; seq++) {
        // The pace of the requests, as with Linux's ping: one a second.
        if (seq > 1) std::this_thread::sleep_until(start + (seq - 1) * interval);
        // Counted before the call, so a failed request shows as loss.
        tally.Sent++;
        auto r = network::call(network::Request{.Op = "ping", .Host = *addr, .Seq = seq, .Size = c.Size,
                                                .Timeout = std::chrono::nanoseconds(replyLimit).count(),
                                                .Reason = std::string(reason)});
        if (r) {
            // RTT is in nanoseconds.
            const double ms = double(r->RTT) / 1e6;
            tally.Rtts.push_back(ms);
            fmt::print("{} bytes from {}: icmp_seq={} time={:.3f} ms\n", c.Size + 8, *addr, seq, ms);
        } else if (r.error().Message() != "no reply") {
            // A lost request is silent, as with Linux's ping; other failures are told.
            fmt::print("From {} icmp_seq={} {}\n", *addr, seq, r.error());
        }
        // Output to a pipe is buffered in blocks; the flush shows each reply as it comes.
        std::fflush(stdout);
    }
    tally.Print(c.Host, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    return tally.Rtts.empty() ? 1 : 0;
}

}  // namespace host::net
