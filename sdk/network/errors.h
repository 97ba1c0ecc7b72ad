// The errors of the client's sockets, and the conversion of the service's
// reply texts into the kinds callers test for.
#pragma once

#include "platform/error.h"

namespace network {

// Operations on a socket after its Close.
extern const platform::Error ErrClosedConn;        // "network: use of closed network connection"
// A deadline passed before the operation could go on.
extern const platform::Error ErrDeadlineExceeded;  // "network: i/o timeout"
// The app may not use the network.
extern const platform::Error ErrPermission;        // "network: permission denied"

// The system error of a POSIX error number (ECONNRESET, EPIPE ...), the same
// error the file layer reports for that number.
platform::Error SystemError(int number);

// The error kind of a failed socket request, by the exact text the service
// replied: time-outs, refusals, resets, unreachable hosts, ports in use and
// permission refusals; any other error unchanged.
platform::Error socketError(const platform::Error& err);

}  // namespace network
