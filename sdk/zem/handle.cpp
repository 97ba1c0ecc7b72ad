/*
 * Wraps the kernel's handle calls in typed results; OwnedHandle closes through the same Close that
 * other callers use.
 */
#include "sdk/zem/handle.h"

#include "abi/calls.h"
#include "sdk/zem/call.h"

namespace zem {

std::vector<Handle> StartupHandles() {
    Handle slots[abi::startupHandleCapacity];
    auto n = call(abi::SysStartupHandles, slots, abi::startupHandleCapacity);
    if (!n) return {};
    // Capped at the array's capacity, so the copy below stays inside slots whatever count comes
    // back.
    size_t count = std::min<uint64_t>(static_cast<uint64_t>(*n), abi::startupHandleCapacity);
    return std::vector<Handle>(slots, slots + count);
}

platform::Status Close(Handle h) {
    TRY(call(abi::SysHandleClose, h));
    return platform::Ok();
}

platform::Result<uint32_t> Wait(Handle h, uint32_t signals, int64_t timeoutNs) {
    int64_t set = TRY(call(abi::SysObjectWait, h, signals, timeoutNs));
    return static_cast<uint32_t>(set);
}

void OwnedHandle::Reset(Handle h) {
    // Reset returns nothing, so a failed close is dropped here.
    if (h_ != noHandle) (void)Close(h_);
    h_ = h;
}

}  // namespace zem
