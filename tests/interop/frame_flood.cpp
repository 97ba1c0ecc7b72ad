/*
 * Sends numbered frames through a packet socket and measures what this process and the link make
 * of them. Flood opens the socket, reads the link's counters before and after the sending loop,
 * and samples /proc/self/status inside it. Setup errors and unreadable counters end it with a
 * failure, while a frame that cannot be written is just not counted.
 */
#include "tests/interop/frame_flood.h"

#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "host/testing/netns.h"
#include "platform/fd.h"
#include "tests/interop/netns_thread.h"

namespace interop {

// Takes the first word of each line as the key and skips the rest; a figure whose line is absent
// stays 0.
ProcessUse ProcessUseNow() {
    ProcessUse u;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> u.Threads;
        if (key == "VmRSS:") status >> u.RssKiB;
        status.ignore(1 << 12, '\n');
    }
    return u;
}

platform::Result<LinkCounters> LinkCountersNow(const std::string& netns, const std::string& ifname) {
    // The namespace's own sysfs shows its interfaces.
    const std::string stats = fmt::format("/sys/class/net/{}/statistics/", ifname);
    // cat prints the files in argument order, so the first number is Taken and the second Dropped.
    auto got = host::testing::Run(fmt::format("ip netns exec {} cat {}tx_packets {}tx_dropped", netns, stats, stats));
    LinkCounters c;
    std::istringstream in(got.Output);
    if (got.Status != 0 || !(in >> c.Taken >> c.Dropped))
        return platform::Fail(platform::Error::New("reading the counters of " + ifname + ": " + got.Output));
    return c;
}

platform::Result<LinkWriter> LinkWriter::Open(const std::string& netns, const std::string& ifname) {
    return MakeInNetns(netns, [&]() -> platform::Result<LinkWriter> {
        // Protocol 0 means the kernel queues no received frames on this socket; it only sends.
        platform::Fd s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        if (!s.Valid()) return platform::Fail(platform::Error::New(std::strerror(errno)));
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        // Interface names are looked up in the calling thread's namespace, so this belongs inside
        // the call just as the socket does.
        to.sll_ifindex = int(::if_nametoindex(ifname.c_str()));
        to.sll_halen = 6;
        if (to.sll_ifindex == 0) return platform::Fail(platform::Error::New("no interface " + ifname));
        return LinkWriter(std::move(s), to);
    });
}

platform::Status LinkWriter::Write(std::span<const uint8_t> frame) const {
    if (::sendto(socket_.Get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_) != ssize_t(frame.size()))
        return platform::Fail(platform::Error::New(std::strerror(errno)));
    return platform::Ok();
}

namespace {
// Frames between two sleeps at a set rate. At 3,200 a second, the sleep after frame 63 lasts until
// 64 / 3,200 s = 20 ms past the start; counting from the start lets a late burst catch up.
constexpr uint64_t burst = 32;
}  // namespace

platform::Result<FloodFigures> Flood(const std::string& netns, const std::string& ifname, MakeFrame make,
                                     platform::Duration length, double rate) {
    auto link = LinkWriter::Open(netns, ifname);
    if (!link) return platform::Fail(link.error());
    auto linkBefore = LinkCountersNow(netns, ifname);
    if (!linkBefore) return platform::Fail(linkBefore.error());
    FloodFigures f;
    f.Before = f.Peak = ProcessUseNow();
    const platform::MonoTime start = platform::MonoNow(), end = start + length;
    for (uint64_t i = 0;; i++) {
        // The end is checked only here, so a slow flood overruns: at 1,000 frames a second, a
        // length of 3 s ends after 4,096 frames, at about 4.1 s.
        if (i % 2048 == 0) {
            const ProcessUse u = ProcessUseNow();
            f.Peak.Threads = std::max(f.Peak.Threads, u.Threads);
            f.Peak.RssKiB = std::max(f.Peak.RssKiB, u.RssKiB);
            if (platform::MonoNow() >= end) break;
        }
        // A full device queue drops the frame, as a busy link would.
        if (link->Write(make(i))) f.Frames++;
        // At a set rate the frames go out in small bursts, each at its time.
        if (rate > 0 && i % burst == burst - 1)
            std::this_thread::sleep_until(start + std::chrono::duration_cast<platform::Duration>(
                                                      std::chrono::duration<double>(double(i + 1) / rate)));
    }
    // Measured rather than copied from length, so that rates worked out from it include the
    // overrun.
    f.Seconds = std::chrono::duration<double>(platform::MonoNow() - start).count();
    f.After = ProcessUseNow();
    auto linkAfter = LinkCountersNow(netns, ifname);
    if (!linkAfter) return platform::Fail(linkAfter.error());
    // The counters run on from before the flood, hence the difference; other traffic sent on the
    // interface meanwhile is in it too.
    f.Link = *linkAfter - *linkBefore;
    return f;
}

}  // namespace interop
