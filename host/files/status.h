// The reply status for what went wrong on this machine.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace host::files {

// The status for a Linux errno value: the table's own numbers where there is
// one; a path that would leave the service's folders (a symbolic link met on
// the way) and refusals are ErrPermission; anything unknown is ErrIO.
uint32_t StatusForErrno(int err);

// The status for an error of this service: its POSIX error if it carries
// one, else ErrIO.
uint32_t StatusFor(const platform::Error& err);

}  // namespace host::files
