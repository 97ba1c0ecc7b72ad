/*
 * Shows the window server's screen in an SDL window with a panel strip below it, and passes that
 * window's input back to the server. Open starts a thread that sets up SDL, draws the first frame
 * and then handles events until it is told to stop. Other threads reach it through Shared: they
 * change the state there or in the server, then push a wake event. The thread handles what is
 * queued and draws one frame for all of it. Sync numbers its requests to learn when a frame begun
 * after the call is on the display.
 */
#include "host/compositor/sdl_display.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "glide/surface.h"
#include "glide/ui/theme.h"
#include "host/compositor/terminal.h"

namespace host::compositor {

const platform::Error ErrNoDisplay =
    platform::Error::New("compositor: no display (DISPLAY and WAYLAND_DISPLAY are unset)");

namespace {

constexpr glide::Colour panel{0xff181818};
constexpr glide::Colour allowColour{0xff2f7d4f};
constexpr glide::Colour deny{0xff8a2f2f};
constexpr int buttonWidth = 72;

bool named(const char* var) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset.
    return v != nullptr && *v != 0;
}

// SDL's buttons (left 1, middle 2, right 3) as the window half numbers
// them (left 1, right 2, middle 3); 0 for the others.
int serverButton(uint8_t sdl) {
    switch (sdl) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_MIDDLE: return 3;
    default: return 0;
    }
}

// The display's scale in hundredths from its DPI (96 is 100), in quarter
// steps, never below 100.
uint32_t scaleOf(int displayIndex) {
    float hdpi = 0;
    if (SDL_GetDisplayDPI(displayIndex, nullptr, &hdpi, nullptr) != 0 || hdpi <= 0) return 100;
    // For example 120 DPI gives 5 quarters, so 125; 110 DPI gives 4.58, rounded to 5, so 125 too;
    // 72 DPI gives 75, raised to 100. An unknown DPI counts as 100.
    float quarters = std::round(hdpi / 96.0f * 4.0f);
    return std::max<uint32_t>(100, uint32_t(quarters * 25));
}

// SDL's system cursors for the window protocol's shapes 0 to 7.
constexpr SDL_SystemCursor systemCursors[] = {
    SDL_SYSTEM_CURSOR_ARROW,  SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_SIZEALL,  SDL_SYSTEM_CURSOR_SIZEWE,
    SDL_SYSTEM_CURSOR_SIZENS, SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_IBEAM,
};

}  // namespace

// What other threads use to wake the display: SDL_PushEvent is safe from any
// thread, and one pending wake is enough however many changes came.
struct SdlDisplay::Shared {
    // True from the first wake until the next frame begins; wakes in between push nothing.
    std::atomic<bool> Pending{false};
    std::mutex Mu;
    std::string Indicator = "network: no report yet";  // guarded by Mu
    // Frames asked for by Sync, and the last one asked for when the frame
    // now on the display began; guarded by Mu.
    uint64_t Asked = 0, Drawn = 0;
    bool Ended = false;  // the display's thread has ended; guarded by Mu
    std::condition_variable Shown;
    // The wake event's type while SDL's queue is there (0 before and after):
    // guarded by PushMu, so that nothing is pushed once SDL has ended.
    std::mutex PushMu;
    uint32_t WakeType = 0;

    // Only the caller that turns Pending from false to true pushes. A wake before SetType pushes
    // nothing yet leaves Pending set; the first draw, which follows SetType, clears it and reads
    // the state as it is then.
    void Wake() {
        if (Pending.exchange(true)) return;
        push(0);
    }
    // Goes past Pending, since a stop must be queued even when a wake already is; Handle tells the
    // two apart by the code.
    void Stop() { push(1); }
    void SetType(uint32_t type) {
        std::lock_guard lock(PushMu);
        WakeType = type;
    }

private:
    void push(int32_t code) {
        // Held across SDL_PushEvent, so SetType(0) waits for a push under way and SDL_Quit can
        // safely follow it.
        std::lock_guard lock(PushMu);
        if (WakeType == 0) return;
        SDL_Event e{};
        e.type = WakeType;
        e.user.code = code;
        SDL_PushEvent(&e);
    }
};

SdlDisplay::SdlDisplay(WindowServer& server, DisplayOptions o)
    : server_(server), o_(std::move(o)), shared_(std::make_shared<Shared>()) {}

