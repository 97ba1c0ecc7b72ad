/*
 * Keeps the windows of several client apps and composes them into one screen image in memory. Each
 * client has a reading task that takes requests off its channel and hands them to handle, while
 * input, resizing and queries come in through the public methods from other threads. Windows,
 * stacking order, focus, pointer and channel state are shared under mu_; the helpers that touch
 * them expect the caller to hold it. An app draws in shared memory, and present copies the
 * rectangle it names into the server's own image, which Screen and WindowImage read. Changes wake
 * waiters through shown_, and changed runs the callbacks after mu_ is released.
 */
#include "host/compositor/window_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "glide/surface.h"
#include "host/compositor/terminal.h"
#include "platform/fd.h"
#include "sdk/zem/channel.h"

namespace host::compositor {

const platform::Error ErrNoWindow = platform::Error::New("compositor: no such window");

namespace {

// No window is larger than this on either side: a client asking for more
// gets this much, not a memory object of gigabytes.
constexpr uint32_t maxSide = 8192;
constexpr uint32_t desktop = 0xff222222;
constexpr uint32_t unshown = 0xff2e2e2e;  // a window before its first frame

// A request for 0 x 10000 becomes 1 x 8192, so later code can rely on sides that are neither zero
// nor over maxSide.
uint32_t side(uint32_t v) { return std::clamp<uint32_t>(v, 1, maxSide); }

// A surface over an image's pixels, to compose with the graphics library.
platform::Result<glide::Surface> surfaceOver(Image& img) {
    return glide::SurfaceOver({reinterpret_cast<uint8_t*>(img.Pix.data()), img.Pix.size() * sizeof(uint32_t)},
                              img.Width, img.Height, img.Width);
}

// Nanoseconds on the monotonic clock: good for intervals between frames, not for the time of day.
uint64_t stamp() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(platform::MonoNow().time_since_epoch()).count());
}

}  // namespace

// Held by clients_ and by its reading task. dropClient leaves the entry in clients_, so the
// destructor can still join the thread, and the plain pointers in Win stay valid until their
// windows are erased.
struct WindowServer::Client {
    // The channel belongs to the reading task: only it closes the channel,
    // after its last read, so that it never waits on a number that was
    // closed and perhaps reused meanwhile. Others send on it under the
    // server's mu_ while it is open and not cut.
    zem::OwnedHandle Ch;
    // Set (under mu_) when the client is cut off; `stop` then wakes the
    // reading task, which ends and closes the channel.
    bool CutOff = false;
    // An eventfd that is written but never read: once set it stays readable, so a cut made before
    // the task reaches poll is not missed.
    platform::Fd Stop;
    std::string Name;
    std::thread Reader;
    bool Stalled = false;  // its last event could not be sent

    // Cuts the client off; the caller holds the server's mu_.
    void Cut() {
        CutOff = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(Stop.Get(), &one, sizeof one);
    }
};

// Memory shared with the app. Stride and Rows are the size it was allocated for, in pixels; Width
// and Height are the part in use and never exceed them. Serial tells the app's buffers for one
// window apart.
struct WindowServer::Buffer {
    zem::Mapping Map;
    uint32_t Width = 0, Height = 0, Stride = 0, Rows = 0, Serial = 0;
};

// A buffer just made, with the handle that still has to go to the app. The mapping stays with the
// server after the handle is sent.
struct WindowServer::Fresh {
    std::shared_ptr<Buffer> Buf;
    zem::OwnedHandle Handle;
};

struct WindowServer::Win {
    uint32_t ID = 0;
    host::compositor::WindowServer::Client* Client = nullptr;
    std::string Title;
    uint32_t Accent = 0;
    int X = 0, Y = 0;
    uint32_t Width = 0, Height = 0;
    // The newest buffer sent to the app, and the one it presented from last
    // (it keeps drawing into that one until it starts a frame in the new).
    std::shared_ptr<Buffer> Current, InUse;
    // The server's own copy of what was presented; drawing in the app's buffer does not show here
    // until present copies it.
    Image Shown;
    // Counts the presents answered with FrameDone; WaitFrames compares against it.
    uint64_t Frames = 0;
    uint32_t Cursor = win::CursorArrow;
};

