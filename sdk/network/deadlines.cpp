/*
 * Blocks until a socket channel is ready, turning an absolute deadline into the time left.
 */
#include "sdk/network/deadlines.h"

#include "sdk/network/errors.h"
#include "sdk/zem/error.h"

namespace network {

platform::Status wait(zem::Channel ch, uint32_t signals, int64_t deadline) {
    int64_t limit = zem::noTimeLimit;
    if (deadline != 0) {
        limit = deadline - Deadlines::Nanos(platform::Now());
        if (limit <= 0) return platform::Fail(ErrDeadlineExceeded);
    }
    auto got = zem::Wait(ch, signals | zem::SigPeerClosed, limit);
    if (!got) return platform::Fail(got.error().Is(zem::ErrTimedOut) ? ErrDeadlineExceeded : got.error());
    // A wanted signal wins over a closed peer, so messages sent before the service closed can
    // still be read.
    if ((*got & signals) != 0 || (*got & zem::SigPeerClosed) == 0) return platform::Ok();
    return platform::Fail(platform::ErrEOF);
}

}  // namespace network
