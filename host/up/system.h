// The running system on this machine: the wires of the network devices, the
// services as processes, and the stand-ins they talk to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/compositor/control.h"
#include "host/compositor/sdl_display.h"
#include "host/compositor/window_server.h"
#include "host/files/process.h"
#include "host/spawn/spawn.h"
#include "host/up/attach.h"
#include "host/wire/nic_spec.h"
#include "host/wire/slirp.h"
#include "host/wire/tap.h"
#include "platform/signal.h"
#include "platform/wait.h"

namespace host::up {

struct Options {
    std::vector<wire::NicSpec> nics;  // default: one user-mode NAT device
    std::string root;                 // the file service's folder
    std::string filesAnswer;          // "allow" or "deny": permission requests to the file service
    // How apps' questions to use the network are answered: "allow", "deny",
    // "ask" (a prompt on the terminal) or empty (left unanswered).
    std::string networkAnswer;
    bool printStatus = true;  // indicator lines and answers to standard output
    std::string attachPath;
    // The compositor's control socket; empty: "compositor.sock" beside the
    // attach socket.
    std::string controlPath;
    std::string networkProgram;
    std::string filesProgram;
    // Show the compositor's screen in a window when a display is there
    // (headless otherwise); with "ask", questions are answered there.
    bool display = false;
    // Called when the person closed that window.
    std::function<void()> onDisplayClosed;
    // A windowed app started beside the system (its path; none when empty),
    // on a compositor window channel and a file service connection.
    std::string gallery;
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
    // The app started beside the system, if any.
    std::optional<pid_t> GalleryPid() const {
        return gallery_ ? std::optional<pid_t>(gallery_->Pid()) : std::nullopt;
    }
    // The compositor's window half: windowed apps started for this system
    // get their first start-up handle from NewClient.
    compositor::WindowServer& Compositor() { return *windows_; }
    // Waits until the network service ends; returns its exit status.
    platform::Result<int> WaitNetwork() { return network_->Wait(); }
    // The service that has ended, if one has ("network service" or "file
    // service"), and its exit status; does not wait.
    std::optional<std::pair<std::string, int>> Ended();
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
    std::unique_ptr<compositor::SdlDisplay> display_;  // none when headless
    std::optional<spawn::Process> gallery_;
};

}  // namespace host::up
