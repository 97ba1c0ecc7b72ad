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
constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kDesktop = 0xff222222;
constexpr uint32_t kUnshown = 0xff2e2e2e;  // a window before its first frame

uint32_t side(uint32_t v) { return std::clamp<uint32_t>(v, 1, kMaxSide); }

// A surface over an image's pixels, to compose with the graphics library.
platform::Result<glide::Surface> surfaceOver(Image& img) {
    return glide::SurfaceOver({reinterpret_cast<uint8_t*>(img.pix.data()), img.pix.size() * sizeof(uint32_t)},
                              img.width, img.height, img.width);
}

uint64_t stamp() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(platform::MonoNow().time_since_epoch()).count());
}

}  // namespace

struct WindowServer::Client {
    // The channel belongs to the reading task: only it closes the channel,
    // after its last read, so that it never waits on a number that was
    // closed and perhaps reused meanwhile. Others send on it under the
    // server's mu_ while it is open and not cut.
    zem::OwnedHandle ch;
    // Set (under mu_) when the client is cut off; `stop` then wakes the
    // reading task, which ends and closes the channel.
    bool cut = false;
    platform::Fd stop;
    std::string name;
    std::thread reader;
    bool stalled = false;  // its last event could not be sent

    // Cuts the client off; the caller holds the server's mu_.
    void Cut() {
        cut = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop.Get(), &one, sizeof one);
    }
};

struct WindowServer::Buffer {
    zem::Mapping map;
    uint32_t width = 0, height = 0, stride = 0, rows = 0, serial = 0;
};

struct WindowServer::Fresh {
    std::shared_ptr<Buffer> buf;
    zem::OwnedHandle handle;
};

struct WindowServer::Win {
    uint32_t id = 0;
    Client* client = nullptr;
    std::string title;
    uint32_t accent = 0;
    int x = 0, y = 0;
    uint32_t width = 0, height = 0;
    // The newest buffer sent to the app, and the one it presented from last
    // (it keeps drawing into that one until it starts a frame in the new).
    std::shared_ptr<Buffer> current, inUse;
    Image shown;
    uint64_t frames = 0;
    uint32_t cursor = win::CursorArrow;
};

template <class... Args>
void WindowServer::log(fmt::format_string<Args...> f, Args&&... args) const {
    if (o_.print) Terminal::Process().Line(stderr, "compositor: " + fmt::format(f, std::forward<Args>(args)...));
}

WindowServer::WindowServer(ServerOptions o) : o_(std::move(o)) {}

WindowServer::~WindowServer() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto& c : clients_) c->Cut();
        clients = clients_;
    }
    for (auto& c : clients)
        if (c->reader.joinable()) c->reader.join();
}

void WindowServer::AddClient(zem::OwnedHandle ch, std::string name) {
    auto c = std::make_shared<Client>();
    c->stop = platform::Fd(::eventfd(0, EFD_CLOEXEC));
    if (!c->stop.Valid()) {
        log("{}: no event to stop its reading task: {}", name, std::strerror(errno));
        return;  // the channel closes here: the client sees its end
    }
    c->ch = std::move(ch);
    c->name = std::move(name);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    clients_.push_back(c);
    c->reader = std::thread([this, c] { serve(c); });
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
        return fds[1].revents == 0;
    }
}

}  // namespace

void WindowServer::serve(std::shared_ptr<Client> c) {
    // Only this task closes c->ch, so its number stays this channel's for
    // the whole loop.
    const zem::Channel ch = c->ch.Get();
    std::array<uint8_t, win::MaxMessage> buf;
    for (;;) {
        {
            // A client cut off while its request was handled is not read
            // again.
            std::lock_guard lock(mu_);
            if (c->cut) break;
        }
        auto ready = readable(ch, c->stop.Get());
        if (!ready) {
            log("{}: {}", c->name, ready.error());
            break;
        }
        if (!*ready) break;
        std::array<zem::Handle, win::MaxHandles> hs{};
        auto got = zem::ReadMsg(ch, buf, hs);
        if (!got) {
            if (got.error().Is(zem::ErrShouldWait)) continue;
            if (got.error().Is(zem::ErrBufferTooSmall)) {
                log("{}: a message over {} bytes dropped", c->name, win::MaxMessage);
                continue;
            }
            break;
        }
        // Requests carry no handles: any that come are closed unused.
        for (size_t i = 0; i < got->handles; i++) (void)zem::Close(hs[i]);
        auto m = win::Unmarshal(std::span<const uint8_t>(buf.data(), got->bytes));
        if (!m) {
            log("{}: {}", c->name, m.error());
            continue;
        }
        handle(c, *m);
    }
    dropClient(c);
}

