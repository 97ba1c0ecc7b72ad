// The text form of a network device on the command line:
//   slirp[,fwd=tcp:HOSTPORT:GUESTPORT]...[,IMPAIRMENTS]
//   tap:IFNAME[,IMPAIRMENTS]
// where IMPAIRMENTS are loss=2%,dup=1%,reorder=5%,delay=5ms,seed=N.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/wire/impair.h"
#include "host/wire/slirp.h"

namespace host::wire {

struct NicSpec {
    enum class Kind { Slirp, Tap } Kind = Kind::Slirp;
    std::string TapName;
    std::vector<HostForward> Forwards;
    Impairment How;
};

platform::Result<NicSpec> ParseNicSpec(std::string_view text);

}  // namespace host::wire
