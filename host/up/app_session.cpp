#include "host/up/app_session.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/compositor/control.h"
#include "host/up/foreground.h"
#include "host/up/system.h"

namespace host::up {
namespace {

using namespace std::chrono_literals;

// The app's process while it may be signalled: cleared under the lock
// before the session ends, so that its id, once free for another process,
// is never signalled.
std::mutex appMu;
pid_t appPid = 0;

void setApp(pid_t pid) {
    std::lock_guard lock(appMu);
    appPid = pid;
}

// A folder for the booted system's files and sockets, removed at the end.
struct Scratch {
    std::string Path;
    ~Scratch() {
        std::error_code ignored;
        if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
};

// The web reader's progress lines ("web: " and a status other than
// "Loading ...") end a load: that is when its window is worth a picture.
// Other apps are pictured once they have drawn.
bool loadEnded(std::string_view app, std::string_view line) {
    const std::string prefix = std::string(app) + ": ";
    return line.starts_with(prefix) && !line.starts_with(prefix + "Loading ");
}

// Whether the reader's line for an ended load tells of a server's answer
// ("HOST · 200 OK · ..."); any HTTP status counts, as for curl. A refused
// question, an address that is none and a failed connection do not.
bool answered(std::string_view app, std::string_view line) {
    line.remove_prefix(std::min(line.size(), app.size() + 2));
    const size_t dot = line.find(" \u00b7 ");
    if (dot == std::string_view::npos || dot == 0 || line.substr(0, dot).find(' ') != std::string_view::npos) return false;
    const std::string_view status = line.substr(dot + std::string_view(" \u00b7 ").size());
    return status.size() > 4 && std::isdigit(static_cast<unsigned char>(status[0])) &&
           std::isdigit(static_cast<unsigned char>(status[1])) && std::isdigit(static_cast<unsigned char>(status[2])) &&
           status[3] == ' ';
}

std::optional<compositor::WindowInfo> appWindow(System& system, const std::string& app) {
    for (const auto& w : system.Compositor().Windows())
        if (w.Client == app) return w;
    return std::nullopt;
}

// Writes the app's window as it looks once its last change has been drawn
// and it has settled (a new page scrolls back to its top in a short
// animation, a frame every few milliseconds).
platform::Status snapshot(System& system, const std::string& app, const std::string& png) {
    auto& server = system.Compositor();
    const auto deadline = platform::After(20s);
    std::optional<compositor::WindowInfo> w;
    while (!(w = appWindow(system, app)) && server.WaitWindows(server.Windows().size() + 1, deadline)) {
    }
    if (!w) return platform::Fail(platform::Error::New(fmt::format("{} opened no window", app)));
    // The change was made before its line was written: the next frame shows
    // it, or the one after it when a frame was being drawn already; or the
    // frame that shows it came before the line, and none follows. A frame
    // takes far less than the second allowed for it here.
    uint64_t frames = w->Frames + 1;
    server.WaitFrames(w->ID, frames, platform::After(1s));
    const auto giveUp = platform::After(5s);
    while (server.WaitFrames(w->ID, ++frames, std::min(platform::After(300ms), giveUp))) {
    }
    auto image = TRY(server.WindowImage(w->ID));
    return compositor::WriteImage(image, png);
}

}  // namespace

void StopApp() {
    std::lock_guard lock(appMu);
    if (appPid > 0) ::kill(appPid, SIGTERM);
}

void StopOnSignals(const sigset_t& stop, platform::Signal& stopping) {
    std::thread([stop, &stopping] {
        for (;;) {
            int sig = 0;
            sigwait(&stop, &sig);
            stopping.Fire();
            StopApp();
        }
    }).detach();
}

int RunApp(const SessionOptions& o, platform::Signal& stopping) {
    Scratch scratch{fmt::format("/tmp/zem-{}-{}", o.App, ::getpid())};
    std::filesystem::create_directories(scratch.Path + "/var");

    // What the session waits for: the app's progress lines and its end.
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::optional<pid_t> started;
    bool ended = false;
    Options up{.Nics = {wire::ParseNicSpec("slirp").value()},
               .Root = scratch.Path + "/var",
               .FilesAnswer = "deny",
               .NetworkAnswer = o.NetworkAnswer,
               .PrintStatus = o.NetworkAnswer == "ask",
               .AttachPath = scratch.Path + "/up.sock",
               .NetworkProgram = o.NetworkProgram,
               .FilesProgram = o.FilesProgram,
               .Display = !o.Headless,
               .OnDisplayClosed = [&stopping] {
                   stopping.Fire();
                   StopApp();
               },
               .Image = o.Image,
               .AppsProgram = o.AppsProgram,
               .Repository = o.Repository,
               .RepositoryURL = o.RepositoryURL,
               .LauncherProgram = o.LauncherProgram,
               .AppLine =
                   [&](std::string_view l) {
                       std::lock_guard lock(mu);
                       lines.emplace_back(l);
                       changed.notify_all();
                   },
               .AppEnded =
                   [&](const spawn::EndedApp& app) {
                       std::lock_guard lock(mu);
                       if (started && app.Pid == *started) ended = true;
                       changed.notify_all();
                   }};
    if (const char* roots = std::getenv("ZEM_NET_CACERT"); roots && *roots)
        up.AppEnv.push_back(fmt::format("ZEM_NET_CACERT={}", roots));
    fmt::print("{}: booting the system (file service, compositor, network service over the user-mode network, "
               "application service)\n",
               o.Name);
    auto system = System::Boot(std::move(up));
    if (!system) {
        fmt::print(stderr, "{}: cannot boot: {}\n", o.Name, system.error());
        return 1;
    }
    const std::string ui = UiCommand(**system);
    fmt::print("{}: the compositor's control socket is {}: {} snapshot FILE.png [WINDOW] | windows |"
               " click X Y | key HIDCODE | wheel DX DY\n",
               o.Name, (*system)->ControlPath(), ui);
    if (!(*system)->WaitUp(platform::After(20s), stopping)) {
        if (stopping.Fired()) return 130;
        fmt::print(stderr, "{}: no network interface came up in 20 s\n", o.Name);
    }

    auto pid = (*system)->Apps()->Launch(o.App, o.Args, platform::After(30s));
    if (!pid) {
        fmt::print(stderr, "{}: cannot start {}: {}\n", o.Name, o.App, pid.error());
        return 1;
    }
    {
        std::lock_guard lock(mu);
        started = *pid;
        // An app that ended before this line was known by its process
        // number only to the spawner.
        if (!(*system)->Running(*pid)) ended = true;
    }
    setApp(*pid);
    // A stop that came while the app started found no app to end.
    if (stopping.Fired()) StopApp();

    // On a real display the window is there to see: a PNG is written only
    // when asked for.
    const bool writePNG = !(*system)->Displayed() || !o.PNG.empty() || o.Once;
    const std::string png = o.PNG.empty() ? std::filesystem::absolute(o.App + ".png").string() : o.PNG;
    const auto picture = [&]() -> bool {
        if (auto st = snapshot(**system, o.App, png); !st) {
            fmt::print(stderr, "{}: snapshot: {}\n", o.Name, st.error());
            return false;
        }
        fmt::print("{}: the window is in {}\n", o.Name, png);
        return true;
    };
    // The web reader is pictured after each load; other apps once they
    // have drawn.
    const bool reader = o.App == "web";
    int status = reader ? 1 : 0;
    if (writePNG && !reader) {
        status = picture() ? 0 : 1;
        if (o.Once) StopApp();
    }
    // With --once and nobody to answer the app's question to use the
    // network, the session would wait for ever.
    std::chrono::seconds answerWait = o.AnswerWait;
    if (const char* wait = std::getenv("ZEM_ANSWER_WAIT"); wait && *wait) answerWait = std::chrono::seconds(std::atoi(wait));
    const auto onceLimit = platform::After(answerWait);
    bool unanswered = false;
    for (;;) {
        std::unique_lock lock(mu);
        const bool woke = changed.wait_until(lock, onceLimit, [&] { return !lines.empty() || ended; });
        if (!woke) {
            if (o.Once && !unanswered && !(*system)->OpenQuestions().empty()) {
                unanswered = true;
                fmt::print(stderr,
                           "{}: nobody answered {}'s question to use the network in {} s; answer it on a terminal,"
                           " with {} answer ID allow, or start with --network-answer allow\n",
                           o.Name, o.App, answerWait.count(), ui);
                StopApp();
            }
            changed.wait(lock, [&] { return !lines.empty() || ended; });
        }
        if (lines.empty()) break;  // the app ended
        const std::string l = std::move(lines.front());
        lines.pop_front();
        lock.unlock();
        fmt::print("{}\n", l);
        if (!reader || !loadEnded(o.App, l)) continue;
        status = answered(o.App, l) ? 0 : 1;
        if (!writePNG) continue;
        if (!picture()) {
            status = 1;
            break;
        }
        if (o.Once) break;
    }
    StopApp();
    setApp(0);
    (*system)->EndApps();
    if (stopping.Fired()) return 130;
    if (unanswered) return 1;
    return status;
}

}  // namespace host::up