platform::Result<std::unique_ptr<SdlDisplay>> SdlDisplay::Open(WindowServer& server, DisplayOptions o) {
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return platform::Fail(ErrNoDisplay);
    std::unique_ptr<SdlDisplay> d(new SdlDisplay(server, std::move(o)));
    std::promise<platform::Status> opened;
    auto ready = opened.get_future();
    // The promise lives on this stack and is captured by reference, so run must set it exactly
    // once on every path and not touch it afterwards. Waiting on the future keeps it alive until
    // then.
    d->thread_ = std::thread([raw = d.get(), &opened] { raw->run(opened); });
    platform::Status st = ready.get();
    if (!st) {
        d->thread_.join();
        return platform::Fail(st.error());
    }
    // A weak pointer, because a watcher may still be called while or after the display goes; it
    // then finds nothing to wake.
    std::weak_ptr<Shared> shared = d->shared_;
    auto wake = [shared] {
        if (auto s = shared.lock()) s->Wake();
    };
    server.Watch(wake);
    if (d->o_.Questions) d->o_.Questions->Watch(wake);
    return d;
}

SdlDisplay::~SdlDisplay() {
    // The watchers go first, then the stop is posted and the thread joined. If the thread has
    // already ended, Stop does nothing because the wake type is 0; after a failed Open it is no
    // longer joinable.
    server_.Watch(nullptr);
    if (o_.Questions) o_.Questions->Watch(nullptr);
    shared_->Stop();
    if (thread_.joinable()) thread_.join();
}

bool SdlDisplay::Sync(platform::MonoTime deadline) {
    uint64_t ticket;
    {
        std::lock_guard lock(shared_->Mu);
        // If Asked was 4, this call's ticket is 5. A frame under way that read 4 will set Drawn to
        // 4 and does not count; the next one reads at least 5.
        ticket = ++shared_->Asked;
    }
    // A wake already pending is for a frame not begun yet, which will count
    // this ticket: a frame reads `asked` only after clearing `pending`.
    shared_->Wake();
    std::unique_lock lock(shared_->Mu);
    // Ended stops the wait early once no frame can come. Drawn is checked again so that this case
    // returns false unless the frame was shown first.
    return shared_->Shown.wait_until(lock, deadline, [&] { return shared_->Drawn >= ticket || shared_->Ended; }) &&
           shared_->Drawn >= ticket;
}

void SdlDisplay::SetIndicator(std::string line) {
    {
        std::lock_guard lock(shared_->Mu);
        shared_->Indicator = std::move(line);
    }
    shared_->Wake();
}

namespace {

// The display's state, all on its thread.
class Screen {
public:
    // SDL's video must be up before this runs. A cursor SDL cannot create stays null, and
    // UpdateCursor then keeps the current one.
    Screen(WindowServer& server, const DisplayOptions& o, SDL_Window* window, std::shared_ptr<ui::Theme> theme)
        : server_(server), o_(o), window_(window), theme_(std::move(theme)) {
        for (size_t i = 0; i < std::size(systemCursors); i++) cursors_[i] = SDL_CreateSystemCursor(systemCursors[i]);
    }
    ~Screen() {
        for (auto* c : cursors_)
            if (c) SDL_FreeCursor(c);
    }

    void Draw(const std::string& indicator) {
        Image img = server_.Screen();
        int w = img.Width, h = img.Height + panelHeight;
        // Everything starts as panel colour, then the screen's pixels cover the rows from the top.
        // Both have the same width, so one straight copy lines up: a 320 by 240 screen fills the
        // first 76800 pixels.
        frame_.assign(size_t(w) * h, panel.ARGB());
        std::copy(img.Pix.begin(), img.Pix.end(), frame_.begin());
        // The surface draws straight into frame_, which must not be resized while it is in use.
        auto s = glide::SurfaceOver({reinterpret_cast<uint8_t*>(frame_.data()), frame_.size() * 4}, w, h, w);
        if (!s) return;
        drawPanel(*s, img.Height, indicator);
        // Fetched for each frame, because SDL invalidates the window's surface when the window is
        // resized.
        SDL_Surface* target = SDL_GetWindowSurface(window_);
        SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(frame_.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_ARGB8888);
        if (!target || !src) {
            if (src) SDL_FreeSurface(src);
            return;
        }
        // SDL blends a surface that has an alpha channel by default; the frame is to replace what
        // was there.
        SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
        SDL_BlitSurface(src, nullptr, target, nullptr);
        SDL_FreeSurface(src);
        SDL_UpdateWindowSurface(window_);
    }

