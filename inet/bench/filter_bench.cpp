// Packets per second through the filter's checks of every outgoing (egress)
// and incoming (ingress) IPv4 packet, with 0, 10 and 1,000 rules and 1,000
// active flows: answers to flows pass on the flow table alone, unsolicited
// packets and sends walk the rules.
#include <benchmark/benchmark.h>

#include "inet/testing/frames.h"
#include "inet/testing/stack_inspector.h"
#include "inet/testing/test_device.h"

namespace inet {
namespace {

using testing::Bytes;

constexpr IPAddr ourIP{10, 0, 0, 2};
constexpr IPAddr peerIP{10, 0, 0, 9};
constexpr int activeFlows = 1000;
constexpr uint16_t firstPort = 20000;

// `n` rules none of which matches the benchmark's packets, half for each
// direction, so every packet that consults the rules walks them all.
Policy policyWith(int n) {
    Policy p{.DefaultIn = "permit", .DefaultOut = "permit"};
    for (int i = 0; i < n; i++) {
        Prefix far{IPAddr{192, 0, uint8_t(i >> 8), uint8_t(i)}, 32};
        p.Rules.push_back(Rule{i % 2 ? "in" : "out", "deny", "udp", far, {{1, 1024}}});
    }
    return p;
}

struct Bench {
    std::shared_ptr<Stack> stack = Stack::New(std::make_shared<testing::NullDevice>(HardwareAddr{{2, 0, 0, 0, 0, 1}}));
    std::vector<Bytes> out, answers, unsolicited;

    explicit Bench(int rules) {
        stack->SetConfig(Config{Prefix{ourIP, 24}, IPAddr{10, 0, 0, 1}, {}});
        stack->SetPolicy(policyWith(rules));
        for (int i = 0; i < activeFlows; i++) {
            const uint16_t port = uint16_t(firstPort + i);
            out.push_back(testing::udp(ourIP, peerIP, port, 53, {1, 2, 3, 4}));
            answers.push_back(testing::udp(peerIP, ourIP, 53, port, {1, 2, 3, 4}));
            unsolicited.push_back(testing::udp(peerIP, ourIP, 5353, uint16_t(port + activeFlows), {1, 2, 3, 4}));
            // Every flow is opened before the clock starts.
            (void)StackInspector::egress(*stack, peerIP, protoUDP, out.back());
        }
    }
};

void Egress(benchmark::State& state) {
    Bench b(int(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        auto verdict = StackInspector::egress(*b.stack, peerIP, protoUDP, b.out[i]);
        benchmark::DoNotOptimize(verdict);
        if (++i == b.out.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["flows"] = double(StackInspector::flowCount(*b.stack));
}

// range(1): 1 for answers to active flows, 0 for unsolicited packets.
void Ingress(benchmark::State& state) {
    Bench b(int(state.range(0)));
    const auto& packets = state.range(1) == 1 ? b.answers : b.unsolicited;
    size_t i = 0;
    for (auto _ : state) {
        bool accept = StackInspector::ingress(*b.stack, peerIP, protoUDP, packets[i]);
        benchmark::DoNotOptimize(accept);
        if (++i == packets.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Egress)->ArgName("rules")->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(Ingress)->ArgNames({"rules", "answer"})->ArgsProduct({{0, 10, 1000}, {1, 0}});

}  // namespace
}  // namespace inet

BENCHMARK_MAIN();
