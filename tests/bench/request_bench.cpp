// request_bench: request round trips per second through the real network
// program, for "info" and for a "resolve" answered from the DNS cache, from
// one client and from 8 concurrent clients, beside a raw ping-pong of
// messages of the same size over a channel between two threads of this
// process, all in the same run.
//
// The name comes from dnsmasq in a network namespace behind a TAP device
// (root, /dev/net/tun, iproute2, dnsmasq); the first look-up fills the cache.
//
//   request_bench [ROUND_TRIPS_PER_CLIENT]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "sdk/zem/channel.h"
#include "tests/network/running_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using network::testing::Client;
using network::testing::RunningService;

// dnsmasq in the namespace: DHCP for the service and one name.
struct Dnsmasq {
    pid_t Pid = -1;
    ~Dnsmasq() {
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            ::waitpid(Pid, nullptr, 0);
        }
    }
};

bool startDnsmasq(Dnsmasq& d, const std::string& ns, const std::string& ifname) {
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/dnsmasq",
                                     "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--interface=" + ifname,
                                     "--dhcp-range=10.78.0.10,10.78.0.50,255.255.255.0,1h",
                                     "--address=/bench.zem/10.78.0.7", "--local-ttl=3600", "--dhcp-leasefile=/dev/null",
                                     "--pid-file=", "--user=root", "--log-facility=/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    d.Pid = ::fork();
    if (d.Pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return d.Pid > 0;
}

// Round trips per second of `clients` tasks, each running `trips` round trips.
double rate(int clients, int trips, const std::function<bool(int client, int trip)>& roundTrip) {
    std::atomic<bool> ok{true};
    auto start = Clock::now();
    std::vector<std::thread> tasks;
    for (int c = 0; c < clients; c++)
        tasks.emplace_back([&, c] {
            for (int t = 0; t < trips && ok; t++)
                if (!roundTrip(c, t)) ok = false;
        });
    for (auto& t : tasks) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? clients * trips / seconds : 0;
}

// A raw channel ping-pong: `clients` channel pairs, each echoed by a thread.
double channelRate(int clients, int trips, size_t size) {
    std::vector<std::pair<zem::OwnedHandle, zem::OwnedHandle>> pairs;
    for (int c = 0; c < clients; c++) {
        auto ends = zem::NewChannel().value();
        pairs.emplace_back(zem::OwnedHandle(ends.first), zem::OwnedHandle(ends.second));
    }
    std::vector<std::thread> echoes;
    for (auto& p : pairs)
        echoes.emplace_back([h = p.second.Get(), size] {
            std::vector<uint8_t> buf(65536);
            while (auto n = zem::ReadMsgWait(h, buf, {}))
                if (!zem::WriteMsg(h, std::span<const uint8_t>(buf.data(), n->Bytes), {})) break;
        });
    std::string msg(size, 'x');
    double r = rate(clients, trips, [&](int c, int) {
        std::vector<uint8_t> buf(65536);
        zem::Channel h = pairs[c].first.Get();
        return zem::WriteMsg(h, msg, {}) && zem::ReadMsgWait(h, buf, {});
    });
    for (auto& p : pairs) p.first.Reset();
    for (auto& e : echoes) e.join();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
        fmt::print(stderr, "request_bench: needs root and /dev/net/tun (a TAP device and dnsmasq behind it)\n");
        return 1;
    }
    std::string tap = fmt::format("zrb{}", ::getpid() % 100000);
    // Opened first so that it exists to be moved into the namespace.
    auto service = RunningService::Start({.Tap = tap});
    if (!service) {
        fmt::print(stderr, "request_bench: {}\n", service.error());
        return 1;
    }
    auto ns = host::testing::Netns::Make("zrb");
    if (!ns || !(*ns)->Adopt(tap, "10.78.0.1/24")) {
        fmt::print(stderr, "request_bench: no namespace for the TAP device\n");
        return 1;
    }
    Dnsmasq dnsmasq;
    if (!startDnsmasq(dnsmasq, (*ns)->Name(), tap) || !(*service)->Status().WaitUp(std::chrono::seconds(30))) {
        fmt::print(stderr, "request_bench: the service got no lease from dnsmasq\n");
        return 1;
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < 8; c++) clients.push_back((*service)->Connect(RunningService::Manifest("files", {"network"})).value());
    auto first = clients[0]->Call(R"({"id":1,"op":"resolve","host":"bench.zem"})");
    if (!first || first->find("10.78.0.7") == std::string::npos) {
        fmt::print(stderr, "request_bench: bench.zem did not resolve: {}\n", first ? *first : first.error().Message());
        return 1;
    }
    const std::string info = R"({"id":7,"op":"info"})", resolve = R"({"id":7,"op":"resolve","host":"bench.zem"})";
    auto requests = [&](const std::string& req) {
        return [&clients, &req](int c, int) { return bool(clients[c]->Call(req)); };
    };
    fmt::print("request round trips per second ({} per client), beside a channel ping-pong of {}-byte messages\n",
               trips, info.size());
    fmt::print("{:<24} {:>12} {:>12} {:>8}\n", "", "service", "channel", "ratio");
    for (int n : {1, 8}) {
        double raw = channelRate(n, trips, info.size());
        for (const auto& [name, req] : {std::pair{"info", info}, std::pair{"resolve (cached)", resolve}}) {
            double ours = rate(n, trips, requests(req));
            fmt::print("{:<24} {:>12.0f} {:>12.0f} {:>8.3f}\n", fmt::format("{}, {} client{}", name, n, n > 1 ? "s" : ""),
                       ours, raw, raw > 0 ? ours / raw : 0);
        }
    }
    return 0;
}
