// The one way into the kernel: call(number, args...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "abi/entry.h"
#include "platform/result.h"
#include "sdk/zem/error.h"

namespace zem {
namespace detail {

template <class T>
uint64_t Word(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(v);
    } else if constexpr (std::is_null_pointer_v<T>) {
        return 0;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uint64_t>(std::to_underlying(v));
    } else {
        static_assert(std::is_integral_v<T>, "kernel call arguments are integers or addresses");
        return static_cast<uint64_t>(v);  // signed values are sign-extended
    }
}

}  // namespace detail

// Issues kernel call `number` with up to six word arguments: missing ones are
// zero, arguments beyond the sixth are dropped. A negative result is the
// kernel error with that code; otherwise the result itself.
template <class... Args>
platform::Result<int64_t> call(uint64_t number, Args... args) {
    uint64_t w[6] = {};
    size_t i = 0;
    ((i < 6 ? static_cast<void>(w[i++] = detail::Word(args)) : static_cast<void>(0)), ...);
    int64_t r = abi::Entry(number, w[0], w[1], w[2], w[3], w[4], w[5]);
    if (r < 0) return platform::Fail(FromCode(r));
    return r;
}

}  // namespace zem
