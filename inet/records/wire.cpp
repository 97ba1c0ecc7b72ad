/*
 * Holds the single definition of each header-parsing error, shared by all the protocols' parsers.
 */
#include "inet/records/wire.h"

namespace inet {

const platform::Error errTruncated = platform::Error::New("inet: truncated packet");
const platform::Error errBadHeader = platform::Error::New("inet: malformed header");
const platform::Error errBadChecksum = platform::Error::New("inet: bad checksum");

}  // namespace inet
