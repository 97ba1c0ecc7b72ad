// An app's icon: its SVG path icon drawn in one colour, a square of a given
// size, the mask coming from the context's icon cache.
#pragma once

#include <memory>
#include <string>

#include "glide/colour.h"
#include "glide/ui/widget.h"

namespace ui {

class IconW : public Widget {
public:
    // `size` in design units.
    IconW(std::string svg, glide::Colour colour, float size) : svg_(std::move(svg)), colour_(colour), size_(size) {}

    // An empty svg shows a rounded square in the colour, so that an app
    // without an icon still has something to point at.
    void Set(std::string svg, glide::Colour colour) {
        svg_ = std::move(svg);
        colour_ = colour;
    }

    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;

private:
    std::string svg_;
    glide::Colour colour_;
    float size_;
};

std::shared_ptr<IconW> Icon(std::string svg, glide::Colour colour, float size = 48);

}  // namespace ui
