// The compositor's screen in a real window (SDL2) when a display is there:
// the composed screen above a panel with the network indicator and the
// network questions (Allow / Deny), and the display's keyboard, pointer,
// wheel, focus, resizes and close as the window half's input.
//
// One thread owns SDL: it sleeps in SDL's own event wait, and is woken by
// input or by a change of the screen, the indicator or the questions; a
// frame is drawn only after something changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/compositor/network_indicator.h"
#include "host/compositor/window_server.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace host::compositor {

extern const platform::Error ErrNoDisplay;  // "compositor: no display (DISPLAY and WAYLAND_DISPLAY are unset)"

struct DisplayOptions {
    std::string Title = "zem";
    // The questions to show and answer in the panel; none: the panel shows
    // the indicator only.
    std::shared_ptr<OpenQuestions> Questions;
    // Called on the display's thread after the person closed the window
    // (every app was asked to close its windows first).
    std::function<void()> OnClose;
};

// The panel below the screen, in pixels.
inline constexpr int panelHeight = 32;

class SdlDisplay {
public:
    // Opens the window, as large as the server's screen plus the panel;
    // ErrNoDisplay when no display is named, SDL's error when it cannot open
    // the one named.
    static platform::Result<std::unique_ptr<SdlDisplay>> Open(WindowServer& server, DisplayOptions o = {});
    SdlDisplay(const SdlDisplay&) = delete;
    SdlDisplay& operator=(const SdlDisplay&) = delete;
    // Closes the window and ends the thread. The server must outlive it.
    ~SdlDisplay();

    // The network indicator's line (see Indicator).
    void SetIndicator(std::string line);
    // Waits until a frame drawn after this call is on the display (it shows
    // everything the server had before), or `deadline`; false then.
    bool Sync(platform::MonoTime deadline);
    // What SDL calls its video driver ("x11", "wayland").
    const std::string& Driver() const { return driver_; }

private:
    struct Shared;
    SdlDisplay(WindowServer& server, DisplayOptions o);
    void run(std::promise<platform::Status>& opened);

    WindowServer& server_;
    DisplayOptions o_;
    std::string driver_;
    std::shared_ptr<Shared> shared_;  // what other threads touch to wake the display
    std::thread thread_;
};

// The compositor's screen for `server`: an SDL window when a display is
// there, headless otherwise (nullptr). Prints one line on standard error
// saying which (with `print`).
std::unique_ptr<SdlDisplay> ShowScreen(WindowServer& server, DisplayOptions o = {}, bool print = true);

}  // namespace host::compositor
