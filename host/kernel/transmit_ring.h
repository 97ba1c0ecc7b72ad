// The transmit ring of a TAP device: a frame sent is copied into the ring and
// written to the device by a thread of the ring's own, as a network card sends
// from its ring while the system goes on. On Linux a write to a TAP device
// runs the kernel's whole input path for the frame on the writer's thread (for
// a TCP acknowledgement: the peer's acknowledgement processing and the next
// segments it sends), which would otherwise be done by the stack's receive
// task between two frames it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace host::kernel {

class TransmitRing {
public:
    // Writes to fd, which must stay open until Stop has returned; frames of
    // up to frameSize bytes, `slots` of them queued at most. With offloads
    // (a TAP descriptor opened with IFF_VNET_HDR), every write begins with an
    // offload header, and runs of back-to-back segments go as one write.
    TransmitRing(int fd, size_t frameSize, size_t slots = 512, bool offloads = false);
    ~TransmitRing();
    TransmitRing(const TransmitRing&) = delete;
    TransmitRing& operator=(const TransmitRing&) = delete;

    // Queues a copy of the frame, waiting while the ring is full (the writer
    // never waits for anything but the device), or after a quiet spell writes
    // it at once. A kernel error code, or 0. With `wakeWriter` false an idle
    // writer is left asleep: the sender has more frames coming and calls
    // Wake once after the last of them, as a driver rings a card's doorbell
    // once per batch.
    int64_t Send(std::span<const uint8_t> frame, bool wakeWriter = true);
    // Wakes an idle writer for the frames queued without a wake.
    void Wake();

    // Ends the writer: frames not yet written are dropped, and later sends
    // fail. When it returns, the descriptor is no longer used.
    void Stop();

    // Longer than the gaps between the frames of a stream, shorter than a
    // round trip to another host. A request answered sooner than this (a
    // flood ping) waits for the writer's wake-up: such gaps cannot be told
    // from a stream's.
    static constexpr std::chrono::microseconds quietGap{100};

    // Frames looked at for one write: more than a 64 KiB segment holds.
    static constexpr size_t maxRun = 64;

private:
    void write();
    void notifyWriter();
    // Writes the first of `frames`, or the run of them that goes as one
    // segment: how many went.
    size_t writeOut(std::span<const std::span<const uint8_t>> frames);
    int64_t writeNow(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> frame);
    std::span<uint8_t> slot(uint64_t n) {
        return std::span(bytes_).subspan((n % lengths_.size()) * frameSize_, frameSize_);
    }

    const int fd_;
    const size_t frameSize_;
    const bool offloads_;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> lengths_;

    // The lock and what it guards begin a cache line of their own: every
    // send writes them, and the writer reads the fields above for every
    // frame it writes; on one line the two threads would take it from each
    // other at every frame.
    alignas(64) std::mutex mu_;
    // Frames are numbered as they are queued; those from head_ to tail_ are
    // waiting or being written, and only the writer moves head_.
    uint64_t head_ = 0, tail_ = 0;
    bool writerIdle_ = false;
    bool writingNow_ = false;  // a sender writes a frame itself
    bool stopping_ = false;
    // When a frame was last queued or written.
    std::chrono::steady_clock::time_point lastActive_;
    std::condition_variable queued_, room_;
    std::once_flag stopped_;
    std::thread writer_;
};

}  // namespace host::kernel
