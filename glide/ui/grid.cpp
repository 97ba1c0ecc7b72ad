/*
 * Lays children out in rows of equally wide cells, each row as tall as its tallest child. Measure
 * works out the columns from the width offered and keeps the row heights, which Place uses again
 * unless its own width gives another layout. Arrow keys move the focus by the same stored column
 * count, so they do nothing before the first layout.
 */
#include "glide/ui/grid.h"

#include <algorithm>

#include "glide/ui/context.h"
#include "glide/ui/keys.h"

namespace ui {

namespace {

// The first widget of w's tree that takes the focus, w itself first.
WidgetPtr firstFocusable(const WidgetPtr& w) {
    if (!w) return nullptr;
    if (As<Focusable>(w)) return w;
    if (auto* c = As<Container>(w))
        for (const auto& child : c->Children())
            if (auto found = firstFocusable(child)) return found;
    return nullptr;
}

}  // namespace

std::shared_ptr<GridW> Grid(float cell, std::vector<WidgetPtr> children) {
    return std::make_shared<GridW>(cell, std::move(children));
}

std::shared_ptr<GridW> GridW::Gap(float pt) {
    gap_ = pt;
    return shared_from_this();
}

size_t GridW::columnsFor(Context& cx, std::ptrdiff_t width) const {
    const std::ptrdiff_t cell = cx.Px(cell_), gap = cx.Px(gap_);
    // Keeps the division below from a zero divisor.
    if (cell + gap <= 0) return 1;
    // The last column needs no gap after it, so one is added to the width: with cells of 100 and
    // gaps of 10, 320 holds 3 columns and 319 holds 2.
    return size_t(std::max<std::ptrdiff_t>((width + gap) / (cell + gap), 1));
}

void GridW::measureRows(Context& cx, size_t columns, std::ptrdiff_t height) {
    const std::ptrdiff_t cell = cx.Px(cell_);
    columns_ = columns;
    // Rounds up, so 7 children in 3 columns make 3 rows.
    rows_.assign((children_.size() + columns - 1) / columns, 0);
    for (size_t i = 0; i < children_.size(); i++)
        rows_[i / columns] = std::max(rows_[i / columns], children_[i]->Measure(cx, {cell, height}).H);
}

Size GridW::Measure(Context& cx, Size avail) {
    const size_t columns = columnsFor(cx, avail.W);
    measureRows(cx, columns, avail.H);
    const std::ptrdiff_t gap = cx.Px(gap_);
    // Only columns that hold a child count: two children where five would fit ask for two cells
    // and one gap.
    const size_t used = std::min(columns, children_.size());
    Size s{std::ptrdiff_t(used) * cx.Px(cell_) + std::ptrdiff_t(used > 0 ? used - 1 : 0) * gap, 0};
    for (size_t i = 0; i < rows_.size(); i++) s.H += rows_[i] + (i > 0 ? gap : 0);
    return s;
}

void GridW::Place(Context& cx, glide::Rect r) {
    r_ = r;
    const size_t columns = columnsFor(cx, r.Dx());
    // Placed wider or narrower than it was measured for: rows change.
    if (columns != columns_ || rows_.size() != (children_.size() + columns - 1) / columns)
        measureRows(cx, columns, r.Dy());
    const std::ptrdiff_t cell = cx.Px(cell_), gap = cx.Px(gap_);
    std::ptrdiff_t y = r.Y0;
    for (size_t i = 0; i < children_.size(); i++) {
        const size_t row = i / columns, column = i % columns;
        if (column == 0 && row > 0) y += rows_[row - 1] + gap;
        children_[i]->Place(cx, glide::XYWH(r.X0 + std::ptrdiff_t(column) * (cell + gap), y, cell, rows_[row]));
    }
}

void GridW::Draw(Context& cx, glide::Surface& s) {
    for (auto& c : children_) c->Draw(cx, s);
}

// Left and Right cross row ends. With 7 children in 3 columns, Down from 4 finds no cell 7 and
// goes to 6, while Down from 6 gives nothing.
std::optional<size_t> GridW::cellAfter(size_t i, uint16_t key) const {
    const size_t n = children_.size(), columns = columns_;
    switch (key) {
    case KeyLeft:
        if (i > 0) return i - 1;
        break;
    case KeyRight:
        if (i + 1 < n) return i + 1;
        break;
    case KeyUp:
        if (i >= columns) return i - columns;
        break;
    case KeyDown:
        if (i + columns < n) return i + columns;
        // Under a cell past the end of a shorter last row: its last cell.
        if ((i / columns + 1) * columns < n) return n - 1;
        break;
    }
    return std::nullopt;
}

WidgetPtr GridW::MoveFocus(Context&, const Widget* from, const KeyEvent& e) {
    // Not placed yet, or an arrow held with a command modifier (left to
    // whoever owns that shortcut).
    if (columns_ == 0 || (e.Mods & (ModCtrl | ModAlt | ModSuper)) != 0) return nullptr;
    // Only a direct child of the grid is recognised as the starting cell.
    auto at = std::find_if(children_.begin(), children_.end(), [&](const WidgetPtr& c) { return c.get() == from; });
    if (at == children_.end()) return nullptr;
    auto to = cellAfter(size_t(at - children_.begin()), e.Code);
    // A target cell with nothing focusable gives null; the search does not go on to the cell
    // beyond.
    return to ? firstFocusable(children_[*to]) : nullptr;
}

}  // namespace ui
