/*
 * Edits a string that lives in a shared State, while the widget itself keeps only a caret, counted
 * in characters, and a scroll in pixels. Key decodes the value, changes it at the caret and writes
 * it back. The State can also be set from elsewhere, so Key and Draw limit the caret to the
 * current length before using it. Draw also settles the scroll, which Pointer then needs to turn a
 * click into a caret index.
 */
#include "glide/ui/field.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "glide/ui/context.h"
#include "glide/ui/focus_ring.h"
#include "glide/ui/keys.h"
#include "glide/ui/text.h"
#include "glide/ui/wake.h"
#include "platform/utf8.h"

namespace ui {

namespace {

constexpr std::string_view bullet = "\u2022";

// One element per character, so the caret can index the result directly.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) out.push_back(platform::NextChar(s, i));
    return out;
}

// Picks the length by the size of c. For U+00E9 the two-byte branch gives 0xC3 (0xC0 with the top
// bits, 3) and 0xA9 (0x80 with the low six, 0x29).
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string encode(const std::vector<char32_t>& cs) {
    std::string out;
    for (char32_t c : cs) appendUTF8(out, c);
    return out;
}

}  // namespace

// Reads value_ and not the parameter, which has been moved from by then. The state must not be
// null.
FieldW::FieldW(std::shared_ptr<State> value, std::string placeholder)
    : value_(std::move(value)), placeholder_(std::move(placeholder)), caret_(CharCount(value_->Get())) {}

std::shared_ptr<FieldW> TextField(std::shared_ptr<State> value, std::string placeholder) {
    return std::make_shared<FieldW>(std::move(value), std::move(placeholder));
}

// shared_from_this needs the field to be owned by a shared_ptr already, as TextField makes it.
std::shared_ptr<FieldW> FieldW::OnSubmit(std::function<void(const std::string&)> fn) {
    onSubmit_ = std::move(fn);
    return shared_from_this();
}

std::shared_ptr<FieldW> FieldW::Password() {
    password_ = true;
    return shared_from_this();
}

// Has as many characters as the value in either mode, so one caret index fits both.
std::string FieldW::shown() const {
    std::string v = value_->Get();
    if (!password_) return v;
    std::string out;
    for (size_t i = 0, n = CharCount(v); i < n; i++) out += bullet;
    return out;
}

Size FieldW::Measure(Context& cx, Size) { return {cx.Px(240), cx.Px(44)}; }

// The max keeps the area from turning inside out when the field is narrower than its two paddings;
// it is then empty.
glide::Rect FieldW::inner(Context& cx) const {
    std::ptrdiff_t pad = cx.Px(14);
    return {r_.X0 + pad, r_.Y0, std::max(r_.X0 + pad, r_.X1 - pad), r_.Y1};
}

void FieldW::Draw(Context& cx, glide::Surface& s) {
    Theme& t = cx.Theme();
    glide::Face& body = *t.Body;
    bool focused = cx.Focused(this);
    s.DrawMask(r_.X0, r_.Y0, cx.RoundRect(r_.Dx(), r_.Dy(), t.Radius), glide::Desktop);
    s.DrawMaskAlpha(r_.X0, r_.Y0, cx.Ring(r_.Dx(), r_.Dy(), t.Radius), glide::Edge,
                    (focused || hover_) ? glide::EdgeAlpha * 4 : glide::EdgeAlpha * 2);

    std::string text = shown();
    caret_ = std::min(caret_, CharCount(text));
    std::ptrdiff_t caretX = body.Measure(prefix(text, caret_));

    glide::Rect area = inner(cx);
    std::ptrdiff_t W = area.Dx();
    // Scrolls just enough to show the caret: at 300 in an area 212 wide the scroll becomes 90,
    // which draws it at 210.
    if (caretX - scroll_ > W - 2) scroll_ = caretX - (W - 2);
    if (caretX < scroll_) scroll_ = caretX;
    scroll_ = std::max<std::ptrdiff_t>(scroll_, 0);

    {
        // The clip lasts until the end of this block, so the focus ring, which lies outside the
        // field, is drawn after it.
        auto clip = s.PushClip(area);
        std::ptrdiff_t h = body.Height();
        std::ptrdiff_t y = r_.Y0 + (r_.Dy() - h) / 2;
        if (!text.empty())
            s.DrawMask(area.X0 - scroll_, y, body.Render(text), glide::TextPrimary);
        else
            s.DrawMask(area.X0, y, body.Render(placeholder_), glide::TextSecondary);
        if (focused) {
            // At least one pixel, so that the caret does not vanish at a small scale.
            std::ptrdiff_t cw = std::max<std::ptrdiff_t>(cx.Px(2), 1), ch = h * 4 / 5;
            s.Fill(glide::XYWH(area.X0 + caretX - scroll_, r_.Y0 + (r_.Dy() - ch) / 2, cw, ch), glide::TextPrimary);
        }
    }
    drawFocusRingR(cx, s, this, r_, t.Radius);
}

void FieldW::Pointer(Context& cx, const PointerEvent& e) {
    if (e.Kind != PointerPress) return;
    glide::Face& body = *cx.Theme().Body;
    std::string text = shown();
    // Undoes Draw's offset to get a position within the text: with the field at 0, padding 14 and
    // scroll 90, a click at 50 is 126.
    std::ptrdiff_t x = e.X + scroll_ - cx.Px(14) - r_.X0;
    size_t n = CharCount(text), best = 0;
    std::ptrdiff_t bestDist = -1;
    // Runs to n inclusive, since n characters have n + 1 boundaries.
    for (size_t i = 0; i <= n; i++) {
        std::ptrdiff_t d = std::abs(body.Measure(prefix(text, i)) - x);
        if (bestDist < 0 || d < bestDist) {  // the first index wins a tie
            best = i;
            bestDist = d;
        }
    }
    caret_ = best;
    Invalidate();
}

void FieldW::Hover(Context&, bool over) {
    hover_ = over;
    Invalidate();
}

// Returns whether the key was consumed; a false lets the root act on it.
bool FieldW::Key(Context&, const KeyEvent& e) {
    if (!e.Down) return e.Code != KeyTab && e.Code != KeyEscape;
    std::vector<char32_t> v = decode(value_->Get());
    caret_ = std::min(caret_, v.size());
    switch (e.Code) {
    case KeyEnter:
        if (onSubmit_) onSubmit_(encode(v));
        return true;
    case KeyBackspace:
        if (caret_ > 0) {
            v.erase(v.begin() + std::ptrdiff_t(caret_ - 1));
            caret_--;
        }
        break;
    case KeyDelete:
        if (caret_ < v.size()) v.erase(v.begin() + std::ptrdiff_t(caret_));
        break;
    case KeyHome:
    case KeyUp: caret_ = 0; break;
    case KeyEnd:
    case KeyDown: caret_ = v.size(); break;
    case KeyRight: caret_ = std::min(caret_ + 1, v.size()); break;
    case KeyLeft: caret_ = caret_ > 0 ? caret_ - 1 : 0; break;
    case KeyTab:
    case KeyEscape: return false;
    default:
        // Covers 0, a key without text, and control characters. It returns before the write-back,
        // so watchers hear nothing of these.
        if (e.Rune <= 31) return false;
        v.insert(v.begin() + std::ptrdiff_t(caret_), e.Rune);
        caret_++;
        break;
    }
    // Written back even when unchanged: the watchers hear of every key.
    value_->Set(encode(v));
    Invalidate();
    return true;
}

}  // namespace ui
