#include "host/up/system.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "host/kernel/device.h"
#include "host/compositor/network_indicator.h"
#include "sdk/zem/channel.h"

namespace host::up {
namespace {

struct ChannelPair {
    zem::OwnedHandle host, service;
};

platform::Result<ChannelPair> newChannel() {
    auto ends = TRY(zem::NewChannel());
    return ChannelPair{zem::OwnedHandle(ends.first), zem::OwnedHandle(ends.second)};
}

}  // namespace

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
    s->attach_ = TRY(AttachPoint::Listen(options.attachPath, s->connections_.Get(),
                                         [raw = s.get()] { return raw->windows_->NewClient("attached app"); }));
    if (!options.gallery.empty()) {
        spawn::Program gallery;
        gallery.path = options.gallery;
        gallery.handles.push_back(TRY(s->windows_->NewClient("gallery")));
        gallery.handles.push_back(TRY(s->files_->Connect("gallery")));
        s->gallery_ = TRY(spawn::Spawn(std::move(gallery)));
    }
    return s;
}

System::~System() {
    if (gallery_) {
        // Asked to close its window, the app ends; it is killed only if it
        // does not.
        for (const auto& w : windows_->Windows())
            if (w.client == "gallery") (void)windows_->CloseWindow(w.id);
        if (!gallery_->Wait(std::chrono::seconds(5))) {
            (void)gallery_->Kill();
            (void)gallery_->Wait();
        }
    }
    display_.reset();
    attach_.reset();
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
    return std::nullopt;
}

}  // namespace host::up
