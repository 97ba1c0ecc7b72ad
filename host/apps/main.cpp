// zem-apps: the apps of a Zem system, from the shell. Attached to a running
// `zem up` (its attach socket answers) the commands go to its launcher;
// otherwise a system is booted for the one command.
//
//   zem apps [--attach SOCKET] list
//   zem apps [--attach SOCKET] launch NAME [--once] [--png FILE] [--headless]
//            [--network-answer allow|deny|ask] [ARGS...]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/up/app_session.h"
#include "host/up/apps_control.h"
#include "host/up/attach.h"
#include "host/up/foreground.h"
#include "host/up/system.h"

namespace {

using namespace std::chrono_literals;

platform::Signal stopping;

void usage() {
    fmt::print(stderr,
               "usage: zem apps [--attach SOCKET] list\n"
               "       zem apps [--attach SOCKET] launch NAME [--once] [--png FILE] [--headless]\n"
               "                [--network-answer allow|deny|ask] [ARGS...]\n"
               "  list     the installed apps: name, title, version, whether the system image brought it\n"
               "  launch   starts an app through the application service, as the launcher does; with no\n"
               "           running system, in one booted for it (its window as a PNG when headless)\n");
}

struct Command {
    std::string attach = host::up::AttachPoint::DefaultPath();
    std::string op;
    host::up::SessionOptions session;
};

// zem's own options may stand anywhere after the command; every other
// argument after the app's name is the app's.
platform::Result<Command> parse(int argc, char** argv) {
    Command c;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--attach" && hasValue) c.attach = argv[++i];
        else if (arg == "--png" && hasValue) c.session.png = argv[++i];
        else if (arg == "--network-answer" && hasValue) c.session.networkAnswer = argv[++i];
        else if (arg == "--once") c.session.once = true;
        else if (arg == "--headless") c.session.headless = true;
        else rest.emplace_back(arg);
    }
    if (rest.empty()) return platform::Fail(platform::Error::New("no command"));
    c.op = rest[0];
    if (c.op == "list" && rest.size() == 1) return c;
    if (c.op == "launch" && rest.size() >= 2) {
        c.session.app = rest[1];
        c.session.args.assign(rest.begin() + 2, rest.end());
        return c;
    }
    return platform::Fail(platform::Error::New(fmt::format("unknown command {:?}", fmt::join(rest, " "))));
}

void printTable(const std::vector<host::up::AppRow>& rows) {
    size_t name = 4, title = 5, version = 7;
    for (const auto& r : rows) {
        name = std::max(name, r.Name.size());
        title = std::max(title, r.Title.size());
        version = std::max(version, r.Version.size());
    }
    fmt::print("{:<{}}  {:<{}}  {:<{}}  {}\n", "NAME", name, "TITLE", title, "VERSION", version, "BUNDLED");
    for (const auto& r : rows)
        fmt::print("{:<{}}  {:<{}}  {:<{}}  {}\n", r.Name, name, r.Title, title, r.Version, version,
                   r.Bundled ? "yes" : "no");
}

// The command on a running system's launcher.
int attached(const Command& c, zem::OwnedHandle launcher) {
    host::up::AppsCommand command{.Op = c.op};
    if (c.op == "launch") command = {.Op = "launch", .App = c.session.app, .Args = c.session.args};
    auto answer = host::up::Call(launcher.Get(), command);
    if (!answer) {
        fmt::print(stderr, "zem apps: {}\n", answer.error());
        return 1;
    }
    if (!answer->Error.empty()) {
        fmt::print(stderr, "zem apps: {}{}\n", c.op == "launch" ? fmt::format("cannot start {}: ", c.session.app) : "",
                   answer->Error);
        return 1;
    }
    if (c.op == "list") printTable(answer->Apps);
    else fmt::print("zem apps: {} started (process {})\n", c.session.app, answer->Process);
    return 0;
}

// `list` in a system booted for it: the registry the launcher receives.
int listBooted() {
    const std::string scratch = fmt::format("/tmp/zem-apps-{}", ::getpid());
    std::filesystem::create_directories(scratch + "/var");
    int status = 1;
    {
        auto system = host::up::System::Boot({.root = scratch + "/var",
                                              .filesAnswer = "deny",
                                              .networkAnswer = "deny",
                                              .printStatus = false,
                                              .attachPath = scratch + "/up.sock",
                                              .networkProgram = ZEM_NETWORK_PROGRAM,
                                              .filesProgram = ZEM_FILES_PROGRAM,
                                              .image = ZEM_IMAGE_DIR,
                                              .appsProgram = ZEM_APPS_PROGRAM});
        if (!system) {
            fmt::print(stderr, "zem apps: cannot boot: {}\n", system.error());
        } else if (auto manifests = (*system)->Apps()->Registry(platform::After(20s)); !manifests) {
            fmt::print(stderr, "zem apps: {}\n", manifests.error());
        } else {
            printTable(host::up::Rows(*manifests, (*system)->RegistryFile()));
            status = 0;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = host::up::StartForeground();
    auto c = parse(argc, argv);
    if (!c) {
        fmt::print(stderr, "zem apps: {}\n", c.error());
        usage();
        return 2;
    }
    if (auto launcher = host::up::Attach(c->attach, host::up::kLauncherRequest)) return attached(*c, std::move(*launcher));
    std::thread([stop] {
        for (;;) {
            int sig = 0;
            sigwait(&stop, &sig);
            stopping.Fire();
            host::up::StopApp();
        }
    }).detach();
    if (c->op == "list") return listBooted();
    c->session.name = "zem apps";
    c->session.networkProgram = ZEM_NETWORK_PROGRAM;
    c->session.filesProgram = ZEM_FILES_PROGRAM;
    c->session.appsProgram = ZEM_APPS_PROGRAM;
    c->session.image = ZEM_IMAGE_DIR;
    return host::up::RunApp(c->session, stopping);
}
