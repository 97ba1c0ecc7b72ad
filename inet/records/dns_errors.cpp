/*
 * Makes the error objects for DNS look-ups once for the whole program, so a failure can be matched
 * by identity wherever it arrives.
 */
#include "inet/records/dns_errors.h"

namespace inet {

const platform::Error ErrNotFound = platform::Error::New("inet: no such host");
const platform::Error ErrBadName = platform::Error::New("inet: not a valid name");
const platform::Error errMalformed = platform::Error::New("inet: malformed DNS answer");
const platform::Error errMismatch = platform::Error::New("inet: not our answer");
const platform::Error errServer = platform::Error::New("inet: the DNS server failed");

}  // namespace inet
