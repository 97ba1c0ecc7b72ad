// Address resolution (ARP) for IPv4 over Ethernet: the table entry and its
// constants. The operations are the interface's (interface_arp.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "inet/records/hardware_addr.h"
#include "platform/clock.h"
#include "platform/signal.h"

namespace inet {

// How long a learned address stays valid.
inline constexpr auto arpLifetime = std::chrono::seconds(300);
// How long a failure to resolve is remembered.
inline constexpr auto arpFailed = std::chrono::seconds(3);
// Tries of one resolution, and the longest wait of each.
inline constexpr int arpTries = 3;
inline constexpr auto arpWait = std::chrono::seconds(1);
// Packets sent from the receive task that wait for one neighbour's address;
// when more come, the oldest is dropped.
inline constexpr size_t arpHeldPackets = 8;
// Entries of the resolution table; beyond it the least recently used goes.
inline constexpr size_t arpTableSize = 1024;
// Resolutions running at once on tasks of their own for packets that input
// sends (replies to unknown neighbours); beyond them such packets are
// dropped, so a flood from absent addresses starts a bounded number of
// tasks.
inline constexpr int arpInputResolutions = 16;
// A resolution for input tries fewer times, and its failure is remembered
// longer, for input only: hosts that sent us packets and never answer for
// their address (a flood from absent or forged sources) hold the places
// above briefly and then leave them to others, new real peers among them.
inline constexpr int arpInputTries = 2;
inline constexpr auto arpInputFailed = std::chrono::seconds(20);

// One entry of the interface's resolution table. Exactly one of:
//   resolving: `waiting` present, not failed; senders wait on the signal,
//     except the receive task, whose packets wait in `held` instead;
//   valid: no signal, not failed; `mac` usable until `expires`;
//   failed: no signal, failed; senders are refused until `expires`; when
//     only input's resolution failed (`ForInput`), only input is refused
//     and other senders resolve again;
//   stale: `expires` has passed; the next resolution starts over.
struct ARPEntry {
    HardwareAddr mac;
    platform::Time Expires;
    // Fired when an answer arrives; shared by every task resolving the
    // address.
    std::shared_ptr<platform::Signal> Waiting;
    bool Failed = false;
    bool ForInput = false;
    // Complete frames (Ethernet header still to fill in) waiting for the
    // answer, oldest first; sent when it comes, dropped when the resolution
    // fails.
    std::deque<std::vector<uint8_t>> Held;
};

}  // namespace inet
