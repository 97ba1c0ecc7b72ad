// One large HTTP download and its CPU cost, ours beside Linux's, in one run:
// `zem net get` booting its own system on a TAP device, and Linux's curl over
// a veth pair with segmentation and checksum offloads off (so that both
// sides handle the same 1,500-byte packets the stack does), both fetching
// the same file from the same server in the namespace between them.
// Prints MB/s (timed by the server, from the request to the client's close
// of the connection, so that booting the system is not counted), CPU
// milliseconds per MiB (less the CPU of fetching a 1-byte file the same way,
// which is the start-up), the same for the whole machine (every core's busy
// time: it also holds Linux's work that runs outside the client's own
// processes, such as a veth receiver's, which runs in the sender's context),
// and the ratios.
// Needs root (TAP and network namespaces).
// Usage: net_get_bench [MiB]
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "platform/http/testing/http_server.h"
#include "platform/random.h"
#include "tests/interop/dnsmasq.h"
#include "tests/interop/netns_thread.h"
#include "tests/interop/piped_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::http::testing::Server;
using interop::PipedProcess;

constexpr const char* tapName = "zgt0";
constexpr const char* serverTapAddr = "10.86.0.1";
constexpr const char* serverVethAddr = "10.87.0.1";
constexpr auto runLimit = 300s;

// One download as the server saw it.
struct Served {
    uint64_t Bytes = 0;
    double Seconds = 0;
    bool Whole = false;  // every byte written and the client closed after them
};

// Serves the body; then waits for the client to close, which it does once
// it has read everything, and notes the time from the request to that.
class TimedFile {
public:
    explicit TimedFile(std::string body) : body_(std::move(body)) {}

    void Serve(int conn) {
        const auto start = Clock::now();
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            body_.size());
        bool whole = Server::WriteAll(conn, head.data(), head.size()) && Server::WriteAll(conn, body_.data(), body_.size());
        ::shutdown(conn, SHUT_WR);
        // A client that never closes ends the wait after a minute.
        timeval limit{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
        }
        whole = whole && n == 0;
        std::lock_guard lock(mu_);
        last_ = Served{body_.size(), std::chrono::duration<double>(Clock::now() - start).count(), whole};
    }
    // The last download served, taken.
    std::optional<Served> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(last_, std::nullopt);
    }

private:
    const std::string body_;
    std::mutex mu_;
    std::optional<Served> last_;
};

struct Figure {
    std::string Name;
    double MbPerSecond = 0;
    double CpuPerMiB = 0;  // ms
    double StartCPU = 0;   // ms for the 1-byte file
    double MachinePerMiB = 0;  // ms of the whole machine's busy time
    bool Ok = false;
};

// The machine's busy time so far in seconds: every core's time outside idle
// and I/O wait, from the first line of /proc/stat.
double machineBusySeconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return double(user + nice + system + irq + softirq + steal) / double(sysconf(_SC_CLK_TCK));
}

struct ClientCost {
    double Own = 0;      // CPU seconds of the client's processes
    double Machine = 0;  // busy seconds of the whole machine while it ran
};

// Runs one client to its end: what it cost, or why it failed.
platform::Result<ClientCost> runClient(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    const double busyBefore = machineBusySeconds();
    auto p = TRY(PipedProcess::Start(argv, env));
    int status = TRY(p->Finish(interop::In(runLimit)));
    if (status != 0)
        return platform::Fail(platform::Error::New(fmt::format("{} ended with {}: {}", argv[4], status, p->Err())));
    return ClientCost{p->CPUSeconds(), machineBusySeconds() - busyBefore};
}

// The tiny download, then the large one, by the same client.
Figure measure(std::string name, const std::function<std::vector<std::string>(const std::string& path)>& client,
               TimedFile& tiny, TimedFile& large, uint64_t mib, const std::vector<std::string>& env = {}) {
    Figure f{std::move(name)};
    auto start = runClient(client("/tiny"), env);
    tiny.Take();
    if (!start) {
        fmt::print(stderr, "net_get_bench: {}: {}\n", f.Name, start.error());
        return f;
    }
    auto cpu = runClient(client("/large"), env);
    auto served = large.Take();
    if (!cpu || !served || !served->Whole) {
        fmt::print(stderr, "net_get_bench: {}: {}\n", f.Name, cpu ? "the file was not served whole" : cpu.error().Message());
        return f;
    }
    f.Ok = true;
    f.MbPerSecond = double(served->Bytes) / 1e6 / served->Seconds;
    f.CpuPerMiB = (cpu->Own - start->Own) * 1000 / double(mib);
    f.StartCPU = start->Own * 1000;
    f.MachinePerMiB = (cpu->Machine - start->Machine) * 1000 / double(mib);
    return f;
}

