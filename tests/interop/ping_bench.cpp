// Ping round-trip times: Linux pinging the stack over TAP, the stack pinging
// Linux, and Linux pinging Linux over a veth pair, in one run, with ratios.
// Needs root (TAP and network namespaces).
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "tests/interop/tap_stack.h"

namespace {

// Both directions over TAP use this count, so their averages rest on equally many attempts. At one
// ping every 2 ms the Linux runs take at least about a second each.
constexpr int pingCount = 500;

// The average of ping's "rtt min/avg/max/mdev = a/b/c/d ms" line, in microseconds.
double averageRttUs(const std::string& output) {
    std::smatch m;
    // Skips the minimum and captures the average: from "= 0.021/0.034/0.090/0.005 ms" it takes
    // 0.034, which becomes 34 us. When no reply came ping prints no such line, and the result is
    // -1.
    static const std::regex line(R"(= [0-9.]+/([0-9.]+)/)");
    if (!std::regex_search(output, m, line)) return -1;
    return std::stod(m[1]) * 1000;
}

std::string linuxPing(const host::testing::Netns& from, const char* addr) {
    return from.Exec(fmt::format("ping -q -c {} -i 0.002 -W 2 {}", pingCount, addr)).Output;
}

// Both namespaces must outlive the ping, so they are held here until the average is known. Returns
// -1 when either cannot be made.
double vethRttUs() {
    auto a = host::testing::Netns::Make("zemva");
    auto b = host::testing::Netns::Make("zemvb");
    if (!a || !b) return -1;
    std::string A = (*a)->Name(), B = (*b)->Name();
    // Creates both ends in one command, with zv1 placed straight into the second namespace.
    host::testing::Run(fmt::format("ip -n {} link add zv0 type veth peer name zv1 netns {}", A, B));
    host::testing::Run(fmt::format("ip -n {} addr add 10.78.0.1/24 dev zv0", A));
    host::testing::Run(fmt::format("ip -n {} addr add 10.78.0.2/24 dev zv1", B));
    host::testing::Run(fmt::format("ip -n {} link set zv0 up", A));
    host::testing::Run(fmt::format("ip -n {} link set zv1 up", B));
    return averageRttUs(linuxPing(**a, "10.78.0.2"));
}

}  // namespace

int main() {
    auto tap = interop::TapStack::Make("10.77.0.1/24", "10.77.0.2/24");
    if (!tap) {
        fmt::print(stderr, "ping_bench: {}\n", tap.error());
        return 1;
    }
    double linuxToStack = averageRttUs(linuxPing((*tap)->Linux(), "10.77.0.2"));

    auto linuxAddr = inet::IPAddr::Parse("10.77.0.1").value();
    (*tap)->Stack().Ping(linuxAddr, 1, 0, 56, std::chrono::seconds(3));  // resolve the address first
    double total = 0;
    int answered = 0;
    for (int i = 1; i <= pingCount; i++) {
        // Sequence 0 went to the resolving ping, so the measured ones start at 1. A lost ping adds
        // nothing to the total or the divisor.
        auto rtt = (*tap)->Stack().Ping(linuxAddr, 1, uint16_t(i), 56, std::chrono::seconds(2));
        if (rtt) total += std::chrono::duration<double, std::micro>(*rtt).count(), answered++;
    }
    // -1 marks "no figure", as in averageRttUs, and avoids dividing by zero.
    double stackToLinux = answered ? total / answered : -1;
    double veth = vethRttUs();

    fmt::print("ping round trip, {} pings of 56 data bytes each\n", pingCount);
    fmt::print("  Linux -> stack over TAP   {:8.1f} us\n", linuxToStack);
    fmt::print("  stack -> Linux over TAP   {:8.1f} us ({} answered)\n", stackToLinux, answered);
    fmt::print("  Linux -> Linux over veth  {:8.1f} us\n", veth);
    // Skips the ratios when the veth run gave -1.
    if (veth > 0) {
        fmt::print("  ratio Linux->stack / veth {:8.2f}\n", linuxToStack / veth);
        fmt::print("  ratio stack->Linux / veth {:8.2f}\n", stackToLinux / veth);
    }
    return 0;
}
