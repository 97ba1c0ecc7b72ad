// Results as values: std::expected with platform::Error, and the one macro
// that passes an error up.
#pragma once

#include <expected>

#include "platform/error.h"

namespace platform {

template <class T>
using Result = std::expected<T, Error>;
// The result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace platform

// TRY(expr): evaluates a Result or Status; on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for a Status).
#define TRY(expr)                                                        \
    ({                                                                   \
        auto&& zem_try_result_ = (expr);                                 \
        if (!zem_try_result_)                                            \
            return ::std::unexpected(::std::move(zem_try_result_).error()); \
        ::std::move(zem_try_result_).value();                           \
    })
