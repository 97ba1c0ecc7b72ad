/*
 * Shows text that a function supplies afresh at each measuring and each single-line draw. Measure
 * renders it, as one mask or as a mask per wrapped line, and Draw puts the result inside the
 * placed rectangle. Masks are kept until the string, the face or the width changes. Both modes
 * share last_ and lf_, so a new wrapped layout marks the single-line mask stale. A wrapped Draw
 * uses the lines of the last Measure, which has to run first.
 */
#include "glide/ui/text.h"

#include <algorithm>
#include <iterator>

#include "glide/ui/context.h"
#include "glide/ui/ellipsis.h"
#include "glide/ui/wrap.h"
#include "platform/utf8.h"

namespace ui {

std::shared_ptr<TextW> TextFunc(TextW::TextFn f) { return std::make_shared<TextW>(std::move(f)); }

std::shared_ptr<TextW> Text(std::string s) {
    return TextFunc([s = std::move(s)] { return s; });
}

std::shared_ptr<TextW> TextW::Colour(glide::Colour c) {
    colour_ = c;
    return shared_from_this();
}

std::shared_ptr<TextW> TextW::Face(FaceFn f) {
    face_ = std::move(f);
    return shared_from_this();
}

std::shared_ptr<TextW> TextW::Wrap() {
    wrap_ = true;
    return shared_from_this();
}

std::shared_ptr<TextW> TextW::Ellipsis() {
    ellipsis_ = true;
    return shared_from_this();
}

glide::Face& TextW::face(Context& cx) { return face_ ? face_(cx.Theme()) : *cx.Theme().Body; }

// The reference is to mask_, so its contents hold only until a call that renders again. The text
// function runs each time; only the rendering is saved.
const glide::Mask& TextW::rendering(Context& cx, std::ptrdiff_t width) {
    std::string s = text_();
    glide::Face& f = face(cx);
    if (!haveMask_ || s != last_ || &f != lf_ || width != cutW_) {
        mask_ = f.Render(width < 0 ? s : Ellipsize(f, s, width));
        last_ = std::move(s);
        lf_ = &f;
        cutW_ = width;
        haveMask_ = true;
    }
    return mask_;
}

Size TextW::Measure(Context& cx, Size avail) {
    if (!wrap_) {
        // Without ellipsis_ the available width is ignored, so the size may exceed it.
        const glide::Mask& m = rendering(cx, ellipsis_ ? avail.W : -1);
        return {m.W, m.H};
    }
    std::string s = text_();
    glide::Face& f = face(cx);
    if (s != last_ || &f != lf_ || avail.W != lastW_) {
        lines_.clear();
        for (const auto& line : wrapText(f, s, avail.W)) lines_.push_back(f.Render(line));
        last_ = std::move(s);
        lf_ = &f;
        lastW_ = avail.W;
        haveMask_ = false;
    }
    std::ptrdiff_t w = 0;
    for (const auto& m : lines_) w = std::max(w, m.W);
    return {w, std::ptrdiff_t(lines_.size()) * f.Height()};
}

void TextW::Draw(Context& cx, glide::Surface& s) {
    if (!wrap_) {
        // Cut to the width it was measured for: it was placed no wider.
        const glide::Mask& m = rendering(cx, cutW_);
        // Centred vertically: a 20 pixel mask in a 40 pixel rectangle starts 10 pixels down.
        s.DrawMask(r_.X0, r_.Y0 + (r_.Dy() - m.H) / 2, m, colour_);
        return;
    }
    std::ptrdiff_t h = face(cx).Height();
    glide::Rect clip = s.Clip();
    std::ptrdiff_t y = r_.Y0;
    for (const auto& m : lines_) {
        // Lines wholly outside the drawable area cost nothing.
        if (y + h > clip.Y0 && y < clip.Y1) s.DrawMask(r_.X0, y, m, colour_);
        y += h;
    }
}

namespace {

// The newline is absent because wrapText splits at it first. Bytes of multi-byte UTF-8 characters
// never match.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of one line of s, split at white space.
std::vector<std::string_view> words(std::string_view piece) {
    // The views point into piece's characters, so they must not outlive the string behind it.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < piece.size()) {
        while (i < piece.size() && isSpace(piece[i])) i++;
        const size_t start = i;
        while (i < piece.size() && !isSpace(piece[i])) i++;
        if (start != i) out.push_back(piece.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<std::string> wrapText(glide::Face& f, std::string_view s, std::ptrdiff_t width) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        const std::string_view piece = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::ranges::move(WrapWords(f, words(piece), width), std::back_inserter(out));
        if (nl == std::string_view::npos) break;
        // After a final newline start equals s.size(), where substr still gives an empty piece
        // instead of throwing.
        start = nl + 1;
    }
    return out;
}

std::string_view prefix(std::string_view s, size_t n) {
    size_t i = 0;
    // i moves by whole characters, so the cut never falls inside one: a first character of two
    // bytes gives a prefix of two bytes.
    for (size_t k = 0; k < n && i < s.size(); k++) platform::NextChar(s, i);
    return s.substr(0, i);
}

size_t CharCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); n++) platform::NextChar(s, i);
    return n;
}

}  // namespace ui
