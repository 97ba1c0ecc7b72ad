// What the host's foreground programs that boot the system (zem up, zem web)
// do alike before and after booting.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <string>

namespace host::up {

class System;

// Prepares the program to run in the foreground: its output goes out line by
// line, a closed pipe is an error instead of a signal, and SIGINT and SIGTERM
// (and `alsoTaken`) are blocked in every thread so that one sigwait takes
// them in order. Call it before any thread starts; returns the set to wait on.
sigset_t StartForeground(std::initializer_list<int> alsoTaken = {});

// How a person reaches the system's compositor from a shell: "./zem ui",
// with "--socket PATH" when its control socket is not the default one.
std::string UiCommand(const System& system);

}  // namespace host::up
