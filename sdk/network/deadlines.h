// Read and write deadlines of a socket, and the wait of its operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace network {

// Each deadline in nanoseconds since the Unix epoch; 0 is none.
struct Deadlines {
    std::atomic<int64_t> Read{0};
    std::atomic<int64_t> Write{0};

    // The zero time clears a deadline.
    void SetDeadline(platform::Time t) {
        SetReadDeadline(t);
        SetWriteDeadline(t);
    }
    void SetReadDeadline(platform::Time t) { Read.store(Nanos(t)); }
    void SetWriteDeadline(platform::Time t) { Write.store(Nanos(t)); }

    static int64_t Nanos(platform::Time t) {
        return t == platform::Time{} ? 0 : int64_t(t.time_since_epoch().count());
    }
};

// Waits on a socket channel for `signals` until `deadline` (0: none).
// Success means the caller may retry its operation; ErrDeadlineExceeded
// when the deadline passes (at once, without waiting, when it has passed);
// platform::ErrEOF when the service closed its end.
platform::Status wait(zem::Channel ch, uint32_t signals, int64_t deadline);

}  // namespace network
