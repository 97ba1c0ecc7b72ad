/*
 * Draws into pixel memory that belongs to the caller. SurfaceOver checks the geometry once; after
 * that the drawing methods cut their rectangle to Clip(), write through plain pointer arithmetic
 * and pass the cut rectangle to MarkDirty. Both ways of setting a clip keep it inside the bounds,
 * and the writes rely on that, having no other range check. Dirty area gathers until takeDirty
 * hands it over.
 */
#include "glide/surface.h"

#include <algorithm>
#include <cstring>

#include "glide/blend.h"
#include "glide/errorf.h"
#include "glide/mask.h"

namespace glide {

const platform::Error ErrSurfaceMemoryTooSmall = errorf("surface memory too small");
const platform::Error ErrSurfaceGeometry = errorf("surface geometry invalid");

platform::Result<Surface> SurfaceOver(std::span<uint8_t> mem, std::ptrdiff_t w, std::ptrdiff_t h,
                                      std::ptrdiff_t stride) {
    if (w < 0 || h < 0 || stride < w || reinterpret_cast<uintptr_t>(mem.data()) % alignof(uint32_t))
        return platform::Fail(ErrSurfaceGeometry);
    if (w == 0 || h == 0) return Surface(reinterpret_cast<uint32_t*>(mem.data()), w, h, stride);
    // Stride * (h - 1) + w pixels, compared without overflow.
    size_t pixels = mem.size() / sizeof(uint32_t);
    // The width test comes first so that the subtraction cannot wrap, and h > 1 avoids dividing by
    // zero. With w 4, h 3 and stride 5, 14 pixels fit as (14 - 4) / 2 = 5, while 13 give 4 and
    // fail.
    if (size_t(w) > pixels || (h > 1 && size_t(stride) > (pixels - size_t(w)) / size_t(h - 1)))
        return platform::Fail(ErrSurfaceMemoryTooSmall);
    return Surface(reinterpret_cast<uint32_t*>(mem.data()), w, h, stride);
}

std::span<uint32_t> Surface::Pix() const {
    if (w_ == 0 || h_ == 0) return {};
    // The last row counts only w_ pixels, since the memory need not hold padding after it.
    return {pix_, size_t(stride_ * (h_ - 1) + w_)};
}

ClipRestore::ClipRestore(ClipRestore&& other) noexcept
    : surface_(other.surface_), clip_(other.clip_), clipped_(other.clipped_) {
    // Leaves the moved-from guard idle, so the clip is put back once.
    other.surface_ = nullptr;
}

void ClipRestore::Restore() {
    if (!surface_) return;
    surface_->clip_ = clip_;
    surface_->clipped_ = clipped_;
    surface_ = nullptr;
}

void Surface::SetClip(const Rect& r) {
    clip_ = r.Intersect(Bounds());
    // Set even when the clip is empty: then nothing is drawn, whereas an unset clip means the
    // whole surface.
    clipped_ = true;
}

void Surface::ClearClip() {
    clip_ = {};
    clipped_ = false;
}

ClipRestore Surface::PushClip(const Rect& r) {
    ClipRestore restore(this, clip_, clipped_);
    // Cutting by the current Clip() means a nested clip can only narrow.
    clip_ = r.Intersect(Clip()).Intersect(Bounds());
    clipped_ = true;
    return restore;
}

void Surface::MarkDirty(const Rect& r) {
    Rect visible = r.Intersect(Bounds());
    if (visible.Empty()) return;
    // One bounding box: marks in two opposite corners make the whole surface dirty.
    dirty_ = dirty_.Union(visible);
}

Rect Surface::takeDirty() {
    Rect d = dirty_;
    dirty_ = {};
    return d;
}

void Surface::Fill(const Rect& r, Colour c) {
    Rect t = r.Intersect(Clip());
    if (t.Empty()) return;
    uint32_t* first = pix_ + t.Y0 * stride_ + t.X0;
    size_t n = size_t(t.Dx());
    std::fill_n(first, n, c.ARGB());
    for (std::ptrdiff_t y = t.Y0 + 1; y < t.Y1; y++)
        std::memcpy(pix_ + y * stride_ + t.X0, first, n * sizeof(uint32_t));
    MarkDirty(t);
}

void Surface::BlendFill(const Rect& r, Colour c, uint8_t alpha) {
    Rect t = r.Intersect(Clip());
    if (t.Empty() || alpha == 0) return;
    for (std::ptrdiff_t y = t.Y0; y < t.Y1; y++) BlendRow(pix_ + y * stride_ + t.X0, size_t(t.Dx()), c.ARGB(), alpha);
    MarkDirty(t);
}

void Surface::Blit(std::ptrdiff_t x, std::ptrdiff_t y, const Surface& src) {
    const Rect t = XYWH(x, y, src.w_, src.h_).Intersect(Clip());
    if (t.Empty()) return;
    const size_t bytes = size_t(t.Dx()) * sizeof(uint32_t);
    // Rows in the order that reads each before it is written over when the
    // two views share memory.
    const bool lastRowFirst = src.pix_ + (t.Y0 - y) * src.stride_ < pix_ + t.Y0 * stride_;
    for (std::ptrdiff_t i = 0; i < t.Dy(); i++) {
        // Moving content down by a row within one surface must copy the bottom row first; memmove
        // handles overlap inside a row.
        const std::ptrdiff_t py = lastRowFirst ? t.Y1 - 1 - i : t.Y0 + i;
        std::memmove(pix_ + py * stride_ + t.X0, src.pix_ + (py - y) * src.stride_ + (t.X0 - x), bytes);
    }
    MarkDirty(t);
}

void Surface::DrawMaskAlpha(std::ptrdiff_t x, std::ptrdiff_t y, const Mask& m, Colour c,
                            uint8_t alpha) {
    Rect t = XYWH(x, y, m.W, m.H).Intersect(Clip());
    if (t.Empty() || alpha == 0 || !m.Valid()) return;
    const uint32_t colour = c.ARGB();
    for (std::ptrdiff_t py = t.Y0; py < t.Y1; py++) {
        const uint8_t* cover = m.A.data() + (py - y) * m.W + (t.X0 - x);
        uint32_t* p = pix_ + py * stride_ + t.X0;
        for (std::ptrdiff_t i = 0, n = t.Dx(); i < n; i++) {
            uint32_t a = cover[i];
            // Rounds down: 128 at alpha 128 gives 64, and 1 gives 0, which leaves the pixel
            // untouched.
            if (alpha != 255) a = a * alpha / 255;
            if (a == 0) continue;
            p[i] = a == 255 ? colour : BlendOpaque(colour, p[i], a);
        }
    }
    MarkDirty(t);
}

}  // namespace glide
