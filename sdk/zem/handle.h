// Kernel handles: numbers naming kernel objects held by the process. A handle
// has one owner, who closes it once or gives it away by attaching it to a
// channel message.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/result.h"
#include "sdk/zem/error.h"

namespace zem {

using Handle = uint32_t;
using Channel = Handle;  // one end of a message channel
using Network = Handle;  // a network device

// No kernel object is ever named by handle 0.
inline constexpr Handle noHandle = 0;

// Signal bits of a wait.
inline constexpr uint32_t SigReadable = 1;    // a message or frame is waiting
inline constexpr uint32_t SigWritable = 2;    // a channel has room for a message
inline constexpr uint32_t SigPeerClosed = 4;  // the other end of a channel is gone
inline constexpr uint32_t SigSignaled = 8;
inline constexpr uint32_t SigTerminated = 16;

// The time limit of a wait that has none.
inline constexpr int64_t noTimeLimit = -1;

// The handles the process was started with, by position; empty when there
// are none or they cannot be read.
std::vector<Handle> StartupHandles();

platform::Status Close(Handle h);

// Waits until at least one of `signals` holds on h (at once if one does) and
// returns the set that holds then; ErrTimedOut once timeoutNs nanoseconds
// pass first (noTimeLimit: never). The set may lack the requested signals, so
// callers re-check their condition.
platform::Result<uint32_t> Wait(Handle h, uint32_t signals, int64_t timeoutNs);

// Owns one handle and closes it once, on destruction, unless released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle h) : h_(h) {}
    OwnedHandle(OwnedHandle&& other) noexcept : h_(other.Release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { Reset(); }

    Handle Get() const { return h_; }
    explicit operator bool() const { return h_ != noHandle; }

    // Gives the handle up without closing it: after a message carrying it was
    // written, the receiver owns it.
    Handle Release() {
        Handle h = h_;
        h_ = noHandle;
        return h;
    }

    // Closes the handle held (if any) and holds h instead.
    void Reset(Handle h = noHandle);

private:
    Handle h_ = noHandle;
};

}  // namespace zem
