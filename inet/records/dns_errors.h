// The errors of DNS messages and look-ups, compared by identity: they travel
// in the protocol records, so they live beside the codec, not the stack.
#pragma once

#include "platform/error.h"

namespace inet {

extern const platform::Error ErrNotFound;   // "inet: no such host"
extern const platform::Error ErrBadName;    // "inet: not a valid name"
extern const platform::Error errMalformed;  // "inet: malformed DNS answer"
extern const platform::Error errMismatch;   // "inet: not our answer"
extern const platform::Error errServer;     // "inet: the DNS server failed"

}  // namespace inet
