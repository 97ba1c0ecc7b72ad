// The look of a window at one display scale: its five faces, corner radius
// and highlight colours.
#pragma once

#include <memory>

#include "glide/colour.h"
#include "glide/face.h"
#include "platform/result.h"

namespace ui {

struct Theme {
    float Scale = 1;
    std::unique_ptr<glide::Face> Display;  // Nunito Bold 32
    std::unique_ptr<glide::Face> Title;    // Nunito SemiBold 22
    std::unique_ptr<glide::Face> Body;     // Nunito Regular 15
    std::unique_ptr<glide::Face> Label;    // Nunito SemiBold 15
    std::unique_ptr<glide::Face> Mono;     // JetBrains Mono Regular 14
    float Radius = 10;                     // corner radius in pixels
    glide::Colour Accent = glide::Accent;
    glide::Colour Focus = glide::TextPrimary;

    // Sets both the accent and the focus ring's colour.
    void SetAccent(glide::Colour c) {
        Accent = c;
        Focus = c;
    }
};

// The theme for display scale `scale`; the first face that cannot be made
// ends it with that error.
platform::Result<std::shared_ptr<Theme>> NewTheme(float scale);

}  // namespace ui
