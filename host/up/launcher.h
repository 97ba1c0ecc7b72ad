// The launcher's stand-in: it holds the application service's launch
// channel, keeps the app registry the service sends on it, sends launch
// requests, and tells whoever asked how a launch went. The service answers
// no launch request; the outcome is learnt from the spawner (the app
// started) or from the service's log line ("apps: starting NAME: why").
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest/manifest.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/zem/handle.h"

namespace host::up {

extern const platform::Error ErrNoAnswer;  // "launch: no sign of the app starting"

class Launcher {
public:
    // Reads the registry messages on `launch` (taken over) on a task of its
    // own until the channel closes.
    explicit Launcher(zem::OwnedHandle launch);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // The manifests of the registry last received; waits for the first
    // until `deadline`.
    platform::Result<std::vector<manifest::Manifest>> Registry(platform::MonoTime deadline);

    // Asks for `app` to be started with `args` and waits until it started
    // (its process number) or did not (the service's reason), at most until
    // `deadline`.
    platform::Result<pid_t> Launch(std::string_view app, const std::vector<std::string>& args,
                                   platform::MonoTime deadline);

    // Makes `front`, a channel to the launcher program a person sees, a
    // second holder of the launch channel: it gets every registry message
    // (the last one at once) and its launch requests go on to the service,
    // read on a task of their own. One front at a time.
    platform::Status Front(zem::OwnedHandle front);

    // What tells the outcome: the spawner started `app`; a line the service
    // wrote to standard error (a failed start is told to its waiter, or,
    // with nobody waiting here, to the launcher program).
    void Started(const std::string& app, pid_t pid);
    void ServiceLine(std::string_view line);

private:
    struct Outcome {
        std::optional<platform::Result<pid_t>> Result;
    };
    void readRegistry();
    void readFront();
    void sendFront();
    // Hands a registry message to the front's sender.
    void toFront(std::string_view message);
    void settle(const std::string& app, platform::Result<pid_t> result);

    zem::OwnedHandle launch_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<std::vector<manifest::Manifest>> registry_;
    bool closed_ = false;
    // The launches waiting for their outcome, oldest first, by app.
    std::map<std::string, std::deque<std::shared_ptr<Outcome>>> waiting_;
    std::thread reader_;
    // The launcher program's channel, the last registry message and whether
    // it is still to go there, and the tasks that send it and read the
    // program's requests.
    std::mutex frontMu_;
    std::condition_variable frontChanged_;
    zem::OwnedHandle front_;
    std::string lastRegistry_;
    bool frontPending_ = false;
    std::deque<std::string> frontNotes_;  // launches of the program's that failed
    bool frontClosing_ = false;
    std::thread frontReader_, frontSender_;
};

}  // namespace host::up
