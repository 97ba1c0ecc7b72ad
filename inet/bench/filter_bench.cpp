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
    std::shared_ptr<inet::Stack> Stack = Stack::New(std::make_shared<testing::NullDevice>(HardwareAddr{{2, 0, 0, 0, 0, 1}}));
    std::vector<Bytes> Out, Answers, Unsolicited;

    explicit Bench(int rules) {
        Stack->SetConfig(Config{Prefix{ourIP, 24}, IPAddr{10, 0, 0, 1}, {}});
        Stack->SetPolicy(policyWith(rules));
        for (int i = 0; i < activeFlows; i++) {
            const uint16_t port = uint16_t(firstPort + i);
            Out.push_back(testing::udp(ourIP, peerIP, port, 53, {1, 2, 3, 4}));
            Answers.push_back(testing::udp(peerIP, ourIP, 53, port, {1, 2, 3, 4}));
            Unsolicited.push_back(testing::udp(peerIP, ourIP, 5353, uint16_t(port + activeFlows), {1, 2, 3, 4}));
            // Every flow is opened before the clock starts.
            (void)StackInspector::egress(*Stack, peerIP, protoUDP, Out.back());
        }
    }
};

void egress(benchmark::State& state) {
    Bench b(int(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        auto verdict = StackInspector::egress(*b.Stack, peerIP, protoUDP, b.Out[i]);
        benchmark::DoNotOptimize(verdict);
        if (++i == b.Out.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["flows"] = double(StackInspector::FlowCount(*b.Stack));
}

// range(1): 1 for answers to active flows, 0 for unsolicited packets.
void ingress(benchmark::State& state) {
    Bench b(int(state.range(0)));
    const auto& packets = state.range(1) == 1 ? b.Answers : b.Unsolicited;
    size_t i = 0;
    for (auto _ : state) {
        bool accept = StackInspector::ingress(*b.Stack, peerIP, protoUDP, packets[i]);
        benchmark::DoNotOptimize(accept);
        if (++i == packets.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(egress)->ArgName("rules")->Arg(0)->Arg(10)->Arg(1000);
BENCHMARK(ingress)->ArgNames({"rules", "answer"})->ArgsProduct({{0, 10, 1000}, {1, 0}});

}  // namespace
}  // namespace inet

BENCHMARK_MAIN();
