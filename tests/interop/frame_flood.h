// Floods a stack on TAP with frames written as fast as one packet socket in
// the Linux namespace writes them, and watches what the flood costs this
// process (the stack runs in it): its threads and resident memory.
#pragma once

#include <netpacket/packet.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace interop {

// Puts whole Ethernet frames on the link of interface `ifname` in namespace
// `netns`, as a host on that link that is not Linux would. The packet socket
// belongs to the namespace it was opened in, so writes may come from any
// thread.
class LinkWriter {
public:
    static platform::Result<LinkWriter> Open(const std::string& netns, const std::string& ifname);

    // Fails when the frame was not taken whole (a full device queue drops
    // it, as a busy link would).
    platform::Status Write(std::span<const uint8_t> frame) const;

private:
    LinkWriter(platform::Fd socket, const sockaddr_ll& to) : socket_(std::move(socket)), to_(to) {}

    platform::Fd socket_;
    sockaddr_ll to_{};
};

// This process's thread count and resident memory, now.
struct ProcessUse {
    int Threads = 0;
    long RssKiB = 0;
};
ProcessUse ProcessUseNow();

// What a TAP link passed on towards the stack, seen from Linux's side: the
// frames the stack's device took, and the frames its queue dropped because
// the stack had not read the ones before them yet.
struct LinkCounters {
    uint64_t Taken = 0;
    uint64_t Dropped = 0;

    LinkCounters operator-(const LinkCounters& before) const {
        return {Taken - before.Taken, Dropped - before.Dropped};
    }
};
platform::Result<LinkCounters> LinkCountersNow(const std::string& netns, const std::string& ifname);

struct FloodFigures {
    uint64_t Frames = 0;  // written by the flood
    double Seconds = 0;
    ProcessUse Before, Peak, After;
    LinkCounters Link;  // during the flood
};

// Writes the frame that `make` builds for each number 0, 1, 2, ... on the
// interface `ifname` of namespace `netns` for `length`, sampling this
// process's use every few thousand frames: as fast as the socket takes them,
// or `rate` frames a second when that is above 0.
using MakeFrame = std::function<std::vector<uint8_t>(uint64_t i)>;
platform::Result<FloodFigures> Flood(const std::string& netns, const std::string& ifname, MakeFrame make,
                                     platform::Duration length, double rate = 0);

}  // namespace interop
