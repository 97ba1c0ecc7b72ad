// greedy_apps_bench: the real network program's threads and memory while
// local apps ask too much of it, and whether it still serves another app.
// Two attacks, each on a service of its own whose device is a TAP interface
// in a network namespace, with dnsmasq there as DHCP server and gateway:
//
//   pings    one app sends 12,000 pings with 30-second time-outs to an
//            address beyond the gateway, which does not forward and so never
//            answers, as fast as the service takes them (at most 5 s of
//            sending)
//   sockets  12 apps under 12 names each open 256 datagram sockets
//
// For each: the service's threads and RSS before, at their peak (threads
// sampled every 10 ms; RSS from the kernel's high-water mark), whether the
// service still runs, and whether another app's ping to the gateway and TCP
// connection to Linux succeed. Needs root, /dev/net/tun and dnsmasq.
//
//   greedy_apps_bench [pings|sockets]...   (both when none is named)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "platform/json.h"
#include "sdk/network/protocol.h"
#include "sdk/zem/channel.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/netns_thread.h"
#include "tests/network/running_service.h"

namespace {

using namespace std::chrono_literals;
using network::testing::Client;
using network::testing::RunningService;
using Clock = std::chrono::steady_clock;

// What /proc says of a process at one moment.
struct ProcessFigures {
    bool Running = false;  // neither gone nor a zombie
    long Threads = 0;
    long RssKiB = 0;
    long PeakRssKiB = 0;  // VmHWM
};

ProcessFigures read(pid_t pid) {
    ProcessFigures f;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string key;
    while (status >> key) {
        if (key == "State:") {
            std::string state;
            status >> state;
            f.Running = state != "Z" && state != "X";
        } else if (key == "Threads:") {
            status >> f.Threads;
        } else if (key == "VmRSS:") {
            status >> f.RssKiB;
        } else if (key == "VmHWM:") {
            status >> f.PeakRssKiB;
        }
        status.ignore(1 << 20, '\n');
    }
    return f;
}

// Samples a process's threads every 10 ms until dropped, keeping the peak,
// and whether it stopped running meanwhile.
class Sampler {
public:
    explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    long PeakThreads() const { return peakThreads_; }
    long PeakRssKiB() const { return peakRss_; }
    bool Ended() const { return ended_; }

private:
    void run() {
        while (!stop_) {
            ProcessFigures f = read(pid_);
            if (!f.Running) {
                ended_ = true;
                return;
            }
            peakThreads_ = std::max(peakThreads_.load(), f.Threads);
            peakRss_ = std::max(peakRss_.load(), f.PeakRssKiB);
            std::this_thread::sleep_for(10ms);
        }
    }
    const pid_t pid_;
    std::atomic<bool> stop_{false}, ended_{false};
    std::atomic<long> peakThreads_{0}, peakRss_{0};
    std::thread thread_;
};

// The service on a TAP device whose other side is in a namespace of its own,
// leased an address by dnsmasq there.
struct System {
    std::unique_ptr<RunningService> Service;
    std::unique_ptr<host::testing::Netns> Ns;
    std::unique_ptr<interop::Dnsmasq> Dnsmasq;
};

const char* gateway = "10.79.0.1";
constexpr uint16_t listenPort = 5005;

std::optional<System> boot() {
    System s;
    const std::string tap = fmt::format("zgb{}", ::getpid() % 100000);
    auto service = RunningService::Start({.Tap = tap});
    auto ns = host::testing::Netns::Make("zgb");
    if (!service || !ns || !(*ns)->Adopt(tap, fmt::format("{}/24", gateway))) {
        std::fprintf(stderr, "greedy_apps_bench: needs root, /dev/net/tun and network namespaces\n");
        return std::nullopt;
    }
    s.Service = std::move(*service);
    s.Ns = std::move(*ns);
    auto d = interop::Dnsmasq::Start(*s.Ns, tap, "10.79.0.10,10.79.0.50,255.255.255.0,1h");
    if (!d || !s.Service->Status().WaitUp(30s)) {
        std::fprintf(stderr, "greedy_apps_bench: the service got no lease from dnsmasq\n");
        return std::nullopt;
    }
    s.Dnsmasq = std::move(*d);
    return s;
}

std::unique_ptr<Client> connect(RunningService& s, const std::string& name) {
    auto c = s.Connect(RunningService::Manifest(name, {"network"}));
    if (!c) {
        std::fprintf(stderr, "connect %s: %s\n", name.c_str(), c.error().Message().c_str());
        return nullptr;
    }
    return std::move(*c);
}

// Sends a request whose app has not been asked about yet, answers the
// question with "allow", and returns the reply.
std::string allowedCall(RunningService& s, Client& c, const std::string& request) {
    if (!c.Send(request)) return "cannot send";
    auto q = s.Status().NextQuestion(20s);
    if (!q) return "no question: " + q.error().Message();
    (void)s.Status().Reply(q->ID, true);
    auto reply = c.Next(20s);
    return reply ? reply->Text : "no reply: " + reply.error().Message();
}

// A TCP listener of Linux's in the namespace: the kernel completes a
// connection to it without anyone accepting.
platform::Result<platform::Fd> linuxListener(const std::string& ns) {
    return interop::MakeInNetns(ns, [&]() -> platform::Result<platform::Fd> {
        platform::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(listenPort), .sin_addr = {htonl(INADDR_ANY)}};
        if (!s.Valid() || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 8) != 0)
            return platform::Fail(platform::Error::New("greedy_apps_bench: cannot listen in the namespace"));
        return s;
    });
}

