// Bulk TCP throughput and its CPU cost, in one run: the stack to Linux and
// Linux to the stack over TAP, Linux to Linux over a veth pair between two
// namespaces with segmentation and checksum offloads off (so that both sides
// handle the 1,500-byte packets the stack does; the TAP device keeps the
// offloads it offers, and its Linux side handles segments of up to 64 KiB
// that the device cuts into the stack's frames), two stacks joined by an
// in-process cable, and the stack on the user-mode network to a Linux peer
// behind its gateway. Prints MB/s, CPU seconds per MiB (our process and
// the Linux peers' processes), and the ratios to Linux over veth.
// Needs root (TAP and network namespaces).
// With lwIP installed (apt-get install liblwip-dev), the same TAP runs with
// lwIP's stack in a process of its own in place of ours (lwip_peer).
// Usage: tcp_bench [MiB per run [out|in|veth|cable|slirp-out|slirp-in|lwip-out|lwip-in|all [runs, 3 unless given]]]
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/network/nic.h"
#include "host/kernel/device.h"
#include "host/testing/netns.h"
#include "host/wire/cable.h"
#include "host/wire/slirp.h"
#include "inet/tcp_conn.h"
#include "sdk/zem/network.h"
#include "tests/interop/linux_tcp_peer.h"
#include "tests/interop/netns_thread.h"
#include "tests/interop/piped_process.h"
#include "tests/interop/tap_stack.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpuSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
    double MbPerSecond = 0;
    double OurCpuPerMiB = 0;    // ms of our process per MiB
    double LinuxCpuPerMiB = 0;  // ms of the Linux peers' processes per MiB
    bool Ok = false;
};

// Writes `bytes` and closes for writing; reads the peer's stream to its end.
void sendAll(inet::TCPConn& c, uint64_t bytes) {
    std::vector<uint8_t> block(1 << 20, 0x5a);
    for (uint64_t left = bytes; left > 0;) {
        auto piece = std::span(block).first(std::min<uint64_t>(left, block.size()));
        if (!c.Write(piece).Err) return;
        left -= piece.size();
    }
    c.CloseWrite();
}

uint64_t readAll(inet::TCPConn& c) {
    std::vector<uint8_t> buf(1 << 18);
    uint64_t n = 0;
    while (auto r = c.Read(buf)) n += *r;
    return n;
}

// Linux segments, checksums and coalesces 1,500-byte packets itself.
std::string offloadsOff(const std::string& ns, const std::string& dev) {
    return fmt::format("ip netns exec {} ethtool -K {} tso off gso off gro off tx off rx off", ns, dev);
}

// The stack dials a Linux peer listening at linuxAddr_:port in namespace
// `netns`, and the bytes go the way `StackSends` says.
Figure withLinuxPeer(inet::Stack& stack, const std::string& netns, inet::IPAddr dialled, const std::string& linuxAddr,
                     uint16_t port, bool stackSends, uint64_t bytes) {
    Figure f;
    auto peer = interop::LinuxTCPPeer::Start(netns, interop::LinuxTCPPeer::Role::Listen, linuxAddr, port,
                                             stackSends ? 0 : bytes, 1, interop::LinuxTCPPeer::Digest::None);
    if (!peer || !(*peer)->WaitListening()) return f;
    auto conn = stack.DialTCP(dialled, port, 10s);
    if (!conn) return f;
    const double cpu0 = cpuSelf();
    uint64_t got = 0;
    if (stackSends) {
        auto reading = std::async(std::launch::async, [&] { return readAll(**conn); });
        sendAll(**conn, bytes);
        got = reading.get();
    } else {
        (*conn)->CloseWrite();
        got = readAll(**conn);
    }
    auto report = (*peer)->Finish();
    const double cpu = cpuSelf() - cpu0;
    (*conn)->Close();
    if (!report) return f;
    const uint64_t moved = stackSends ? report->Received : got;
    f.Ok = moved == bytes;
    // The peer's own clock, as over veth: from its accepting to the stream's end.
    f.MbPerSecond = double(moved) / 1e6 / report->Seconds;
    f.OurCpuPerMiB = cpu * 1000 / double(bytes >> 20);
    f.LinuxCpuPerMiB = report->CpuSeconds * 1000 / double(bytes >> 20);
    return f;
}