    // Handles one event; false when the display must end.
    bool Handle(const SDL_Event& e, uint32_t wakeType, bool& redraw) {
        // Tested ahead of the switch because the type is known only at run time. Code 1 comes from
        // Stop and is the only event that ends the display.
        if (e.type == wakeType) {
            if (e.user.code == 1) return false;
            redraw = true;
            return true;
        }
        switch (e.type) {
        // Closing the SDL window does not end the loop: it asks the windows to close and calls
        // OnClose, and the display stays until its owner destroys it.
        case SDL_QUIT: closeAll(); break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: key(e.key); break;
        case SDL_MOUSEMOTION:
            // Mouse events that SDL makes up from touches are dropped, here and for the buttons.
            if (e.motion.which != SDL_TOUCH_MOUSEID) motion(e.motion.x, e.motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e.button.which != SDL_TOUCH_MOUSEID) button(e.button);
            break;
        case SDL_MOUSEWHEEL: wheel(e.wheel); break;
        case SDL_WINDOWEVENT: windowEvent(e.window, redraw); break;
        default: break;
        }
        return true;
    }

    // Shows the shape the window under the pointer asked for.
    void UpdateCursor() {
        uint32_t shape = inScreen_ ? server_.PointerShape() : win::CursorArrow;
        // A shape beyond the table falls back to the arrow. shape_ starts at UINT32_MAX, which
        // matches no shape, so the first call does set a cursor.
        if (shape >= std::size(cursors_)) shape = win::CursorArrow;
        if (shape == shape_ || !cursors_[shape]) return;
        shape_ = shape;
        SDL_SetCursor(cursors_[shape]);
    }

    void ApplyScale() {
        uint32_t scale = scaleOf(SDL_GetWindowDisplayIndex(window_));
        if (scale != server_.Scale()) server_.SetScale(scale);
    }

private:
    struct Button {
        glide::Rect R;
        bool Allow;
    };

    void drawPanel(glide::Surface& s, int top, const std::string& indicator) {
        // Rebuilt with each frame, so a click is judged by the question and buttons last drawn.
        buttons_.clear();
        question_.reset();
        if (o_.Questions) {
            auto open = o_.Questions->List();
            // Add appends, so this is the question open longest. Answering it triggers the
            // watcher, and the redraw brings up the next.
            if (!open.empty()) question_ = open.front();
        }
        auto& face = *theme_->Label;
        int textY = top + (panelHeight - face.Height()) / 2;
        if (!question_) {
            s.DrawMask(12, textY, face.Render(indicator), glide::TextSecondary);
            return;
        }
        std::string text = Prompt(*question_);
        // The prompt's "Allow? [y/N]" is for a terminal; the buttons say it here.
        if (auto cut = text.rfind(" Allow?"); cut != std::string::npos) text.resize(cut);
        s.DrawMask(12, textY, face.Render(text), glide::TextPrimary);
        // Two buttons of 72, each followed by a gap of 8, take 160 pixels: at a width of 800,
        // Allow starts at 640 and Deny at 720, ending at 792.
        std::ptrdiff_t x = s.W() - 2 * (buttonWidth + 8);
        for (bool allow : {true, false}) {
            glide::Rect r{x, top + 4, x + buttonWidth, top + panelHeight - 4};
            s.Fill(r, allow ? allowColour : deny);
            const char* label = allow ? "Allow" : "Deny";
            s.DrawMask(r.X0 + (r.Dx() - face.Measure(label)) / 2, r.Y0 + (r.Dy() - face.Height()) / 2,
                       face.Render(label), glide::Foreground);
            buttons_.push_back({r, allow});
            x += buttonWidth + 8;
        }
    }

    void key(const SDL_KeyboardEvent& k) {
        // SDL's scancodes are the USB HID usage codes (keyboard page) the
        // window protocol carries; the ones past the page are SDL's own.
        uint32_t code = uint32_t(k.keysym.scancode);
        // The keyboard page's real keys run from 4 (the letter A) to 231 (right GUI); the codes
        // below 4 are not keys.
        if (code < 4 || code > 231) return;
        // 0 is a release, 1 a press and 2 a repeat.
        int32_t value = k.state == SDL_RELEASED ? 0 : (k.repeat ? 2 : 1);
        server_.KeyEvent(code, value);
    }

