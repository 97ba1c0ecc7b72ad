// Text faces: one font at one pixel size, rendering whole lines into
// coverage masks with glyphs placed at sub-pixel precision.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include "glide/mask.h"
#include "platform/result.h"

namespace glide {

class Face {
public:
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    // The ascent in whole pixels (rounded up): the baseline's row in a
    // rendered line.
    int Ascent();
    // Ascent plus descent, rounded up: the height of every rendered line.
    int Height();
    // The width of s in whole pixels (advances plus kerning, rounded up).
    int Measure(std::string_view s);
    // The same width unrounded, in 1/64 pixel. With Kerning between them,
    // the advances of pieces add up to the advance of the joined text, so a
    // line can be measured a piece at a time (pieces that split no UTF-8
    // sequence).
    int64_t Advance(std::string_view s);
    // The kerning of a pair of characters in 1/64 pixel.
    int64_t Kerning(char32_t left, char32_t right);
    // s rendered into a mask Height() rows high.
    Mask Render(std::string_view s) { return render(s, false); }
    // With `tabular`, the digits 0 to 9 all take the widest digit's width,
    // centred in it, and no kerning applies next to a digit.
    Mask render(std::string_view s, bool tabular) { return renderWithin(s, tabular, -1); }
    // s rendered into a mask at most `width` pixels wide: the characters
    // past it are neither placed nor rasterized, so a line clipped to a
    // window costs what shows of it, not its whole length.
    Mask RenderWithin(std::string_view s, int64_t width) { return renderWithin(s, false, width); }

    // How many glyph images the face holds (one per character and sub-pixel
    // phase), and the bytes its cache takes.
    size_t CachedGlyphs();
    size_t CachedBytes();

private:
    friend platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px,
                                                            size_t cacheBytes);

    // A rasterized glyph: w x h coverage bytes whose top-left corner lies at
    // (x, y) from the pen on the baseline (y downwards).
    struct Glyph {
        std::vector<uint8_t> A;
        int W = 0, H = 0;
        int X = 0, Y = 0;
    };
    // A character as the font reader loaded it: its outline (none when the
    // reader cannot draw it) and the pen's advance in 1/64 pixel. Each phase
    // of the character is rasterized from this outline, without loading the
    // character again.
    struct Shape {
        std::unique_ptr<std::remove_pointer_t<FT_Glyph>, void (*)(FT_Glyph)> Outline{nullptr, FT_Done_Glyph};
        int32_t Advance = 0;
        size_t Bytes = 0;
        bool Loaded = false;
    };
    // A glyph of the font and, for its images, a pen phase (the pen's
    // fraction of a pixel in 1/64); shapePhase keys the glyph's shape.
    struct CacheKey {
        int32_t Glyph;
        int32_t Phase;
        bool operator==(const CacheKey&) const = default;
    };
    static constexpr int32_t shapePhase = 64;
    struct CacheKeyHash {
        size_t operator()(const CacheKey& k) const { return std::hash<uint64_t>()(uint64_t(uint32_t(k.Glyph)) << 7 | uint32_t(k.Phase)); }
    };
    struct Entry {
        CacheKey Key;
        glide::Face::Glyph Glyph;
        glide::Face::Shape Shape;
        size_t Bytes = 0;
    };
    // One glyph of a line and its pen position in 1/64 pixel.
    struct Placed {
        char32_t R;
        int64_t Pen;
    };

    Face() = default;
    Mask renderWithin(std::string_view s, bool tabular, int64_t width);
    // Callers hold mu_. A returned reference holds until the next call that
    // may fill the cache.
    const Glyph& glyphLocked(char32_t r, int32_t phase);
    const Shape& shapeLocked(char32_t r);
    void loadShape(FT_UInt index, Shape& shape);
    void rasterize(const Shape& shape, int32_t phase, Glyph& g);
    FT_Error renderOverlapping(FT_Outline& outline, FT_Bitmap& bm);
    Entry& insertLocked(CacheKey key);
    void trimLocked();
    int64_t kerningLocked(char32_t left, char32_t right);
    int ascentLocked() const;
    int heightLocked() const;

    std::mutex mu_;
    std::vector<uint8_t> data_;  // the font file, which the reader's face reads from
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;     // used only under mu_
    // ASCII, which most text is, is kept whole and found without hashing:
    // at most 128 shapes and 128 x 64 images.
    std::vector<Shape> asciiShapes_;
    std::vector<std::unique_ptr<Glyph>> asciiGlyphs_;
    size_t asciiGlyphCount_ = 0, asciiBytes_ = 0;
    // Every other character's shapes and images, least recently used first
    // out once they take more than cacheBytes_: a page of a million distinct
    // characters (or of characters the font lacks, each drawn as its box)
    // costs the cache no more than that.
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> entries_;
    size_t bytes_ = 0, lruGlyphs_ = 0, cacheBytes_ = 0;
    int64_t ascender_ = 0;       // 1/64 pixel, unrounded
    int64_t descender_ = 0;      // 1/64 pixel below the baseline, unrounded
    int32_t maxGlyphPixels_ = 0;
    bool kerns_ = false;  // whether the font has pairs the reader kerns; set before the face is shared
};

// What a face's cache of glyphs beyond ASCII holds at most by default.
inline constexpr size_t defaultCacheBytes = size_t(4) << 20;

// A face of `px` pixels (at 72 dots per inch, so one point is one pixel;
// the size is px * 64 rounded half up in 1/64 pixel) from the bytes of a
// TrueType or OpenType font, which are copied. Glyphs are unhinted. A font
// the reader cannot use fails with "glide: font: " and the reader's reason.
// Its cache of glyphs beyond ASCII holds at most `cacheBytes`.
platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px,
                                                size_t cacheBytes = defaultCacheBytes);

}  // namespace glide
