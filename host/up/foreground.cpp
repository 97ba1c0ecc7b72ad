/*
 * Sets up output and signal handling before the system boots, and afterwards builds the shell
 * command that reaches its compositor.
 */
#include "host/up/foreground.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "host/compositor/control.h"
#include "host/up/system.h"

namespace host::up {

sigset_t StartForeground(std::initializer_list<int> alsoTaken) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    for (int sig : alsoTaken) sigaddset(&taken, sig);
    // Threads inherit the mask of the thread that creates them, so blocking here covers only those
    // started later.
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    return taken;
}

std::string UiCommand(const System& system) {
    if (system.ControlPath() == compositor::DefaultControlPath()) return "./zem ui";
    return "./zem ui --socket " + system.ControlPath();
}

}  // namespace host::up
