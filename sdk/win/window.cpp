/*
 * Keeps a window's pixel buffer in step with what the compositor announces. attach installs the
 * first buffer; configure only parks a later one in pending_, and Surface swaps it in when a frame
 * starts, so the buffer is not replaced halfway through drawing. Present then sends the serial of
 * buf_, the buffer drawn into, even if a newer one is pending. mu_ guards both buffers and the
 * scale, and is released before memory is mapped or a message sent.
 */
#include "sdk/win/window.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace win {

platform::Result<Buffer> MapBuffer(zem::OwnedHandle h, uint32_t width, uint32_t height, uint32_t stride,
                                   uint32_t rows) {
    constexpr uint64_t most = uint64_t(std::numeric_limits<int64_t>::max());
    // Two 32-bit factors cannot overflow the 64-bit product, and the most / 4 bound keeps the size
    // in bytes within int64_t. Stride 832 with 640 rows gives 532480 pixels, so 2129920 bytes.
    if (stride < width || rows < height || stride == 0 || rows == 0 || uint64_t(rows) * stride > most / 4)
        return platform::Fail(ErrBadBuffer.WrapAs(fmt::format("win: bad buffer {}x{} in {}x{}", width, height, stride, rows)));
    int64_t size = int64_t(uint64_t(rows) * stride * 4);
    auto mapped = zem::Mapping::Map(h.Get(), size, true);
    if (!mapped) return platform::Fail(mapped.error().Wrap("win: map buffer"));
    auto mem = std::make_shared<zem::Mapping>(std::move(*mapped));
    auto surf = glide::SurfaceOver(mem->View(), width, height, stride);
    if (!surf) return platform::Fail(surf.error());
    return Buffer{std::move(mem), *surf, 0};
}

glide::Surface Window::Surface() {
    std::lock_guard lock(mu_);
    if (pending_) {
        // The buffer drawn so far goes now, and with it its memory unless the
        // new buffer views the same.
        buf_ = std::move(*pending_);
        // A moved-from optional still holds a value, here a buffer without Mem; unless it is
        // reset, the next call would install that over buf_.
        pending_.reset();
    }
    return buf_.Surf;
}

double Window::Scale() const {
    std::lock_guard lock(mu_);
    return scale_ / 100.0;
}

platform::Status Window::Present(glide::Rect r) {
    uint32_t serial;
    {
        std::lock_guard lock(mu_);
        serial = buf_.Serial;
    }
    return link_->Send(win::Present{id_, int32_t(r.X0), int32_t(r.Y0), int32_t(r.Dx()), int32_t(r.Dy()), serial});
}

platform::Status Window::SetCursor(uint32_t shape) { return link_->Send(Cursor{id_, shape}); }

platform::Status Window::attach(const Created& c, std::vector<zem::OwnedHandle> handles) {
    if (handles.size() != 1) return platform::Fail(ErrCreatedWithoutBuffer);
    Buffer b = TRY(MapBuffer(std::move(handles[0]), c.Width, c.Height, c.Stride, c.Rows));
    std::lock_guard lock(mu_);
    id_ = c.Window;
    buf_ = std::move(b);
    scale_ = std::max<uint32_t>(c.Scale, 100);
    return platform::Ok();
}

platform::Status Window::configure(const Configure& c, std::vector<zem::OwnedHandle> handles) {
    std::optional<Buffer> next;
    {
        std::lock_guard lock(mu_);
        const Buffer& current = pending_ ? *pending_ : buf_;
        // An unchanged serial means new geometry over memory already mapped: the new buffer shares
        // Mem and needs no handle.
        if (c.Serial == current.Serial) {
            uint64_t size = current.Mem ? current.Mem->size() : 0;
            if (c.Stride < c.Width || uint64_t(c.Height) * c.Stride * 4 > size)
                return platform::Fail(ErrConfigureOutsideBuffer);
            auto surf = TRY(glide::SurfaceOver(current.Mem->View(), c.Width, c.Height, c.Stride));
            next = Buffer{current.Mem, surf, current.Serial};
        }
    }
    if (!next) {
        // A new buffer is mapped outside the lock: the drawing task may be
        // taking a surface meanwhile.
        if (handles.size() != 1) return platform::Fail(ErrNewBufferWithoutHandle);
        next = TRY(MapBuffer(std::move(handles[0]), c.Width, c.Height, c.Stride, c.Rows));
        // MapBuffer leaves the serial 0; later Configures are compared with this one.
        next->Serial = c.Serial;
    }
    std::optional<Buffer> old;
    {
        std::lock_guard lock(mu_);
        scale_ = std::max<uint32_t>(c.Scale, 100);
        // The move leaves pending_ engaged but hollow, so it must be refilled under the same lock.
        old = std::move(pending_);
        pending_ = std::move(next);
    }
    // A buffer announced before and never taken into use is unmapped here,
    // outside the lock, unless the current or the new buffer shares its
    // memory.
    old.reset();
    return platform::Ok();
}

}  // namespace win
