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
    std::shared_ptr<ui::State> Name = ui::NewState("");
    std::shared_ptr<ui::State> Secret = ui::NewState("");
    std::shared_ptr<ui::State> Submitted = ui::NewState("");
    std::atomic<int> Presses{0};
    // "Pressed N times": a state, so that a press redraws the window.
    std::shared_ptr<ui::State> PressedText = ui::NewState("Pressed 0 times");
    // "Press me" adds one, "Reset" (by 0) clears the count.
    void Press(int by) {
        int n = by == 0 ? (Presses = 0, 0) : Presses += by;
        PressedText->Set("Pressed " + std::to_string(n) + " times");
    }
    // The app last opened from the grid, and the progress bar's share in
    // quarters (-1 while busy: no known share).
    std::shared_ptr<ui::State> Opened = ui::NewState("");
    std::atomic<int> Quarters{1};
    // "Step" adds a quarter (after a full bar, none); "Busy" shows work
    // without a known share, and "Step" ends it.
    void Step() {
        Quarters = Quarters < 0 ? 0 : (Quarters + 1) % 5;
        ui::Invalidate();
    }
    void Busy() {
        Quarters = -1;
        ui::Invalidate();
    }
    std::shared_ptr<ui::FieldW> NameField;
    std::shared_ptr<ui::GridW> Apps;
    std::shared_ptr<ui::ProgressW> Progress;
    std::shared_ptr<ui::ScrollW> View;
    ui::WidgetPtr Content;  // the window's content: the scroll view
};

// The gallery's widgets; `lines` numbered filler lines at the end.
std::unique_ptr<Gallery> Build(int lines = 40);

// A column of `n` wrapped paragraphs in the Body face, for measuring.
ui::WidgetPtr TextColumn(int n);

}  // namespace gallery
