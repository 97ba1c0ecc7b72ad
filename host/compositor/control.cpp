#include "host/compositor/control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "glide/png.h"

namespace host::compositor {
namespace {

platform::Error fail(std::string text) { return platform::Error::New(std::move(text)); }

platform::Error sysError(const std::string& what) {
    return fail(fmt::format("compositor: {}: {}", what, std::strerror(errno)));
}

std::vector<std::string> words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

platform::Result<int64_t> number(const std::vector<std::string>& w, size_t i, const char* what) {
    if (i >= w.size()) return platform::Fail(fail(fmt::format("{} missing", what)));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), v);
    if (ec != std::errc() || end != w[i].data() + w[i].size())
        return platform::Fail(fail(fmt::format("{} is not a number: {:?}", what, w[i])));
    return v;
}

platform::Result<int64_t> optionalNumber(const std::vector<std::string>& w, size_t i, const char* what,
                                         int64_t otherwise) {
    if (i >= w.size()) return otherwise;
    return number(w, i, what);
}

platform::Result<platform::MonoTime> deadline(const std::vector<std::string>& w, size_t i) {
    int64_t ms = TRY(optionalNumber(w, i, "milliseconds", 10000));
    return platform::After(std::chrono::milliseconds(ms));
}

std::string windowLine(const WindowInfo& w) {
    return fmt::format("{} {:?} client={} at={},{} size={}x{} frames={} cursor={}{}\n", w.ID, w.Title, w.Client, w.X,
                       w.Y, w.Width, w.Height, w.Frames, w.Cursor, w.Focused ? " focused" : "");
}

}  // namespace

platform::Status WriteImage(const Image& img, const std::string& path) {
    std::vector<uint32_t> pix = img.Pix;  // the surface needs writable memory
    auto surf = TRY(glide::SurfaceOver(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(pix.data()), pix.size() * 4), img.Width, img.Height, img.Width));
    return glide::WritePNG(surf, path);
}

std::string DefaultControlPath() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return fmt::format("{}/zem/compositor.sock", run);
    return fmt::format("/tmp/zem-{}/compositor.sock", ::getuid());
}

platform::Result<std::string> RunCommand(WindowServer& s, std::string_view line, OpenQuestions* questions) {
    auto w = words(line);
    if (w.empty()) return std::string();
    const std::string& op = w[0];
    if ((op == "questions" || op == "answer") && !questions)
        return platform::Fail(fail("this compositor asks no network questions"));
    if (op == "questions") {
        std::string out;
        for (const auto& q : questions->List()) out += fmt::format("{} {}\n", q.ID, Prompt(q));
        return out;
    }
    if (op == "answer") {
        uint32_t id = uint32_t(TRY(number(w, 1, "question")));
        if (w.size() != 3 || (w[2] != "allow" && w[2] != "deny")) return platform::Fail(fail("answer ID allow|deny"));
        TRY(questions->Answer(id, w[2] == "allow"));
        return std::string();
    }
    if (op == "windows") {
        std::string out;
        for (const auto& info : s.Windows()) out += windowLine(info);
        return out;
    }
    if (op == "snapshot") {
        if (w.size() < 2) return platform::Fail(fail("snapshot PATH [WINDOW]"));
        Image img;
        if (w.size() > 2) img = TRY(s.WindowImage(uint32_t(TRY(number(w, 2, "window")))));
        else img = s.Screen();
        TRY(WriteImage(img, w[1]));
        return fmt::format("{} {}x{}\n", w[1], img.Width, img.Height);
    }
    if (op == "move") {
        s.MovePointer(int(TRY(number(w, 1, "x"))), int(TRY(number(w, 2, "y"))));
        return std::string();
    }
    if (op == "press" || op == "release") {
        s.PressButton(int(TRY(optionalNumber(w, 1, "button", 1))), op == "press");
        return std::string();
    }
    if (op == "click") {
        int x = int(TRY(number(w, 1, "x"))), y = int(TRY(number(w, 2, "y")));
        int button = int(TRY(optionalNumber(w, 3, "button", 1)));
        s.MovePointer(x, y);
        s.PressButton(button, true);
        s.PressButton(button, false);
        return std::string();
    }
    if (op == "wheel") {
        s.Wheel(int(TRY(number(w, 1, "dx"))), int(TRY(number(w, 2, "dy"))));
        return std::string();
    }
    if (op == "key") {
        uint32_t code = uint32_t(TRY(number(w, 1, "code")));
        std::string how = w.size() > 2 ? w[2] : "tap";
        if (how == "press") s.KeyEvent(code, 1);
        else if (how == "repeat") s.KeyEvent(code, 2);
        else if (how == "release") s.KeyEvent(code, 0);
        else if (how == "tap") s.KeyEvent(code, 1), s.KeyEvent(code, 0);
        else return platform::Fail(fail("key CODE [press|repeat|release|tap]"));
        return std::string();
    }
    if (op == "focus") {
        TRY(s.FocusWindow(uint32_t(TRY(number(w, 1, "window")))));
        return std::string();
    }
    if (op == "close") {
        TRY(s.CloseWindow(uint32_t(TRY(number(w, 1, "window")))));
        return std::string();
    }
    if (op == "resize") {
        uint32_t id = uint32_t(TRY(number(w, 1, "window")));
        TRY(s.ResizeWindow(id, uint32_t(TRY(number(w, 2, "width"))), uint32_t(TRY(number(w, 3, "height")))));
        return std::string();
    }
    if (op == "scale") {
        s.SetScale(uint32_t(TRY(number(w, 1, "scale"))));
        return std::string();
    }
    if (op == "wait") {
        uint32_t id = uint32_t(TRY(number(w, 1, "window")));
        uint64_t frames = uint64_t(TRY(number(w, 2, "frames")));
        if (!s.WaitFrames(id, frames, TRY(deadline(w, 3))))
            return platform::Fail(fail(fmt::format("window {} has not shown {} frames", id, frames)));
        return std::string();
    }
    if (op == "wait-windows") {
        size_t count = size_t(TRY(number(w, 1, "count")));
        if (!s.WaitWindows(count, TRY(deadline(w, 2))))
            return platform::Fail(fail(fmt::format("fewer than {} windows open", count)));
        return std::string();
    }
    return platform::Fail(fail(fmt::format("unknown command {:?}", op)));
}

