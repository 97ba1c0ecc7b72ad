// The running system on this machine: the wires of the network devices, the
// services as processes, and the stand-ins they talk to.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/compositor/control.h"
#include "host/compositor/network_indicator.h"
#include "host/compositor/sdl_display.h"
#include "host/compositor/window_server.h"
#include "host/files/process.h"
#include "host/spawn/spawn.h"
#include "host/spawn/spawn_server.h"
#include "host/up/attach.h"
#include "host/up/launcher.h"
#include "host/wire/nic_spec.h"
#include "host/wire/slirp.h"
#include "host/wire/tap.h"
#include "platform/signal.h"
#include "platform/wait.h"

namespace host::up {

struct Options {
    std::vector<wire::NicSpec> Nics;  // default: one user-mode NAT device
    std::string Root;                 // the file service's folder
    std::string FilesAnswer;          // "allow" or "deny": permission requests to the file service
    // How apps' questions to use the network are answered: "allow", "deny",
    // "ask" (a prompt on the terminal) or empty (left unanswered).
    std::string NetworkAnswer;
    bool PrintStatus = true;  // indicator lines and answers to standard output
    std::string AttachPath;
    // The compositor's control socket; empty: "compositor.sock" beside the
    // attach socket.
    std::string ControlPath;
    std::string NetworkProgram;
    std::string FilesProgram;
    // Show the compositor's screen in a window when a display is there
    // (headless otherwise); with "ask", questions are answered there.
    bool Display = false;
    // Called when the person closed that window.
    std::function<void()> OnDisplayClosed;
    // The system image (host/image): the application service starts with
    // its apps, and the spawner trusts its keys. Empty: no application
    // service, and no apps.
    std::string Image;
    std::string AppsProgram;
    // The software repository the application service follows: a folder
    // made with zem repo (its first root is trusted, and its tls/ca.pem), and
    // the address it is served at, as the system sees it. Empty: the
    // service's built-in ones.
    std::string Repository;
    std::string RepositoryURL;
    // The launcher program a person starts apps from (host/launcher), in a
    // window of the compositor beside zem's own launch requests; empty: none.
    std::string LauncherProgram;
    // Launch the gallery app once the system is up.
    bool Gallery = false;
    // Told of every line apps write to standard output (on a task of the
    // system's); none: apps write to the system's own standard output.
    std::function<void(std::string_view)> AppLine;
    // Told of every app that ends.
    std::function<void(const spawn::EndedApp&)> AppEnded;
    // Extra environment entries for apps ("NAME=value").
    std::vector<std::string> AppEnv;
};

class System {
public:
    static platform::Result<std::unique_ptr<System>> Boot(Options options);
    ~System();  // ends every process it started

    pid_t NetworkPid() const { return network_->Pid(); }
    pid_t FilesPid() const { return files_->Pid(); }
    const std::string& AttachPath() const { return attach_->Path(); }
    const std::string& ControlPath() const { return control_->Path(); }
    // Whether the compositor's screen is a real window.
    bool Displayed() const { return display_ != nullptr; }
    // Waits until that window shows everything the compositor had when
    // called, or `deadline`; false then, or when there is no such window.
    bool SyncDisplay(platform::MonoTime deadline) { return display_ && display_->Sync(deadline); }
    // The gallery app, once launched (Options::gallery).
    std::optional<pid_t> GalleryPid() const { return galleryPid_; }
    // The launcher program, once started (Options::LauncherProgram).
    std::optional<pid_t> LauncherPid() const {
        return launcherProgram_ ? std::optional<pid_t>(launcherProgram_->Pid()) : std::nullopt;
    }
    // The launcher's stand-in on the application service's launch channel;
    // null without an image.
    Launcher* Apps() { return launcher_.get(); }
    // The apps' questions to use the network that nobody has answered.
    std::vector<network::Question> OpenQuestions() const { return questions_->List(); }
    // A channel to the application service for an app with the "apps"
    // permission: the app's end; the other goes with `manifest` on the
    // service's clients channel.
    platform::Result<zem::OwnedHandle> AppsClient(std::string_view manifest);

    // The compositor's window half: windowed apps started for this system
    // get their first start-up handle from NewClient.
    compositor::WindowServer& Compositor() { return *windows_; }
    // Waits until the network service ends; returns its exit status.
    platform::Result<int> WaitNetwork() { return network_->Wait(); }
    // The service that has ended, if one has ("network service" or "file
    // service"), and its exit status; does not wait.
    std::optional<std::pair<std::string, int>> Ended();
    // Ends every app the spawner started: each is asked to close its windows
    // first, and killed when it has not ended within a few seconds.
    void EndApps();
    // Whether the app of process `pid` runs.
    bool Running(pid_t pid) const;
    // The apps the spawner started that run, in the order they started.
    std::vector<spawn::RunningApp> RunningApps() const;
    // Waits until a status report shows an interface "up", or `deadline`;
    // true when one did.
    bool WaitUp(platform::MonoTime deadline) const { return up_.WaitUntil(deadline); }
    // The same, but giving up as soon as `stop` fires.
    bool WaitUp(platform::MonoTime deadline, const platform::Signal& stop) const {
        return platform::WaitAny({up_, stop}, deadline) == 0;
    }
    // The file service it booted: windowed apps started for this system
    // connect to it for their files.
    host::files::ServiceProcess& Files() { return *files_; }

private:
    System() = default;
    platform::Result<wire::DeviceEnd> makeDevice(const wire::NicSpec& spec);
    platform::Status startApps(Options& options);
    platform::Status startLauncher(const Options& options);
    // An app's end of a new channel to the network service, the other end
    // sent there with the app's manifest.
    platform::Result<zem::OwnedHandle> networkChannel(std::span<const uint8_t> manifest);
    // A channel for one client of zem's apps commands: the client's end.
    platform::Result<zem::OwnedHandle> launcherSession();

    std::vector<std::unique_ptr<wire::SlirpWire>> slirps_;
    std::vector<std::unique_ptr<wire::TapWire>> taps_;
    zem::OwnedHandle connections_, status_;  // the host's ends
    std::unique_ptr<host::files::ServiceProcess> files_;
    std::optional<spawn::Process> network_;
    std::unique_ptr<AttachPoint> attach_;
    platform::Signal up_;  // fired by the first report with an interface up
    // The compositor's network half (host/compositor) on the status channel.
    std::thread compositor_;
    // Its window half and control socket.
    std::unique_ptr<compositor::WindowServer> windows_;
    std::unique_ptr<compositor::ControlSocket> control_;
    std::shared_ptr<compositor::OpenQuestions> questions_;
    std::unique_ptr<compositor::SdlDisplay> display_;  // none when headless
    // The application service, the spawner that starts its apps, and the
    // launcher's stand-in on its launch channel.
    std::unique_ptr<spawn::Spawner> spawner_;
    std::thread spawnTask_;
    std::optional<spawn::Process> apps_;
    zem::OwnedHandle clients_;  // the host's end of the application service's clients channel
    // Set once the launcher and the clients channel are there (attached
    // clients may ask before).
    std::atomic<bool> appsStarted_{false};
    std::thread appsLog_;  // relays its standard error, telling the launcher of failed starts
    std::thread appOutput_;  // hands apps' lines to Options::AppLine
    std::unique_ptr<Launcher> launcher_;
    std::optional<spawn::Process> launcherProgram_;
    std::optional<pid_t> galleryPid_;
    // The sessions of zem's apps commands: their channels (shut down at the
    // end) and tasks.
    std::mutex sessionsMu_;
    std::vector<std::pair<zem::Channel, std::thread>> sessions_;
};

}  // namespace host::up