void WindowServer::handle(const std::shared_ptr<Client>& c, const win::Message& m) {
    std::unique_lock lock(mu_);
    if (auto* r = std::get_if<win::Create>(&m)) {
        create(c, *r);
    } else if (auto* r = std::get_if<win::Present>(&m)) {
        present(c, *r);
    } else if (auto* r = std::get_if<win::Cursor>(&m)) {
        if (Win* w = clientWindow(*c, r->Window, "cursor")) w->cursor = r->Shape;
    } else if (auto* r = std::get_if<win::Open>(&m)) {
        log("{} asks to open {}", c->name, r->Link);
        send(*c, win::Opened{"compositor: links are not opened on this machine"});
    } else {
        log("{}: an event sent to the compositor (kind {})", c->name, win::Kind(m));
        return;
    }
    lock.unlock();
    changed();
}

platform::Result<WindowServer::Fresh> WindowServer::newBuffer(uint32_t width, uint32_t height, uint32_t serial) {
    auto b = std::make_shared<Buffer>();
    b->width = b->stride = width;
    b->height = b->rows = height;
    b->serial = serial;
    int64_t bytes = int64_t(width) * height * 4;
    zem::OwnedHandle h(TRY(zem::CreateMemory(uint64_t(bytes))));
    b->map = TRY(zem::Mapping::Map(h.Get(), bytes, false));
    return Fresh{std::move(b), std::move(h)};
}

uint64_t WindowServer::clientPixels(const Client* c) const {
    uint64_t pixels = 0;
    for (const auto& [id, w] : windows_)
        if (w->client == c) pixels += uint64_t(w->width) * w->height;
    return pixels;
}

void WindowServer::create(const std::shared_ptr<Client>& c, const win::Create& m) {
    if (clientPixels(c.get()) + uint64_t(side(m.Width)) * side(m.Height) > o_.clientPixels) {
        log("{}: window {:?} ({}x{}): its windows would cover more than {} pixels", c->name, m.Title, m.Width,
            m.Height, o_.clientPixels);
        c->Cut();
        return;
    }
    auto fresh = newBuffer(side(m.Width), side(m.Height), 0);
    if (!fresh) {
        // Nothing can answer this Create: the client learns it from the end
        // of its channel rather than waiting for ever.
        log("{}: window {:?}: {}", c->name, m.Title, fresh.error());
        c->Cut();
        return;
    }
    auto w = std::make_unique<Win>();
    w->id = nextID_++;
    w->client = c.get();
    w->title = m.Title;
    w->accent = m.Accent;
    w->width = fresh->buf->width;
    w->height = fresh->buf->height;
    w->x = 40 + 32 * (placed_ % 8);
    w->y = 40 + 32 * (placed_ % 8);
    placed_++;
    w->current = w->inUse = fresh->buf;
    w->shown = Image{int(w->width), int(w->height), std::vector<uint32_t>(size_t(w->width) * w->height, kUnshown)};
    Win* raw = w.get();
    windows_[raw->id] = std::move(w);
    stack_.push_back(raw->id);
    log("{} opened window {} {:?} ({}x{})", c->name, raw->id, raw->title, raw->width, raw->height);
    send(*c, win::Created{raw->id, raw->width, raw->height, raw->current->stride, raw->current->rows, o_.scale},
         fresh->handle.Release());
    focusLocked(raw);
    shown_.notify_all();
}

void WindowServer::present(const std::shared_ptr<Client>& c, const win::Present& m) {
    Win* w = clientWindow(*c, m.Window, "present");
    if (!w) return;
    std::shared_ptr<Buffer> b;
    if (m.Serial == w->current->serial) {
        b = w->current;
        w->inUse = w->current;  // the app has moved to the newest buffer
    } else if (m.Serial == w->inUse->serial) {
        b = w->inUse;
    } else {
        log("{}: present of window {} from unknown buffer {}", c->name, m.Window, m.Serial);
        return;
    }
    Image& shown = w->shown;
    if (shown.width != int(b->width) || shown.height != int(b->height))
        shown = Image{int(b->width), int(b->height), std::vector<uint32_t>(size_t(b->width) * b->height, kUnshown)};
    int64_t x0 = std::max<int64_t>(m.X, 0), y0 = std::max<int64_t>(m.Y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(m.X) + m.W, b->width), y1 = std::min<int64_t>(int64_t(m.Y) + m.H, b->height);
    if (x0 >= x1 || y0 >= y1) {
        log("{}: present of window {} outside its buffer ({},{} {}x{})", c->name, m.Window, m.X, m.Y, m.W, m.H);
    } else if (auto dst = surfaceOver(shown), src = glide::SurfaceOver({b->map.data(), b->map.size()}, b->width,
                                                                       b->height, b->stride);
               dst && src) {
        // The presented rectangle of the app's buffer, where it is in the window.
        const glide::ClipRestore clip = dst->PushClip(glide::Rect{x0, y0, x1, y1});
        dst->Blit(0, 0, *src);
    }
    // The frame has been taken out of the app's buffer: it may draw again.
    w->frames++;
    send(*c, win::FrameDone{w->id, stamp()});
    shown_.notify_all();
}

