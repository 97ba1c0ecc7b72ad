// Text shown from a function called on every frame: one line, or wrapped to
// the available width.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glide/colour.h"
#include "glide/face.h"
#include "glide/mask.h"
#include "glide/ui/theme.h"
#include "glide/ui/widget.h"

namespace ui {

class TextW : public Widget, public std::enable_shared_from_this<TextW> {
public:
    using TextFn = std::function<std::string()>;
    using FaceFn = std::function<glide::Face&(const ui::Theme&)>;

    explicit TextW(TextFn text) : text_(std::move(text)) {}

    // Setters; each returns the same widget.
    std::shared_ptr<TextW> Colour(glide::Colour c);
    std::shared_ptr<TextW> Secondary() { return Colour(glide::TextSecondary); }
    std::shared_ptr<TextW> Face(FaceFn f);
    // Wraps the text to the available width.
    std::shared_ptr<TextW> Wrap();
    // Keeps one line within the available width, cut with "…" where it
    // does not fit (a title in a cell of fixed width).
    std::shared_ptr<TextW> Ellipsis();

    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;

private:
    // The single line, cut to `width` pixels when it is not negative.
    const glide::Mask& rendering(Context& cx, std::ptrdiff_t width);
    glide::Face& face(Context& cx);

    TextFn text_;
    FaceFn face_;  // empty: Body
    glide::Colour colour_ = glide::TextPrimary;
    bool wrap_ = false;
    bool ellipsis_ = false;
    // The single-line rendering and what it was made from.
    bool haveMask_ = false;
    glide::Mask mask_;
    std::string last_;
    const glide::Face* lf_ = nullptr;
    std::ptrdiff_t cutW_ = -1;  // the width the single line was cut to, -1 none
    // The wrapped lines and the width they were made for.
    std::vector<glide::Mask> lines_;
    std::ptrdiff_t lastW_ = -1;
};

// A text showing f() in the Body face, coloured TextPrimary.
std::shared_ptr<TextW> TextFunc(TextW::TextFn f);
// A text that does not change.
std::shared_ptr<TextW> Text(std::string s);

// The lines of s wrapped to `width` pixels in face f: every "\n" starts a
// new line, words (split at white space) are joined with one space while the
// line fits, and a single word is never split.
std::vector<std::string> wrapText(glide::Face& f, std::string_view s, std::ptrdiff_t width);

// The first n characters of s (all of it when shorter).
std::string_view prefix(std::string_view s, size_t n);
// The number of characters of s.
size_t CharCount(std::string_view s);

}  // namespace ui