platform::Result<std::unique_ptr<ControlSocket>> ControlSocket::Listen(const std::string& path, WindowServer& server,
                                                                       std::shared_ptr<OpenQuestions> questions) {
    std::unique_ptr<ControlSocket> c(new ControlSocket());
    c->server_ = &server;
    c->questions_ = std::move(questions);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    c->listener_ = TRY(UnixListener::Listen(
        path, SOCK_STREAM, "compositor",
        fmt::format("compositor: a running system's compositor answers at {}: stop that system first, or give this "
                    "one other --attach and --control paths",
                    path),
        [raw = c.get()](int client, int stop) { raw->converse(client, stop); }));
    return c;
}

// Commands of one connection, one line at a time, until it closes.
void ControlSocket::converse(int client, int stop) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) return;
        pending.append(chunk, size_t(n));
        if (pending.size() > 65536) return;  // no line is that long
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            auto out = RunCommand(*server_, line, questions_.get());
            std::string reply = out ? *out + "ok\n" : fmt::format("error: {}\n", out.error());
            if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

platform::Result<std::string> Command(const std::string& path, std::string_view line) {
    sockaddr_un addr = TRY(UnixAddress(path, "compositor"));
    platform::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return platform::Fail(sysError(fmt::format("no compositor at {}", path)));
    std::string text = std::string(line) + "\n";
    if (::send(sock.Get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return platform::Fail(sysError("send"));
    std::string got;
    char chunk[4096];
    for (;;) {
        // The reply ends with its "ok" or "error:" line.
        size_t lastLine = got.rfind('\n', got.size() >= 2 ? got.size() - 2 : 0);
        std::string_view tail = got.empty() || got.back() != '\n'
                                    ? std::string_view()
                                    : std::string_view(got).substr(lastLine == std::string::npos ? 0 : lastLine + 1);
        if (tail == "ok\n") return got.substr(0, got.size() - 3);
        if (tail.starts_with("error: "))
            return platform::Fail(fail(std::string(tail.substr(7, tail.size() - 8))));
        ssize_t n = ::read(sock.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return platform::Fail(fail("compositor: the control connection closed"));
        got.append(chunk, size_t(n));
    }
}

}  // namespace host::compositor
