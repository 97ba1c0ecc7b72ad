#include "host/up/system.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>

#include "host/compositor/network_indicator.h"
#include "host/image/image.h"
#include "host/repo/repository.h"
#include "host/kernel/device.h"
#include "host/up/apps_control.h"
#include "platform/json.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"

namespace host::up {
namespace {

struct ChannelPair {
    zem::OwnedHandle host, service;
};

platform::Result<ChannelPair> newChannel() {
    auto ends = TRY(zem::NewChannel());
    return ChannelPair{zem::OwnedHandle(ends.first), zem::OwnedHandle(ends.second)};
}

// The system image's packages, queued on a new channel as the image would
// hand them over: one message per app, its package in a memory object.
platform::Result<zem::OwnedHandle> queuePackages(const host::image::Image& image) {
    auto ends = TRY(newChannel());
    for (const auto& app : image.apps) {
        if (app.package.empty()) continue;
        zem::OwnedHandle memory(TRY(zem::CreateMemory(app.package.size())));
        {
            zem::Mapping view = TRY(zem::Mapping::Map(memory.Get(), int64_t(app.package.size()), true));
            std::memcpy(view.data(), app.package.data(), app.package.size());
        }
        const zem::Handle attached[] = {memory.Get()};
        TRY(zem::WriteMsgWait(ends.host.Get(), platform::json::Marshal(zem::abi::Package{app.name, int64_t(app.package.size())}),
                              attached));
        (void)memory.Release();  // the service's now
    }
    return std::move(ends.service);
}

// Hands each line `fd` carries to `line`, until its end.
void forEachLine(platform::Fd fd, const std::function<void(std::string_view)>& line) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            const std::string l = partial.substr(0, end);
            partial.erase(0, end + 1);
            line(l);
        }
    }
}

const platform::Error errAppsStarting = platform::Error::New("the application service is still starting");

// Where the application service finds its repository on this machine.
std::vector<std::string> repositoryEnvironment(const Options& o) {
    std::vector<std::string> env;
    if (!o.repository.empty()) {
        const std::filesystem::path dir(o.repository);
        env.push_back("ZEM_APPS_TRUSTED_ROOT=" + (dir / "public" / "1.root.json").string());
        env.push_back("ZEM_NET_CACERT=" + (dir / "tls" / "ca.pem").string());
    }
    if (!o.repositoryURL.empty()) env.push_back("ZEM_APPS_REPOSITORY=" + o.repositoryURL);
    return env;
}

}  // namespace

platform::Result<zem::OwnedHandle> System::AppsClient(std::string_view manifest) {
    if (!appsStarted_.load(std::memory_order_acquire)) return platform::Fail(errAppsStarting);
    auto ends = TRY(newChannel());
    const zem::Handle service[] = {ends.service.Get()};
    TRY(zem::WriteMsg(clients_.Get(), manifest, service));
    (void)ends.service.Release();  // the application service's now
    return std::move(ends.host);
}

platform::Result<zem::OwnedHandle> System::networkChannel(std::span<const uint8_t> manifest) {
    auto ends = TRY(newChannel());
    const zem::Handle service[] = {ends.service.Get()};
    TRY(zem::WriteMsg(connections_.Get(), manifest, service));
    (void)ends.service.Release();  // the network service's now
    return std::move(ends.host);
}

