/*
 * Lays a document out as positioned lines and draws those in view. set stores a document and wakes
 * the event loop, Measure turns it into lines through add, and Draw renders those lines where
 * Place put the article. Draw never lays out, so a new document's lines appear only after a
 * Measure. One mutex guards the document and its layout, because set may come from another task.
 */
#include "cmd/web/article.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cmd/web/white_space.h"
#include "glide/ui/scroll.h"
#include "glide/ui/theme.h"
#include "glide/ui/wake.h"
#include "glide/ui/wrap.h"

namespace web {

std::vector<std::string> wrapWords(glide::Face& face, std::string_view text, std::ptrdiff_t width) {
    return ui::WrapWords(face, SplitWords(text), width);
}

void Article::set(Document d) {
    {
        std::lock_guard lock(mu_);
        doc_ = std::move(d);
        fresh_ = true;
        // Width and theme may both be unchanged, so without this the next Measure would keep the
        // old document's lines.
        laidOut_ = false;
    }
    ui::Invalidate();
}

void Article::add(ui::Context& cx, std::ptrdiff_t& y, std::ptrdiff_t width, const std::string& text, glide::Face& face,
                  glide::Colour colour, std::ptrdiff_t indent, bool wrapped) {
    // Line height is 1.3 times the face's, rounded down: 15 gives 19.
    const std::ptrdiff_t lh = std::ptrdiff_t(face.Height()) * 13 / 10;
    std::vector<std::string> parts;
    if (wrapped) {
        parts = wrapWords(face, text, width - indent);
    } else {
        // Splits at each newline and keeps empty lines: "a\n\nb" gives "a", "" and "b".
        size_t start = 0;
        for (;;) {
            const size_t nl = text.find('\n', start);
            parts.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    for (std::string& p : parts) {
        // The line borrows the face from the theme and doesn't keep it alive.
        lines_.push_back(TextLine{std::move(p), &face, colour, indent, y});
        y += lh;
    }
    // The gap follows the whole block, not each line, and the last block's gap counts in the
    // article's height.
    y += cx.Px(10);
}

bool Article::laidOutFor(const ui::Context& cx, std::ptrdiff_t width) const {
    // Owners compared: a theme made where a dropped one lay is another theme.
    const std::shared_ptr<const ui::Theme> theme = cx.ThemePtr();
    // Neither owner ordering before the other means both share one owner. The weak pointer keeps
    // that owner's record in memory, so its address can't be reused by a later theme.
    return laidOut_ && laidWidth_ == width && !laidTheme_.owner_before(theme) && !theme.owner_before(laidTheme_);
}

ui::Size Article::Measure(ui::Context& cx, ui::Size avail) {
    std::lock_guard lock(mu_);
    // Text wraps at 100 pixels or more even in a narrower view, while the size returned keeps the
    // width offered.
    const std::ptrdiff_t width = std::max<std::ptrdiff_t>(avail.W - cx.Px(ui::scrollBarWidth), 100);
    if (laidOutFor(cx, width)) return {avail.W, height_};
    lines_.clear();
    std::ptrdiff_t y = 0;
    ui::Theme& t = cx.Theme();
    if (!doc_.Title.empty()) add(cx, y, width, doc_.Title, *t.Display, glide::TextPrimary, 0, true);
    for (const Block& b : doc_.Blocks) {
        switch (b.Kind) {
            case BlockKind::Heading:
                y += cx.Px(6);
                add(cx, y, width, b.Text, b.Level <= 2 ? *t.Title : *t.Label, glide::TextPrimary, 0, true);
                break;
            case BlockKind::Item:
                add(cx, y, width, "\u2022  " + b.Text, *t.Body, glide::TextPrimary, cx.Px(12), true);
                break;
            case BlockKind::Preformatted:
                add(cx, y, width, b.Text, *t.Mono, glide::TextSecondary, cx.Px(12), false);
                break;
            case BlockKind::Paragraph:
            default:
                add(cx, y, width, b.Text, *t.Body, glide::TextPrimary, 0, true);
                break;
        }
    }
    laidOut_ = true;
    laidWidth_ = width;
    laidTheme_ = cx.ThemePtr();
    height_ = y;
    return {avail.W, y};
}

void Article::Place(ui::Context&, glide::Rect r) {
    r_ = r;
}

void Article::Draw(ui::Context& cx, glide::Surface& s) {
    bool reveal = false;
    {
        std::lock_guard lock(mu_);
        const glide::Rect clip = s.Clip();
        drawn_ = 0;
        for (const TextLine& l : lines_) {
            const std::ptrdiff_t top = r_.Y0 + l.Y;
            if (top > clip.Y1 || top + l.Face->Height() < clip.Y0) continue;
            // A line wider than the view (one long word) is rendered only as
            // far as it shows.
            const std::ptrdiff_t left = r_.X0 + l.X;
            if (left >= clip.X1) continue;
            // The width passed is above zero, as lines starting at or past the clip's right edge
            // were skipped.
            s.DrawMask(left, top, l.Face->RenderWithin(l.Text, clip.X1 - left), l.Colour);
            drawn_++;
        }
        // Cleared as it is read, so each new document scrolls to the top once and later frames
        // keep the reader's place.
        reveal = std::exchange(fresh_, false);
    }
    // Outside the lock: revealing only schedules a scroll.
    if (reveal) cx.Reveal(this, glide::Rect{r_.X0, r_.Y0, r_.X0 + 1, r_.Y0 + 1});
}

std::vector<TextLine> Article::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

size_t Article::LastDrawn() const {
    std::lock_guard lock(mu_);
    return drawn_;
}

}  // namespace web
