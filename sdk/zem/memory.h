// Memory objects: blocks of memory that can be mapped into a process and
// handed to another process as a Handle.
#pragma once

#include <cstdint>
#include <span>

#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace zem {

platform::Result<Handle> CreateMemory(uint64_t size);

// Maps the memory object h and returns a view of its first `size` bytes. The
// kernel does not report an object's size: the caller knows it from the
// protocol that delivered the handle; an object smaller than that (one its
// sender shrank, or announced wrongly) gives ErrBufferTooSmall. A size of
// zero or less gives ErrInvalidArgs without a kernel call (an empty view
// could never be unmapped).
platform::Result<std::span<uint8_t>> MapMemory(Handle h, int64_t size, bool writable);

// Unmaps the mapping that view starts; an empty view gives ErrInvalidArgs
// without a kernel call.
platform::Status UnmapMemory(std::span<uint8_t> view);

// A mapping that is unmapped once, on destruction, unless released.
class Mapping {
public:
    Mapping() = default;
    explicit Mapping(std::span<uint8_t> view) : view_(view) {}
    Mapping(Mapping&& other) noexcept : view_(other.Release()) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            view_ = other.Release();
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    static platform::Result<Mapping> Map(Handle h, int64_t size, bool writable);

    std::span<uint8_t> View() const { return view_; }
    uint8_t* data() const { return view_.data(); }
    size_t size() const { return view_.size(); }

    std::span<uint8_t> Release() {
        std::span<uint8_t> v = view_;
        view_ = {};
        return v;
    }
    // Unmaps now; reports the kernel's answer.
    platform::Status Unmap();

private:
    void reset() {
        if (!view_.empty()) (void)Unmap();
    }
    std::span<uint8_t> view_;
};

}  // namespace zem
