// A grid: its children in rows of equal cells, as many columns of the cell
// width as fit the width it is given (at least one), each row as tall as its
// tallest child. The children may change between frames, as a stack's do.
// The arrow keys move the focus from cell to cell in reading order, stopping
// at the ends.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "glide/ui/widget.h"

namespace ui {

class GridW : public Widget, public Container, public FocusMover, public std::enable_shared_from_this<GridW> {
public:
    // `cell`: a column's width in design units.
    GridW(float cell, std::vector<WidgetPtr> children) : cell_(cell), children_(std::move(children)) {}

    // The gap between cells in design units; returns the same grid.
    std::shared_ptr<GridW> Gap(float pt);

    std::span<const WidgetPtr> Children() override { return children_; }
    std::vector<WidgetPtr>& Items() { return children_; }

    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Place(Context& cx, glide::Rect r) override;
    WidgetPtr MoveFocus(Context& cx, const Widget* from, const KeyEvent& e) override;

    // The columns of the last placing.
    size_t Columns() const { return columns_; }

private:
    size_t columnsFor(Context& cx, std::ptrdiff_t width) const;
    // Measures every child in a cell and sets rows_ for `columns`.
    void measureRows(Context& cx, size_t columns, std::ptrdiff_t height);
    // The cell an arrow key leads to from cell i, if any.
    std::optional<size_t> cellAfter(size_t i, uint16_t key) const;

    float cell_;
    std::vector<WidgetPtr> children_;
    float gap_ = 0;
    size_t columns_ = 0;
    std::vector<std::ptrdiff_t> rows_;  // each row's height from the last measuring
};

std::shared_ptr<GridW> Grid(float cell, std::vector<WidgetPtr> children);

}  // namespace ui
