/*
 * Defines the socket errors and maps the service's reply texts to them, so callers can test for a
 * kind instead of comparing text.
 */
#include "sdk/network/errors.h"

#include <cerrno>
#include <string_view>

#include "sdk/files/posix_error.h"

namespace network {

const platform::Error ErrClosedConn = platform::Error::New("network: use of closed network connection");
const platform::Error ErrDeadlineExceeded = platform::Error::New("network: i/o timeout");
const platform::Error ErrPermission = platform::Error::New("network: permission denied");

platform::Error SystemError(int number) { return files::Errno(number); }

platform::Error socketError(const platform::Error& err) {
    static const struct {
        std::string_view Text;
        int Number;  // 0: deadline exceeded
    } kinds[] = {
        {"no reply", 0},
        {"timed out", 0},
        {"address in use", EADDRINUSE},
        {"connection reset", ECONNRESET},
        {"host unreachable", EHOSTUNREACH},
        {"connection refused", ECONNREFUSED},
    };
    const std::string& text = err.Message();
    // The whole text must match, case included: "no reply " with a trailing space is not a
    // time-out.
    for (const auto& k : kinds)
        if (text == k.Text) return k.Number == 0 ? ErrDeadlineExceeded : SystemError(k.Number);
    // Only the first 17 characters count, so "permission denied: not allowed to use the network"
    // matches too.
    if (text.size() >= 17 && text.starts_with("permission denied")) return ErrPermission;
    return err;
}

}  // namespace network