template <class... Args>
void WindowServer::log(fmt::format_string<Args...> f, Args&&... args) const {
    if (o_.Print) Terminal::Process().Line(stderr, "compositor: " + fmt::format(f, std::forward<Args>(args)...));
}

WindowServer::WindowServer(ServerOptions o) : o_(std::move(o)) {}

WindowServer::~WindowServer() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mu_);
        // Set in the same locked section as the cuts, so a later AddClient sees it and starts no
        // task that nobody would join.
        stopping_ = true;
        for (auto& c : clients_) c->Cut();
        clients = clients_;
    }
    // Joined without mu_, because each reading task takes it in serve and dropClient before it
    // ends.
    for (auto& c : clients)
        if (c->Reader.joinable()) c->Reader.join();
}

void WindowServer::AddClient(zem::OwnedHandle ch, std::string name) {
    auto c = std::make_shared<Client>();
    c->Stop = platform::Fd(::eventfd(0, EFD_CLOEXEC));
    if (!c->Stop.Valid()) {
        log("{}: no event to stop its reading task: {}", name, std::strerror(errno));
        return;  // the channel closes here: the client sees its end
    }
    c->Ch = std::move(ch);
    c->Name = std::move(name);
    std::lock_guard lock(mu_);
    // The server is going away: c is destroyed here and the channel closes with it.
    if (stopping_) return;
    clients_.push_back(c);
    // Started under mu_, so the destructor cannot look at Reader before it is assigned; serve
    // waits for the same lock at its first step.
    c->Reader = std::thread([this, c] { serve(c); });
}

platform::Result<zem::OwnedHandle> WindowServer::NewClient(std::string name) {
    auto [app, ours] = TRY(zem::NewChannel());
    AddClient(zem::OwnedHandle(ours), std::move(name));
    return zem::OwnedHandle(app);
}

