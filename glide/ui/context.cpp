/*
 * Supplies widgets with scaled sizes, cached masks, scrolling into view and focus queries. Masks
 * are made on first request and kept by shape or icon text and size. Reveal and the focus queries
 * work through the root and do nothing, or answer false, without one.
 */
#include "glide/ui/context.h"

#include <functional>
#include <vector>

#include "glide/icon.h"
#include "glide/shapes.h"
#include "glide/svg.h"
#include "glide/ui/root.h"
#include "glide/ui/scroll.h"
#include "glide/ui/wake.h"

namespace ui {

// Rounds half up for positive sizes: 1 at scale 1.5 is 1.5 + 0.5, so 2 pixels.
std::ptrdiff_t Context::Px(float v) const { return std::ptrdiff_t(v * theme_->Scale + 0.5f); }

size_t Context::MaskKeyHash::operator()(const MaskKey& k) const {
    size_t h = std::hash<std::ptrdiff_t>()(k.W * 1000003 + k.H);
    return h ^ (std::hash<float>()(k.Radius) << 1) ^ size_t(k.Kind);
}

size_t Context::IconKeyHash::operator()(const IconKey& k) const {
    return std::hash<std::string>()(k.SVG) ^ std::hash<std::ptrdiff_t>()(k.W);
}

const glide::Mask& Context::cached(const MaskKey& key) {
    if (auto it = masks_.find(key); it != masks_.end()) return it->second;
    // A full cache is emptied as a whole. This ends references handed out earlier, so a caller
    // must finish with a mask before asking for another.
    if (masks_.size() >= maxCachedMasks) masks_.clear();
    glide::Mask m = key.Kind == 0 ? glide::RoundRect(key.W, key.H, key.Radius) : glide::Ring(key.W, key.H, key.Radius);
    return masks_.emplace(key, std::move(m)).first->second;
}

const glide::Mask& Context::RoundRect(std::ptrdiff_t w, std::ptrdiff_t h, float r) { return cached({0, w, h, r}); }

const glide::Mask& Context::Ring(std::ptrdiff_t w, std::ptrdiff_t h, float r) { return cached({1, w, h, r}); }

const glide::Mask& Context::Icon(const std::string& svg, std::ptrdiff_t w) {
    IconKey key{svg, w};
    if (auto it = icons_.find(key); it != icons_.end()) return it->second;
    if (icons_.size() >= maxCachedMasks) icons_.clear();
    // An icon that does not read is kept as blank: it is not parsed again
    // for every frame.
    auto icon = glide::ParseSVG(svg);
    glide::Mask m = icon ? glide::RenderIcon(*icon, w, w) : glide::Mask::Sized(w, w);
    return icons_.emplace(std::move(key), std::move(m)).first->second;
}

void Context::DropCaches() {
    masks_.clear();
    icons_.clear();
    shadow_.reset();
}

namespace {

// Appends to `path` the widgets from w down to target; false when target is
// not below w.
bool pathTo(Widget* w, const Widget* target, std::vector<Widget*>& path) {
    // Pushed before the search and popped when it fails, so a failed branch leaves the path as it
    // was.
    path.push_back(w);
    if (w == target) return true;
    if (auto* c = As<Container>(w)) {
        for (const auto& child : c->Children())
            if (child && pathTo(child.get(), target, path)) return true;
    }
    path.pop_back();
    return false;
}

}  // namespace

void Context::Reveal(const Widget* w, glide::Rect r) {
    if (root_ == nullptr || w == nullptr) return;
    std::vector<Widget*> path;
    bool found = false;
    for (Widget* top : root_->Layers()) {
        path.clear();
        if (pathTo(top, w, path)) {
            found = true;
            break;
        }
    }
    if (!found) return;
    // Goes from the target outwards, so an inner scroller moves before the ones around it. The
    // target itself is included.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (auto* s = dynamic_cast<ScrollW*>(*it)) s->reveal(*this, r);
}

bool Context::Focused(const Widget* w) const {
    // The focused widget counts as focused only while the window has the focus too.
    return root_ != nullptr && w != nullptr && root_->Focus().get() == w && root_->WindowHasFocus();
}

bool Context::FocusVisible() const { return root_ != nullptr && root_->FocusVisible(); }

void Context::Invalidate() const { ui::Invalidate(); }

}  // namespace ui
