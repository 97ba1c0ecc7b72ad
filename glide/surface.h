// A surface: a view of 32-bit pixel memory (often shared with the compositor)
// with a clip rectangle and a dirty rectangle. Every drawing operation is
// limited to the drawable area (the clip, or the whole surface) and adds what
// it touched to the dirty rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "glide/colour.h"
#include "glide/rect.h"
#include "platform/result.h"

namespace glide {

struct Mask;
class Surface;

// The memory given to SurfaceOver cannot hold the pixels it is said to hold:
// "glide: surface memory too small".
extern const platform::Error ErrSurfaceMemoryTooSmall;
// Pixel memory that does not start on a 32-bit boundary, or a negative size
// or a stride narrower than a row: "glide: surface geometry invalid".
extern const platform::Error ErrSurfaceGeometry;

// Puts back the clip that was in force before a PushClip when it goes out of
// scope (or at Restore). Guards nest: the innermost is restored first.
class [[nodiscard]] ClipRestore {
public:
    ClipRestore(ClipRestore&& other) noexcept;
    ClipRestore& operator=(ClipRestore&&) = delete;
    ClipRestore(const ClipRestore&) = delete;
    ClipRestore& operator=(const ClipRestore&) = delete;
    ~ClipRestore() { Restore(); }

    // Restores now; later calls and the destructor do nothing.
    void Restore();

private:
    friend class Surface;
    ClipRestore(Surface* surface, Rect clip, bool clipped)
        : surface_(surface), clip_(clip), clipped_(clipped) {}
    Surface* surface_;
    Rect clip_;
    bool clipped_;
};

class Surface {
public:
    // An empty surface of no pixels.
    Surface() = default;

    std::ptrdiff_t W() const { return w_; }
    std::ptrdiff_t H() const { return h_; }
    // Pixels from the start of one row to the next.
    std::ptrdiff_t Stride() const { return stride_; }
    // All pixels the surface views: Stride * (H - 1) + W of them.
    std::span<uint32_t> Pix() const;
    // The pixel at (x, y), which must lie inside Bounds().
    Colour At(std::ptrdiff_t x, std::ptrdiff_t y) const { return Colour(pix_[y * stride_ + x]); }
    // One row of W pixels.
    std::span<uint32_t> Row(std::ptrdiff_t y) const { return {pix_ + y * stride_, size_t(w_)}; }

    Rect Bounds() const { return {0, 0, w_, h_}; }
    // The drawable area: the clip when one is set, otherwise Bounds().
    Rect Clip() const { return clipped_ ? clip_ : Bounds(); }
    void SetClip(const Rect& r);
    void ClearClip();
    // Narrows the drawable area to r until the returned guard restores the
    // clip (and whether one was set) exactly as it was.
    ClipRestore PushClip(const Rect& r);

    // Adds r (cut to the bounds) to the dirty rectangle.
    void MarkDirty(const Rect& r);
    Rect Dirty() const { return dirty_; }
    // The dirty rectangle, which is reset to empty.
    Rect takeDirty();

    // Sets every pixel of r within the drawable area to c exactly, alpha byte
    // included.
    void Fill(const Rect& r, Colour c);
    // Fill of the whole surface (still limited by the clip).
    void Clear(Colour c) { Fill(Bounds(), c); }
    // Blends c over r within the drawable area at opacity alpha; the result is
    // opaque.
    void BlendFill(const Rect& r, Colour c, uint8_t alpha);
    // Copies the pixels of src exactly (alpha bytes included) with its
    // top-left corner at (x, y), within the drawable area. src may view the
    // same memory.
    void Blit(std::ptrdiff_t x, std::ptrdiff_t y, const Surface& src);

    // Draws coverage mask m with its top-left corner at (x, y) in colour c at
    // overall opacity alpha. Full coverage at full opacity stores c exactly;
    // partial coverage blends and gives an opaque pixel.
    void DrawMaskAlpha(std::ptrdiff_t x, std::ptrdiff_t y, const Mask& m, Colour c, uint8_t alpha);
    void DrawMask(std::ptrdiff_t x, std::ptrdiff_t y, const Mask& m, Colour c) {
        DrawMaskAlpha(x, y, m, c, 255);
    }

private:
    friend class ClipRestore;
    friend platform::Result<Surface> SurfaceOver(std::span<uint8_t>, std::ptrdiff_t, std::ptrdiff_t,
                                                 std::ptrdiff_t);
    Surface(uint32_t* pix, std::ptrdiff_t w, std::ptrdiff_t h, std::ptrdiff_t stride)
        : pix_(pix), w_(w), h_(h), stride_(stride) {}

    uint32_t* pix_ = nullptr;
    std::ptrdiff_t w_ = 0;
    std::ptrdiff_t h_ = 0;
    std::ptrdiff_t stride_ = 0;
    Rect dirty_;
    Rect clip_;
    bool clipped_ = false;
};

// A surface viewing `mem` as w x h pixels, `stride` pixels per row, each a
// little-endian 32-bit 0xAARRGGBB word (blue, green, red, alpha in byte
// order). The memory stays the caller's and must outlive the surface.
platform::Result<Surface> SurfaceOver(std::span<uint8_t> mem, std::ptrdiff_t w, std::ptrdiff_t h,
                                      std::ptrdiff_t stride);

}  // namespace glide
