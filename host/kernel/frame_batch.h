// Frames read many at a time from a descriptor that carries one frame per
// message: one recvmmsg takes everything queued on a SEQPACKET socket (a
// TAP descriptor, which is not a socket, gives one frame a read). The frame
// path's cost on this machine is its system calls, not its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace host::kernel {

class FrameBatch {
public:
    explicit FrameBatch(size_t slots = 32);

    struct Got {
        size_t Frames = 0;    // read now; 0 when none waits
        bool Closed = false;  // the peer closed after them
        int Error = 0;        // errno of a failed read (nothing read)
    };
    // Reads without waiting.
    Got Read(int fd);

    std::span<const uint8_t> Frame(size_t i) const;
    // Whether frame i was longer than a slot (65,536 bytes) and cut short.
    bool Cut(size_t i) const { return cut_[i]; }

private:
    static constexpr size_t slotSize = 65536;
    Got readOne(int fd);

    // Left uninitialised: only the first bytes of a slot are ever touched by
    // frames of a wire's size, so the rest of it takes no memory.
    std::unique_ptr<uint8_t[]> bytes_;
    std::vector<size_t> lengths_;
    std::vector<bool> cut_;
};

}  // namespace host::kernel
