// The stack's errors, compared by identity; users see their messages. The
// DNS messages' errors (ErrNotFound, ErrBadName, ...) are in
// records/dns_errors.h.
#pragma once

#include "platform/result.h"

namespace inet {

extern const platform::Error ErrNoAddress;    // "inet: no address yet"
extern const platform::Error ErrUnreachable;  // "inet: host unreachable"
extern const platform::Error ErrTimeout;      // "inet: timed out"
extern const platform::Error ErrTooBig;       // "inet: packet too big"
extern const platform::Error ErrRefused;      // "inet: connection refused"
extern const platform::Error ErrReset;        // "inet: connection reset"
extern const platform::Error ErrPortInUse;    // "inet: port in use"
extern const platform::Error ErrClosed;       // "inet: closed"
extern const platform::Error ErrDisabled;     // "inet: the interface is turned off"
extern const platform::Error ErrBlocked;      // "inet: blocked by the network's rules"
extern const platform::Error ErrNAK;          // "inet: DHCP server refused the address"
extern const platform::Error ErrNoDNS;        // "inet: no DNS server"
extern const platform::Error ErrNotAHost;     // "inet: not the address of a host on a network"
extern const platform::Error ErrBadLease;     // "inet: DHCP server offered a configuration that cannot work"

}  // namespace inet
