// Frames per second through Stack::Input: echo requests (answered to a
// device that drops everything) and UDP datagrams to a bound port.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "inet/inet.h"
#include "inet/testing/frames.h"
#include "inet/udp.h"

namespace inet {
namespace {

using testing::Bytes;

constexpr HardwareAddr ourMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr HardwareAddr peerMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x09}};
constexpr IPAddr ourIP{10, 0, 0, 2};
constexpr IPAddr peerIP{10, 0, 0, 9};

// Drops every frame and counts them, so a run can wait for its replies.
class CountingDevice : public Device {
public:
    HardwareAddr MAC() const override { return ourMAC; }
    int MTU() const override { return 1500; }
    platform::Status Send(std::vector<uint8_t>) override {
        std::lock_guard lock(mu_);
        sent_++;
        cv_.notify_all();
        return platform::Ok();
    }
    void WaitSent(uint64_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return sent_ >= n; });
    }
    uint64_t Sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t sent_ = 0;
};

struct Bench {
    std::shared_ptr<CountingDevice> Device = std::make_shared<CountingDevice>();
    std::shared_ptr<inet::Stack> Stack = Stack::New(Device);

    explicit Bench(bool inlineTasks) {
        if (inlineTasks) Stack->SetSpawner([](std::function<void()> task) { task(); });
        Stack->SetConfig(Config{Prefix{ourIP, 24}, IPAddr{10, 0, 0, 1}, {}});
        // The peer asks for our address, so replies need no resolution.
        Stack->Input(SharedBytes::Own(
            testing::Ethernet(Broadcast, peerMAC, 0x0806, testing::ARPPacket(1, peerMAC, peerIP, {}, ourIP))));
    }
};

SharedBytes echoRequest(size_t dataSize) {
    Bytes data(dataSize, 0x5a);
    return SharedBytes::Own(testing::Ethernet(
        ourMAC, peerMAC, 0x0800,
        testing::IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 1}, testing::icmp(8, 0, 1, 1, data))));
}

// range(0): data bytes; range(1): 1 to send replies on the receiving task
// itself, 0 for a task per reply (the stack's own way).
void echoRequest(benchmark::State& state) {
    Bench b(state.range(1) == 1);
    SharedBytes frame = echoRequest(size_t(state.range(0)));
    uint64_t before = b.Device->Sent();
    for (auto _ : state) b.Stack->Input(frame);
    b.Device->WaitSent(before + state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}
BENCHMARK(echoRequest)->ArgsProduct({{56, 1400}, {1, 0}})->UseRealTime();

// Datagrams to a bound port: batches of a full queue's worth through Input,
// then taken by the reader (the same task), so every datagram is delivered.
void udpToBoundPort(benchmark::State& state) {
    Bench b(true);
    auto conn = b.Stack->ListenUDP(7).value();
    Bytes data(size_t(state.range(0)), 0x5a);
    SharedBytes frame = SharedBytes::Own(testing::Ethernet(
        ourMAC, peerMAC, 0x0800,
        testing::IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, testing::udp(peerIP, ourIP, 5000, 7, data))));
    for (auto _ : state) {
        for (size_t i = 0; i < udpQueue; i++) b.Stack->Input(frame);
        for (size_t i = 0; i < udpQueue; i++) benchmark::DoNotOptimize(conn->ReadFrom(std::chrono::seconds(1)));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(udpQueue));
    state.SetBytesProcessed(state.iterations() * int64_t(udpQueue * frame.size()));
}
BENCHMARK(udpToBoundPort)->Arg(64)->Arg(1400)->UseRealTime();

// Datagrams to a bound port whose queue is full: the cost of input alone.
void udpToFullQueue(benchmark::State& state) {
    Bench b(true);
    auto conn = b.Stack->ListenUDP(7).value();
    SharedBytes frame = SharedBytes::Own(testing::Ethernet(
        ourMAC, peerMAC, 0x0800,
        testing::IPv4({.Src = peerIP, .Dst = ourIP, .Proto = 17}, testing::udp(peerIP, ourIP, 5000, 7, Bytes(64)))));
    for (int i = 0; i < 128; i++) b.Stack->Input(frame);
    for (auto _ : state) b.Stack->Input(frame);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(udpToFullQueue)->UseRealTime();

}  // namespace
}  // namespace inet

BENCHMARK_MAIN();
