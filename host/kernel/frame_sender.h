// Frames written many at a time to a descriptor that carries one frame per
// message: the frames queued while a loop works through what it read go out
// with one sendmmsg before it waits again, and the reader on the far side
// is woken once for them, not once a frame. On this machine the wake-up
// inside each send cost more than the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace host::kernel {

class FrameSender {
public:
    // At most `most` frames wait; a further one sends them first.
    explicit FrameSender(int fd, size_t most = 64) : fd_(fd), most_(most) {}

    // Queues a copy of the frame.
    void Add(std::span<const uint8_t> frame);
    // Sends every queued frame without waiting. A frame the far side has no
    // room for is dropped, as a busy network card drops it; the ones after
    // it are still tried.
    void Flush();
    // Forgets the queued frames.
    void Drop();
    size_t Queued() const { return lengths_.size(); }

private:
    void sendEachAlone(size_t from);

    const int fd_;
    const size_t most_;
    bool notSocket_ = false;  // a TAP descriptor: one write a frame
    std::vector<uint8_t> bytes_;
    std::vector<size_t> lengths_;
};

}  // namespace host::kernel