platform::Status System::startApps(Options& options) {
    const auto image = TRY(host::image::Load(options.image));
    // The launcher first: the spawner tells it of every app it starts.
    auto launch = TRY(newChannel());
    launcher_ = std::make_unique<Launcher>(std::move(launch.host));
    std::vector<codesign::PublicKey> trusted = image.trusted;
    // Apps of the repository the system follows are signed with its
    // development key.
    if (!options.repository.empty()) {
        auto developer = repo::Repository(options.repository).Key(repo::DevelopmentKey);
        if (!developer) return platform::Fail(developer.error().Wrap("the repository's development key"));
        trusted.push_back(developer->Public());
    }
    spawn::SpawnerOptions spawning{
        .Trusted = std::move(trusted),
        .Compositor = [this](const std::string& app) { return windows_->NewClient(app); },
        .Files = [this](const std::string& app) { return files_->Connect(app); },
        .Network = [this](std::span<const uint8_t> manifest) { return networkChannel(manifest); },
        .Apps =
            [this](std::span<const uint8_t> manifest) {
                return AppsClient(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
            },
        .Env = options.appEnv,
        .Ended = options.appEnded,
        .Started = [this](const spawn::RunningApp& app) { launcher_->Started(app.Name, app.Pid); },
    };
    if (options.appLine) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("cannot make a pipe"));
        platform::Fd read(out[0]);
        spawning.Output = platform::Fd(out[1]);
        appOutput_ = std::thread([fd = std::move(read), line = options.appLine]() mutable {
            forEachLine(std::move(fd), line);
        });
    }
    spawner_ = TRY(spawn::Spawner::New(std::move(spawning)));
    auto spawnChannel = TRY(newChannel());
    spawnTask_ = std::thread([this, ch = std::move(spawnChannel.host)] { (void)spawner_->Serve(ch.Get()); });

    spawn::Program apps{.path = options.appsProgram};
    apps.handles.push_back(std::move(launch.service));
    apps.handles.push_back(TRY(files_->Connect("apps")));
    auto clients = TRY(newChannel());
    clients_ = std::move(clients.host);
    spawn::StartupMessage m{.names = {"spawn", "packages", "clients", "network"}};
    m.attached.push_back(std::move(spawnChannel.service));
    m.attached.push_back(TRY(queuePackages(image)));
    m.attached.push_back(std::move(clients.service));
    constexpr std::string_view appsManifest = R"({"name":"apps","permissions":["network"]})";
    m.attached.push_back(TRY(networkChannel(std::span(reinterpret_cast<const uint8_t*>(appsManifest.data()),
                                                      appsManifest.size()))));
    apps.message = std::move(m);
    apps.env = repositoryEnvironment(options);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("cannot make a pipe"));
    platform::Fd logRead(fds[0]), logWrite(fds[1]);
    apps.stderrFd = logWrite.Get();
    apps_ = TRY(spawn::Spawn(std::move(apps)));
    appsLog_ = std::thread([this, fd = std::move(logRead)]() mutable {
        // Relayed to standard error, and a failed start told to the launcher.
        forEachLine(std::move(fd), [this](std::string_view l) {
            fmt::print(stderr, "{}\n", l);
            launcher_->ServiceLine(l);
        });
    });
    return platform::Ok();
}

platform::Status System::startLauncher(const Options& options) {
    auto front = TRY(newChannel());
    // Before it starts: the registry is waiting for it on the channel.
    TRY(launcher_->Front(std::move(front.host)));
    spawn::Program p{.path = options.launcherProgram};
    p.handles.push_back(TRY(windows_->NewClient("launcher")));
    p.handles.push_back(TRY(files_->Connect("launcher")));
    spawn::StartupMessage m{.names = {"launch"}};
    m.attached.push_back(std::move(front.service));
    p.message = std::move(m);
    launcherProgram_ = TRY(spawn::Spawn(std::move(p)));
    return platform::Ok();
}

platform::Result<wire::DeviceEnd> System::makeDevice(const wire::NicSpec& spec) {
    if (spec.kind == wire::NicSpec::Kind::Tap) {
        auto tap = TRY(wire::TapWire::Open(spec.tapName, spec.how));
        wire::DeviceEnd end = tap->Take();
        taps_.push_back(std::move(tap));
        return end;
    }
    auto slirp = TRY(wire::SlirpWire::Start(wire::SlirpOptions{spec.how, spec.forwards}));
    wire::DeviceEnd end = slirp->Take();
    slirps_.push_back(std::move(slirp));
    return end;
}

