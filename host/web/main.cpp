// zem-web: boots the whole system and opens the web reader in it. Without a
// display the compositor is headless: after every load the reader's window
// is written as a PNG file. Without an address the reader opens a small demo
// site served from this machine.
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

#include "host/compositor/control.h"
#include "host/spawn/spawn.h"
#include "host/up/attach.h"
#include "host/up/foreground.h"
#include "host/up/system.h"
#include "platform/fd.h"
#include "platform/http/testing/http_server.h"
#include "platform/signal.h"
#include "sdk/zem/channel.h"

namespace {

using namespace std::chrono_literals;
using platform::http::testing::Server;

// Ctrl-C and SIGTERM fire `stopping`: while the system boots, the boot ends
// and the system is stopped in order; once the reader runs, it is ended, and
// its end ends this program in the same order.
platform::Signal stopping;
// The reader's process id while it may be signalled: cleared under the lock
// before the process is reaped, so that its id, once free for another
// process, is never signalled.
std::mutex readerMu;
pid_t readerPid = 0;

void requestStop() {
    stopping.Fire();
    std::lock_guard lock(readerMu);
    if (readerPid > 0) ::kill(readerPid, SIGTERM);
}

void setReader(pid_t pid) {
    std::lock_guard lock(readerMu);
    readerPid = pid;
}

constexpr std::string_view kManifest = R"({"name":"web","title":"Web","permissions":["network"]})";

struct Options {
    std::string address;
    std::string networkAnswer = "ask";
    std::string png;
    bool once = false;
    bool headless = false;  // no real window even where a display is
};

void usage() {
    fmt::print(stderr, "usage: zem web [ADDRESS] [--network-answer allow|deny|ask] [--once] [--png FILE] [--headless]\n");
}

platform::Result<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--network-answer" && hasValue) o.networkAnswer = argv[++i];
        else if (arg == "--png" && hasValue) o.png = argv[++i];
        else if (arg == "--once") o.once = true;
        else if (arg == "--headless") o.headless = true;
        else if (!arg.starts_with("--") && o.address.empty()) o.address = arg;
        else return platform::Fail(platform::Error::New(fmt::format("unknown argument {:?}", std::string(arg))));
    }
    if (o.networkAnswer != "allow" && o.networkAnswer != "deny" && o.networkAnswer != "ask") {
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

// A folder for the booted system's files and sockets, removed at the end.
struct Scratch {
    std::string path;
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// The reader's progress lines arrive on a pipe: each finished load ("web: "
// and a status other than "Loading ...") is when a snapshot is due.
bool loadEnded(std::string_view line) {
    return line.starts_with("web: ") && !line.starts_with("web: Loading ");
}

platform::Result<host::spawn::Process> startReader(host::up::System& system, const std::string& address,
                                                   platform::Fd& progress) {
    auto network = TRY(host::up::Attach(system.AttachPath(), kManifest));
    host::spawn::Program app{.path = ZEM_WEB_PROGRAM};
    app.handles.push_back(TRY(system.Compositor().NewClient("web")));
    app.handles.push_back(TRY(system.Files().Connect("web")));
    host::spawn::StartupMessage m{.args = {address}, .names = {"network"}};
    m.attached.push_back(std::move(network));
    app.message = std::move(m);
    if (const char* roots = std::getenv("ZEM_NET_CACERT"); roots && *roots) {
        app.env.push_back(fmt::format("ZEM_NET_CACERT={}", roots));
    }

    // The reader's standard output is the pipe while it starts.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("cannot make a pipe"));
    progress = platform::Fd(fds[0]);
    platform::Fd writeEnd(fds[1]);
    std::fflush(stdout);
    platform::Fd saved(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    ::dup2(writeEnd.Get(), 1);
    auto process = host::spawn::Spawn(std::move(app));
    ::dup2(saved.Get(), 1);
    return process;
}

// The reader's window, once it is open.
std::optional<host::compositor::WindowInfo> readerWindow(host::up::System& system) {
    for (const auto& w : system.Compositor().Windows()) {
        if (w.title == "Web") return w;
    }
    return std::nullopt;
}

// Writes the window as it looks once the last load has been drawn and the
// window has settled (a new page scrolls back to its top in a short
// animation, a frame every few milliseconds).
platform::Status snapshot(host::up::System& system, const std::string& png) {
    auto& server = system.Compositor();
    if (!server.WaitWindows(1, platform::After(20s))) return platform::Fail(platform::Error::New("no window opened"));
    auto w = readerWindow(system);
    if (!w) return platform::Fail(platform::Error::New("the reader's window is not open"));
    // The load's states were set before its line was written: the next frame
    // shows them, or the one after it when a frame was being drawn already.
    uint64_t frames = w->frames + 1;
    server.WaitFrames(w->id, frames, platform::After(10s));
    const auto giveUp = platform::After(5s);
    while (server.WaitFrames(w->id, ++frames, std::min(platform::After(300ms), giveUp))) {
    }
    auto image = TRY(server.WindowImage(w->id));
    return host::compositor::WriteImage(image, png);
}

int run(const Options& o) {
    Scratch scratch{fmt::format("/tmp/zem-web-{}", ::getpid())};
    std::filesystem::create_directories(scratch.path + "/var");

    std::unique_ptr<Server> demo;
    std::string address = o.address;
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

    host::up::Options up{.nics = {host::wire::ParseNicSpec("slirp").value()},
                         .root = scratch.path + "/var",
                         .filesAnswer = "deny",
                         .networkAnswer = o.networkAnswer,
                         .printStatus = o.networkAnswer == "ask",
                         .attachPath = scratch.path + "/up.sock",
                         .networkProgram = ZEM_NETWORK_PROGRAM,
                         .filesProgram = ZEM_FILES_PROGRAM,
                         .display = !o.headless,
                         // Closing the screen's window stops everything, as Ctrl-C does.
                         .onDisplayClosed = requestStop};
    fmt::print("zem web: booting the system (file service, compositor, network service over the user-mode network)\n");
    auto system = host::up::System::Boot(up);
    if (!system) {
        fmt::print(stderr, "zem web: cannot boot: {}\n", system.error());
        return 1;
    }
    const std::string ui = host::up::UiCommand(**system);
    fmt::print("zem web: the compositor's control socket is {}: {} snapshot FILE.png [WINDOW] | windows |"
               " click X Y | key HIDCODE | wheel DX DY\n",
               (*system)->ControlPath(), ui);
    if (!(*system)->WaitUp(platform::After(20s), stopping)) {
        if (stopping.Fired()) return 130;
        fmt::print(stderr, "zem web: no network interface came up in 20 s\n");
    }

    platform::Fd progress;
    auto reader = startReader(**system, address, progress);
    if (!reader) {
        fmt::print(stderr, "zem web: cannot start the reader: {}\n", reader.error());
        return 1;
    }
    setReader(reader->Pid());
    // A stop that came while the reader started found no reader to end.
    if (stopping.Fired()) (void)reader->Kill(SIGTERM);
    // On a real display the window is there to see: a PNG is written only
    // when asked for.
    const bool writePNG = !(*system)->Displayed() || !o.png.empty() || o.once;
    const std::string png = o.png.empty() ? std::filesystem::absolute("web.png").string() : o.png;
    FILE* lines = ::fdopen(progress.Release(), "r");
    char* line = nullptr;
    size_t capacity = 0;
    int status = 1;
    for (ssize_t n; (n = ::getline(&line, &capacity, lines)) > 0;) {
        std::string_view l(line, size_t(n));
        if (l.ends_with('\n')) l.remove_suffix(1);
        fmt::print("{}\n", l);
        if (!loadEnded(l)) continue;
        status = 0;
        if (!writePNG) continue;
        if (auto st = snapshot(**system, png); !st) {
            fmt::print(stderr, "zem web: snapshot: {}\n", st.error());
            status = 1;
            break;
        }
        fmt::print("zem web: the window is in {}\n", png);
        if (o.once) break;
    }
    std::free(line);
    std::fclose(lines);
    (void)reader->Kill(SIGTERM);
    setReader(0);
    auto ended = reader->Wait(5s);
    if (stopping.Fired()) return 130;
    if (status != 0 && ended) fmt::print(stderr, "zem web: the reader ended with status {}\n", *ended);
    return status;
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
    std::thread([stop] {
        for (;;) {
            int sig = 0;
            sigwait(&stop, &sig);
            requestStop();
        }
    }).detach();
    return run(*o);
}