    void motion(int x, int y) {
        // The panel lies below the screen, so y alone decides. PointerLeft is sent only on the
        // step from screen to panel, not for each motion within the panel.
        bool inside = y < server_.Height();
        if (inside) server_.MovePointer(x, y);
        else if (inScreen_) server_.PointerLeft();
        inScreen_ = inside;
    }

    void button(const SDL_MouseButtonEvent& b) {
        int which = serverButton(b.button);
        if (which == 0) return;
        bool down = b.state == SDL_PRESSED;
        uint32_t bit = 1u << which;
        // A press on the panel never reaches the server and sets no bit in pressed_, so its
        // release is dropped below.
        if (down && b.y >= server_.Height()) {
            panelClick(b.x, b.y);
            return;
        }
        // A release goes where its press went.
        if (!down && !(pressed_ & bit)) return;
        if (down) {
            // The pointer is moved first so that the press lands where it happened, even when no
            // motion came before it, as with a click that also focuses the window.
            server_.MovePointer(b.x, b.y);
            pressed_ |= bit;
        } else {
            pressed_ &= ~bit;
        }
        server_.PressButton(which, down);
    }

    void panelClick(int x, int y) {
        if (!question_ || !o_.Questions) return;
        for (const auto& b : buttons_) {
            if (!b.R.Contains(x, y)) continue;
            // This can fail when the question was answered elsewhere, such as over the control
            // socket, after the frame was drawn. question_ stays valid for the message, since only
            // a redraw on this same thread resets it.
            if (auto st = o_.Questions->Answer(question_->ID, b.Allow); !st)
                Terminal::Process().Line(stderr, fmt::format("compositor: {}", st.error()));
            else
                Terminal::Process().Line(stdout, fmt::format("compositor: {} {} to use the network",
                                                             b.Allow ? "allowed" : "refused", question_->App));
            return;
        }
    }

    void wheel(const SDL_MouseWheelEvent& w) {
        if (!inScreen_) return;
        // SDL's y grows away from the person; the protocol's towards the end
        // of the content.
        int flip = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
        // Only y changes sign between the two conventions: one notch away from the person arrives
        // as 1 and is sent as -1, or as 1 when SDL reports the direction flipped.
        server_.Wheel(w.x * flip, -w.y * flip);
    }

    void windowEvent(const SDL_WindowEvent& w, bool& redraw) {
        switch (w.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            // The panel's height is taken off, and the result held to at least 1 for a window
            // shorter than the panel.
            server_.ResizeScreen(w.data1, std::max(1, w.data2 - panelHeight));
            redraw = true;
            break;
        case SDL_WINDOWEVENT_EXPOSED: redraw = true; break;
        case SDL_WINDOWEVENT_LEAVE:
            if (inScreen_) server_.PointerLeft();
            inScreen_ = false;
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            // The keyboard went to another program: no window here has it.
            if (auto focused = focusedWindow()) {
                // Stored only when some window has the focus, so a second loss in a row does not
                // overwrite it with 0.
                refocus_ = focused;
                (void)server_.FocusWindow(0);
            }
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            // The result is dropped because the window may have closed in the meantime.
            if (refocus_) (void)server_.FocusWindow(refocus_);
            refocus_ = 0;
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: ApplyScale(); break;
        default: break;
        }
    }

    uint32_t focusedWindow() const {
        for (const auto& w : server_.Windows())
            if (w.Focused) return w.ID;
        return 0;
    }

    void closeAll() {
        for (const auto& w : server_.Windows()) (void)server_.CloseWindow(w.ID);
        if (o_.OnClose) o_.OnClose();
    }

    WindowServer& server_;
    const DisplayOptions& o_;
    SDL_Window* window_;
    std::shared_ptr<ui::Theme> theme_;
    SDL_Cursor* cursors_[std::size(systemCursors)] = {};
    uint32_t shape_ = UINT32_MAX;
    bool inScreen_ = false;
    uint32_t pressed_ = 0;  // buttons whose press went to the window half
    uint32_t refocus_ = 0;  // the window that had the focus when the display lost it
    std::vector<uint32_t> frame_;
    std::optional<network::Question> question_;  // the one shown
    std::vector<Button> buttons_;
};

}  // namespace

