#include "host/spawn/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/kernel/device.h"
#include "host/kernel/startup.h"
#include "platform/json.h"
#include "sdk/startup/message.h"
#include "sdk/zem/channel.h"

extern char** environ;

namespace host::spawn {

const platform::Error ErrNoProgram = platform::Error::New("spawn: no program given");
const platform::Error ErrMessageLayout =
    platform::Error::New("spawn: a start-up message needs exactly handles 0 and 1");
const platform::Error ErrMessageTooLarge = platform::Error::New("spawn: start-up message too large");
const platform::Error ErrStart = platform::Error::New("spawn: cannot start program");
const platform::Error ErrTimedOut = platform::Error::New("spawn: timed out");
const platform::Error ErrBadHandle = platform::Error::New("spawn: not an open handle");

namespace {

// Everything the child needs, prepared before fork: between fork and exec
// the child may only make async-signal-safe calls (no allocation).
struct ChildPlan {
    std::vector<int> sources;  // descriptors to carry over, in target order
    std::vector<int> targets;  // where each goes in the child
    std::vector<bool> inherit;  // kept across exec (start-up handles) or not
    int firstFree = 0;          // everything from here up is closed
    int errorPipe = -1;         // index into sources: where exec failures are reported
    int executable = -1;        // index into sources, or -1 for a path
    const char* path = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> high;  // scratch, sized like sources
};

[[noreturn]] void runChild(ChildPlan& plan) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec; the program starts afresh.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }

    int errorFd = plan.sources[plan.errorPipe];
    // First lift every source above all targets, so that placing one cannot
    // overwrite another that is still to be placed.
    int base = plan.firstFree;
    for (int s : plan.sources) base = s >= base ? s + 1 : base;
    for (size_t i = 0; i < plan.sources.size(); i++) {
        plan.high[i] = fcntl(plan.sources[i], F_DUPFD_CLOEXEC, base);
        if (plan.high[i] < 0) goto fail;
    }
    for (size_t i = 0; i < plan.sources.size(); i++) {
        int r = plan.inherit[i] ? dup2(plan.high[i], plan.targets[i])
                                : dup3(plan.high[i], plan.targets[i], O_CLOEXEC);
        if (r < 0) goto fail;
    }
    errorFd = plan.targets[plan.errorPipe];
    if (close_range(static_cast<unsigned>(plan.firstFree), ~0U, 0) != 0) goto fail;

    if (plan.executable >= 0) {
        fexecve(plan.targets[plan.executable], plan.argv.data(), plan.envp.data());
    } else {
        execve(plan.path, plan.argv.data(), plan.envp.data());
    }
fail:
    int err = errno;
    ssize_t ignored = write(errorFd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

bool isOurVariable(std::string_view entry) {
    for (std::string_view name : {std::string_view(kernel::StartupHandlesEnv),
                                  std::string_view(kernel::DevicesEnv)}) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

// The child's environment: ours without the start-up variables meant for us,
// the caller's extras, and the child's own start-up variables.
std::vector<std::string> childEnvironment(const Program& program) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        if (!isOurVariable(*e)) env.emplace_back(*e);
    }
    env.insert(env.end(), program.env.begin(), program.env.end());

    std::string handles;
    std::vector<kernel::DeviceEntry> devices;
    for (size_t i = 0; i < program.handles.size(); i++) {
        int childFd = 3 + static_cast<int>(i);
        if (i > 0) handles += ',';
        handles += std::to_string(childFd);
        if (auto info = kernel::DeviceOf(static_cast<int>(program.handles[i].Get()))) {
            devices.push_back({childFd, *info});
        }
    }
    env.push_back(fmt::format("{}={}", kernel::StartupHandlesEnv, handles));
    if (!devices.empty()) {
        env.push_back(fmt::format("{}={}", kernel::DevicesEnv, kernel::FormatDevices(devices)));
    }
    return env;
}

// Creates the start-up channel, queues the message on it and appends the
// reading end to the start-up handles (position 2).
platform::Status queueMessage(Program& program) {
    StartupMessage& m = *program.message;
    if (program.handles.size() != 2) return platform::Fail(ErrMessageLayout);
    std::string text = platform::json::Marshal(startup::Message{m.args, m.names});
    if (text.size() > startup::MaxMessageBytes || m.attached.size() > startup::MaxMessageHandles) {
        return platform::Fail(ErrMessageTooLarge);
    }
    auto [ours, theirs] = TRY(zem::NewChannel());
    zem::OwnedHandle writer(ours), reader(theirs);
    std::vector<zem::Handle> attached;
    for (const zem::OwnedHandle& h : m.attached) attached.push_back(h.Get());
    TRY(zem::WriteMsg(writer.Get(), text, attached));
    for (zem::OwnedHandle& h : m.attached) h.Release();  // they travel with the message
    program.handles.push_back(std::move(reader));
    return platform::Ok();
}

}  // namespace

platform::Result<Process> Spawn(Program program) {
    if (program.path.empty() && !program.executable) return platform::Fail(ErrNoProgram);
    for (size_t i = 0; i < program.handles.size(); i++) {
        int fd = static_cast<int>(program.handles[i].Get());
        if (fd < 3 || fcntl(fd, F_GETFD) < 0) {
            return platform::Fail(ErrBadHandle.Wrap(fmt::format("start-up handle {}", i)));
        }
    }
    if (program.message) TRY(queueMessage(program));

    std::vector<std::string> env = childEnvironment(program);
    std::vector<std::string> args;
    args.push_back(program.path.empty() ? "zem" : program.path);
    args.insert(args.end(), program.argv.begin(), program.argv.end());

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return platform::Fail(ErrStart.Wrap(fmt::format("pipe: {}", std::strerror(errno))));
    }

    ChildPlan plan;
    const int n = static_cast<int>(program.handles.size());
    for (int i = 0; i < n; i++) {
        plan.sources.push_back(static_cast<int>(program.handles[i].Get()));
        plan.targets.push_back(3 + i);
        plan.inherit.push_back(true);
    }
    for (auto [fd, target] : {std::pair{program.stdoutFd, 1}, std::pair{program.stderrFd, 2}}) {
        if (fd < 0) continue;
        plan.sources.push_back(fd);
        plan.targets.push_back(target);
        plan.inherit.push_back(true);
    }
    int next = 3 + n;
    if (program.executable) {
        plan.executable = static_cast<int>(plan.sources.size());
        plan.sources.push_back(static_cast<int>(program.executable.Get()));
        plan.targets.push_back(next++);
        plan.inherit.push_back(false);
    }
    plan.errorPipe = static_cast<int>(plan.sources.size());
    plan.sources.push_back(pipeFds[1]);
    plan.targets.push_back(next++);
    plan.inherit.push_back(false);
    plan.firstFree = next;
    plan.high.resize(plan.sources.size());
    plan.path = program.path.c_str();
    for (std::string& a : args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (std::string& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) runChild(plan);
    int forkErr = errno;
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return platform::Fail(ErrStart.Wrap(fmt::format("fork: {}", std::strerror(forkErr))));
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    Process process(pid, pidfd);

    // The pipe closes on a successful exec; otherwise it carries errno.
    int err = 0;
    ssize_t got;
    do {
        got = read(pipeFds[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(pipeFds[0]);
    if (got == sizeof err) {
        (void)process.Wait();
        std::string what = program.path.empty() ? "memory object" : program.path;
        return platform::Fail(ErrStart.Wrap(fmt::format("{}: {}", what, std::strerror(err))));
    }
    // The handles are the child's now; the program's owners close ours.
    return process;
}

}  // namespace host::spawn
