// Buffers for received frames that are used again once the last view of a
// frame is dropped. A device's receive task takes a buffer per frame; the
// frame is often dropped on another thread (a reader taking the data out of a
// TCP connection), where freeing it to the receiver's allocator would contend
// with the receiver's next allocation on every frame. A pooled frame costs
// one short lock where it is dropped and none where it is taken.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "inet/shared_bytes.h"

namespace inet {

class FramePool {
public:
    // Frames of frameSize bytes. At most `keep` dropped buffers wait to be
    // taken again (and as many that the taker has taken over); the rest go
    // back to the system.
    explicit FramePool(size_t frameSize = 2048, size_t keep = 4096);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // One frame's buffer: receive into Space, then hand the bytes received
    // on as a view that keeps the buffer out of the pool while it lives.
    class Frame {
    public:
        std::span<uint8_t> Space() { return {bytes_.get(), size_}; }
        SharedBytes Received(size_t n) &&;

    private:
        friend class FramePool;
        Frame(std::shared_ptr<uint8_t[]> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}
        std::shared_ptr<uint8_t[]> bytes_;
        size_t size_;
    };

    // Only one task at a time may take frames (the device's receive task);
    // frames may be dropped on any thread.
    Frame Take();

    // Unused buffers held now, for tests (asked by the taker).
    size_t Held() const;

    // Where buffers come from and go back to; it outlives the pool while
    // frames are alive.
    class Store;

private:
    size_t frameSize_;
    Store* store_;
};

}  // namespace inet