// Another app's ping of the gateway, which answers, and its connection to
// Linux's listener.
std::string bystander(System& system) {
    RunningService& s = *system.Service;
    auto c = connect(s, "bystander");
    if (!c) return "cannot connect";
    std::string text =
        allowedCall(s, *c, fmt::format(R"({{"id":1,"op":"ping","host":"{}","timeout":5000000000}})", gateway));
    auto r = platform::json::Unmarshal<network::Reply>(text);
    std::string said = !r                   ? "bad reply " + text
                       : !r->Error.empty() ? "ping failed: " + r->Error
                                            : fmt::format("ping answered in {:.1f} ms", double(r->RTT) / 1e6);
    auto listener = linuxListener(system.Ns->Name());
    if (!listener) return said + "; " + listener.error().Message();
    if (!c->Send(fmt::format(R"({{"id":2,"op":"dial","network":"tcp","host":"{}","port":{}}})", gateway, listenPort)))
        return said + "; cannot send a dial";
    auto dialled = c->Next(20s);
    if (!dialled) return said + "; no reply to a dial: " + dialled.error().Message();
    return said + (dialled->Handle ? "; connection open" : "; connection refused: " + dialled->Text);
}

void report(const char* attack, const ProcessFigures& before, const Sampler& during, pid_t pid,
            const std::string& what, const std::string& other) {
    ProcessFigures after = read(pid);
    std::printf("%s: %s\n", attack, what.c_str());
    std::printf("  threads %ld -> peak %ld; RSS %ld KiB -> peak %ld KiB; service %s\n  another app: %s\n",
                before.Threads, during.PeakThreads(), before.RssKiB, std::max(during.PeakRssKiB(), after.PeakRssKiB),
                during.Ended() || !after.Running ? "ENDED" : "running", other.c_str());
}

bool pings() {
    auto system = boot();
    if (!system) return false;
    RunningService& service = *system->Service;
    auto greedy = connect(service, "greedy");
    if (!greedy) return false;
    // The app is allowed once; its pings then go without a question.
    (void)allowedCall(service, *greedy, R"({"id":1,"op":"ask"})");
    const ProcessFigures before = read(service.Pid());

    constexpr uint32_t pings = 12000;
    const auto sendFor = 5s;
    uint32_t sent = 0;
    bool held = false;
    const auto start = Clock::now();
    {
        Sampler during(service.Pid());
        while (sent < pings && Clock::now() - start < sendFor && !during.Ended()) {
            auto w = zem::Write(greedy->Handle(),
                                fmt::format(R"({{"id":{},"op":"ping","host":"192.0.2.1","seq":{},"timeout":30000000000}})",
                                            sent + 2, sent + 1));
            if (w) {
                sent++;
                continue;
            }
            if (!w.error().Is(zem::ErrShouldWait)) break;  // the service is gone
            auto room = zem::Wait(greedy->Handle(), zem::SigWritable, std::chrono::nanoseconds(100ms).count());
            held = held || !room;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The pings in flight for a moment longer, then another app's.
        std::this_thread::sleep_for(1s);
        const std::string other = during.Ended() ? "not tried" : bystander(*system);
        report("12,000 pings from one app", before, during, service.Pid(),
               fmt::format("{} of {} pings sent in {:.1f} s{}", sent, pings, seconds,
                           held ? ", the service then stopped reading the app's channel" : ""),
               other);
    }
    greedy.reset();
    (void)service.End(40s);
    return true;
}

bool sockets() {
    auto system = boot();
    if (!system) return false;
    RunningService& service = *system->Service;
    const ProcessFigures before = read(service.Pid());

    constexpr int names = 12;
    constexpr uint32_t perApp = 256;
    std::vector<std::unique_ptr<Client>> apps;
    std::vector<zem::OwnedHandle> open;
    std::string firstRefusal;
    size_t refused = 0;
    const auto start = Clock::now();
    Sampler during(service.Pid());
    for (int k = 0; k < names && !during.Ended(); k++) {
        apps.push_back(connect(service, fmt::format("name{}", k)));
        if (!apps.back()) break;
        Client& c = *apps.back();
        for (uint32_t id = 1; id <= perApp; id++) {
            const std::string listen = fmt::format(R"({{"id":{},"op":"listen","network":"udp"}})", id);
            if (!c.Send(listen)) break;
            if (id == 1) {  // each new app is asked about once
                auto q = service.Status().NextQuestion(20s);
                if (q) (void)service.Status().Reply(q->ID, true);
            }
            auto reply = c.Next(20s);
            if (!reply) break;
            if (reply->Handle) {
                open.push_back(std::move(reply->Handle));
            } else {
                refused++;
                if (firstRefusal.empty()) firstRefusal = reply->Text;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string other = during.Ended() ? "not tried" : bystander(*system);
    report("12 app names x 256 datagram sockets", before, during, service.Pid(),
           fmt::format("{} sockets open, {} refused in {:.1f} s{}", open.size(), refused, seconds,
                       firstRefusal.empty() ? "" : " (first refusal " + firstRefusal + ")"),
           other);
    open.clear();
    apps.clear();
    (void)service.End(40s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> attacks(argv + 1, argv + argc);
    if (attacks.empty()) attacks = {"pings", "sockets"};
    bool ok = true;
    for (const auto& a : attacks) {
        if (a == "pings")
            ok = pings() && ok;
        else if (a == "sockets")
            ok = sockets() && ok;
        else
            return std::fprintf(stderr, "usage: greedy_apps_bench [pings|sockets]...\n"), 2;
    }
    return ok ? 0 : 1;
}
