// zem-apps: the apps of a Zem system, from the shell: an app with the
// "apps" permission for the application service's requests, and the
// launcher's stand-in for launching. Attached to a running `zem up` (its
// attach socket answers) the commands go to that system; otherwise a system
// is booted for the one command.
#include <signal.h>

#include <algorithm>
#include <array>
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
#include "platform/json.h"
#include "sdk/apps/apps.h"
#include "sdk/zem/channel.h"

namespace {

using namespace std::chrono_literals;

platform::Signal stopping;

void usage() {
    fmt::print(stderr,
               "usage: zem apps [--attach SOCKET] [--json] [--repo DIR] [--repo-url URL] COMMAND\n"
               "  list                 installed apps and those the repository offers: versions, origin\n"
               "  check                refresh the repository view, then list\n"
               "  install NAME         install NAME, or update it to the newest version on the stream\n"
               "  remove NAME          uninstall NAME\n"
               "  stream [release|development]\n"
               "                       the stream followed for apps and the system (set it when named)\n"
               "  system               the system partition, and the newest release offered\n"
               "  system-update        download and install a newer system for the next start\n"
               "  system-keep N        keep N (0 to 16) previous systems\n"
               "  launch NAME [--once] [--png FILE] [--headless] [--network-answer allow|deny|ask] [ARGS...]\n"
               "                       start an app through the application service, as the launcher does;\n"
               "                       with no running system, in one booted for it (a PNG when headless)\n"
               "With no running system (its attach socket), one is booted for the command; --repo names the\n"
               "repository (made with zem repo) it follows and --repo-url where it is served, as the system\n"
               "sees this machine (https://10.0.2.2:8443 for zem repo serve).\n");
}

struct Command {
    std::string Attach = host::up::AttachPoint::DefaultPath();
    std::string Op;
    std::string Name;     // the app or stream the command names
    int64_t Count = 0;    // system-keep
    bool JSON = false;    // the replies as JSON
    std::string Repository, RepositoryURL;
    host::up::SessionOptions Session;
};

// zem's own options may stand anywhere after the command; every other
// argument after the app's name is the app's.
platform::Result<Command> parse(int argc, char** argv) {
    Command c;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--attach" && hasValue) c.Attach = argv[++i];
        else if (arg == "--repo" && hasValue) c.Repository = argv[++i];
        else if (arg == "--repo-url" && hasValue) c.RepositoryURL = argv[++i];
        else if (arg == "--json") c.JSON = true;
        else if (arg == "--png" && hasValue) c.Session.PNG = argv[++i];
        else if (arg == "--network-answer" && hasValue) c.Session.NetworkAnswer = argv[++i];
        else if (arg == "--once") c.Session.Once = true;
        else if (arg == "--headless") c.Session.Headless = true;
        else rest.emplace_back(arg);
    }
    if (rest.empty()) return platform::Fail(platform::Error::New("no command"));
    c.Op = rest[0];
    const bool plain = c.Op == "list" || c.Op == "check" || c.Op == "system" || c.Op == "system-update";
    if (plain && rest.size() == 1) return c;
    if ((c.Op == "install" || c.Op == "remove") && rest.size() == 2) {
        c.Name = rest[1];
        return c;
    }
    if (c.Op == "stream" && rest.size() <= 2) {
        if (rest.size() == 2) c.Name = rest[1];
        return c;
    }
    if (c.Op == "system-keep" && rest.size() == 2) {
        char* end = nullptr;
        c.Count = std::strtoll(rest[1].c_str(), &end, 10);
        if (*end == '\0' && !rest[1].empty()) return c;
    }
    if (c.Op == "launch" && rest.size() >= 2) {
        c.Session.App = rest[1];
        c.Session.Args.assign(rest.begin() + 2, rest.end());
        return c;
    }
    return platform::Fail(platform::Error::New(fmt::format("unknown command {:?}", fmt::join(rest, " "))));
}

// The app list as a table: installed version (its label; "image" for an
// app the system image brought) and the newest one offered.
void printApps(const apps::Reply& reply) {
    std::vector<std::array<std::string, 4>> rows{{"NAME", "TITLE", "INSTALLED", "LATEST"}};
    for (const auto& a : reply.Apps) {
        std::string latest = a.Latest.empty() ? "-" : a.Latest;
        if (a.Update()) latest += " (update)";
        rows.push_back({a.Name, a.Title, a.Installed.empty() ? "-" : a.Installed, latest});
    }
    std::array<size_t, 4> width{};
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], r[i].size());
    for (const auto& r : rows)
        fmt::print("{:<{}}  {:<{}}  {:<{}}  {}\n", r[0], width[0], r[1], width[1], r[2], width[2], r[3]);
    if (reply.Checked != platform::Time{})
        fmt::print("checked {}{}\n", platform::FormatRFC3339(reply.Checked), reply.Stale ? " (out of date)" : "");
    if (!reply.Stream.empty()) fmt::print("stream: {}\n", reply.Stream);
}

void printSystem(const apps::System& s) {
    fmt::print("running: Zem {} (version {}){}\n", s.Running.Name, s.Running.Version,
               s.Installed ? "" : ", not installed (no system partition)");
    for (const auto& image : s.Images) fmt::print("image: Zem {} (version {}) {}\n", image.Name, image.Version, image.State);
    fmt::print("keeps {} previous systems; stream: {}\n", s.Keep, s.Channel);
    if (s.Latest) fmt::print("offered: Zem {} (version {}), {} bytes\n", s.Latest->Name, s.Latest->Version, s.Size);
}

