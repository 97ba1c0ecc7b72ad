// The compositor's window half: it serves window channels (the window
// protocol), keeps each window's shared buffer and its last shown frame,
// stacks the windows on a screen, and turns input (scripted, or from a real
// display) into events for the window under the pointer or with the focus.
//
// What apps rely on: one Created per Create, in order, with a memory object
// of exactly Rows x Stride x 4 bytes; a Configure on every size or scale
// change (the same serial and no handle when the memory stays, a new serial
// and memory otherwise); a FrameDone once a presented frame has been copied
// out of the app's buffer; every message within 512 bytes and 4 handles.
// A client that breaks the protocol, never reads its events or dies costs
// only itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "sdk/win/message.h"
#include "sdk/zem/handle.h"
#include "sdk/zem/memory.h"

namespace host::compositor {

struct ServerOptions {
    int Width = 1024;  // the screen, in pixels
    int Height = 768;
    uint32_t Scale = 100;  // display scale in hundredths
    bool Print = true;     // log lines on standard output and error
    // What one client's windows may cover together, in pixels: several
    // windows of a large display, while a client asking for more cannot make
    // the compositor hold gigabytes (each pixel costs the client's buffer and
    // the compositor's copy of the frame). A Create past it cuts the client.
    uint64_t ClientPixels = uint64_t(64) << 20;
    // Called (without the server's lock) after anything visible changed.
    std::function<void()> OnChange;
};

// What a window looks like from outside.
struct WindowInfo {
    uint32_t ID = 0;
    std::string Title;
    std::string Client;
    int X = 0, Y = 0;           // content's top-left on the screen
    uint32_t Width = 0, Height = 0;
    uint64_t Frames = 0;        // frames shown so far
    uint32_t Cursor = 0;        // the shape asked for
    bool Focused = false;
};

// Pixels of one image, 0xAARRGGBB, rows of `width`.
struct Image {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pix;
};

extern const platform::Error ErrNoWindow;  // "compositor: no such window"

class WindowServer {
public:
    explicit WindowServer(ServerOptions o);
    WindowServer(const WindowServer&) = delete;
    WindowServer& operator=(const WindowServer&) = delete;
    // Closes every client's channel and ends its task.
    ~WindowServer();

    // Serves the window channel `ch` on a task of its own; `name` names the
    // client in log lines.
    void AddClient(zem::OwnedHandle ch, std::string name);
    // A new channel whose other end is served as a client: the app's end.
    platform::Result<zem::OwnedHandle> NewClient(std::string name);

    // Input, in screen pixels. Buttons are 1 (left), 2 (right), 3 (middle).
    void MovePointer(int x, int y);
    void PressButton(int button, bool pressed);
    // Wheel movement in notches (120 units each), to the window under the
    // pointer; positive dy towards the end of the content.
    void Wheel(int dx, int dy);
    // A key by USB HID usage code to the focused window; value 0 release,
    // 1 press, 2 repeat.
    void KeyEvent(uint32_t code, int32_t value);
    // Gives window `id` the keyboard focus (0: no window) and raises it.
    platform::Status FocusWindow(uint32_t id);
    // Asks window `id`'s app to close it.
    platform::Status CloseWindow(uint32_t id);
    // Gives window `id` a new content size.
    platform::Status ResizeWindow(uint32_t id, uint32_t width, uint32_t height);
    // Changes the display scale (hundredths) for every window.
    void SetScale(uint32_t scale);
    // Leaves the pointer: no window is under it any more (a real display's
    // pointer left the screen).
    void PointerLeft();

    std::vector<WindowInfo> Windows() const;
    // The screen as composed now, or one window's last shown frame.
    Image Screen() const;
    platform::Result<Image> WindowImage(uint32_t id) const;
    // The shape asked for by the window under the pointer (CursorArrow when
    // none).
    uint32_t PointerShape() const;
    int Width() const;
    int Height() const;
    // Gives the screen a new size (a real display's window was resized);
    // windows keep their places.
    void ResizeScreen(int width, int height);
    uint32_t Scale() const;
    // Also calls `watch` (without the server's lock) after anything visible
    // changed, until it is replaced; nullptr stops it. For a display made
    // after the server.
    void Watch(std::function<void()> watch);

    // Waits until window `id` has shown at least `frames` frames, or
    // `deadline`; false on the deadline or when the window is gone.
    bool WaitFrames(uint32_t id, uint64_t frames, platform::MonoTime deadline) const;
    // Waits until exactly `count` windows are open, or `deadline`.
    bool WaitWindows(size_t count, platform::MonoTime deadline) const;

private:
    struct Client;
    struct Buffer;
    struct Win;

    void serve(std::shared_ptr<Client> c);
    void handle(const std::shared_ptr<Client>& c, const win::Message& m);
    void create(const std::shared_ptr<Client>& c, const win::Create& m);
    uint64_t clientPixels(const Client* c) const;  // under mu_
    void present(const std::shared_ptr<Client>& c, const win::Present& m);
    void dropClient(const std::shared_ptr<Client>& c);
    // With mu_ held: sends an event to a window's app, dropping it when the
    // app does not read its channel.
    void send(Client& c, const win::Message& m, zem::Handle handle = zem::noHandle);
    Win* find(uint32_t id);
    Win* clientWindow(const Client& c, uint32_t id, const char* what);
    Win* under(int x, int y);
    void pointerTo(Win* w);
    void focusLocked(Win* w);
    void raise(uint32_t id);
    struct Fresh;
    // A new buffer of width x height pixels: mapped here, its handle for the
    // app.
    platform::Result<Fresh> newBuffer(uint32_t width, uint32_t height, uint32_t serial);
    platform::Status configure(Win& w, uint32_t width, uint32_t height);
    void changed();
    template <class... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) const;

    ServerOptions o_;
    mutable std::mutex mu_;
    mutable std::condition_variable shown_;  // a frame was shown or a window came or went
    std::vector<std::shared_ptr<Client>> clients_;
    std::map<uint32_t, std::unique_ptr<Win>> windows_;
    std::vector<uint32_t> stack_;  // bottom to top
    uint32_t nextID_ = 1;
    uint32_t focused_ = 0;
    uint32_t grab_ = 0;  // the window that had the pointer when a button went down
    int px_ = 0, py_ = 0;
    uint32_t buttons_ = 0;
    bool pointerIn_ = true;
    int placed_ = 0;  // windows placed so far, for the cascade
    bool stopping_ = false;
    std::mutex watchMu_;
    std::function<void()> watch_;  // guarded by watchMu_
};

}  // namespace host::compositor
