// get: one HTTP or HTTPS download through the network service, with curl's
// exit statuses and the web reader's status line at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "host/net/ops.h"
#include "host/net/status_line.h"
#include "inet/inet.h"
#include "platform/fd.h"
#include "platform/http/client.h"

namespace host::net {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// The variable naming a PEM file of roots trusted beside the built-in ones.
constexpr const char* caVariable = "ZEM_NET_CACERT";

platform::Result<std::string> extraRoots(const Command& c) {
    std::string path = c.CaFile;
    if (path.empty()) {
        const char* v = std::getenv(caVariable);
        if (v == nullptr || *v == '\0') return std::string();
        path = v;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::Fail(platform::Error::New(fmt::format("cannot read the roots in {}", path)));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Curl's exit status for the failure (its manual's table).
int exitStatus(const platform::Error& e) {
    if (e.Is(http::ErrBadURL)) return 3;
    if (e.Is(inet::ErrNotFound)) return 6;
    if (e.Is(http::ErrTimeout)) return 28;
    if (e.Is(http::ErrTLS)) return 35;
    if (e.Is(http::ErrTooManyRedirects)) return 47;
    if (e.Is(http::ErrTooLarge)) return 63;
    return 7;
}

// Progress on standard error once a transfer has run a second, at most
// twice a second: rewritten in place on a terminal, a line each otherwise.
class ProgressLine {
public:
    ProgressLine() : start_(std::chrono::steady_clock::now()), tty_(::isatty(2) == 1) {}

    void Update(const http::Progress& p) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < 1s || now - last_ < (tty_ ? 500ms : 5s)) return;
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const std::string rate = SizeText(uint64_t(double(p.Received) / seconds)) + "/s";
        if (p.Total > 0) {
            fmt::print(stderr, "{}{} of {} ({}%), {}{}", tty_ ? "\r" : "", SizeText(uint64_t(p.Received)),
                       SizeText(uint64_t(p.Total)), p.Received * 100 / p.Total, rate, tty_ ? "   " : "\n");
        } else {
            fmt::print(stderr, "{}{}, {}{}", tty_ ? "\r" : "", SizeText(uint64_t(p.Received)), rate, tty_ ? "   " : "\n");
        }
    }

    // Ends the line rewritten in place.
    void Done() const {
        if (shown_ && tty_) fmt::print(stderr, "\n");
    }

private:
    std::chrono::steady_clock::time_point start_, last_;
    bool tty_;
    bool shown_ = false;
};

}  // namespace

int Get(const Command& c) {
    auto roots = extraRoots(c);
    if (!roots) {
        fmt::print(stderr, "zem net: get: {}\n", roots.error());
        return 77;  // curl: problem reading the CA file
    }
    auto client = http::Client::New(http::Options{.ExtraRoots = *roots});
    if (!client) {
        fmt::print(stderr, "zem net: get: {}\n", client.error());
        return 77;
    }
    platform::Fd file;
    if (!c.Output.empty()) {
        file = platform::Fd(::open(c.Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file.Valid()) {
            fmt::print(stderr, "zem net: get: cannot write {}: {}\n", c.Output, std::strerror(errno));
            return 23;
        }
    }
    ProgressLine progress;
    const auto start = platform::MonoNow();
    auto r = (*client)->Get(http::Request{.URL = c.URL,
                                          .Sink = http::WriteTo(file.Valid() ? file.Get() : 1),
                                          .Progress = [&](const http::Progress& p) { progress.Update(p); }});
    progress.Done();
    if (!r) {
        fmt::print(stderr, "zem net: get: {}\n", r.error());
        return exitStatus(r.error());
    }
    fmt::print(stderr, "{}\n", StatusLine(*r, platform::MonoNow() - start));
    return 0;
}

}  // namespace host::net
