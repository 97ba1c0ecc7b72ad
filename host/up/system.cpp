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
    zem::OwnedHandle Host, Service;
};

platform::Result<ChannelPair> newChannel() {
    auto ends = TRY(zem::NewChannel());
    return ChannelPair{zem::OwnedHandle(ends.first), zem::OwnedHandle(ends.second)};
}

// The system image's packages, queued on a new channel as the image would
// hand them over: one message per app, its package in a memory object.
platform::Result<zem::OwnedHandle> queuePackages(const host::image::Image& image) {
    auto ends = TRY(newChannel());
    for (const auto& app : image.Apps) {
        if (app.Package.empty()) continue;
        zem::OwnedHandle memory(TRY(zem::CreateMemory(app.Package.size())));
        {
            zem::Mapping view = TRY(zem::Mapping::Map(memory.Get(), int64_t(app.Package.size()), true));
            std::memcpy(view.data(), app.Package.data(), app.Package.size());
        }
        const zem::Handle attached[] = {memory.Get()};
        TRY(zem::WriteMsgWait(ends.Host.Get(), platform::json::Marshal(zem::abi::Package{app.Name, int64_t(app.Package.size())}),
                              attached));
        (void)memory.Release();  // the service's now
    }
    return std::move(ends.Service);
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
    if (!o.Repository.empty()) {
        const std::filesystem::path dir(o.Repository);
        env.push_back("ZEM_APPS_TRUSTED_ROOT=" + (dir / "public" / "1.root.json").string());
        env.push_back("ZEM_NET_CACERT=" + (dir / "tls" / "ca.pem").string());
    }
    if (!o.RepositoryURL.empty()) env.push_back("ZEM_APPS_REPOSITORY=" + o.RepositoryURL);
    return env;
}

}  // namespace

platform::Result<zem::OwnedHandle> System::AppsClient(std::string_view manifest) {
    if (!appsStarted_.load(std::memory_order_acquire)) return platform::Fail(errAppsStarting);
    auto ends = TRY(newChannel());
    const zem::Handle service[] = {ends.Service.Get()};
    TRY(zem::WriteMsg(clients_.Get(), manifest, service));
    (void)ends.Service.Release();  // the application service's now
    return std::move(ends.Host);
}

platform::Result<zem::OwnedHandle> System::networkChannel(std::span<const uint8_t> manifest) {
    auto ends = TRY(newChannel());
    const zem::Handle service[] = {ends.Service.Get()};
    TRY(zem::WriteMsg(connections_.Get(), manifest, service));
    (void)ends.Service.Release();  // the network service's now
    return std::move(ends.Host);
}

platform::Status System::startApps(Options& options) {
    const auto image = TRY(host::image::Load(options.Image));
    // The launcher first: the spawner tells it of every app it starts.
    auto launch = TRY(newChannel());
    launcher_ = std::make_unique<Launcher>(std::move(launch.Host));
    std::vector<codesign::PublicKey> trusted = image.Trusted;
    // Apps of the repository the system follows are signed with its
    // development key.
    if (!options.Repository.empty()) {
        auto developer = repo::Repository(options.Repository).Key(repo::developmentKey);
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
        .Env = options.AppEnv,
        .Ended = options.AppEnded,
        .Started = [this](const spawn::RunningApp& app) { launcher_->Started(app.Name, app.Pid); },
    };
    if (options.AppLine) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("cannot make a pipe"));
        platform::Fd read(out[0]);
        spawning.Output = platform::Fd(out[1]);
        appOutput_ = std::thread([fd = std::move(read), line = options.AppLine]() mutable {
            forEachLine(std::move(fd), line);
        });
    }
    spawner_ = TRY(spawn::Spawner::New(std::move(spawning)));
    auto spawnChannel = TRY(newChannel());
    spawnTask_ = std::thread([this, ch = std::move(spawnChannel.Host)] { (void)spawner_->Serve(ch.Get()); });

    spawn::Program apps{.Path = options.AppsProgram};
    apps.Handles.push_back(std::move(launch.Service));
    apps.Handles.push_back(TRY(files_->Connect("apps")));
    auto clients = TRY(newChannel());
    clients_ = std::move(clients.Host);
    spawn::StartupMessage m{.Names = {"spawn", "packages", "clients", "network"}};
    m.Attached.push_back(std::move(spawnChannel.Service));
    m.Attached.push_back(TRY(queuePackages(image)));
    m.Attached.push_back(std::move(clients.Service));
    constexpr std::string_view appsManifest = R"({"name":"apps","permissions":["network"]})";
    m.Attached.push_back(TRY(networkChannel(std::span(reinterpret_cast<const uint8_t*>(appsManifest.data()),
                                                      appsManifest.size()))));
    apps.Message = std::move(m);
    apps.Env = repositoryEnvironment(options);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Fail(platform::Error::New("cannot make a pipe"));
    platform::Fd logRead(fds[0]), logWrite(fds[1]);
    apps.StderrFd = logWrite.Get();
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
    TRY(launcher_->Front(std::move(front.Host)));
    spawn::Program p{.Path = options.LauncherProgram};
    p.Handles.push_back(TRY(windows_->NewClient("launcher")));
    p.Handles.push_back(TRY(files_->Connect("launcher")));
    spawn::StartupMessage m{.Names = {"launch"}};
    m.Attached.push_back(std::move(front.Service));
    p.Message = std::move(m);
    launcherProgram_ = TRY(spawn::Spawn(std::move(p)));
    return platform::Ok();
}