// The stack on TAP and a Linux peer. The TAP device keeps the offloads it
// offers, as a network card's driver would: Linux hands it segments of up to
// 64 KiB, which the device layer cuts into the stack's 1,500-byte frames (and
// joins the stack's back-to-back segments the other way).
Figure overTap(bool stackSends, uint64_t bytes) {
    auto tap = interop::TapStack::Make("10.80.0.1/24", "10.80.0.2/24");
    if (!tap) {
        fmt::print(stderr, "tcp_bench: {}\n", tap.error());
        return {};
    }
    return withLinuxPeer((*tap)->Stack(), (*tap)->Linux().Name(), inet::IPAddr(10, 80, 0, 1), "10.80.0.1", 5201,
                         stackSends, bytes);
}

#ifdef LWIP_PEER
// lwIP on a TAP device and the same Linux peer as overTap's: the peer
// program opens the device in this namespace, as ours does, and it is moved
// to the Linux side's namespace before the connection. "Our CPU" is the lwIP
// process's, from its connection's start to the stream's end.
Figure overLwip(bool lwipSends, uint64_t bytes) {
    Figure f;
    auto ns = host::testing::Netns::Make("zemlw");
    if (!ns) return f;
    const std::string ifname = fmt::format("zl{}", ::getpid() % 100000);
    auto lwip = interop::PipedProcess::Start({LWIP_PEER, ifname, "10.84.0.2", "10.84.0.1", "5206",
                                              lwipSends ? "out" : "in", std::to_string(bytes)});
    if (!lwip || !(*lwip)->WaitForOutput("ready", interop::In(10s)) || !(*ns)->Adopt(ifname, "10.84.0.1/24")) {
        fmt::print(stderr, "tcp_bench: lwip_peer did not start on {}\n", ifname);
        return f;
    }
    auto peer = interop::LinuxTCPPeer::Start((*ns)->Name(), interop::LinuxTCPPeer::Role::Listen, "10.84.0.1", 5206,
                                             lwipSends ? 0 : bytes, 1, interop::LinuxTCPPeer::Digest::None);
    if (!peer || !(*peer)->WaitListening() || !(*lwip)->Write("go\n")) return f;
    auto status = (*lwip)->Finish(interop::In(300s));
    auto report = (*peer)->Finish();
    unsigned long long moved = 0;
    double cpu = 0;
    if (!status || *status != 0 || !report ||
        std::sscanf((*lwip)->Out().c_str(), "ready\nmoved %llu cpu %lf", &moved, &cpu) != 2) {
        fmt::print(stderr, "tcp_bench: lwip_peer: {}\n", (*lwip)->Err());
        return f;
    }
    f.Ok = moved == bytes && (lwipSends ? report->Received : report->Sent) == bytes;
    f.MbPerSecond = double(bytes) / 1e6 / report->Seconds;
    f.OurCpuPerMiB = cpu * 1000 / double(bytes >> 20);
    f.LinuxCpuPerMiB = report->CpuSeconds * 1000 / double(bytes >> 20);
    return f;
}
#endif