namespace {

// Waits until channel `ch` has a message or has closed (true), or `stop` is
// set (false). On this machine a kernel handle is a descriptor of the
// process.
platform::Result<bool> readable(zem::Channel ch, int stop) {
    for (;;) {
        pollfd fds[2] = {{int(ch), POLLIN | POLLRDHUP, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return platform::Fail(platform::Error::New(fmt::format("poll: {}", std::strerror(errno))));
        }
        // Stop wins when both are ready, so a client that was cut off is not read even if messages
        // are queued.
        return fds[1].revents == 0;
    }
}

}  // namespace

void WindowServer::serve(std::shared_ptr<Client> c) {
    // Only this task closes c->ch, so its number stays this channel's for
    // the whole loop.
    const zem::Channel ch = c->Ch.Get();
    std::array<uint8_t, win::maxMessage> buf;
    for (;;) {
        {
            // A client cut off while its request was handled is not read
            // again.
            std::lock_guard lock(mu_);
            if (c->CutOff) break;
        }
        auto ready = readable(ch, c->Stop.Get());
        if (!ready) {
            log("{}: {}", c->Name, ready.error());
            break;
        }
        if (!*ready) break;
        std::array<zem::Handle, win::maxHandles> hs{};
        auto got = zem::ReadMsg(ch, buf, hs);
        if (!got) {
            // Readiness did not lead to a message; go back to poll instead of ending the client.
            if (got.error().Is(zem::ErrShouldWait)) continue;
            if (got.error().Is(zem::ErrBufferTooSmall)) {
                log("{}: a message over {} bytes dropped", c->Name, win::maxMessage);
                continue;
            }
            break;
        }
        // Requests carry no handles: any that come are closed unused.
        for (size_t i = 0; i < got->Handles; i++) (void)zem::Close(hs[i]);
        auto m = win::Unmarshal(std::span<const uint8_t>(buf.data(), got->Bytes));
        // A message that cannot be decoded costs only itself; the client stays connected.
        if (!m) {
            log("{}: {}", c->Name, m.error());
            continue;
        }
        handle(c, *m);
    }
    // Every way out of the loop ends here, so the channel is closed and the windows are removed
    // once for each task.
    dropClient(c);
}

void WindowServer::handle(const std::shared_ptr<Client>& c, const win::Message& m) {
    std::unique_lock lock(mu_);
    if (auto* r = std::get_if<win::Create>(&m)) {
        create(c, *r);
    } else if (auto* r = std::get_if<win::Present>(&m)) {
        present(c, *r);
    } else if (auto* r = std::get_if<win::Cursor>(&m)) {
        if (Win* w = clientWindow(*c, r->Window, "cursor")) w->Cursor = r->Shape;
    } else if (auto* r = std::get_if<win::Open>(&m)) {
        log("{} asks to open {}", c->Name, r->Link);
        send(*c, win::Opened{"compositor: links are not opened on this machine"});
    } else {
        log("{}: an event sent to the compositor (kind {})", c->Name, win::Kind(m));
        return;
    }
    // The callbacks run by changed may call methods such as Screen that take mu_, so it must be
    // free by then.
    lock.unlock();
    changed();
}

platform::Result<WindowServer::Fresh> WindowServer::newBuffer(uint32_t width, uint32_t height, uint32_t serial) {
    auto b = std::make_shared<Buffer>();
    b->Width = b->Stride = width;
    b->Height = b->Rows = height;
    b->Serial = serial;
    // Four bytes a pixel, computed in 64 bits: 720 x 560 takes 1,612,800 bytes.
    int64_t bytes = int64_t(width) * height * 4;
    zem::OwnedHandle h(TRY(zem::CreateMemory(uint64_t(bytes))));
    b->Map = TRY(zem::Mapping::Map(h.Get(), bytes, false));
    return Fresh{std::move(b), std::move(h)};
}

// Sums the current window sizes in 64 bits, since 64 windows of 8192 x 8192 already reach 2^32
// pixels. The caller holds mu_.
uint64_t WindowServer::clientPixels(const Client* c) const {
    uint64_t pixels = 0;
    for (const auto& [id, w] : windows_)
        if (w->Client == c) pixels += uint64_t(w->Width) * w->Height;
    return pixels;
}

void WindowServer::create(const std::shared_ptr<Client>& c, const win::Create& m) {
    // The limit is tested with the clamped sides, the ones that would be allocated, and before any
    // memory is made.
    if (clientPixels(c.get()) + uint64_t(side(m.Width)) * side(m.Height) > o_.ClientPixels) {
        log("{}: window {:?} ({}x{}): its windows would cover more than {} pixels", c->Name, m.Title, m.Width,
            m.Height, o_.ClientPixels);
        c->Cut();
        return;
    }
    auto fresh = newBuffer(side(m.Width), side(m.Height), 0);
    if (!fresh) {
        // Nothing can answer this Create: the client learns it from the end
        // of its channel rather than waiting for ever.
        log("{}: window {:?}: {}", c->Name, m.Title, fresh.error());
        c->Cut();
        return;
    }
    auto w = std::make_unique<Win>();
    w->ID = nextID_++;
    w->Client = c.get();
    w->Title = m.Title;
    w->Accent = m.Accent;
    w->Width = fresh->Buf->Width;
    w->Height = fresh->Buf->Height;
    // New windows step down and right, 32 pixels at a time: the first at 40, the eighth at 264,
    // the ninth at 40 again.
    w->X = 40 + 32 * (placed_ % 8);
    w->Y = 40 + 32 * (placed_ % 8);
    placed_++;
    w->Current = w->InUse = fresh->Buf;
    w->Shown = Image{int(w->Width), int(w->Height), std::vector<uint32_t>(size_t(w->Width) * w->Height, unshown)};
    Win* raw = w.get();
    // The map and the stack must both hold the window before focusLocked raises it, and they must
    // stay in step because Windows and Screen look up each stacked id with at.
    windows_[raw->ID] = std::move(w);
    stack_.push_back(raw->ID);
    log("{} opened window {} {:?} ({}x{})", c->Name, raw->ID, raw->Title, raw->Width, raw->Height);
    // Created goes out before the focus event below, so the app knows the id when that event names
    // it.
    send(*c, win::Created{raw->ID, raw->Width, raw->Height, raw->Current->Stride, raw->Current->Rows, o_.Scale},
         fresh->Handle.Release());
    focusLocked(raw);
    shown_.notify_all();
}

void WindowServer::present(const std::shared_ptr<Client>& c, const win::Present& m) {
    Win* w = clientWindow(*c, m.Window, "present");
    if (!w) return;
    std::shared_ptr<Buffer> b;
    // After a growing resize Current may have serial 1 and InUse serial 0. Presents from 0 are
    // still taken; the first from 1 moves InUse on and lets go of the old buffer.
    if (m.Serial == w->Current->Serial) {
        b = w->Current;
        w->InUse = w->Current;  // the app has moved to the newest buffer
    } else if (m.Serial == w->InUse->Serial) {
        b = w->InUse;
    } else {
        log("{}: present of window {} from unknown buffer {}", c->Name, m.Window, m.Serial);
        return;
    }
    Image& shown = w->Shown;
    // A present from a buffer of another size starts a new image, so parts outside the presented
    // rectangle show the unshown colour until they are presented.
    if (shown.Width != int(b->Width) || shown.Height != int(b->Height))
        shown = Image{int(b->Width), int(b->Height), std::vector<uint32_t>(size_t(b->Width) * b->Height, unshown)};
    // The rectangle is cut to the buffer in 64 bits, so the sums cannot wrap: X 700 and W 50 in a
    // buffer 720 wide leave 700 to 720.
    int64_t x0 = std::max<int64_t>(m.X, 0), y0 = std::max<int64_t>(m.Y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(m.X) + m.W, b->Width), y1 = std::min<int64_t>(int64_t(m.Y) + m.H, b->Height);
    if (x0 >= x1 || y0 >= y1) {
        log("{}: present of window {} outside its buffer ({},{} {}x{})", c->Name, m.Window, m.X, m.Y, m.W, m.H);
    } else if (auto dst = surfaceOver(shown), src = glide::SurfaceOver({b->Map.data(), b->Map.size()}, b->Width,
                                                                       b->Height, b->Stride);
               dst && src) {
        // The presented rectangle of the app's buffer, where it is in the window.
        const glide::ClipRestore clip = dst->PushClip(glide::Rect{x0, y0, x1, y1});
        // Both surfaces share one origin, so the whole source is placed at 0,0 and the clip limits
        // the copy to the rectangle.
        dst->Blit(0, 0, *src);
    }
    // The frame has been taken out of the app's buffer: it may draw again.
    w->Frames++;
    // Sent even when the rectangle lay outside the buffer, since an app that waits for FrameDone
    // before its next frame would otherwise hang.
    send(*c, win::FrameDone{w->ID, stamp()});
    shown_.notify_all();
}

void WindowServer::dropClient(const std::shared_ptr<Client>& c) {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) log("{} gone", c->Name);
        // With the channel closed first, send skips this client for the rest of the clean-up.
        c->Ch.Reset();
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->second->Client != c.get()) {
                ++it;
                continue;
            }
            uint32_t id = it->first;
            std::erase(stack_, id);
            // A grab or focus left on an erased id would keep input from reaching the windows that
            // remain.
            if (grab_ == id) grab_ = 0;
            if (focused_ == id) focused_ = 0;
            it = windows_.erase(it);
        }
        // The focus passes to the topmost window left, but not while the server is stopping.
        if (focused_ == 0 && !stack_.empty() && !stopping_) focusLocked(find(stack_.back()));
        shown_.notify_all();
    }
    changed();
}

