// Text faces: one font at one pixel size, rendering whole lines into
// coverage masks with glyphs placed at sub-pixel precision.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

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
    Mask render(std::string_view s, bool tabular);

    // How many glyph images the face has rasterized (one per character and
    // sub-pixel phase).
    size_t cachedGlyphs();

private:
    friend platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px);

    // A character at a pen phase: the pen's fraction of a pixel in 1/64.
    struct GlyphKey {
        int32_t r;
        int32_t phase;
        bool operator==(const GlyphKey&) const = default;
    };
    struct GlyphKeyHash {
        size_t operator()(const GlyphKey& k) const { return std::hash<uint64_t>()(uint64_t(uint32_t(k.r)) << 6 | uint32_t(k.phase)); }
    };
    // A rasterized glyph: w x h coverage bytes whose top-left corner lies at
    // (x, y) from the pen on the baseline (y downwards), and the pen's
    // advance in 1/64 pixel.
    struct Glyph {
        std::vector<uint8_t> a;
        int w = 0, h = 0;
        int x = 0, y = 0;
        int32_t advance = 0;
    };
    // One glyph of a line and its pen position in 1/64 pixel.
    struct Placed {
        char32_t r;
        int64_t pen;
    };

    Face() = default;
    // Callers hold mu_.
    const Glyph& glyphLocked(char32_t r, int32_t phase);
    int64_t kerningLocked(char32_t left, char32_t right);
    int ascentLocked() const;
    int heightLocked() const;

    std::mutex mu_;
    std::vector<uint8_t> data_;  // the font file, which the reader's face reads from
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;     // used only under mu_
    std::unordered_map<GlyphKey, Glyph, GlyphKeyHash> glyphs_;
    // The cached glyphs of ASCII characters by character and phase, found
    // without hashing: most text is ASCII. Entries point into glyphs_, whose
    // entries never move or go.
    std::vector<const Glyph*> ascii_;
    int64_t ascender_ = 0;       // 1/64 pixel, unrounded
    int64_t descender_ = 0;      // 1/64 pixel below the baseline, unrounded
    int32_t maxGlyphPixels_ = 0;
    bool kerns_ = false;  // whether the font has pairs the reader kerns; set before the face is shared
};

// A face of `px` pixels (at 72 dots per inch, so one point is one pixel;
// the size is px * 64 rounded half up in 1/64 pixel) from the bytes of a
// TrueType or OpenType font, which are copied. Glyphs are unhinted. A font
// the reader cannot use fails with "glide: font: " and the reader's reason.
platform::Result<std::unique_ptr<Face>> NewFace(std::span<const uint8_t> data, double px);

}  // namespace glide