platform::Result<std::unique_ptr<System>> System::Boot(Options options) {
    std::unique_ptr<System> s(new System());
    // The compositor comes first: its control socket refuses to start a
    // second system where one runs.
    s->windows_ = std::make_unique<compositor::WindowServer>(compositor::ServerOptions{.print = options.printStatus});
    std::string control = options.controlPath;
    if (control.empty()) control = (std::filesystem::path(options.attachPath).parent_path() / "compositor.sock").string();
    auto questions = std::make_shared<compositor::OpenQuestions>();
    s->questions_ = questions;
    s->control_ = TRY(compositor::ControlSocket::Listen(control, *s->windows_, questions));
    if (options.display)
        s->display_ = compositor::ShowScreen(*s->windows_,
                                             {.questions = questions, .onClose = options.onDisplayClosed},
                                             options.printStatus);
    auto connections = TRY(newChannel());
    auto status = TRY(newChannel());
    s->files_ = TRY(host::files::ServiceProcess::Start(host::files::ProcessOptions{
        .program = options.filesProgram, .root = options.root, .answer = options.filesAnswer}));
    zem::OwnedHandle files = TRY(s->files_->Connect("network"));

    spawn::Program network;
    network.path = options.networkProgram;
    network.handles.push_back(std::move(connections.service));
    network.handles.push_back(std::move(status.service));
    network.handles.push_back(std::move(files));
    for (const auto& spec : options.nics) {
        wire::DeviceEnd dev = TRY(s->makeDevice(spec));
        TRY(host::kernel::RegisterDevice(dev.fd.Get(), dev.info));
        network.handles.emplace_back(static_cast<zem::Handle>(dev.fd.Release()));
    }
    s->connections_ = std::move(connections.host);
    s->status_ = std::move(status.host);
    s->network_ = TRY(spawn::Spawn(std::move(network)));
    compositor::AnswerPolicy policy = compositor::AnswerPolicy::Leave;
    if (!options.networkAnswer.empty()) policy = TRY(compositor::ParseAnswerPolicy(options.networkAnswer));
    // Without a terminal nobody sees a prompt: questions stay open for the
    // control socket's "answer" instead of being refused.
    compositor::NetworkOptions::LineReader readLine;
    if (::isatty(STDIN_FILENO)) readLine = compositor::TerminalLine;
    // A window on a display is where the person is asked: its panel shows
    // the open questions with Allow and Deny.
    if (s->display_ && policy == compositor::AnswerPolicy::Ask) policy = compositor::AnswerPolicy::Leave;
    std::string answerCommand = "./zem ui";
    if (control != compositor::DefaultControlPath()) answerCommand += " --socket " + control;
    s->compositor_ = std::thread([raw = s.get(), policy, print = options.printStatus, readLine, questions,
                                  answerCommand] {
        compositor::ServeNetwork(raw->status_.Get(), {.policy = policy,
                                                      .readLine = readLine,
                                                      .open = questions,
                                                      .answerCommand = answerCommand,
                                                      .onStatus =
                                                          [raw](const network::Status& st) {
                                                              for (const auto& i : st.Interfaces)
                                                                  if (i.State == "up") raw->up_.Fire();
                                                              if (raw->display_)
                                                                  raw->display_->SetIndicator(
                                                                      compositor::Indicator(st));
                                                          },
                                                      .print = print});
    });
    // Attached clients reach the network as soon as it runs; the apps'
    // requests once the application service has started.
    AttachPoint::Services services{.windows = [raw = s.get()] { return raw->windows_->NewClient("attached app"); }};
    if (!options.image.empty()) {
        services.launcher = [raw = s.get()] { return raw->launcherSession(); };
        services.apps = [raw = s.get()](std::string_view manifest) { return raw->AppsClient(manifest); };
    }
    s->attach_ = TRY(AttachPoint::Listen(options.attachPath, s->connections_.Get(), std::move(services)));
    if (!options.image.empty()) {
        TRY(s->startApps(options));
        s->appsStarted_.store(true, std::memory_order_release);
        if (!options.launcherProgram.empty()) TRY(s->startLauncher(options));
    }
    if (options.gallery) {
        if (!s->launcher_) return platform::Fail(platform::Error::New("the gallery is an app of the system image: no image"));
        s->galleryPid_ = TRY(s->launcher_->Launch("gallery", {}, platform::After(std::chrono::seconds(30))));
    }
    return s;
}