// Sends one event without blocking the server on a slow app: a full channel loses the event. The
// caller holds mu_. The handle is owned from the first line, so it is closed on every path where
// the message was not sent.
void WindowServer::send(Client& c, const win::Message& m, zem::Handle handle) {
    zem::OwnedHandle owned(handle);
    if (!c.Ch || c.CutOff) return;
    std::vector<zem::Handle> hs;
    if (owned) hs.push_back(owned.Get());
    auto sent = zem::WriteMsg(c.Ch.Get(), win::Marshal(m), hs);
    if (sent) {
        owned.Release();  // the app's now
        c.Stalled = false;
        return;
    }
    if (sent.error().Is(zem::ErrShouldWait)) {
        // Logged once for each stall; the next event that gets through clears the flag.
        if (!c.Stalled) log("{} does not read its events: dropping them", c.Name);
        c.Stalled = true;
    }
}

WindowServer::Win* WindowServer::find(uint32_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Ids are shared by all clients, so a request must pass here before it touches a window; a missing
// id and another client's id are treated alike.
WindowServer::Win* WindowServer::clientWindow(const Client& c, uint32_t id, const char* what) {
    Win* w = find(id);
    if (w && w->Client == &c) return w;
    log("{}: {} for window {}, which is not its own", c.Name, what, id);
    return nullptr;
}

WindowServer::Win* WindowServer::under(int x, int y) {
    if (!pointerIn_) return nullptr;
    // The stack runs from bottom to top, so walking it backwards finds the topmost window. A
    // window at X 40 that is 720 wide covers 40 to 759.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        Win* w = find(*it);
        if (x >= w->X && y >= w->Y && x < w->X + int64_t(w->Width) && y < w->Y + int64_t(w->Height)) return w;
    }
    return nullptr;
}

