// A virtual X display for tests of the compositor's real window: an Xvfb
// server on a display number it picks itself, its screen read back as the
// X server holds it (xwd), and input made on it (xdotool).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "host/compositor/window_server.h"
#include "platform/result.h"

namespace host::compositor::testing {

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height pixels at 24 bits; an
    // error a test can print when it cannot start here.
    static platform::Result<std::unique_ptr<Xvfb>> Start(int width, int height);
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();  // ends the server

    // ":N".
    const std::string& Display() const { return display_; }
    // The whole screen as the server holds it, 0xffRRGGBB.
    platform::Result<Image> Screenshot() const;
    // Runs xdotool with `args` on this display.
    platform::Status Xdotool(const std::string& args) const;

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string display_;
};

// An image from an X window dump (ZPixmap, 24 or 32 bits a pixel).
platform::Result<Image> ParseXwd(std::string_view data);

}  // namespace host::compositor::testing
