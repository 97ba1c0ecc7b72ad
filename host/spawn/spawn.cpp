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
    std::vector<int> Sources;  // descriptors to carry over, in target order
    std::vector<int> Targets;  // where each goes in the child
    std::vector<bool> Inherit;  // kept across exec (start-up handles) or not
    int FirstFree = 0;          // everything from here up is closed
    int ErrorPipe = -1;         // index into sources: where exec failures are reported
    int Executable = -1;        // index into sources, or -1 for a path
    const char* Path = nullptr;
    std::vector<char*> Argv;
    std::vector<char*> Envp;
    std::vector<int> High;  // scratch, sized like sources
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

    int errorFd = plan.Sources[plan.ErrorPipe];
    // First lift every source above all targets, so that placing one cannot
    // overwrite another that is still to be placed.
    int base = plan.FirstFree;
    for (int s : plan.Sources) base = s >= base ? s + 1 : base;
    for (size_t i = 0; i < plan.Sources.size(); i++) {
        plan.High[i] = fcntl(plan.Sources[i], F_DUPFD_CLOEXEC, base);
        if (plan.High[i] < 0) goto fail;
    }
    for (size_t i = 0; i < plan.Sources.size(); i++) {
        int r = plan.Inherit[i] ? dup2(plan.High[i], plan.Targets[i])
                                : dup3(plan.High[i], plan.Targets[i], O_CLOEXEC);
        if (r < 0) goto fail;
    }
    errorFd = plan.Targets[plan.ErrorPipe];
    if (close_range(static_cast<unsigned>(plan.FirstFree), ~0U, 0) != 0) goto fail;

    if (plan.Executable >= 0) {
        fexecve(plan.Targets[plan.Executable], plan.Argv.data(), plan.Envp.data());
    } else {
        execve(plan.Path, plan.Argv.data(), plan.Envp.data());
    }
fail:
    int err = errno;
    ssize_t ignored = write(errorFd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

bool isOurVariable(std::string_view entry) {
    for (std::string_view name : {std::string_view(kernel::startupHandlesEnv),
                                  std::string_view(kernel::devicesEnv)}) {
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
    env.insert(env.end(), program.Env.begin(), program.Env.end());

    std::string handles;
    std::vector<kernel::DeviceEntry> devices;
    for (size_t i = 0; i < program.Handles.size(); i++) {
        int childFd = 3 + static_cast<int>(i);
        if (i > 0) handles += ',';
        handles += std::to_string(childFd);
        if (auto info = kernel::DeviceOf(static_cast<int>(program.Handles[i].Get()))) {
            devices.push_back({childFd, *info});
        }
    }
    env.push_back(fmt::format("{}={}", kernel::startupHandlesEnv, handles));
    if (!devices.empty()) {
        env.push_back(fmt::format("{}={}", kernel::devicesEnv, kernel::FormatDevices(devices)));
    }
    return env;
}

// Creates the start-up channel, queues the message on it and appends the
// reading end to the start-up handles (position 2).
platform::Status queueMessage(Program& program) {
    StartupMessage& m = *program.Message;
    if (program.Handles.size() != 2) return platform::Fail(ErrMessageLayout);
    std::string text = platform::json::Marshal(startup::Message{m.Args, m.Names});
    if (text.size() > startup::maxMessageBytes || m.Attached.size() > startup::maxMessageHandles) {
        return platform::Fail(ErrMessageTooLarge);
    }
    auto [ours, theirs] = TRY(zem::NewChannel());
    zem::OwnedHandle writer(ours), reader(theirs);
    std::vector<zem::Handle> attached;
    for (const zem::OwnedHandle& h : m.Attached) attached.push_back(h.Get());
    TRY(zem::WriteMsg(writer.Get(), text, attached));
    for (zem::OwnedHandle& h : m.Attached) h.Release();  // they travel with the message
    program.Handles.push_back(std::move(reader));
    return platform::Ok();
}

}  // namespace

platform::Result<Process> Spawn(Program program) {
    if (program.Path.empty() && !program.Executable) return platform::Fail(ErrNoProgram);
    for (size_t i = 0; i < program.Handles.size(); i++) {
        int fd = static_cast<int>(program.Handles[i].Get());
        if (fd < 3 || fcntl(fd, F_GETFD) < 0) {
            return platform::Fail(ErrBadHandle.Wrap(fmt::format("start-up handle {}", i)));
        }
    }
    if (program.Message) TRY(queueMessage(program));

    std::vector<std::string> env = childEnvironment(program);
    std::vector<std::string> args;
    args.push_back(program.Path.empty() ? "zem" : program.Path);
    args.insert(args.end(), program.Argv.begin(), program.Argv.end());

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return platform::Fail(ErrStart.Wrap(fmt::format("pipe: {}", std::strerror(errno))));
    }

    ChildPlan plan;
    const int n = static_cast<int>(program.Handles.size());
    for (int i = 0; i < n; i++) {
        plan.Sources.push_back(static_cast<int>(program.Handles[i].Get()));
        plan.Targets.push_back(3 + i);
        plan.Inherit.push_back(true);
    }
    for (auto [fd, target] : {std::pair{program.StdoutFd, 1}, std::pair{program.StderrFd, 2}}) {
        if (fd < 0) continue;
        plan.Sources.push_back(fd);
        plan.Targets.push_back(target);
        plan.Inherit.push_back(true);
    }
    int next = 3 + n;
    if (program.Executable) {
        plan.Executable = static_cast<int>(plan.Sources.size());
        plan.Sources.push_back(static_cast<int>(program.Executable.Get()));
        plan.Targets.push_back(next++);
        plan.Inherit.push_back(false);
    }
    plan.ErrorPipe = static_cast<int>(plan.Sources.size());
    plan.Sources.push_back(pipeFds[1]);
    plan.Targets.push_back(next++);
    plan.Inherit.push_back(false);
    plan.FirstFree = next;
    plan.High.resize(plan.Sources.size());
    plan.Path = program.Path.c_str();
    for (std::string& a : args) plan.Argv.push_back(a.data());
    plan.Argv.push_back(nullptr);
    for (std::string& e : env) plan.Envp.push_back(e.data());
    plan.Envp.push_back(nullptr);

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
        std::string what = program.Path.empty() ? "memory object" : program.Path;
        return platform::Fail(ErrStart.Wrap(fmt::format("{}: {}", what, std::strerror(err))));
    }
    // The handles are the child's now; the program's owners close ours.
    return process;
}

}  // namespace host::spawn
