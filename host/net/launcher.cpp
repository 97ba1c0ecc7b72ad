#include "host/net/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "host/spawn/spawn.h"
#include "host/up/attach.h"
#include "host/up/system.h"
#include "platform/fd.h"
#include "sdk/zem/channel.h"

namespace host::net {
namespace {

using namespace std::chrono_literals;

// How long a booted system may take to lease its first address.
constexpr auto upLimit = 20s;

// A folder under /tmp for a booted system's files and attach socket,
// removed with everything in it.
class Scratch {
public:
    static platform::Result<Scratch> Make() {
        std::string t = "/tmp/zem-net-XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) return platform::Fail(platform::Error::New("cannot make a folder in /tmp"));
        return Scratch(t);
    }
    Scratch(Scratch&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    explicit Scratch(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

// Terminal signals go to the app, which ends and lets the launcher end the
// system it booted; the launcher itself takes them only through sigwait.
class SignalForwarder {
public:
    SignalForwarder() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { forward(); });
    }
    ~SignalForwarder() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    void SetApp(pid_t pid) {
        app_ = pid;
        if (int s = pending_.exchange(0); s != 0) ::kill(pid, s);
    }
    void AppEnded() { app_ = 0; }

private:
    void forward() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set_, &sig) != 0 || sig == SIGUSR1) return;
            if (pid_t pid = app_.load(); pid > 0) ::kill(pid, sig);
            else pending_ = sig;  // the app is not running yet: it gets it at start
        }
    }
    sigset_t set_;
    std::atomic<pid_t> app_{0};
    std::atomic<int> pending_{0};
    std::thread thread_;
};

// While it lives, this process's standard output is its standard error, so
// that services started meanwhile log there and never into the output of the
// command (a body being downloaded to standard output, say).
class ServiceLogsToStderr {
public:
    ServiceLogsToStderr() : saved_(::fcntl(1, F_DUPFD_CLOEXEC, 3)) { ::dup2(2, 1); }
    ~ServiceLogsToStderr() {
        if (saved_.Valid()) ::dup2(saved_.Get(), 1);
    }

private:
    platform::Fd saved_;
};

platform::Result<int> runApp(const LaunchOptions& o, zem::OwnedHandle service, SignalForwarder& signals) {
    spawn::Program app;
    app.Path = o.AppProgram;
    // Positions 0 and 1 belong to services this app is not given: channels
    // whose other end is closed.
    for (int i = 0; i < 2; i++) {
        auto [ours, theirs] = TRY(zem::NewChannel());
        zem::OwnedHandle closed(ours);
        app.Handles.emplace_back(theirs);
    }
    spawn::StartupMessage m{.Args = o.Command, .Names = {"network"}};
    m.Attached.push_back(std::move(service));
    app.Message = std::move(m);
    auto process = TRY(spawn::Spawn(std::move(app)));
    signals.SetApp(process.Pid());
    auto status = process.Wait();
    signals.AppEnded();
    return status;
}

// Boots a system of its own for one command and runs it there.
platform::Result<int> runBooted(const LaunchOptions& o, SignalForwarder& signals) {
    Scratch scratch = TRY(Scratch::Make());
    up::Options system{.Nics = o.Nics,
                       .Root = scratch.Path() + "/var",
                       .FilesAnswer = "deny",
                       .NetworkAnswer = "allow",  // the user asked for this command
                       .PrintStatus = false,
                       .AttachPath = scratch.Path() + "/up.sock",
                       .NetworkProgram = o.NetworkProgram,
                       .FilesProgram = o.FilesProgram};
    if (system.Nics.empty()) {
        // A listener is reached from this machine through the same port.
        const bool listens = o.Command.size() == 2 && o.Command[0] == "listen";
        system.Nics.push_back(
            TRY(wire::ParseNicSpec(listens ? fmt::format("slirp,fwd=tcp:{0}:{0}", o.Command[1]) : "slirp")));
    }
    std::filesystem::create_directories(system.Root);
    auto s = [&] {
        ServiceLogsToStderr logs;
        return up::System::Boot(system);
    }();
    if (!s) return platform::Fail(s.error());
    auto& booted = *s;
    if (!booted->WaitUp(platform::After(upLimit)))
        fmt::print(stderr, "zem net: no interface came up within {} s\n", upLimit.count());
    auto service = TRY(up::Attach(booted->AttachPath(), manifestText));
    return runApp(o, std::move(service), signals);
}

}  // namespace

platform::Result<int> Launch(const LaunchOptions& o) {
    SignalForwarder signals;
    const std::string path = o.AttachPath.empty() ? up::AttachPoint::DefaultPath() : o.AttachPath;
    // Remembered answers belong to a running system: a system booted for
    // the command would show its own empty settings.
    const bool settings = !o.Command.empty() && o.Command[0] == "answers";
    auto service = up::Attach(path, settings ? settingsManifest : manifestText);
    if (service) return runApp(o, std::move(*service), signals);
    if (settings) return platform::Fail(service.error().Wrap("answers are kept by a running system (./zem up)"));
    // A path named on purpose must answer; the default one may be absent.
    if (!o.AttachPath.empty()) return platform::Fail(service.error());
    return runBooted(o, signals);
}

}  // namespace host::net
