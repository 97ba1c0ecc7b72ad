// The compositor's control interface, for tests and people: one command per
// line on a Unix stream socket, answered by the command's output lines and a
// last line "ok" or "error: <why>".
//
//   windows                      id, title, client, position, size, frames
//   snapshot PATH [WINDOW]       a PNG of the screen or of one window's frame
//   move X Y                     the pointer, in screen pixels
//   press [BUTTON] | release [BUTTON]    1 left (default), 2 right, 3 middle
//   click X Y [BUTTON]           move, press, release
//   wheel DX DY                  notches (120 units each); positive DY down
//   key CODE [press|repeat|release|tap]  a USB HID usage code (default tap)
//   focus WINDOW | close WINDOW | resize WINDOW W H | scale HUNDREDTHS
//   wait WINDOW FRAMES [MS]      until the window has shown FRAMES frames
//   wait-windows COUNT [MS]      until exactly COUNT windows are open
//   questions                    the network questions nobody answered yet
//   answer ID allow|deny         answers one of them
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/compositor/network_indicator.h"
#include "host/compositor/window_server.h"
#include "host/socket/unix_listener.h"
#include "platform/result.h"

namespace host::compositor {

// Runs one command line; the output lines (each ending in a newline) or the
// error. Without `questions`, the network questions' commands fail.
platform::Result<std::string> RunCommand(WindowServer& server, std::string_view line,
                                         OpenQuestions* questions = nullptr);

// The default control socket: $XDG_RUNTIME_DIR/zem/compositor.sock, or
// /tmp/zem-UID/compositor.sock.
std::string DefaultControlPath();

// Writes an image as a PNG file.
platform::Status WriteImage(const Image& img, const std::string& path);

class ControlSocket {
public:
    // Listens at `path`, refusing a path where another compositor answers.
    static platform::Result<std::unique_ptr<ControlSocket>> Listen(const std::string& path, WindowServer& server,
                                                                   std::shared_ptr<OpenQuestions> questions = {});
    const std::string& Path() const { return listener_->Path(); }

private:
    ControlSocket() = default;
    void converse(int client, int stop);

    WindowServer* server_ = nullptr;
    std::shared_ptr<OpenQuestions> questions_;
    // Last: its thread, which uses the members above, ends first.
    std::unique_ptr<UnixListener> listener_;
};

// The client side: sends one command line to the socket at `path`, returns
// its output, or its error.
platform::Result<std::string> Command(const std::string& path, std::string_view line);

}  // namespace host::compositor