// Linux to Linux over veth, both ends the same Python peer as above.
Figure overVeth(uint64_t bytes) {
    Figure f;
    auto a = host::testing::Netns::Make("zemba");
    auto b = host::testing::Netns::Make("zembb");
    if (!a || !b) return f;
    const std::string A = (*a)->Name(), B = (*b)->Name();
    for (const std::string& cmd :
         {fmt::format("ip -n {} link add zb0 type veth peer name zb1 netns {}", A, B),
          fmt::format("ip -n {} addr add 10.81.0.1/24 dev zb0", A), fmt::format("ip -n {} addr add 10.81.0.2/24 dev zb1", B),
          fmt::format("ip -n {} link set zb0 up", A), fmt::format("ip -n {} link set zb1 up", B),
          offloadsOff(A, "zb0"), offloadsOff(B, "zb1")}) {
        auto r = host::testing::Run(cmd);
        if (r.Status != 0) {
            fmt::print(stderr, "tcp_bench: {}: {}\n", cmd, r.Output);
            return f;
        }
    }
    auto sink = interop::LinuxTCPPeer::Start(B, interop::LinuxTCPPeer::Role::Listen, "10.81.0.2", 5202, 0, 1,
                                             interop::LinuxTCPPeer::Digest::None);
    if (!sink || !(*sink)->WaitListening()) return f;
    auto source = interop::LinuxTCPPeer::Start(A, interop::LinuxTCPPeer::Role::Dial, "10.81.0.2", 5202, bytes, 2,
                                               interop::LinuxTCPPeer::Digest::None);
    if (!source) return f;
    auto sent = (*source)->Finish();
    auto received = (*sink)->Finish();
    if (!sent || !received) return f;
    f.Ok = received->Received == bytes;
    // The sink's clock, from accepting to the end of the stream: the source's
    // interpreter start-up is not part of the transfer.
    f.MbPerSecond = double(received->Received) / 1e6 / received->Seconds;
    f.LinuxCpuPerMiB = (sent->CpuSeconds + received->CpuSeconds) * 1000 / double(bytes >> 20);
    return f;
}

// A stack on a device joined to a wire in this process (one end of a cable,
// the user-mode network), with the service's receive loop.
class StackEnd {
public:
    StackEnd(host::wire::DeviceEnd end, const char* cidr) : fd_(std::move(end.FD)) {
        (void)host::kernel::RegisterDevice(fd_.Get(), end.Info);
        auto nic = std::make_shared<network::service::NIC>(fd_.Get(), inet::HardwareAddr{end.Info.MAC}, end.Info.MTU);
        Stack = inet::Stack::New(nic);
        inet::Config cfg;
        cfg.Addr = inet::Prefix::Parse(cidr).value();
        Stack->SetConfig(cfg);
        stop_ = platform::Fd(eventfd(0, EFD_CLOEXEC));
        receiver_ = std::thread([this] { receive(); });
    }
    ~StackEnd() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
        receiver_.join();
    }
    std::shared_ptr<inet::Stack> Stack;

private:
    void receive() { interop::ReceiveFrames(fd_.Get(), stop_.Get(), *Stack); }
    platform::Fd fd_, stop_;
    std::thread receiver_;
};

Figure overCable(uint64_t bytes) {
    Figure f;
    auto cable = host::wire::Cable::New();
    if (!cable) return f;
    StackEnd a((*cable)->TakeA(), "10.82.0.1/24"), b((*cable)->TakeB(), "10.82.0.2/24");
    auto listener = b.Stack->ListenTCP(5203).value();
    auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto conn = a.Stack->DialTCP(inet::IPAddr(10, 82, 0, 2), 5203, 10s);
    auto accepted = accepting.get();
    listener->Close();
    if (!conn || !accepted) return f;
    const double cpu0 = cpuSelf();
    const auto t0 = Clock::now();
    auto reading = std::async(std::launch::async, [&] {
        (*accepted)->CloseWrite();
        return readAll(**accepted);
    });
    sendAll(**conn, bytes);
    const uint64_t got = reading.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSelf() - cpu0;
    (*conn)->Close();
    (*accepted)->Close();
    f.Ok = got == bytes;
    f.MbPerSecond = double(got) / 1e6 / seconds;
    f.OurCpuPerMiB = cpu * 1000 / double(bytes >> 20);
    return f;
}

// The stack on the user-mode network (the default device of zem up and zem
// web) and a Linux peer on the loopback of a namespace behind its gateway;
// `StackSends` says which way the bytes go.
Figure overSlirp(bool stackSends, uint64_t bytes) {
    auto ns = host::testing::Netns::Make("zembs");
    if (!ns) return {};
    auto wire = interop::MakeInNetns((*ns)->Name(), [] { return host::wire::SlirpWire::Start({}); });
    if (!wire) {
        fmt::print(stderr, "tcp_bench: {}\n", wire.error());
        return {};
    }
    StackEnd end((*wire)->Take(), "10.0.2.15/24");
    return withLinuxPeer(*end.Stack, (*ns)->Name(), inet::IPAddr(10, 0, 2, 2), "127.0.0.1", 5205, stackSends, bytes);
}

