// Floods a stack on TAP with frames written as fast as one packet socket in
// the Linux namespace writes them, and watches what the flood costs this
// process (the stack runs in it): its threads and resident memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace interop {

// This process's thread count and resident memory, now.
struct ProcessUse {
    int threads = 0;
    long rssKiB = 0;
};
ProcessUse ProcessUseNow();

struct FloodFigures {
    uint64_t frames = 0;
    double seconds = 0;
    ProcessUse before, peak, after;
};

// Writes the frame that `make` builds for each number 0, 1, 2, ... on the
// interface `ifname` of namespace `netns` for `length`, sampling this
// process's use every few thousand frames.
using MakeFrame = std::function<std::vector<uint8_t>(uint64_t i)>;
platform::Result<FloodFigures> Flood(const std::string& netns, const std::string& ifname, MakeFrame make,
                                     platform::Duration length);

}  // namespace interop
