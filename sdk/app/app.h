// The app frame: what an ordinary app calls to become a windowed program.
// At start-up it mounts the file service when the process has one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "glide/colour.h"
#include "glide/ui/widget.h"
#include "platform/result.h"

namespace app {

// The app's window.
struct Window {
    std::string Title;
    // The content size in pixels; a zero width or height means 480 x 320.
    ui::Size Size;
    // 0 keeps the theme's accent.
    glide::Colour Accent;
    // Called when the user closes the window.
    std::function<void()> OnClose;
};

// Opens the window with `content` as its root's child and runs the event
// loop until the window closes: no error then (closed by the user or the
// connection ended), else what kept the window from opening.
platform::Status Run(const Window& w, ui::WidgetPtr content);

// The start-up arguments.
const std::vector<std::string>& Args();

// The permission request (see sdk/permission).
platform::Status Request(std::string_view p, std::string_view reason);

// The window size Run asks for.
ui::Size WindowSize(const Window& w);

}  // namespace app
