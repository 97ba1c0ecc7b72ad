/*
 * Turns kernel codes into errors tagged with the address of one private constant, and reads the
 * code back from an error that carries this tag. Known codes take their text from a fixed list and
 * share errors built on first use; any other code gets a new error on each call, with the number
 * in its text.
 */
#include "sdk/zem/error.h"

#include <array>
#include <string>

namespace zem {
namespace {

// The identity of the kernel's error space.
const char kernelDomain = 0;

// Position i holds the text of code -(i + 1), so reordering entries changes the messages of
// existing codes.
constexpr std::array<const char*, 14> texts = {
    "bad handle",       "wrong object type", "access denied",  "invalid arguments", "should wait",
    "peer closed",      "timed out",         "out of memory",  "buffer too small",  "not supported",
    "cancelled",        "bad address",       "limit exceeded", "input/output error",
};

Error make(int64_t code) {
    // Negating the code and subtracting one gives the index: -1 reads texts[0], -14 reads
    // texts[13]. The range check must come first, since 0 or -15 would index outside the array.
    if (code >= -14 && code <= -1) return Error::Coded(&kernelDomain, code, texts[-code - 1]);
    return Error::Coded(&kernelDomain, code, fmt::format("zem error {}", code));
}

// Made once, so that failing calls on hot paths (ErrShouldWait) only share an
// existing error. A function-local table is safe to use from other files'
// static initialisers.
const std::array<Error, 14>& table() {
    static const std::array<Error, 14> errors = [] {
        return std::array<Error, 14>{make(-1),  make(-2),  make(-3),  make(-4),  make(-5),
                                     make(-6),  make(-7),  make(-8),  make(-9),  make(-10),
                                     make(-11), make(-12), make(-13), make(-14)};
    }();
    return errors;
}

}  // namespace

const Error ErrBadHandle = make(-1);
const Error ErrWrongType = make(-2);
const Error ErrAccessDenied = make(-3);
const Error ErrInvalidArgs = make(-4);
const Error ErrShouldWait = make(-5);
const Error ErrPeerClosed = make(-6);
const Error ErrTimedOut = make(-7);
const Error ErrNoMemory = make(-8);
const Error ErrBufferTooSmall = make(-9);
const Error ErrNotSupported = make(-10);
const Error ErrCancelled = make(-11);
const Error ErrBadAddress = make(-12);
const Error ErrLimit = make(-13);
const Error ErrIO = make(-14);

Error FromCode(int64_t code) {
    if (code >= -14 && code <= -1) return table()[-code - 1];
    return make(code);
}

std::optional<int64_t> Code(const Error& err) {
    int64_t code = 0;
    if (!err.CodeIn(&kernelDomain, code)) return std::nullopt;
    return code;
}

}  // namespace zem
