// Prints what a flood at full speed from Linux over TAP costs the stack's
// process: its threads and resident memory before and at their peak, for
// echo requests from absent addresses and for ARP requests from new senders.
// Usage: flood_bench [seconds per flood, default 10]
#include <cstdio>
#include <cstdlib>

#include "tests/interop/flood_frames.h"
#include "tests/interop/frame_flood.h"
#include "tests/interop/tap_stack.h"

int main(int argc, char** argv) {
    using namespace interop;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const inet::IPAddr stackAddr{10, 84, 0, 2};
    for (const char* kind : {"echo", "arp"}) {
        auto made = TapStack::Make("10.84.0.1/16", "10.84.0.2/16");
        if (!made) {
            std::fprintf(stderr, "flood_bench: %s\n", made.error().Message().c_str());
            return 1;
        }
        auto& tap = **made;
        const inet::HardwareAddr mac = tap.Stack().MAC();
        MakeFrame make = std::string(kind) == "echo"
                             ? MakeFrame([&](uint64_t i) { return EchoFromAbsentHost(i, mac, stackAddr); })
                             : MakeFrame([&](uint64_t i) { return ARPFromNewSender(i, stackAddr); });
        auto f = Flood(tap.Linux().Name(), tap.LinuxName(), make, std::chrono::seconds(seconds));
        if (!f) {
            std::fprintf(stderr, "flood_bench: %s\n", f.error().Message().c_str());
            return 1;
        }
        std::printf(
            "%s flood: %llu frames in %.1f s (%.0f/s), the stack took %.0f/s, the TAP dropped %.0f/s; "
            "threads %d -> peak %d; RSS %ld -> peak %ld KiB\n",
            kind, (unsigned long long)f->Frames, f->Seconds, double(f->Frames) / f->Seconds,
            double(f->Link.Taken) / f->Seconds, double(f->Link.Dropped) / f->Seconds, f->Before.Threads,
            f->Peak.Threads, f->Before.RssKiB, f->Peak.RssKiB);
        std::fflush(stdout);
    }
    return 0;
}