void WindowServer::dropClient(const std::shared_ptr<Client>& c) {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) log("{} gone", c->name);
        c->ch.Reset();
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->second->client != c.get()) {
                ++it;
                continue;
            }
            uint32_t id = it->first;
            std::erase(stack_, id);
            if (grab_ == id) grab_ = 0;
            if (focused_ == id) focused_ = 0;
            it = windows_.erase(it);
        }
        if (focused_ == 0 && !stack_.empty() && !stopping_) focusLocked(find(stack_.back()));
        shown_.notify_all();
    }
    changed();
}

void WindowServer::send(Client& c, const win::Message& m, zem::Handle handle) {
    zem::OwnedHandle owned(handle);
    if (!c.ch || c.cut) return;
    std::vector<zem::Handle> hs;
    if (owned) hs.push_back(owned.Get());
    auto sent = zem::WriteMsg(c.ch.Get(), win::Marshal(m), hs);
    if (sent) {
        owned.Release();  // the app's now
        c.stalled = false;
        return;
    }
    if (sent.error().Is(zem::ErrShouldWait)) {
        if (!c.stalled) log("{} does not read its events: dropping them", c.name);
        c.stalled = true;
    }
}

WindowServer::Win* WindowServer::find(uint32_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

WindowServer::Win* WindowServer::clientWindow(const Client& c, uint32_t id, const char* what) {
    Win* w = find(id);
    if (w && w->client == &c) return w;
    log("{}: {} for window {}, which is not its own", c.name, what, id);
    return nullptr;
}

WindowServer::Win* WindowServer::under(int x, int y) {
    if (!pointerIn_) return nullptr;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        Win* w = find(*it);
        if (x >= w->x && y >= w->y && x < w->x + int64_t(w->width) && y < w->y + int64_t(w->height)) return w;
    }
    return nullptr;
}

void WindowServer::pointerTo(Win* w) {
    if (w) send(*w->client, win::Pointer{w->id, px_ - w->x, py_ - w->y, buttons_});
}

void WindowServer::raise(uint32_t id) {
    std::erase(stack_, id);
    stack_.push_back(id);
}

void WindowServer::focusLocked(Win* w) {
    uint32_t id = w ? w->id : 0;
    if (id == focused_) return;
    if (Win* old = find(focused_)) send(*old->client, win::Focus{old->id, false});
    focused_ = id;
    if (w) {
        send(*w->client, win::Focus{id, true});
        raise(id);
    }
}

void WindowServer::MovePointer(int x, int y) {
    {
        std::lock_guard lock(mu_);
        px_ = x, py_ = y;
        pointerIn_ = true;
        pointerTo(grab_ ? find(grab_) : under(x, y));
    }
    changed();
}

void WindowServer::PointerLeft() {
    std::lock_guard lock(mu_);
    pointerIn_ = false;
}

void WindowServer::PressButton(int button, bool pressed) {
    if (button < 1 || button > 3) return;
    uint32_t bit = 1u << (button - 1);
    {
        std::lock_guard lock(mu_);
        if (pressed) {
            if (buttons_ == 0) {
                Win* w = under(px_, py_);
                grab_ = w ? w->id : 0;
                focusLocked(w);
            }
            buttons_ |= bit;
        } else {
            buttons_ &= ~bit;
        }
        pointerTo(grab_ ? find(grab_) : under(px_, py_));
        if (buttons_ == 0) grab_ = 0;
    }
    changed();
}

void WindowServer::Wheel(int dx, int dy) {
    std::lock_guard lock(mu_);
    if (Win* w = under(px_, py_)) send(*w->client, win::Scroll{w->id, dx * 120, dy * 120});
}

void WindowServer::KeyEvent(uint32_t code, int32_t value) {
    std::lock_guard lock(mu_);
    if (Win* w = find(focused_)) send(*w->client, win::Key{w->id, code, value});
}

