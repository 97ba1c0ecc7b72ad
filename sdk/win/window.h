// A window: the shared pixel buffer the compositor gave it, drawn through a
// glide::Surface, frames announced with Present, and the queue of its input
// events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "glide/rect.h"
#include "glide/surface.h"
#include "platform/queue.h"
#include "platform/result.h"
#include "sdk/win/conn.h"
#include "sdk/win/message.h"
#include "sdk/zem/memory.h"

namespace win {

// A buffer of the window: a surface over (part of) a mapped memory object.
// Buffers that name the same memory share its mapping, which is unmapped
// when the last of them goes.
struct Buffer {
    std::shared_ptr<zem::Mapping> Mem;
    glide::Surface Surf;
    uint32_t Serial = 0;
};

// Maps memory object h (closed in every case) as rows x stride pixels and
// views its top-left width x height: "win: bad buffer WxH in SxR" for a
// geometry that cannot be, "win: map buffer: ..." when mapping fails.
platform::Result<Buffer> MapBuffer(zem::OwnedHandle h, uint32_t width, uint32_t height, uint32_t stride,
                                   uint32_t rows);

class Window {
public:
    Window(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    uint32_t ID() const { return id_; }

    // The surface to draw the next frame into. A buffer announced by
    // Configure is taken into use here, at the start of a frame, and the
    // memory of the one it replaces is unmapped now (unless they share it).
    glide::Surface Surface();

    // The display scale as a factor (1.0 or more).
    double Scale() const;

    // Tells the compositor that rectangle r of the current buffer is ready.
    platform::Status Present(glide::Rect r);
    // The pointer shape wanted over the window (Cursor... constants).
    platform::Status SetCursor(uint32_t shape);

    // The window's events; closed when the connection ends.
    platform::Queue<Message>& Events() { return events_; }

private:
    friend class Conn;
    // The answer to the window's Create.
    platform::Status attach(const Created& c, std::vector<zem::OwnedHandle> handles);
    // A Configure for the window; on failure the window keeps its buffer.
    platform::Status configure(const Configure& c, std::vector<zem::OwnedHandle> handles);

    std::shared_ptr<detail::Link> link_;
    uint32_t id_ = 0;  // set before the window is live, never after
    platform::Queue<Message> events_{64};
    platform::Queue<platform::Status> ready_{1};

    mutable std::mutex mu_;
    uint32_t scale_ = 100;           // guarded by mu_
    Buffer buf_;                     // guarded by mu_
    std::optional<Buffer> pending_;  // guarded by mu_
};

}  // namespace win
