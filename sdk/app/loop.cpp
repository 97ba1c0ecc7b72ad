#include "sdk/app/loop.h"

#include <type_traits>
#include <variant>

#include "glide/ui/wake.h"
#include "platform/wait.h"

namespace app {
namespace {

// The toolkit's pointer shapes are the window protocol's numbers, so a shape
// crosses as it is; a protocol change that moves one stops the build here.
static_assert(uint32_t(ui::CursorShape::Arrow) == win::CursorArrow);
static_assert(uint32_t(ui::CursorShape::Hand) == win::CursorHand);
static_assert(uint32_t(ui::CursorShape::Move) == win::CursorMove);
static_assert(uint32_t(ui::CursorShape::ResizeEW) == win::CursorResizeEW);
static_assert(uint32_t(ui::CursorShape::ResizeNS) == win::CursorResizeNS);
static_assert(uint32_t(ui::CursorShape::ResizeNWSE) == win::CursorResizeNWSE);
static_assert(uint32_t(ui::CursorShape::ResizeNESW) == win::CursorResizeNESW);
static_assert(uint32_t(ui::CursorShape::Text) == win::CursorText);

}  // namespace

Loop::Loop(Frame& frame, ui::Root& root, std::function<void()> onClose, ThemeMaker makeTheme)
    : frame_(frame), root_(root), onClose_(std::move(onClose)), makeTheme_(std::move(makeTheme)) {}

platform::MonoTime Loop::Deadline() {
    if (waiting_) return lastFrame_ + frameDoneLimit;
    if (dirty_ || root_.Animating()) return lastFrame_ + frameInterval;
    return platform::forever;
}

void Loop::configure() {
    float scale = float(frame_.Scale());
    ui::Theme& old = root_.Theme();
    if (scale != old.Scale) {
        if (auto t = makeTheme_(scale)) {
            (*t)->Accent = old.Accent;
            (*t)->Focus = old.Focus;
            root_.SetTheme(*t);
            root_.cx().DropCaches();
            ui::Invalidate();
        }  // a failure keeps the old theme
    }
    waiting_ = false;
    dirty_ = true;
}

bool Loop::Handle(const win::Message& m) {
    bool goOn = true;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, win::Pointer>) {
                px_ = e.X;
                py_ = e.Y;
                root_.Pointer(e.X, e.Y, e.Buttons, buttons_);
                buttons_ = e.Buttons;
                if (const ui::CursorShape shape = root_.Cursor(); shape != shape_) {
                    shape_ = shape;
                    (void)frame_.SetCursor(uint32_t(shape));
                }
            } else if constexpr (std::is_same_v<T, win::FrameDone>) {
                waiting_ = false;
            } else if constexpr (std::is_same_v<T, win::Close>) {
                if (onClose_) onClose_();
                goOn = false;
            } else if constexpr (std::is_same_v<T, win::Configure>) {
                configure();
            } else if constexpr (std::is_same_v<T, win::Focus>) {
                if (e.Focused != root_.WindowHasFocus()) root_.WindowFocused(e.Focused);
                if (!e.Focused) root_.WindowFocused(false);  // lets go of the modifiers in any case
                ui::Invalidate();
            } else if constexpr (std::is_same_v<T, win::Key>) {
                root_.Key(uint16_t(e.Code & 0xffff), uint32_t(e.Value));
            } else if constexpr (std::is_same_v<T, win::Scroll>) {
                root_.Scroll(px_, py_, float(e.DY) / 120.0f);
            }
        },
        m);
    return goOn;
}

void Loop::Timer() {
    if (waiting_) {
        waiting_ = false;  // the compositor did not answer in time
        return;
    }
    glide::Surface s = frame_.Surface();
    root_.Draw(s);
    (void)frame_.Present(s.Bounds());
    // The frame's time is when it was presented, not when its drawing began:
    // a draw slower than the wait for FrameDone would otherwise use that
    // wait up, and the next frame would be drawn into the buffer the
    // compositor is still copying.
    lastFrame_ = ui::Now();
    waiting_ = true;
    dirty_ = false;
}

void RunLoop(Loop& loop, platform::Queue<win::Message>& events) {
    auto& wake = ui::Wake();
    while (true) {
        platform::MonoTime deadline = loop.Deadline();
        int ready = platform::WaitAny({platform::Deadline::At(deadline), wake, events});
        if (ready == 0) {
            loop.Timer();
        } else if (ready == 1) {
            wake.TryPop();
            loop.Woken();
        } else if (ready == 2) {
            auto m = events.TryPop();
            if (!m) {
                if (events.Closed()) return;
                continue;
            }
            if (!loop.Handle(*m)) return;
        }
    }
}

}  // namespace app
