/*
 * Lays children out along one axis in two passes. Measure records each child's size in sizes_ and
 * sums them; Place reads those sizes, gives the space left over to the ExpandW children and
 * positions everything in order. Place therefore relies on a Measure made with the same children.
 */
#include "glide/ui/stack.h"

#include <algorithm>

#include "glide/ui/context.h"

namespace ui {

std::shared_ptr<Stack> Stack::Gap(float pt) {
    gap_ = pt;
    return shared_from_this();
}

std::shared_ptr<Stack> Stack::Padding(float pt) {
    pad_ = pt;
    return shared_from_this();
}

std::shared_ptr<Stack> Stack::Align(ui::Align a) {
    align_ = a;
    return shared_from_this();
}

Size Stack::Measure(Context& cx, Size avail) {
    std::ptrdiff_t p = cx.Px(pad_), g = cx.Px(gap_);
    // Every child is measured with the whole inner size, not what earlier
    // children left.
    Size inner{std::max<std::ptrdiff_t>(avail.W - 2 * p, 0), std::max<std::ptrdiff_t>(avail.H - 2 * p, 0)};
    sizes_.resize(children_.size());
    std::ptrdiff_t main = 0, cross = 0;
    for (size_t i = 0; i < children_.size(); i++) {
        Size s = children_[i]->Measure(cx, inner);
        sizes_[i] = s;
        // Gaps count only between children, so an empty stack measures as its padding alone.
        main += (vertical_ ? s.H : s.W) + (i > 0 ? g : 0);
        cross = std::max(cross, vertical_ ? s.W : s.H);
    }
    return vertical_ ? Size{2 * p + cross, 2 * p + main} : Size{2 * p + main, 2 * p + cross};
}

void Stack::Place(Context& cx, glide::Rect r) {
    r_ = r;
    glide::Rect inner = r.Inset(cx.Px(pad_));
    std::ptrdiff_t g = cx.Px(gap_);
    // Items() lets the list change after Measure; this keeps the indexing below in bounds.
    sizes_.resize(children_.size());
    auto mainOf = [&](Size s) { return vertical_ ? s.H : s.W; };
    auto crossOf = [&](Size s) { return vertical_ ? s.W : s.H; };

    std::ptrdiff_t fixed = 0, flex = 0;
    for (size_t i = 0; i < children_.size(); i++) {
        if (i > 0) fixed += g;
        // An expanding child's measured length is left out here, although Measure counted it: its
        // length comes from the leftover space alone.
        if (dynamic_cast<ExpandW*>(children_[i].get()))
            flex++;
        else
            fixed += mainOf(sizes_[i]);
    }
    std::ptrdiff_t innerMain = vertical_ ? inner.Dy() : inner.Dx();
    std::ptrdiff_t innerCross = vertical_ ? inner.Dx() : inner.Dy();
    // When the fixed children already overflow, the expanding ones get length zero.
    std::ptrdiff_t extra = std::max<std::ptrdiff_t>(innerMain - fixed, 0);

    std::ptrdiff_t pos = 0;
    for (size_t i = 0; i < children_.size(); i++) {
        bool expands = dynamic_cast<ExpandW*>(children_[i].get()) != nullptr;
        // An expanding child keeps this full cross size, whatever the alignment.
        std::ptrdiff_t length, offset = 0, size = innerCross;
        if (expands) {
            // The remainder goes to the later expanding children.
            length = extra / flex;
            // Dividing what is left by the expanders left uses up every pixel: 10 over three gives
            // 3, 3 and 4.
            extra -= length;
            flex--;
        } else {
            length = mainOf(sizes_[i]);  // may overflow: nothing is shrunk
            // Capped to the inner size, so the centre and end offsets cannot go negative.
            size = std::min(innerCross, crossOf(sizes_[i]));
            switch (align_) {
            case ui::Align::Start: break;
            case ui::Align::Centre: offset = (innerCross - size) / 2; break;
            case ui::Align::End: offset = innerCross - size; break;
            case ui::Align::Stretch: size = innerCross; break;
            }
        }
        glide::Rect child = vertical_ ? glide::XYWH(inner.X0 + offset, inner.Y0 + pos, size, length)
                                      : glide::XYWH(inner.X0 + pos, inner.Y0 + offset, length, size);
        children_[i]->Place(cx, child);
        pos += length + g;
    }
}

void Stack::Draw(Context& cx, glide::Surface& s) {
    for (auto& c : children_) c->Draw(cx, s);
}

std::shared_ptr<Stack> Row(std::vector<WidgetPtr> children) {
    return std::make_shared<Stack>(false, std::move(children), ui::Align::Centre);
}

std::shared_ptr<Stack> Column(std::vector<WidgetPtr> children) {
    return std::make_shared<Stack>(true, std::move(children), ui::Align::Start);
}

std::shared_ptr<ExpandW> Expand(WidgetPtr w) { return std::make_shared<ExpandW>(std::move(w)); }

}  // namespace ui