void WindowServer::pointerTo(Win* w) {
    // Coordinates are relative to the window and, during a grab, may lie outside it: pointer 30
    // over a window at 40 gives -10.
    if (w) send(*w->Client, win::Pointer{w->ID, px_ - w->X, py_ - w->Y, buttons_});
}

void WindowServer::raise(uint32_t id) {
    std::erase(stack_, id);
    stack_.push_back(id);
}

// Moves the focus, telling the old window before the new one; null clears it. The early return
// skips no needed raise: the stack is reordered only when a window gains the focus, so the focused
// one is already on top. The caller holds mu_.
void WindowServer::focusLocked(Win* w) {
    uint32_t id = w ? w->ID : 0;
    if (id == focused_) return;
    if (Win* old = find(focused_)) send(*old->Client, win::Focus{old->ID, false});
    focused_ = id;
    if (w) {
        send(*w->Client, win::Focus{id, true});
        raise(id);
    }
}

void WindowServer::MovePointer(int x, int y) {
    {
        std::lock_guard lock(mu_);
        px_ = x, py_ = y;
        pointerIn_ = true;
        // While a button is held, the window it was pressed on gets the motion, wherever the
        // pointer is.
        pointerTo(grab_ ? find(grab_) : under(x, y));
    }
    changed();
}

void WindowServer::PointerLeft() {
    std::lock_guard lock(mu_);
    // The position is kept, but under now finds nothing. A grab is left alone, so a drag can go on
    // outside the screen.
    pointerIn_ = false;
}

void WindowServer::PressButton(int button, bool pressed) {
    if (button < 1 || button > 3) return;
    // Buttons 1, 2 and 3 become bits 1, 2 and 4.
    uint32_t bit = 1u << (button - 1);
    {
        std::lock_guard lock(mu_);
        if (pressed) {
            // Only the first button down picks the grab and the focus; more buttons pressed during
            // a drag stay with that window. A press on the bare desktop clears the focus.
            if (buttons_ == 0) {
                Win* w = under(px_, py_);
                grab_ = w ? w->ID : 0;
                focusLocked(w);
            }
            buttons_ |= bit;
        } else {
            buttons_ &= ~bit;
        }
        pointerTo(grab_ ? find(grab_) : under(px_, py_));
        // Cleared after the event is sent, so the window that saw the press also gets the final
        // release.
        if (buttons_ == 0) grab_ = 0;
    }
    changed();
}

