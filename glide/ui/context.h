// What every widget draws and measures with: the theme, the root it belongs
// to, and caches of shape masks so that a redraw does not rasterize rounded
// rectangles again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "glide/mask.h"
#include "glide/rect.h"
#include "glide/ui/theme.h"
#include "glide/ui/widget.h"

namespace ui {

class Root;

// Design units: a window's usual padding, the usual gap between widgets, and
// the height of a control.
inline constexpr float Margin = 24;
inline constexpr float Spacing = 12;
inline constexpr float TouchTarget = 44;

// The most masks a context keeps before it empties its cache.
inline constexpr size_t maxCachedMasks = 256;

class Context {
public:
    Context(std::shared_ptr<ui::Theme> theme, Root* root) : theme_(std::move(theme)), root_(root) {}

    ui::Theme& Theme() const { return *theme_; }
    const std::shared_ptr<ui::Theme>& ThemePtr() const { return theme_; }
    // Installs a theme (the caches stay: a scale change empties them with
    // DropCaches).
    void SetTheme(std::shared_ptr<ui::Theme> t) { theme_ = std::move(t); }
    Root* root() const { return root_; }

    // v design units in pixels at the theme's scale, rounded half up.
    std::ptrdiff_t Px(float v) const;

    // Cached masks of rounded rectangles and their outlines.
    const glide::Mask& RoundRect(std::ptrdiff_t w, std::ptrdiff_t h, float r);
    const glide::Mask& Ring(std::ptrdiff_t w, std::ptrdiff_t h, float r);
    size_t CachedMasks() const { return masks_.size(); }
    // The SVG icon `svg` (glide/svg.h) as a w x w mask, from the icon cache;
    // a mask with no coverage when the icon does not read.
    const glide::Mask& Icon(const std::string& svg, std::ptrdiff_t w);
    size_t CachedIcons() const { return icons_.size(); }
    // Empties the mask and icon caches and drops the cached shadow (after a
    // scale change).
    void DropCaches();

    // Scrolls every scroll view on the way to w so that its rectangle r is
    // visible; nothing when w is not in the tree.
    void Reveal(const Widget* w, glide::Rect r);
    // Whether w has the root's focus while the window has the keyboard's.
    bool Focused(const Widget* w) const;
    // Whether the root shows the focus ring.
    bool FocusVisible() const;
    // Wakes the event loop.
    void Invalidate() const;

private:
    struct MaskKey {
        int Kind;  // 0 rounded rectangle, 1 ring
        std::ptrdiff_t W, H;
        float Radius;
        bool operator==(const MaskKey&) const = default;
    };
    struct MaskKeyHash {
        size_t operator()(const MaskKey& k) const;
    };
    struct IconKey {
        std::string SVG;
        std::ptrdiff_t W;
        bool operator==(const IconKey&) const = default;
    };
    struct IconKeyHash {
        size_t operator()(const IconKey& k) const;
    };
    const glide::Mask& cached(const MaskKey& key);

    std::shared_ptr<ui::Theme> theme_;
    Root* root_;
    std::unordered_map<MaskKey, glide::Mask, MaskKeyHash> masks_;
    // Bounded as masks_ is, and emptied with them.
    std::unordered_map<IconKey, glide::Mask, IconKeyHash> icons_;
    std::optional<glide::Nine> shadow_;
};

}  // namespace ui
