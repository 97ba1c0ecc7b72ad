/*
 * Defines each of the stack's errors once, so that code everywhere compares against the same
 * object; they are namespace-scope objects, so static initialisers in other files can't count on
 * them being built yet.
 */
#include "inet/errors.h"

namespace inet {

const platform::Error ErrNoAddress = platform::Error::New("inet: no address yet");
const platform::Error ErrUnreachable = platform::Error::New("inet: host unreachable");
const platform::Error ErrTimeout = platform::Error::New("inet: timed out");
const platform::Error ErrTooBig = platform::Error::New("inet: packet too big");
const platform::Error ErrRefused = platform::Error::New("inet: connection refused");
const platform::Error ErrReset = platform::Error::New("inet: connection reset");
const platform::Error ErrPortInUse = platform::Error::New("inet: port in use");
const platform::Error ErrClosed = platform::Error::New("inet: closed");
// Filter::Outbound reports this ahead of ErrBlocked when both apply.
const platform::Error ErrDisabled = platform::Error::New("inet: the interface is turned off");
// The filter returns this for a blocked hardware address, a refused outgoing packet or a blocked
// site's name; refused inbound packets yield only false.
const platform::Error ErrBlocked = platform::Error::New("inet: blocked by the network's rules");
const platform::Error ErrNAK = platform::Error::New("inet: DHCP server refused the address");
const platform::Error ErrNoDNS = platform::Error::New("inet: no DNS server");
const platform::Error ErrNotAHost = platform::Error::New("inet: not the address of a host on a network");
const platform::Error ErrBadLease = platform::Error::New("inet: DHCP server offered a configuration that cannot work");

}  // namespace inet
