// Joins a connection to two descriptors the way nc does: `in` to the
// connection, the connection to `out`.
#pragma once

#include "sdk/network/sockets.h"

namespace host::net {

// Copies `in` to `s` until `in` ends, then closes the sending side (the peer
// reads the end of the stream); copies `s` to `out` until the peer ends.
// Returns once both directions are done, or when one fails (then the other
// is stopped). The connection is closed at the end.
platform::Status Relay(network::Stream& s, int in, int out);

}  // namespace host::net
