/*
 * Builds a window's theme by multiplying the corner radius and font sizes by the display scale: at
 * 2, the radius is 20 and Body is 30.
 */
#include "glide/ui/theme.h"

#include "design/fonts.h"

namespace ui {

platform::Result<std::shared_ptr<Theme>> NewTheme(float scale) {
    auto t = std::make_shared<Theme>();
    t->Scale = scale;
    t->Radius = 10 * scale;
    t->Accent = glide::Accent;
    t->Focus = glide::TextPrimary;
    // TRY returns early on failure, dropping the partly filled theme.
    t->Display = TRY(glide::NewFace(design::NunitoBold, 32.0 * scale));
    t->Title = TRY(glide::NewFace(design::NunitoSemiBold, 22.0 * scale));
    t->Body = TRY(glide::NewFace(design::NunitoRegular, 15.0 * scale));
    t->Label = TRY(glide::NewFace(design::NunitoSemiBold, 15.0 * scale));
    t->Mono = TRY(glide::NewFace(design::JetBrainsMonoRegular, 14.0 * scale));
    return t;
}

}  // namespace ui
