// zem-up: boots the system's services in the foreground and runs until Ctrl-C
// or SIGTERM, then ends every process it started.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "host/up/foreground.h"
#include "host/up/system.h"

namespace {

void usage() {
    fmt::print(stderr,
               "usage: zem up [--nic slirp[,fwd=tcp:HOSTPORT:GUESTPORT]|tap:IFNAME][,loss=P%,dup=P%,reorder=P%,delay=MS,seed=N]]...\n"
               "              [--root DIR] [--attach SOCKET] [--control SOCKET] [--files-answer allow|deny]\n"
               "              [--network-answer allow|deny|ask] [--gallery] [--headless] [--no-launcher] [--repo DIR] [--repo-url URL]\n");
}

// An empty variable counts as unset. With XDG_DATA_HOME=/d the root is /d/zem/var; with only
// HOME=/h it is /h/.local/share/zem/var; with neither it is "var", relative to the working
// directory.
std::string defaultRoot() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fmt::format("{}/zem/var", data);
    if (const char* home = std::getenv("HOME"); home && *home) return fmt::format("{}/.local/share/zem/var", home);
    return "var";
}

// Fills in the defaults first and lets the arguments overwrite them, so the last use of an option
// wins; --nic is the exception, as each one adds an interface. ControlPath has no default here:
// Boot then puts compositor.sock in the attach socket's folder.
platform::Result<host::up::Options> parse(int argc, char** argv) {
    host::up::Options o;
    o.Root = defaultRoot();
    o.AttachPath = host::up::AttachPoint::DefaultPath();
    o.NetworkProgram = ZEM_NETWORK_PROGRAM;
    o.FilesProgram = ZEM_FILES_PROGRAM;
    o.AppsProgram = ZEM_APPS_PROGRAM;
    o.LauncherProgram = ZEM_LAUNCHER_PROGRAM;
    o.Image = ZEM_IMAGE_DIR;
    o.FilesAnswer = "deny";
    o.NetworkAnswer = "ask";
    o.Display = true;
    // Closing the screen's window stops the system, as Ctrl-C does.
    o.OnDisplayClosed = [] { ::kill(::getpid(), SIGTERM); };
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        // An option that needs a value but comes last matches no branch below and is reported as
        // an unknown argument. Otherwise the next argument is taken as the value whatever it looks
        // like: "--root --gallery" sets the root to "--gallery".
        bool hasValue = i + 1 < argc;
        if (arg == "--nic" && hasValue) o.Nics.push_back(TRY(host::wire::ParseNicSpec(argv[++i])));
        else if (arg == "--root" && hasValue) o.Root = argv[++i];
        else if (arg == "--attach" && hasValue) o.AttachPath = argv[++i];
        else if (arg == "--control" && hasValue) o.ControlPath = argv[++i];
        else if (arg == "--files-answer" && hasValue) o.FilesAnswer = argv[++i];
        else if (arg == "--network-answer" && hasValue) o.NetworkAnswer = argv[++i];
        else if (arg == "--gallery") o.Gallery = true;
        else if (arg == "--repo" && hasValue) o.Repository = argv[++i];
        else if (arg == "--repo-url" && hasValue) o.RepositoryURL = argv[++i];
        else if (arg == "--headless") o.Display = false;
        else if (arg == "--no-launcher") o.LauncherProgram.clear();
        else return platform::Fail(platform::Error::New(fmt::format("unknown argument {:?}", std::string(arg))));
    }
    // Checked after the loop, so only the value that won counts: a wrong one that a later option
    // replaced is not reported.
    if (o.FilesAnswer != "allow" && o.FilesAnswer != "deny") {
        return platform::Fail(platform::Error::New("--files-answer is allow or deny"));
    }
    if (o.NetworkAnswer != "allow" && o.NetworkAnswer != "deny" && o.NetworkAnswer != "ask") {
        return platform::Fail(platform::Error::New("--network-answer is allow, deny or ask"));
    }
    // Done after parsing, so that a --nic given by the user replaces this interface instead of
    // adding to it.
    if (o.Nics.empty()) o.Nics.push_back(host::wire::ParseNicSpec("slirp").value());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below, never by a handler in a random thread.
    const sigset_t stop = host::up::StartForeground({SIGCHLD});
    // A bad command line ends with status 2 and the usage text; a failed boot, or a service that
    // ends by itself, gives status 1.
    auto options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "zem: {}\n", options.error());
        usage();
        return 2;
    }

    // Boot gets a copy of the options, so they can still be read for the messages below.
    auto system = host::up::System::Boot(*options);
    if (!system) {
        fmt::print(stderr, "zem: cannot boot: {}\n", system.error());
        return 1;
    }
    fmt::print("zem: up: network service (pid {}), file service (pid {}) on {}, application service with the apps of {}\n",
               (*system)->NetworkPid(), (*system)->FilesPid(), options->Root, options->Image);
    fmt::print("zem: clients attach at {} (./zem net ... and ./zem apps ... find it there); Ctrl-C stops\n",
               (*system)->AttachPath());
    const std::string ui = host::up::UiCommand(**system);
    if (auto launcher = (*system)->LauncherPid())
        fmt::print("zem: the launcher runs (pid {}) in a window of the compositor: {}\n", *launcher,
                   (*system)->Displayed() ? "see the screen's window" : fmt::format("{} snapshot launcher.png", ui));
    if (auto gallery = (*system)->GalleryPid())
        fmt::print("zem: the gallery runs (pid {}) in a window of the compositor: {}\n", *gallery,
                   (*system)->Displayed() ? "see the screen's window" : fmt::format("{} snapshot gallery.png", ui));
    fmt::print("zem: the compositor runs {}; its control socket is {}:\n"
               "zem:   {} snapshot FILE.png [WINDOW] | windows | click X Y | key HIDCODE | wheel DX DY |"
               " resize WINDOW W H | scale 200\n"
               "zem:   network questions nobody answered: {} questions, {} answer ID allow|deny\n",
               (*system)->Displayed() ? "in a window" : "headless", (*system)->ControlPath(), ui, ui, ui);

    int sig = 0;
    for (;;) {
        // Pending SIGCHLDs merge into one, so a signal does not say which child ended or how many
        // did. Ended therefore asks each service in turn without waiting. When an app or the
        // launcher program ends, it finds nothing and the loop goes on.
        sigwait(&stop, &sig);
        if (sig != SIGCHLD) break;
        if (auto ended = (*system)->Ended()) {
            fmt::print(stderr, "zem: the {} ended (status {})\n", ended->first, ended->second);
            // Returning destroys `system`, whose destructor ends the remaining apps and services
            // just as a normal stop does.
            return 1;
        }
    }
    fmt::print("zem: stopping\n");
    // Shuts down here and not at the return, and may take several seconds while apps and the
    // network service get time to finish. SIGINT and SIGTERM are still blocked, so a second Ctrl-C
    // does not cut it short.
    system->reset();
    return 0;
}
