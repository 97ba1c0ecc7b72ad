// zem-up as a child process whose output a test reads and matches.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace interop {

// The host file behind the network service's "/data/settings.json" in a
// system booted with `--root root`.
inline std::filesystem::path NetworkSettingsFile(const std::filesystem::path& root) {
    const passwd* pw = ::getpwuid(::geteuid());
    return root / "users" / (pw ? pw->pw_name : "user") / "data" / "network" / "settings.json";
}

// zem-up as a child with its standard output on a pipe, and its standard
// error too when `withErrors` is set.
class Up {
public:
    explicit Up(std::vector<std::string> args, bool withErrors = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        attach_ = "/tmp/zem-up-test-" + std::to_string(::getpid()) + "/up.sock";
        args.insert(args.begin(), {ZEM_UP_PROGRAM, "--attach", attach_});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            if (withErrors) ::dup2(fds[1], 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        started_ = std::chrono::steady_clock::now();
    }
    ~Up() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads output until `pattern` matches all of it, or ten seconds pass.
    bool WaitFor(const std::string& pattern) {
        return WaitUntil(pattern, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    // Reads output until `pattern` matches all of it, or `within` has passed
    // since zem-up was started.
    bool WaitWithin(const std::string& pattern, std::chrono::milliseconds within) {
        return WaitUntil(pattern, started_ + within);
    }
    bool WaitUntil(const std::string& pattern, std::chrono::steady_clock::time_point deadline) {
        std::regex re(pattern);
        while (!std::regex_search(text_, re)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, size_t(n));
        }
        return true;
    }

    // Sends SIGTERM and returns the exit status.
    int Stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& Output() const { return text_; }
    // Where clients attach to the running system.
    const std::string& AttachPath() const { return attach_; }
    // The pid of the network service from zem-up's own line.
    pid_t NetworkPid() const {
        std::smatch m;
        static const std::regex re(R"(network service \(pid ([0-9]+)\))");
        return std::regex_search(text_, m, re) ? pid_t(std::stoi(m[1])) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point started_;
    std::string text_;
    std::string attach_;
};

}  // namespace interop