void WindowServer::Wheel(int dx, int dy) {
    std::lock_guard lock(mu_);
    // Scrolling follows the pointer, not the focus or a grab.
    if (Win* w = under(px_, py_)) send(*w->Client, win::Scroll{w->ID, dx * 120, dy * 120});
}

void WindowServer::KeyEvent(uint32_t code, int32_t value) {
    std::lock_guard lock(mu_);
    if (Win* w = find(focused_)) send(*w->Client, win::Key{w->ID, code, value});
}

platform::Status WindowServer::FocusWindow(uint32_t id) {
    {
        std::lock_guard lock(mu_);
        Win* w = find(id);
        // Id 0 is not an error here: it takes the focus from whichever window has it.
        if (id != 0 && !w) return platform::Fail(ErrNoWindow);
        focusLocked(w);
    }
    changed();
    return platform::Ok();
}

platform::Status WindowServer::CloseWindow(uint32_t id) {
    std::lock_guard lock(mu_);
    Win* w = find(id);
    if (!w) return platform::Fail(ErrNoWindow);
    // This only asks the app. The window stays until the client's channel ends and dropClient
    // removes it.
    send(*w->Client, win::Close{id});
    return platform::Ok();
}

platform::Status WindowServer::ResizeWindow(uint32_t id, uint32_t width, uint32_t height) {
    {
        std::lock_guard lock(mu_);
        Win* w = find(id);
        if (!w) return platform::Fail(ErrNoWindow);
        // If no memory can be had, the error returns from here and the window keeps its old size
        // and buffer.
        TRY(configure(*w, side(width), side(height)));
    }
    changed();
    return platform::Ok();
}

platform::Status WindowServer::configure(Win& w, uint32_t width, uint32_t height) {
    std::shared_ptr<Buffer> b = w.Current;
    // Compared with the allocated size, not the current one: a 720 x 560 buffer shrunk to 600 x
    // 400 can grow back to 720 x 560, while 721 x 560 needs a new one.
    if (width <= b->Stride && height <= b->Rows) {
        // The memory holds the new size: same serial, no handle.
        b->Width = width;
        b->Height = height;
        w.Width = width, w.Height = height;
        send(*w.Client, win::Configure{w.ID, width, height, b->Stride, b->Rows, b->Serial, o_.Scale});
        return platform::Ok();
    }
    // InUse is left alone, so the app can finish and present a frame in the old buffer.
    Fresh fresh = TRY(newBuffer(width, height, b->Serial + 1));
    // A buffer sent before and never presented from is not the app's any
    // more: it dropped it when this one came.
    w.Current = fresh.Buf;
    w.Width = width, w.Height = height;
    send(*w.Client, win::Configure{w.ID, width, height, width, height, fresh.Buf->Serial, o_.Scale},
         fresh.Handle.Release());
    return platform::Ok();
}

void WindowServer::SetScale(uint32_t scale) {
    std::lock_guard lock(mu_);
    // Values under 100 are raised to 100. Each window then gets a Configure with its size and
    // serial unchanged, which carries the new scale alone.
    o_.Scale = std::max<uint32_t>(scale, 100);
    for (auto& [id, w] : windows_) {
        const Buffer& b = *w->Current;
        send(*w->Client, win::Configure{id, w->Width, w->Height, b.Stride, b.Rows, b.Serial, o_.Scale});
    }
}

std::vector<WindowInfo> WindowServer::Windows() const {
    std::lock_guard lock(mu_);
    std::vector<WindowInfo> out;
    // The list runs from the bottom window to the top one.
    for (uint32_t id : stack_) {
        const Win& w = *windows_.at(id);
        out.push_back({w.ID, w.Title, w.Client->Name, w.X, w.Y, w.Width, w.Height, w.Frames, w.Cursor,
                       w.ID == focused_});
    }
    return out;
}

