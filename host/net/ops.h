// The operations of `zem net`, run inside the system as an app: each writes
// what it finds to standard output, its complaints to standard error, and
// returns the exit status the matching Linux tool would give.
#pragma once

#include "host/net/command.h"

namespace host::net {

int Info();
int Resolve(const Command& c);
int Ping(const Command& c);
int Get(const Command& c);
int Dial(const Command& c);
int Listen(const Command& c);
int Answers(const Command& c);

// The operation `c` names.
int Run(const Command& c);

}  // namespace host::net
