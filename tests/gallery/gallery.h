// The gallery: every control of the toolkit in one scrolling column, for
// people to try and for tests to drive.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "glide/ui/field.h"
#include "glide/ui/grid.h"
#include "glide/ui/progress.h"
#include "glide/ui/scroll.h"
#include "glide/ui/state.h"
#include "glide/ui/wake.h"
#include "glide/ui/widget.h"

namespace gallery {

struct Gallery {
    std::shared_ptr<ui::State> name = ui::NewState("");
    std::shared_ptr<ui::State> secret = ui::NewState("");
    std::shared_ptr<ui::State> submitted = ui::NewState("");
    std::atomic<int> presses{0};
    // "Pressed N times": a state, so that a press redraws the window.
    std::shared_ptr<ui::State> pressedText = ui::NewState("Pressed 0 times");
    // "Press me" adds one, "Reset" (by 0) clears the count.
    void press(int by) {
        int n = by == 0 ? (presses = 0, 0) : presses += by;
        pressedText->Set("Pressed " + std::to_string(n) + " times");
    }
    // The app last opened from the grid, and the progress bar's share in
    // quarters (-1 while busy: no known share).
    std::shared_ptr<ui::State> opened = ui::NewState("");
    std::atomic<int> quarters{1};
    // "Step" adds a quarter (after a full bar, none); "Busy" shows work
    // without a known share, and "Step" ends it.
    void step() {
        quarters = quarters < 0 ? 0 : (quarters + 1) % 5;
        ui::Invalidate();
    }
    void busy() {
        quarters = -1;
        ui::Invalidate();
    }
    std::shared_ptr<ui::FieldW> nameField;
    std::shared_ptr<ui::GridW> apps;
    std::shared_ptr<ui::ProgressW> progress;
    std::shared_ptr<ui::ScrollW> view;
    ui::WidgetPtr content;  // the window's content: the scroll view
};

// The gallery's widgets; `lines` numbered filler lines at the end.
std::unique_ptr<Gallery> Build(int lines = 40);

// A column of `n` wrapped paragraphs in the Body face, for measuring.
ui::WidgetPtr TextColumn(int n);

}  // namespace gallery
