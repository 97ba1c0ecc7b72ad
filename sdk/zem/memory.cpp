#include "sdk/zem/memory.h"

#include "abi/calls.h"
#include "sdk/zem/call.h"

namespace zem {

platform::Result<Handle> CreateMemory(uint64_t size) {
    int64_t h = TRY(call(abi::SysMemoryCreate, size));
    return static_cast<Handle>(h);
}

platform::Result<std::span<uint8_t>> MapMemory(Handle h, int64_t size, bool writable) {
    if (size <= 0) return platform::Fail(ErrInvalidArgs);
    // The size rides along as a third word: a kernel that knows the object's
    // size refuses a view past its end, one that does not ignores it.
    int64_t addr = TRY(call(abi::SysMemoryMap, h, writable ? 1 : 0, size));
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(addr), static_cast<size_t>(size));
}

platform::Status UnmapMemory(std::span<uint8_t> view) {
    if (view.empty()) return platform::Fail(ErrInvalidArgs);
    TRY(call(abi::SysMemoryUnmap, view.data()));
    return platform::Ok();
}

platform::Result<Mapping> Mapping::Map(Handle h, int64_t size, bool writable) {
    std::span<uint8_t> view = TRY(MapMemory(h, size, writable));
    return Mapping(view);
}

platform::Status Mapping::Unmap() {
    std::span<uint8_t> view = Release();
    return UnmapMemory(view);
}

}  // namespace zem
