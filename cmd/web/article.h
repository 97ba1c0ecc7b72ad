// The article view: a document laid out as wrapped lines in the theme's
// faces, re-wrapped whenever the width changes (short of the enclosing
// scroll view's bar), and drawn only where lines meet the visible area. A
// new document scrolls the enclosing view back to the top at its first
// drawing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/web/document.h"
#include "glide/colour.h"
#include "glide/face.h"
#include "glide/ui/context.h"
#include "glide/ui/widget.h"

namespace web {

// The lines of `text` no wider than `width` pixels in `face`: words split at
// white space and wrapped as the toolkit wraps them (ui::WrapWords), joined
// by one space; a word wider than `width` gets a line of its own and is never
// broken. A text without words is one empty line.
std::vector<std::string> wrapWords(glide::Face& face, std::string_view text, std::ptrdiff_t width);

// One laid-out line, relative to the article's top-left corner.
struct TextLine {
    std::string Text;
    glide::Face* Face = nullptr;
    glide::Colour Colour;
    std::ptrdiff_t X = 0;
    std::ptrdiff_t Y = 0;
};

class Article : public ui::Widget {
public:
    // Replaces the shown document and wakes the window's event loop; any
    // task may call it.
    void set(Document d);

    ui::Size Measure(ui::Context& cx, ui::Size avail) override;
    void Place(ui::Context& cx, glide::Rect r) override;
    void Draw(ui::Context& cx, glide::Surface& s) override;

    // The lines of the last measuring (for tests).
    std::vector<TextLine> Lines() const;
    // How many lines the last drawing rendered.
    size_t LastDrawn() const;

private:
    // Whether the lines are laid out for this document, width and theme.
    bool laidOutFor(const ui::Context& cx, std::ptrdiff_t width) const;
    void add(ui::Context& cx, std::ptrdiff_t& y, std::ptrdiff_t width, const std::string& text, glide::Face& face,
             glide::Colour colour, std::ptrdiff_t indent, bool wrapped);

    mutable std::mutex mu_;  // guards everything below
    Document doc_;
    bool fresh_ = false;
    std::vector<TextLine> lines_;
    // What lines_ were laid out for. A window measures the article several
    // times a frame, and frames come while scrolling, typing or loading:
    // only a new document, width or theme lays the text out again.
    bool laidOut_ = false;
    std::ptrdiff_t laidWidth_ = 0;
    std::weak_ptr<const ui::Theme> laidTheme_;
    std::ptrdiff_t height_ = 0;
    size_t drawn_ = 0;
};

}  // namespace web