// What a request is called while it runs, for the progress lines.
std::string doing(const Command& c) {
    if (c.Op == "install") return "installing " + c.Name;
    if (c.Op == "check") return "checking the repository";
    if (c.Op == "system-update") return "updating the system";
    return "";
}

// One request of the apps protocol, with a line a second on standard error
// while a long one (a download) runs.
platform::Result<apps::Reply> request(zem::Channel channel, const Command& c) {
    const apps::Request r{.Op = c.Op, .Name = c.Name, .Count = c.Count};
    TRY(zem::WriteMsgWait(channel, apps::Marshal(r), {}));
    const std::string what = doing(c);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto ready = zem::Wait(channel, zem::SigReadable | zem::SigPeerClosed, std::chrono::nanoseconds(1s).count());
        if (ready || !ready.error().Is(zem::ErrTimedOut)) break;
        if (!what.empty())
            fmt::print(stderr, "zem apps: {}… {} s\n", what,
                       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    }
    std::vector<uint8_t> buf(16 << 20);
    zem::Received got = TRY(zem::ReadMsg(channel, buf, {}));
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), got.Bytes);
    if (c.JSON) fmt::print("{}\n", text);
    return platform::json::Unmarshal<apps::Reply>(text);
}

// The command on a system's application service.
int appsRequest(const Command& c, zem::Channel channel) {
    auto reply = request(channel, c);
    if (!reply) {
        fmt::print(stderr, "zem apps: {}\n", reply.error());
        return 1;
    }
    if (!c.JSON) {
        if (reply->System) printSystem(*reply->System);
        else printApps(*reply);
    }
    if (!reply->Error.empty()) {
        fmt::print(stderr, "zem apps: {}\n", reply->Error);
        return 1;
    }
    return 0;
}

constexpr std::string_view clientManifest = R"({"name":"zem-apps","title":"zem apps","permissions":["apps"]})";

// The command on a running system.
int attached(const Command& c) {
    if (c.Op != "launch") {
        auto channel = host::up::Attach(c.Attach, std::string(host::up::appsRequestPrefix) + std::string(clientManifest));
        if (!channel) {
            fmt::print(stderr, "zem apps: {}\n", channel.error());
            return 1;
        }
        return appsRequest(c, channel->Get());
    }
    auto launcher = host::up::Attach(c.Attach, host::up::launcherRequest);
    if (!launcher) {
        fmt::print(stderr, "zem apps: {}\n", launcher.error());
        return 1;
    }
    auto answer = host::up::Call(launcher->Get(), {.Op = "launch", .App = c.Session.App, .Args = c.Session.Args});
    if (!answer) {
        fmt::print(stderr, "zem apps: {}\n", answer.error());
        return 1;
    }
    if (!answer->Error.empty()) {
        fmt::print(stderr, "zem apps: cannot start {}: {}\n", c.Session.App, answer->Error);
        return 1;
    }
    fmt::print("zem apps: {} started (process {})\n", c.Session.App, answer->Process);
    return 0;
}

// A request in a system booted for it.
int booted(const Command& c) {
    const std::string scratch = fmt::format("/tmp/zem-apps-{}", ::getpid());
    std::filesystem::create_directories(scratch + "/var");
    int status = 1;
    {
        auto system = host::up::System::Boot({.Nics = {host::wire::ParseNicSpec("slirp").value()},
                                              .Root = scratch + "/var",
                                              .FilesAnswer = "deny",
                                              .NetworkAnswer = "deny",
                                              .PrintStatus = false,
                                              .AttachPath = scratch + "/up.sock",
                                              .NetworkProgram = ZEM_NETWORK_PROGRAM,
                                              .FilesProgram = ZEM_FILES_PROGRAM,
                                              .Image = ZEM_IMAGE_DIR,
                                              .AppsProgram = ZEM_APPS_PROGRAM,
                                              .Repository = c.Repository,
                                              .RepositoryURL = c.RepositoryURL});
        if (!system) {
            fmt::print(stderr, "zem apps: cannot boot: {}\n", system.error());
        } else {
            if (!(*system)->WaitUp(platform::After(20s), stopping))
                fmt::print(stderr, "zem apps: no network interface came up in 20 s\n");
            auto channel = (*system)->AppsClient(clientManifest);
            if (!channel) fmt::print(stderr, "zem apps: {}\n", channel.error());
            else status = appsRequest(c, channel->Get());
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
    if (host::up::Answers(c->Attach)) return attached(*c);
    host::up::StopOnSignals(stop, stopping);
    if (c->Op != "launch") return booted(*c);
    c->Session.Name = "zem apps";
    c->Session.NetworkProgram = ZEM_NETWORK_PROGRAM;
    c->Session.FilesProgram = ZEM_FILES_PROGRAM;
    c->Session.AppsProgram = ZEM_APPS_PROGRAM;
    c->Session.Image = ZEM_IMAGE_DIR;
    c->Session.Repository = c->Repository;
    c->Session.RepositoryURL = c->RepositoryURL;
    return host::up::RunApp(c->Session, stopping);
}
