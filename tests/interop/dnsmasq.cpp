/*
 * Runs dnsmasq as a child process inside a network namespace and ties it to one object. Start
 * forks and hands that object the pid, a pidfd for bounded waits and the folder dnsmasq writes to.
 * The destructor also runs when Start returns early, so it acts only on the fields already set.
 */
#include "tests/interop/dnsmasq.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace interop {

namespace {

// Waits up to `ms` for the process behind the pidfd to end; true when it has.
bool endsWithin(int pidfd, int ms) {
    // A pidfd polls readable once its process ends, reaped or not; a time-out or a poll error
    // counts as not ended.
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

platform::Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const host::testing::Netns& ns, const std::string& ifname,
                                                         const std::string& range) {
    if (::access(dnsmasqProgram, X_OK) != 0)
        return platform::Fail(platform::Error::New(fmt::format("{} is not installed", dnsmasqProgram)));
    std::unique_ptr<Dnsmasq> d(new Dnsmasq());
    char dir[] = "/tmp/zem-dnsmasq-XXXXXX";
    if (!::mkdtemp(dir)) return platform::Fail(platform::Error::New("mkdtemp failed"));
    d->dir_ = dir;

    std::vector<std::string> args = {
        "/usr/sbin/ip", "netns", "exec", ns.Name(), dnsmasqProgram,
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--bind-interfaces",
        "--interface=" + ifname,
        "--dhcp-range=" + range,
        "--dhcp-leasefile=" + d->dir_ + "/leases",
        "--pid-file=" + d->dir_ + "/pid",
        "--log-facility=" + d->dir_ + "/log",
        "--log-dhcp",
        "--user=root",  // the lease file lives in the test's private folder
    };
    // These pointers borrow the buffers of args, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // ip replaces itself with dnsmasq, which stays in the foreground, so this pid becomes the
    // server's own.
    pid_t pid = ::fork();
    if (pid < 0) return platform::Fail(platform::Error::New("fork failed"));
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    d->pid_ = pid;
    d->pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
    // A bad option or a port in use ends it at once.
    if (d->pidfd_ >= 0 && endsWithin(d->pidfd_, 300)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Already reaped: the destructor must not signal or wait for a number that may be reused.
        d->pid_ = -1;
        return platform::Fail(platform::Error::New(fmt::format("dnsmasq ended at start: {}", d->Log())));
    }
    return d;
}

Dnsmasq::~Dnsmasq() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Until waitpid reaps the child its pid cannot be reused. Without a pidfd, SIGKILL follows
        // at once.
        if (pidfd_ < 0 || !endsWithin(pidfd_, 5000)) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!dir_.empty()) host::testing::Run(fmt::format("rm -rf {}", dir_));
}

std::string Dnsmasq::Log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace interop
