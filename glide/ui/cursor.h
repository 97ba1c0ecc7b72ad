// The pointer shapes a widget asks for. Their numbers are the window
// protocol's, so a shape goes to the window as it is (sdk/app checks the two
// lists against each other when it builds).
#pragma once

#include <cstdint>

namespace ui {

enum class CursorShape : uint32_t {
    Arrow = 0,
    Hand = 1,
    Move = 2,
    ResizeEW = 3,
    ResizeNS = 4,
    ResizeNWSE = 5,
    ResizeNESW = 6,
    Text = 7,
};

}  // namespace ui
