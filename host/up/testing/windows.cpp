/*
 * Waits for a window or an app's output to reach a wanted state, and measures an idle process. The
 * window helpers keep no state: they read the server's current one, then wait for a count one
 * higher and look again. The line queue is shared by the sink's caller and the waiting thread,
 * under one mutex.
 */
#include "host/up/testing/windows.h"

#include <fstream>
#include <sstream>

namespace host::up::testing {

using namespace std::chrono_literals;

long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's name, which may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because fields 1 and 2, the process number and the name, were cut off.
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::optional<compositor::WindowInfo> WindowOf(const compositor::WindowServer& server, std::string_view client,
                                               platform::MonoTime deadline) {
    for (;;) {
        auto all = server.Windows();
        for (const auto& w : all)
            if (w.Client == client) return w;
        if (!server.WaitWindows(all.size() + 1, deadline)) return std::nullopt;
    }
}

uint64_t FramesOf(const compositor::WindowServer& server, uint32_t id) {
    for (const auto& w : server.Windows())
        if (w.ID == id) return w.Frames;
    return 0;
}

bool WaitForFrame(const compositor::WindowServer& server, uint32_t id,
                  const std::function<bool(const compositor::Image&)>& shows, platform::MonoTime deadline) {
    for (;;) {
        // Read before the image: if the count is 7 and frame 8 comes during the check, the wait
        // for 8 ends at once and no frame is missed.
        const uint64_t frames = FramesOf(server, id);
        auto img = server.WindowImage(id);
        if (!img) return false;
        if (shows(*img)) return true;
        if (!server.WaitFrames(id, frames + 1, deadline)) {
            img = server.WindowImage(id);
            return img && shows(*img);
        }
    }
}

IdleFigures WatchIdle(const compositor::WindowServer& server, uint32_t id, pid_t pid, platform::Duration span) {
    while (server.WaitFrames(id, FramesOf(server, id) + 1, platform::After(500ms))) {
    }
    // Taken after the window has settled, so the work for its last frames is not counted.
    const long before = CpuTicks(pid);
    const uint64_t frames = FramesOf(server, id);
    IdleFigures f;
    f.Drew = server.WaitFrames(id, frames + 1, platform::After(span));
    f.Ticks = CpuTicks(pid) - before;
    return f;
}

std::function<void(std::string_view)> AppLines::Sink() {
    // Captures this object, which must outlive the returned function.
    return [this](std::string_view l) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(l);
        changed_.notify_all();
    };
}

std::optional<std::string> AppLines::Wait(const std::function<bool(const std::string&)>& wanted,
                                          platform::MonoTime deadline) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    changed_.wait_until(lock, deadline, [&] {
        // Stops at the first match: with a, b, c queued and b wanted, a is dropped and c stays for
        // the next call.
        while (!lines_.empty() && !found) {
            std::string l = std::move(lines_.front());
            lines_.pop_front();
            if (wanted(l)) found = std::move(l);
        }
        return found.has_value();
    });
    return found;
}

}  // namespace host::up::testing
