/*
 * Runs zem up as a child process and zem apps commands against it. boot() starts the system and
 * waits until clients can attach; Stop ends it and clears up_, so a null up_ means no system is
 * running. Commands build on each other: StartApps adds the program and socket, Apps waits for the
 * result, and Request and LaunchAndEnd work on what Apps returns. The scratch folder holds both
 * the system's state and the socket that connects the two sides.
 */
#include "tests/apps/testing/zem_system.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/json.h"

namespace apps::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Result<std::unique_ptr<ZemSystem>> ZemSystem::Boot(Options options) {
    std::unique_ptr<ZemSystem> s(new ZemSystem(std::move(options)));
    // Made here and not in boot(), which Reboot also calls: a later boot finds the folder with its
    // state in place.
    fs::create_directories(s->options_.Scratch / "var");
    TRY(s->boot());
    return s;
}

ZemSystem::~ZemSystem() {
    if (up_) (void)Stop();
}

std::string ZemSystem::attach() const { return (options_.Scratch / "up.sock").string(); }

platform::Status ZemSystem::boot() {
    // Headless, there is nobody to answer the question about using the network, so the answer is
    // given in advance.
    std::vector<std::string> argv = {ZEM_UP_PROGRAM, "--headless", "--root", (options_.Scratch / "var").string(),
                                     "--attach", attach(), "--network-answer", "allow"};
    if (!options_.Repository.empty()) argv.insert(argv.end(), {"--repo", options_.Repository.string()});
    if (!options_.RepositoryURL.empty()) argv.insert(argv.end(), {"--repo-url", options_.RepositoryURL});
    up_ = TRY(interop::PipedProcess::Start(argv));
    // This line of output tells that commands can attach. On failure up_ stays set, so the
    // destructor still stops the process when Boot gives up.
    if (auto st = up_->WaitForOutput("clients attach at", interop::In(60s)); !st) {
        return platform::Fail(st.error().Wrap(fmt::format("zem up did not come up: {}", up_->Err())));
    }
    return platform::Ok();
}

platform::Result<int> ZemSystem::Stop() {
    if (!up_) return platform::Fail(platform::Error::New("zem up is not running"));
    up_->Signal(SIGTERM);
    auto status = up_->Finish(interop::In(60s));
    // Cleared even when the process didn't finish in time. Out, Err and Up dereference up_, so
    // read what you need from them before stopping.
    up_.reset();
    return status;
}

platform::Status ZemSystem::Reboot() {
    // TRY gives up only when Stop itself fails. A nonzero exit status is still a result, and the
    // system is booted again.
    if (up_) TRY(Stop());
    return boot();
}

platform::Result<std::unique_ptr<interop::PipedProcess>> ZemSystem::StartApps(std::vector<std::string> args) const {
    // Goes in front of the caller's words: {"list"} becomes the program, --attach, the socket,
    // list.
    args.insert(args.begin(), {ZEM_APPS_PROGRAM, "--attach", attach()});
    return interop::PipedProcess::Start(args);
}

AppsCommand ZemSystem::Apps(std::vector<std::string> args) const {
    AppsCommand c;
    auto p = StartApps(std::move(args));
    if (!p) {
        c.Err = p.error().Message();
        return c;
    }
    auto status = (*p)->Finish(interop::In(300s));
    // -1 stands for a command that didn't finish within 300 s, as it does for one that couldn't be
    // started.
    c.Status = status ? *status : -1;
    c.Out = (*p)->Out();
    c.Err = (*p)->Err();
    return c;
}

AppsCommand ZemSystem::LaunchAndEnd(const std::string& name) const {
    AppsCommand c = Apps({"launch", name});
    // "zem apps: NAME started (process PID)"
    const auto at = c.Out.find("(process ");
    if (c.Status == 0 && at != std::string::npos) {
        // "(process " is 9 characters long and atoi stops at the bracket, so "(process 4321)"
        // gives 4321.
        const pid_t pid = pid_t(std::atoi(c.Out.c_str() + at + 9));
        // The check matters: kill with 0 signals the caller's whole process group, and with -1
        // every process it may signal.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    return c;
}

AppsCommand ZemSystem::Request(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    AppsCommand c = Apps(std::move(args));
    // Output that doesn't decode leaves Reply empty, so check it before use; Status, Out and Err
    // are still filled in.
    if (auto r = platform::json::Unmarshal<apps::Reply>(c.Out)) c.Reply = std::move(*r);
    return c;
}

fs::path ZemSystem::Data() const {
    const passwd* pw = ::getpwuid(::geteuid());
    return options_.Scratch / "var" / "users" / (pw ? pw->pw_name : "user") / "data" / "apps";
}

fs::path ZemSystem::SystemPartition() const { return options_.Scratch / "var" / "system"; }

// Goes through /proc and needs both the executable and the repository address to match, so the
// service of another system running on this machine isn't taken for this one.
pid_t ZemSystem::AppsPid() const {
    const std::string mark = "ZEM_APPS_REPOSITORY=" + options_.RepositoryURL;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // For a process that has ended or may not be inspected, read_symlink gives an empty path,
        // which doesn't match, and the search goes on.
        if (fs::read_symlink(e.path() / "exe", ec) != fs::path(ZEM_APPS_SERVICE)) continue;
        std::ifstream env(e.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << env.rdbuf();
        const std::string all = text.str();
        // environ holds entries separated by null bytes. Comparing a whole entry, not a prefix,
        // keeps an address ending in :443 from matching one ending in :4431. The last entry may
        // lack its null byte, which is what the npos cases handle.
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            if (all.compare(at, (end == std::string::npos ? all.size() : end) - at, mark) == 0) return pid_t(std::stoi(name));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return -1;
}

}  // namespace apps::testing
