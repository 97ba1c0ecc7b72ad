// What tests of whole windows wait for and measure: a client's window to
// open, a frame that shows something, an idle window's frames and its
// process's processor time, and the lines apps write.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/compositor/window_server.h"
#include "platform/clock.h"

namespace host::up::testing {

// The processor time (user and system) process pid has used, in clock ticks.
long CpuTicks(pid_t pid);

// The window of `client`, once it has opened; none by `deadline`.
std::optional<compositor::WindowInfo> WindowOf(const compositor::WindowServer& server, std::string_view client,
                                               platform::MonoTime deadline);

// The frames window `id` has shown so far (0 when it is gone).
uint64_t FramesOf(const compositor::WindowServer& server, uint32_t id);

// Waits for a frame of window `id` that `shows` accepts (the one shown now
// counts); false at `deadline` or when the window is gone.
bool WaitForFrame(const compositor::WindowServer& server, uint32_t id,
                  const std::function<bool(const compositor::Image&)>& shows, platform::MonoTime deadline);

struct IdleFigures {
    bool Drew = false;  // a frame came while nothing changed
    long Ticks = 0;     // the process's processor time meanwhile
};
// Lets window `id` finish its frames (none for half a second), then watches
// it and process `pid` for `span`.
IdleFigures WatchIdle(const compositor::WindowServer& server, uint32_t id, pid_t pid, platform::Duration span);

// The lines apps write, as they come (for System's Options::AppLine).
class AppLines {
public:
    std::function<void(std::string_view)> Sink();
    // Waits for a line that `wanted` accepts, dropping the ones before it.
    std::optional<std::string> Wait(const std::function<bool(const std::string&)>& wanted, platform::MonoTime deadline);

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
};

}  // namespace host::up::testing