platform::Status WindowServer::FocusWindow(uint32_t id) {
    {
        std::lock_guard lock(mu_);
        Win* w = find(id);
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
    send(*w->client, win::Close{id});
    return platform::Ok();
}

platform::Status WindowServer::ResizeWindow(uint32_t id, uint32_t width, uint32_t height) {
    {
        std::lock_guard lock(mu_);
        Win* w = find(id);
        if (!w) return platform::Fail(ErrNoWindow);
        TRY(configure(*w, side(width), side(height)));
    }
    changed();
    return platform::Ok();
}

platform::Status WindowServer::configure(Win& w, uint32_t width, uint32_t height) {
    std::shared_ptr<Buffer> b = w.current;
    if (width <= b->stride && height <= b->rows) {
        // The memory holds the new size: same serial, no handle.
        b->width = width;
        b->height = height;
        w.width = width, w.height = height;
        send(*w.client, win::Configure{w.id, width, height, b->stride, b->rows, b->serial, o_.scale});
        return platform::Ok();
    }
    Fresh fresh = TRY(newBuffer(width, height, b->serial + 1));
    // A buffer sent before and never presented from is not the app's any
    // more: it dropped it when this one came.
    w.current = fresh.buf;
    w.width = width, w.height = height;
    send(*w.client, win::Configure{w.id, width, height, width, height, fresh.buf->serial, o_.scale},
         fresh.handle.Release());
    return platform::Ok();
}

void WindowServer::SetScale(uint32_t scale) {
    std::lock_guard lock(mu_);
    o_.scale = std::max<uint32_t>(scale, 100);
    for (auto& [id, w] : windows_) {
        const Buffer& b = *w->current;
        send(*w->client, win::Configure{id, w->width, w->height, b.stride, b.rows, b.serial, o_.scale});
    }
}

std::vector<WindowInfo> WindowServer::Windows() const {
    std::lock_guard lock(mu_);
    std::vector<WindowInfo> out;
    for (uint32_t id : stack_) {
        const Win& w = *windows_.at(id);
        out.push_back({w.id, w.title, w.client->name, w.x, w.y, w.width, w.height, w.frames, w.cursor,
                       w.id == focused_});
    }
    return out;
}

Image WindowServer::Screen() const {
    std::lock_guard lock(mu_);
    Image screen{o_.width, o_.height, std::vector<uint32_t>(size_t(o_.width) * o_.height, kDesktop)};
    auto canvas = surfaceOver(screen);
    if (!canvas) return screen;
    for (uint32_t id : stack_) {
        Win& w = *windows_.at(id);  // read only: its pixels are the blit's source
        auto shown = surfaceOver(w.shown);
        if (!shown) continue;
        // A one-pixel frame in the window's accent, brighter with the focus.
        uint32_t edge = 0xff000000 | (id == focused_ ? w.accent : (w.accent >> 1) & 0x7f7f7f);
        canvas->Fill(glide::Rect{w.x - 1, w.y - 1, w.x + shown->W() + 1, w.y + shown->H() + 1}, glide::Colour(edge));
        canvas->Blit(w.x, w.y, *shown);
    }
    return screen;
}

platform::Result<Image> WindowServer::WindowImage(uint32_t id) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return platform::Fail(ErrNoWindow);
    return it->second->shown;
}

uint32_t WindowServer::PointerShape() const {
    std::lock_guard lock(mu_);
    Win* w = const_cast<WindowServer*>(this)->under(px_, py_);
    return w ? w->cursor : win::CursorArrow;
}

bool WindowServer::WaitFrames(uint32_t id, uint64_t frames, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    auto done = [&] {
        auto it = windows_.find(id);
        return it == windows_.end() || it->second->frames >= frames;
    };
    if (deadline == platform::Forever) shown_.wait(lock, done);
    else if (!shown_.wait_until(lock, deadline, done)) return false;
    auto it = windows_.find(id);
    return it != windows_.end();
}

bool WindowServer::WaitWindows(size_t count, platform::MonoTime deadline) const {
    std::unique_lock lock(mu_);
    auto done = [&] { return windows_.size() == count; };
    if (deadline == platform::Forever) {
        shown_.wait(lock, done);
        return true;
    }
    return shown_.wait_until(lock, deadline, done);
}

int WindowServer::Width() const {
    std::lock_guard lock(mu_);
    return o_.width;
}

int WindowServer::Height() const {
    std::lock_guard lock(mu_);
    return o_.height;
}

uint32_t WindowServer::Scale() const {
    std::lock_guard lock(mu_);
    return o_.scale;
}

void WindowServer::ResizeScreen(int width, int height) {
    {
        std::lock_guard lock(mu_);
        o_.width = std::clamp<int>(width, 1, int(kMaxSide));
        o_.height = std::clamp<int>(height, 1, int(kMaxSide));
    }
    changed();
}

void WindowServer::Watch(std::function<void()> watch) {
    std::lock_guard lock(watchMu_);
    watch_ = std::move(watch);
}

void WindowServer::changed() {
    if (o_.onChange) o_.onChange();
    std::function<void()> watch;
    {
        std::lock_guard lock(watchMu_);
        watch = watch_;
    }
    if (watch) watch();
}

}  // namespace host::compositor
