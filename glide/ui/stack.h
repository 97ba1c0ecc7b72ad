// The layout containers: a stack lays its children out in a row or a column
// with padding, gaps and an alignment across its axis; an expanding wrapper
// takes a share of the space the others leave.
#pragma once

#include <memory>
#include <vector>

#include "glide/ui/widget.h"

namespace ui {

class Stack : public Widget, public Container, public std::enable_shared_from_this<Stack> {
public:
    Stack(bool vertical, std::vector<WidgetPtr> children, ui::Align align)
        : vertical_(vertical), children_(std::move(children)), align_(align) {}

    // Setters in design units; each returns the same stack.
    std::shared_ptr<Stack> Gap(float pt);
    std::shared_ptr<Stack> Padding(float pt);
    std::shared_ptr<Stack> Align(ui::Align a);

    std::span<const WidgetPtr> Children() override { return children_; }
    // The children may change between frames (on the event-loop task).
    std::vector<WidgetPtr>& Items() { return children_; }

    void Draw(Context& cx, glide::Surface& s) override;
    Size Measure(Context& cx, Size avail) override;
    void Place(Context& cx, glide::Rect r) override;

private:
    bool vertical_;
    std::vector<WidgetPtr> children_;
    float gap_ = 0;
    float pad_ = 0;
    ui::Align align_;
    std::vector<Size> sizes_;  // each child's size from the last measuring
};

class ExpandW : public Widget, public Container {
public:
    explicit ExpandW(WidgetPtr child) : child_(std::move(child)) {}
    std::span<const WidgetPtr> Children() override { return {&child_, 1}; }
    void Draw(Context& cx, glide::Surface& s) override { child_->Draw(cx, s); }
    Size Measure(Context& cx, Size avail) override { return child_->Measure(cx, avail); }
    void Place(Context& cx, glide::Rect r) override {
        r_ = r;
        child_->Place(cx, r);
    }

private:
    WidgetPtr child_;
};

// A horizontal stack, children centred across it.
std::shared_ptr<Stack> Row(std::vector<WidgetPtr> children);
// A vertical stack, children at its start across it.
std::shared_ptr<Stack> Column(std::vector<WidgetPtr> children);
std::shared_ptr<ExpandW> Expand(WidgetPtr w);

}  // namespace ui