Image WindowServer::Screen() const {
    std::lock_guard lock(mu_);
    Image screen{o_.Width, o_.Height, std::vector<uint32_t>(size_t(o_.Width) * o_.Height, desktop)};
    auto canvas = surfaceOver(screen);
    if (!canvas) return screen;
    for (uint32_t id : stack_) {
        Win& w = *windows_.at(id);  // read only: its pixels are the blit's source
        auto shown = surfaceOver(w.Shown);
        if (!shown) continue;
        // A one-pixel frame in the window's accent, brighter with the focus.
        uint32_t edge = 0xff000000 | (id == focused_ ? w.Accent : (w.Accent >> 1) & 0x7f7f7f);
        // The fill is one pixel larger on each side and the blit covers all but that rim. Without
        // the focus the accent is halved per channel: 0xff2060a0 shifted is 0x7f903050, and the
        // mask removes the bits carried over from neighbours, leaving 0x103050.
        canvas->Fill(glide::Rect{w.X - 1, w.Y - 1, w.X + shown->W() + 1, w.Y + shown->H() + 1}, glide::Colour(edge));
        canvas->Blit(w.X, w.Y, *shown);
    }
    return screen;
}

platform::Result<Image> WindowServer::WindowImage(uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return platform::Fail(ErrNoWindow);
    // Returns a copy made under the lock, so later presents do not change it.
    return it->second->Shown;
}

uint32_t WindowServer::PointerShape() const {
    std::lock_guard lock(mu_);
    // The cast is needed because under is not const, though it changes nothing.
    Win* w = const_cast<WindowServer*>(this)->under(px_, py_);
    return w ? w->Cursor : win::CursorArrow;
}

bool WindowServer::WaitFrames(uint32_t id, uint64_t frames, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    auto done = [&] {
        auto it = windows_.find(id);
        return it == windows_.end() || it->second->Frames >= frames;
    };
    if (deadline == platform::forever) shown_.wait(lock, done);
    else if (!shown_.wait_until(lock, deadline, done)) return false;
    // The wait also ends when the window disappears, so it is looked up again: true means the
    // count was reached, false that the window is gone.
    auto it = windows_.find(id);
    return it != windows_.end();
}

bool WindowServer::WaitWindows(size_t count, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    // The count must match exactly. A client's windows are removed under one lock, so if it had
    // two, a waiter for one fewer is not woken in between.
    auto done = [&] { return windows_.size() == count; };
    if (deadline == platform::forever) {
        shown_.wait(lock, done);
        return true;
    }
    return shown_.wait_until(lock, deadline, done);
}

int WindowServer::Width() const {
    std::lock_guard lock(mu_);
    return o_.Width;
}

int WindowServer::Height() const {
    std::lock_guard lock(mu_);
    return o_.Height;
}

uint32_t WindowServer::Scale() const {
    std::lock_guard lock(mu_);
    return o_.Scale;
}

void WindowServer::ResizeScreen(int width, int height) {
    {
        std::lock_guard lock(mu_);
        // Only the screen changes size; windows keep their places, even those now outside it.
        o_.Width = std::clamp<int>(width, 1, int(maxSide));
        o_.Height = std::clamp<int>(height, 1, int(maxSide));
    }
    changed();
}

void WindowServer::Watch(std::function<void()> watch) {
    std::lock_guard lock(watchMu_);
    watch_ = std::move(watch);
}

void WindowServer::changed() {
    if (o_.OnChange) o_.OnChange();
    std::function<void()> watch;
    {
        // The callback is copied under its own lock and called without it, so it may call Watch
        // itself. A call already under way can still run the old callback after Watch returns.
        std::lock_guard lock(watchMu_);
        watch = watch_;
    }
    if (watch) watch();
}

}  // namespace host::compositor