// The run with the median rate, with the range of all the runs' rates.
struct Summary {
    Figure Median;
    double Lowest = 0, Highest = 0;
    int Failed = 0;
};

Summary summarize(std::vector<Figure> runs) {
    Summary s;
    std::erase_if(runs, [&](const Figure& f) { return !f.Ok && ++s.Failed; });
    if (runs.empty()) return s;
    std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.MbPerSecond < b.MbPerSecond; });
    s.Median = runs[runs.size() / 2];
    s.Lowest = runs.front().MbPerSecond;
    s.Highest = runs.back().MbPerSecond;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::string only = argc > 2 && std::string(argv[2]) != "all" ? argv[2] : "";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const uint64_t bytes = mib << 20;
    struct Case {
        const char* Key;
        const char* Name;
        std::function<Figure()> Measure;
    };
    const std::vector<Case> cases = {
        {"out", "stack -> Linux over TAP", [&] { return overTap(true, bytes); }},
        {"in", "Linux -> stack over TAP", [&] { return overTap(false, bytes); }},
        {"veth", "Linux -> Linux over veth", [&] { return overVeth(bytes); }},
        {"cable", "stack -> stack over a cable", [&] { return overCable(bytes); }},
        {"slirp-out", "stack -> Linux, user-mode NAT", [&] { return overSlirp(true, bytes); }},
        {"slirp-in", "Linux -> stack, user-mode NAT", [&] { return overSlirp(false, bytes); }},
#ifdef LWIP_PEER
        {"lwip-out", "lwIP -> Linux over TAP", [&] { return overLwip(true, bytes); }},
        {"lwip-in", "Linux -> lwIP over TAP", [&] { return overLwip(false, bytes); }},
#endif
    };
    // Rounds of every case, so that a slow spell of a shared machine falls on
    // all of them alike.
    std::map<std::string, std::vector<Figure>> figures;
    for (int round = 0; round < runs; round++)
        for (const Case& c : cases)
            if (only.empty() || only == c.Key) figures[c.Key].push_back(c.Measure());
    const Summary veth = summarize(figures["veth"]);
    fmt::print("bulk TCP, {} MiB per run, median of {} runs, 1500-byte MTU; CPU in ms per MiB (user + system)\n", mib,
               runs);
    fmt::print("  {:<30} {:>9} {:>15} {:>9} {:>10} {:>9}\n", "", "MB/s", "range", "our CPU", "Linux CPU",
               "vs veth");
    for (const Case& c : cases) {
        if (!figures.contains(c.Key)) continue;
        const Summary s = summarize(figures[c.Key]);
        if (s.Failed > 0) fmt::print("  {:<30} {} of {} runs failed\n", c.Name, s.Failed, runs);
        if (!s.Median.Ok) continue;
        fmt::print("  {:<30} {:>9.1f} {:>7.1f}-{:<7.1f} {:>9.2f} {:>10.2f} {:>9.2f}\n", c.Name, s.Median.MbPerSecond,
                   s.Lowest, s.Highest, s.Median.OurCpuPerMiB, s.Median.LinuxCpuPerMiB,
                   veth.Median.Ok ? s.Median.MbPerSecond / veth.Median.MbPerSecond : 0.0);
    }
#ifndef LWIP_PEER
    fmt::print("  lwIP: not installed (apt-get install liblwip-dev, then build again)\n");
#endif
    fmt::print("  (Linux CPU counts the Python peer processes and the kernel work done in them; our CPU counts\n"
               "   this whole process: the stacks, the cable's pumps and the kernel work of its TAP calls; for lwIP, the\n"
               "   lwIP process's.)\n");
    return 0;
}
