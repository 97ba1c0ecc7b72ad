// The app's event loop, one step at a time: what it waits for, what each
// compositor event does, and when a frame is drawn. Frames are drawn only
// when something changed or an animation runs, at most one every 1/60 s,
// never while the last one is unconfirmed, and an unconfirmed frame is
// given up after 250 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "glide/rect.h"
#include "glide/surface.h"
#include "glide/ui/root.h"
#include "glide/ui/theme.h"
#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "sdk/win/message.h"

namespace app {

// The shortest time between two frames, and how long a frame waits for the
// compositor's FrameDone.
inline constexpr platform::Duration frameInterval = std::chrono::nanoseconds(16666666);
inline constexpr platform::Duration frameDoneLimit = std::chrono::milliseconds(250);

// What the loop needs of a window.
class Frame {
public:
    virtual ~Frame() = default;
    // The surface for the next frame.
    virtual glide::Surface Surface() = 0;
    // The display scale (1.0 or more).
    virtual double Scale() const = 0;
    virtual platform::Status Present(glide::Rect r) = 0;
    virtual platform::Status SetCursor(uint32_t shape) = 0;
};

class Loop {
public:
    using ThemeMaker = std::function<platform::Result<std::shared_ptr<ui::Theme>>(float scale)>;

    Loop(Frame& frame, ui::Root& root, std::function<void()> onClose, ThemeMaker makeTheme = ui::NewTheme);

    // When the loop's timer fires: Forever when nothing needs drawing.
    platform::MonoTime Deadline();
    // The toolkit asked for a redraw.
    void Woken() { dirty_ = true; }
    // One event from the compositor; false when the loop ends.
    bool Handle(const win::Message& m);
    // The timer fired. A frame drawn now takes the toolkit's clock (ui::Now)
    // after its Present as its time.
    void Timer();

    bool Dirty() const { return dirty_; }
    bool Waiting() const { return waiting_; }

private:
    void configure();

    Frame& frame_;
    ui::Root& root_;
    std::function<void()> onClose_;
    ThemeMaker makeTheme_;
    bool waiting_ = false;
    bool dirty_ = true;
    ui::CursorShape shape_ = ui::CursorShape::Arrow;
    uint32_t buttons_ = 0;
    std::ptrdiff_t px_ = 0, py_ = 0;
    platform::MonoTime lastFrame_{};
};

// Runs the loop until the events queue closes (no error) or a Close arrives
// (after OnClose). Waits on the timer, the toolkit's wake queue and the
// events.
void RunLoop(Loop& loop, platform::Queue<win::Message>& events);

}  // namespace app