platform::Result<zem::OwnedHandle> System::launcherSession() {
    if (!appsStarted_.load(std::memory_order_acquire)) return platform::Fail(errAppsStarting);
    auto ends = TRY(newChannel());
    std::lock_guard lock(sessionsMu_);
    const zem::Channel ours = ends.host.Get();
    sessions_.emplace_back(ours, std::thread([this, ch = std::move(ends.host)]() mutable {
                               ServeAppsCommands(std::move(ch), *launcher_);
                           }));
    return std::move(ends.service);
}

bool System::Running(pid_t pid) const {
    if (!spawner_) return false;
    for (const auto& app : spawner_->Running())
        if (app.Pid == pid) return true;
    return false;
}

std::vector<spawn::RunningApp> System::RunningApps() const {
    if (!spawner_) return {};
    return spawner_->Running();
}

void System::EndApps() {
    if (!spawner_) return;
    // Asked to close their windows, apps end; the spawner kills the rest.
    for (const auto& w : windows_->Windows()) (void)windows_->CloseWindow(w.id);
    (void)spawner_->WaitAll(std::chrono::seconds(5));
    // So does the launcher, whose window closed with theirs.
    if (launcherProgram_ && !launcherProgram_->Wait(std::chrono::seconds(5))) {
        (void)launcherProgram_->Kill();
        (void)launcherProgram_->Wait();
    }
}

System::~System() {
    EndApps();
    display_.reset();
    attach_.reset();
    {
        // zem's apps commands still attached see their channel end.
        std::lock_guard lock(sessionsMu_);
        for (auto& [ch, task] : sessions_) ::shutdown(static_cast<int>(ch), SHUT_RDWR);
    }
    for (auto& [ch, task] : sessions_) task.join();
    if (apps_) {
        (void)apps_->Kill();
        (void)apps_->Wait();
    }
    if (appsLog_.joinable()) appsLog_.join();
    launcher_.reset();
    if (spawnTask_.joinable()) {
        // The service's end of the spawn channel went with it: Serve ends.
        spawnTask_.join();
    }
    spawner_.reset();  // kills the apps that did not end; their output's pipe closes
    if (appOutput_.joinable()) appOutput_.join();
    if (network_) {
        // Closing its connections ends the service once its sockets have
        // delivered what their apps wrote last; it is killed only if that
        // takes too long.
        connections_.Reset();
        if (!network_->Wait(std::chrono::seconds(10))) {
            (void)network_->Kill();
            (void)network_->Wait();
        }
    }
    // The service's end of the status channel went with it: the compositor's
    // loop sees the channel closed and ends.
    if (compositor_.joinable()) compositor_.join();
    files_.reset();  // its clients are gone: it ends when its connections close
    control_.reset();
    windows_.reset();  // closes the windowed apps' channels
}

std::optional<std::pair<std::string, int>> System::Ended() {
    using std::chrono::milliseconds;
    if (network_) {
        if (auto st = network_->Wait(milliseconds(0))) return std::pair{std::string("network service"), *st};
    }
    if (files_) {
        if (auto st = files_->Wait(milliseconds(0))) return std::pair{std::string("file service"), *st};
    }
    if (apps_) {
        if (auto st = apps_->Wait(milliseconds(0))) return std::pair{std::string("application service"), *st};
    }
    return std::nullopt;
}

}  // namespace host::up