// The body of the display's thread. Each way out before the first frame reports its error through
// the promise, as Open is blocked on it.
void SdlDisplay::run(std::promise<platform::Status>& opened) {
    // Reads SDL's last error, so it has to come before the clean-up calls, which could replace
    // that error.
    auto fail = [&](std::string what) {
        opened.set_value(platform::Fail(platform::Error::New(fmt::format("compositor: {}: {}", what, SDL_GetError()))));
    };
    // zem's programs take their signals themselves (sigwait), never SDL.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL cannot open the display");
    auto theme = ui::NewTheme(1.0f);
    if (!theme) {
        SDL_Quit();
        opened.set_value(platform::Fail(theme.error()));
        return;
    }
    SDL_Window* window = SDL_CreateWindow(o_.Title.c_str(), 0, 0, server_.Width(), server_.Height() + panelHeight,
                                          SDL_WINDOW_RESIZABLE);
    if (!window) {
        fail("SDL cannot open a window");
        SDL_Quit();
        return;
    }
    // SDL hands out the number, so the wake cannot clash with another event type.
    uint32_t type = SDL_RegisterEvents(1);
    if (type == uint32_t(-1)) {
        fail("SDL has no event type left");
        SDL_DestroyWindow(window);
        SDL_Quit();
        return;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    // Written before the promise is set, so whoever gets the display from Open can read the driver
    // without a lock.
    driver_ = driver ? driver : "";
    // Comes before the first draw: an earlier change is picked up by that draw, a later one pushes
    // a wake.
    shared_->SetType(type);
    {
        // This block ends Screen before SDL_Quit, as its destructor frees SDL cursors.
        Screen screen(server_, o_, window, std::move(*theme));
        screen.ApplyScale();
        std::string indicator;
        auto draw = [&] {
            // Pending is cleared before the state is read, so a change that comes after the read
            // pushes a new wake. In the other order, such a change could go undrawn.
            shared_->Pending.store(false);
            uint64_t asked;
            {
                std::lock_guard lock(shared_->Mu);
                indicator = shared_->Indicator;
                asked = shared_->Asked;
            }
            screen.Draw(indicator);
            std::lock_guard lock(shared_->Mu);
            // The value read when the frame began, not the current Asked: requests made during the
            // drawing must wait for the next frame.
            shared_->Drawn = asked;
            shared_->Shown.notify_all();
        };
        draw();
        // Open may return as soon as this is set, so the reference to the promise must not be used
        // again.
        opened.set_value(platform::Ok());
        for (bool running = true; running;) {
            SDL_Event e;
            if (!SDL_WaitEvent(&e)) {
                fmt::print(stderr, "compositor: SDL's event wait failed: {}\n", SDL_GetError());
                break;
            }
            bool redraw = false;
            // What is already queued is handled before one frame is drawn.
            do running = screen.Handle(e, type, redraw);
            while (running && SDL_PollEvent(&e));
            if (!running) break;
            if (redraw) draw();
            screen.UpdateCursor();
        }
    }
    // No wake can be pushed from here on, which must hold before SDL shuts down.
    shared_->SetType(0);
    {
        std::lock_guard lock(shared_->Mu);
        // Releases callers of Sync who would otherwise wait until their deadline.
        shared_->Ended = true;
        shared_->Shown.notify_all();
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

// A null result means running headless, for want of a display or because SDL failed; callers must
// check for it.
std::unique_ptr<SdlDisplay> ShowScreen(WindowServer& server, DisplayOptions o, bool print) {
    auto d = SdlDisplay::Open(server, std::move(o));
    if (!d) {
        if (print) fmt::print(stderr, "compositor: headless: {}\n", d.error());
        return nullptr;
    }
    if (print) {
        // Any driver other than "wayland" is described by DISPLAY, and an unset variable is shown
        // as "?".
        const char* name = std::getenv((*d)->Driver() == "wayland" ? "WAYLAND_DISPLAY" : "DISPLAY");
        fmt::print(stderr, "compositor: the screen is a window on display {} ({})\n", name ? name : "?",
                   (*d)->Driver());
    }
    return std::move(*d);
}

}  // namespace host::compositor