// Runs the commands in order; the first failure is printed and ends it.
bool runAll(const std::vector<std::string>& commands) {
    for (const auto& cmd : commands) {
        auto r = host::testing::Run(cmd);
        if (r.Status != 0) {
            fmt::print(stderr, "net_get_bench: {}: {}\n", cmd, r.Output);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0) {
        fmt::print(stderr, "usage: net_get_bench [MiB]\n");
        return 2;
    }
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
        fmt::print(stderr, "net_get_bench: needs root and /dev/net/tun\n");
        return 1;
    }
    // The server's namespace: the TAP interface (zem's side) and one end of
    // the veth pair; curl's namespace holds the other end.
    auto server = host::testing::Netns::Make("zgs");
    auto client = host::testing::Netns::Make("zgc");
    if (!server || !client) {
        fmt::print(stderr, "net_get_bench: {}\n", server ? client.error() : server.error());
        return 1;
    }
    const std::string S = (*server)->Name(), C = (*client)->Name();
    if (!runAll({
            fmt::format("ip netns exec {} ip tuntap add dev {} mode tap", S, tapName),
            fmt::format("ip -n {} addr add {}/24 dev {}", S, serverTapAddr, tapName),
            fmt::format("ip -n {} link set {} up", S, tapName),
            fmt::format("ip -n {} link add zgv0 type veth peer name zgv1 netns {}", S, C),
            fmt::format("ip -n {} addr add {}/24 dev zgv0", S, serverVethAddr),
            fmt::format("ip -n {} addr add 10.87.0.2/24 dev zgv1", C),
            fmt::format("ip -n {} link set zgv0 up", S),
            fmt::format("ip -n {} link set zgv1 up", C),
            fmt::format("ip netns exec {} ethtool -K zgv0 tso off gso off gro off tx off rx off", S),
            fmt::format("ip netns exec {} ethtool -K zgv1 tso off gso off gro off tx off rx off", C),
        }))
        return 1;
    auto dhcp = interop::Dnsmasq::Start(**server, tapName, "10.86.0.10,10.86.0.250,255.255.255.0,1h");
    if (!dhcp) {
        fmt::print(stderr, "net_get_bench: {}\n", dhcp.error());
        return 1;
    }

    std::string body(mib << 20, '\0');
    platform::RandomBytes(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
    TimedFile tiny("x"), large(std::move(body));
    auto http = interop::MakeInNetns(S, [] { return Server::Start("0.0.0.0"); });
    if (!http) {
        fmt::print(stderr, "net_get_bench: {}\n", http.error());
        return 1;
    }
    (*http)->Handle("/tiny", [&](const auto&, int conn, const auto&) { tiny.Serve(conn); });
    (*http)->Handle("/large", [&](const auto&, int conn, const auto&) { large.Serve(conn); });
    const uint16_t port = (*http)->Port();

    char runtime[] = "/tmp/zem-net-bench-XXXXXX";
    if (::mkdtemp(runtime) == nullptr) {
        fmt::print(stderr, "net_get_bench: mkdtemp failed\n");
        return 1;
    }
    const std::vector<std::string> zemEnv = {fmt::format("XDG_RUNTIME_DIR={}", runtime)};
    Figure curl = measure(
        "Linux curl over veth",
        [&](const std::string& path) {
            return std::vector<std::string>{"ip", "netns", "exec", C, "curl", "-sS", "-o", "/dev/null",
                                            fmt::format("http://{}:{}{}", serverVethAddr, port, path)};
        },
        tiny, large, mib);
    Figure zem = measure(
        "zem net get over TAP",
        [&](const std::string& path) {
            return std::vector<std::string>{"ip",  "netns", "exec", S, ZEM_NET_PROGRAM, "--nic", fmt::format("tap:{}", tapName),
                                            "get", fmt::format("http://{}:{}{}", serverTapAddr, port, path), "-o",
                                            "/dev/null"};
        },
        tiny, large, mib, zemEnv);
    host::testing::Run(fmt::format("rm -rf {}", runtime));

    fmt::print("HTTP/1.1 get of {} MiB from one Linux server, 1500-byte MTU; CPU in ms per MiB (user + system,\n"
               "less the CPU of a 1-byte get by the same client, shown as start-up)\n",
               mib);
    fmt::print("  {:<24} {:>9} {:>12} {:>14} {:>16}\n", "", "MB/s", "CPU ms/MiB", "start-up ms", "machine ms/MiB");
    for (const Figure& f : {zem, curl}) {
        if (!f.Ok) {
            fmt::print("  {:<24} failed\n", f.Name);
            continue;
        }
        fmt::print("  {:<24} {:>9.1f} {:>12.2f} {:>14.1f} {:>16.2f}\n", f.Name, f.MbPerSecond, f.CpuPerMiB, f.StartCPU,
                   f.MachinePerMiB);
    }
    if (zem.Ok && curl.Ok)
        fmt::print("  {:<24} {:>9.2f} {:>12.2f} {:>14} {:>16.2f}\n", "zem / curl", zem.MbPerSecond / curl.MbPerSecond,
                   zem.CpuPerMiB / curl.CpuPerMiB, "", zem.MachinePerMiB / curl.MachinePerMiB);
    fmt::print("  (zem's CPU counts its whole system: the launcher, the network service, the file service and\n"
               "   the app, with the Linux kernel work done in their calls; curl's counts curl alone. The\n"
               "   machine's column counts every core's busy time while the client ran, the server included:\n"
               "   run it on an otherwise quiet machine.)\n");
    return zem.Ok && curl.Ok ? 0 : 1;
}
