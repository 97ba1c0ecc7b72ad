/*
 * Routes a system call by its number to the host function that carries it out. Entry first shows
 * the call to the observer, if one is set, then passes on just the arguments that call takes and
 * returns its result unchanged. The observer is the one piece of state here, an atomic pointer, so
 * it can be set while other threads are making calls.
 */
#include "host/kernel/entry.h"

#include <atomic>

#include "abi/calls.h"
#include "host/kernel/calls.h"
#include "host/kernel/codes.h"

namespace host::kernel {
namespace {

std::atomic<CallObserver> observer{nullptr};

}  // namespace

void SetCallObserver(CallObserver o) { observer.store(o, std::memory_order_release); }

}  // namespace host::kernel

// The kernel entry the system declares (abi/entry.h), carried out by the stand-in.
namespace zem::abi {

using namespace host::kernel;

int64_t Entry(uint64_t number, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
              uint64_t a5) {
    // Loaded once into a local, so a concurrent SetCallObserver(nullptr) cannot slip a null in
    // between the test and the call. A call already past this load still runs the old observer.
    if (CallObserver o = observer.load(std::memory_order_acquire)) {
        const uint64_t args[6] = {a0, a1, a2, a3, a4, a5};
        o(number, args);
    }
    switch (number) {
        case zem::abi::SysHandleClose:
            return HandleClose(a0);
        case zem::abi::SysChannelCreate:
            return ChannelCreate(a0);
        case zem::abi::SysChannelWrite:
            return ChannelWrite(a0, a1, a2, a3, a4);
        case zem::abi::SysChannelRead:
            return ChannelRead(a0, a1, a2, a3, a4);
        case zem::abi::SysObjectWait:
            return ObjectWait(a0, a1, a2);
        case zem::abi::SysMemoryCreate:
            return MemoryCreate(a0);
        case zem::abi::SysMemoryMap:
            return MemoryMap(a0, a1, a2);
        case zem::abi::SysStartupHandles:
            return StartupHandles(a0, a1);
        case zem::abi::SysMemoryUnmap:
            return MemoryUnmap(a0);
        case zem::abi::SysNetInfo:
            return NetInfo(a0, a1);
        case zem::abi::SysNetSend:
            return NetSend(a0, a1, a2);
        case zem::abi::SysNetRecv:
            return NetRecv(a0, a1, a2);
        default:
            return ErrNotSupported;
    }
}

}  // namespace zem::abi
