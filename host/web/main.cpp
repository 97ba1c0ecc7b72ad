// zem-web: boots the whole system and opens the web reader in it, launched
// from the system image through the application service as the launcher
// would. Without a display the compositor is headless: after every load the
// reader's window is written as a PNG file. Without an address the reader
// opens a small demo site served from this machine.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "host/up/app_session.h"
#include "host/up/foreground.h"
#include "platform/http/testing/http_server.h"
#include "platform/signal.h"

namespace {

using namespace std::chrono_literals;
using platform::http::testing::Server;

// Ctrl-C and SIGTERM fire `stopping`: while the system boots, the boot ends
// and the system is stopped in order; once the reader runs, it is ended, and
// its end ends this program in the same order.
platform::Signal stopping;

struct Options {
    std::string Address;
    std::string NetworkAnswer = "ask";
    std::string PNG;
    bool Once = false;
    bool Headless = false;  // no real window even where a display is
};

void usage() {
    fmt::print(stderr, "usage: zem web [ADDRESS] [--network-answer allow|deny|ask] [--once] [--png FILE] [--headless]\n");
}

platform::Result<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--network-answer" && hasValue) o.NetworkAnswer = argv[++i];
        else if (arg == "--png" && hasValue) o.PNG = argv[++i];
        else if (arg == "--once") o.Once = true;
        else if (arg == "--headless") o.Headless = true;
        else if (!arg.starts_with("--") && o.Address.empty()) o.Address = arg;
        else return platform::Fail(platform::Error::New(fmt::format("unknown argument {:?}", std::string(arg))));
    }
    if (o.NetworkAnswer != "allow" && o.NetworkAnswer != "deny" && o.NetworkAnswer != "ask") {
        return platform::Fail(platform::Error::New("--network-answer is allow, deny or ask"));
    }
    return o;
}

// The demo site: every file of the folder at its name, over plain HTTP on
// loopback, which the system reaches through the user-mode network's gateway.
platform::Result<std::unique_ptr<Server>> serveDemo(const std::string& folder) {
    auto server = TRY(Server::Start("127.0.0.1"));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        const auto answer = [body](const auto&, int conn, const auto&) {
            Server::Respond(conn, "200 OK", {{"Content-Type", "text/html; charset=utf-8"}}, body);
        };
        server->Handle("/" + entry.path().filename().string(), answer);
        if (entry.path().filename() == "index.html") server->Handle("/", answer);
    }
    return server;
}

int run(const Options& o) {
    std::unique_ptr<Server> demo;
    std::string address = o.Address;
    if (address.empty()) {
        auto server = serveDemo(ZEM_WEB_DEMO_SITE);
        if (!server) {
            fmt::print(stderr, "zem web: demo site: {}\n", server.error());
            return 1;
        }
        demo = std::move(*server);
        address = fmt::format("http://10.0.2.2:{}/index.html", demo->Port());
        fmt::print("zem web: the demo site is served at {} (127.0.0.1:{} on this machine)\n", address, demo->Port());
    }
    return host::up::RunApp({.App = "web",
                             .Args = {address},
                             .NetworkAnswer = o.NetworkAnswer,
                             .PNG = o.PNG.empty() ? std::filesystem::absolute("web.png").string() : o.PNG,
                             .Once = o.Once,
                             .Headless = o.Headless,
                             .Name = "zem web",
                             .NetworkProgram = ZEM_NETWORK_PROGRAM,
                             .FilesProgram = ZEM_FILES_PROGRAM,
                             .AppsProgram = ZEM_APPS_PROGRAM,
                             .Image = ZEM_IMAGE_DIR,
                             .LauncherProgram = ZEM_LAUNCHER_PROGRAM},
                            stopping);
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = host::up::StartForeground();
    auto o = parse(argc, argv);
    if (!o) {
        fmt::print(stderr, "zem web: {}\n", o.error());
        usage();
        return 2;
    }
    host::up::StopOnSignals(stop, stopping);
    return run(*o);
}