platform::Result<wire::DeviceEnd> System::makeDevice(const wire::NicSpec& spec) {
    if (spec.Kind == wire::NicSpec::Kind::Tap) {
        auto tap = TRY(wire::TapWire::Open(spec.TapName, spec.How));
        wire::DeviceEnd end = tap->Take();
        taps_.push_back(std::move(tap));
        return end;
    }
    auto slirp = TRY(wire::SlirpWire::Start(wire::SlirpOptions{spec.How, spec.Forwards}));
    wire::DeviceEnd end = slirp->Take();
    slirps_.push_back(std::move(slirp));
    return end;
}

platform::Result<std::unique_ptr<System>> System::Boot(Options options) {
    std::unique_ptr<System> s(new System());
    // The compositor comes first: its control socket refuses to start a
    // second system where one runs.
    s->windows_ = std::make_unique<compositor::WindowServer>(compositor::ServerOptions{.Print = options.PrintStatus});
    std::string control = options.ControlPath;
    if (control.empty()) control = (std::filesystem::path(options.AttachPath).parent_path() / "compositor.sock").string();
    auto questions = std::make_shared<compositor::OpenQuestions>();
    s->questions_ = questions;
    s->control_ = TRY(compositor::ControlSocket::Listen(control, *s->windows_, questions));
    if (options.Display)
        s->display_ = compositor::ShowScreen(*s->windows_,
                                             {.Questions = questions, .OnClose = options.OnDisplayClosed},
                                             options.PrintStatus);
    auto connections = TRY(newChannel());
    auto status = TRY(newChannel());
    s->files_ = TRY(host::files::ServiceProcess::Start(host::files::ProcessOptions{
        .Program = options.FilesProgram, .Root = options.Root, .Answer = options.FilesAnswer}));
    zem::OwnedHandle files = TRY(s->files_->Connect("network"));

    spawn::Program network;
    network.Path = options.NetworkProgram;
    network.Handles.push_back(std::move(connections.Service));
    network.Handles.push_back(std::move(status.Service));
    network.Handles.push_back(std::move(files));
    for (const auto& spec : options.Nics) {
        wire::DeviceEnd dev = TRY(s->makeDevice(spec));
        TRY(host::kernel::RegisterDevice(dev.FD.Get(), dev.Info));
        network.Handles.emplace_back(static_cast<zem::Handle>(dev.FD.Release()));
    }
    s->connections_ = std::move(connections.Host);
    s->status_ = std::move(status.Host);
    s->network_ = TRY(spawn::Spawn(std::move(network)));
    compositor::AnswerPolicy policy = compositor::AnswerPolicy::Leave;
    if (!options.NetworkAnswer.empty()) policy = TRY(compositor::ParseAnswerPolicy(options.NetworkAnswer));
    // Without a terminal nobody sees a prompt: questions stay open for the
    // control socket's "answer" instead of being refused.
    compositor::NetworkOptions::LineReader readLine;
    if (::isatty(STDIN_FILENO)) readLine = compositor::TerminalLine;
    // A window on a display is where the person is asked: its panel shows
    // the open questions with Allow and Deny.
    if (s->display_ && policy == compositor::AnswerPolicy::Ask) policy = compositor::AnswerPolicy::Leave;
    std::string answerCommand = "./zem ui";
    if (control != compositor::DefaultControlPath()) answerCommand += " --socket " + control;
    s->compositor_ = std::thread([raw = s.get(), policy, print = options.PrintStatus, readLine, questions,
                                  answerCommand] {
        compositor::ServeNetwork(raw->status_.Get(), {.Policy = policy,
                                                      .ReadLine = readLine,
                                                      .Open = questions,
                                                      .AnswerCommand = answerCommand,
                                                      .OnStatus =
                                                          [raw](const network::Status& st) {
                                                              for (const auto& i : st.Interfaces)
                                                                  if (i.State == "up") raw->up_.Fire();
                                                              if (raw->display_)
                                                                  raw->display_->SetIndicator(
                                                                      compositor::Indicator(st));
                                                          },
                                                      .Print = print});
    });
    // Attached clients reach the network as soon as it runs; the apps'
    // requests once the application service has started.
    AttachPoint::Services services{.Windows = [raw = s.get()] { return raw->windows_->NewClient("attached app"); }};
    if (!options.Image.empty()) {
        services.Launcher = [raw = s.get()] { return raw->launcherSession(); };
        services.Apps = [raw = s.get()](std::string_view manifest) { return raw->AppsClient(manifest); };
    }
    s->attach_ = TRY(AttachPoint::Listen(options.AttachPath, s->connections_.Get(), std::move(services)));
    if (!options.Image.empty()) {
        TRY(s->startApps(options));
        s->appsStarted_.store(true, std::memory_order_release);
        if (!options.LauncherProgram.empty()) TRY(s->startLauncher(options));
    }
    if (options.Gallery) {
        if (!s->launcher_) return platform::Fail(platform::Error::New("the gallery is an app of the system image: no image"));
        s->galleryPid_ = TRY(s->launcher_->Launch("gallery", {}, platform::After(std::chrono::seconds(30))));
    }
    return s;
}

platform::Result<zem::OwnedHandle> System::launcherSession() {
    if (!appsStarted_.load(std::memory_order_acquire)) return platform::Fail(errAppsStarting);
    auto ends = TRY(newChannel());
    std::lock_guard lock(sessionsMu_);
    const zem::Channel ours = ends.Host.Get();
    sessions_.emplace_back(ours, std::thread([this, ch = std::move(ends.Host)]() mutable {
                               ServeAppsCommands(std::move(ch), *launcher_);
                           }));
    return std::move(ends.Service);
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
    for (const auto& w : windows_->Windows()) (void)windows_->CloseWindow(w.ID);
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
