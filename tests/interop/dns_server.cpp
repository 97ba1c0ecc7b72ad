#include "tests/interop/dns_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "tests/interop/dnsmasq.h"

namespace interop {

namespace {

// Waits up to `ms` for the process behind the pidfd to end; true when it has.
bool endsWithin(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

platform::Result<std::unique_ptr<DNSServer>> DNSServer::Start(const host::testing::Netns& ns,
                                                             const std::string& ifname,
                                                             const std::vector<std::string>& records) {
    if (::access(dnsmasqProgram, X_OK) != 0)
        return platform::Fail(platform::Error::New(fmt::format("{} is not installed", dnsmasqProgram)));
    std::unique_ptr<DNSServer> d(new DNSServer());
    char dir[] = "/tmp/zem-dns-XXXXXX";
    if (!::mkdtemp(dir)) return platform::Fail(platform::Error::New("mkdtemp failed"));
    d->dir_ = dir;

    std::string command = fmt::format(
        "{} --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --interface={} --port=53 "
        "--pid-file={}/pid --log-facility={}/log --log-queries --user=root",
        dnsmasqProgram, ifname, d->dir_, d->dir_);
    for (const auto& r : records) command += " '" + r + "'";
    // The daemon's parent returns only once the server has bound its port,
    // or with the reason it could not.
    auto started = ns.Exec(command + " 2>&1");
    if (started.Status != 0)
        return platform::Fail(platform::Error::New(fmt::format("dnsmasq did not start: {}", started.Output)));
    std::ifstream pidFile(d->dir_ + "/pid");
    if (!(pidFile >> d->pid_) || d->pid_ <= 0)
        return platform::Fail(platform::Error::New("dnsmasq wrote no pid file"));
    d->pidfd_ = platform::Fd(int(::syscall(SYS_pidfd_open, d->pid_, 0)));
    return d;
}

DNSServer::~DNSServer() {
    // Signals go through the pidfd, so a reused pid is never hit.
    auto signal = [&](int sig) { ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0); };
    if (pidfd_.Valid()) {
        signal(SIGTERM);
        if (!endsWithin(pidfd_.Get(), 5000)) signal(SIGKILL);
    } else if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
    }
    if (!dir_.empty()) host::testing::Run(fmt::format("rm -rf {}", dir_));
}

std::string DNSServer::Log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool DNSServer::WaitForLog(const std::string& pattern, std::chrono::milliseconds within) const {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + within;
    platform::Fd watch(::inotify_init1(IN_CLOEXEC));
    if (!watch.Valid() || ::inotify_add_watch(watch.Get(), (dir_ + "/log").c_str(), IN_MODIFY) < 0) return false;
    // Watching first, then reading: a write in between still wakes the poll.
    while (!std::regex_search(Log(), re)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{watch.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
        char events[4096];
        (void)::read(watch.Get(), events, sizeof events);
    }
    return true;
}

}  // namespace interop
