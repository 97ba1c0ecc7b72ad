// Where a screen or window image fails to show the test app's pattern.
#pragma once

#include <fmt/format.h>

#include <string>

#include "host/compositor/testing/pattern.h"
#include "host/compositor/window_server.h"

namespace host::compositor::testing {

// The first pixel of the pattern's w x h that the image at (ox, oy) does not
// show, as "(x, y): got instead of want"; empty when all of it is there.
inline std::string PatternMismatch(const Image& img, int ox, int oy, int w, int h) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t got = img.Pix[size_t(oy + y) * img.Width + ox + x];
            uint32_t want = PatternPixel(x, y);
            if (got != want) return fmt::format("({}, {}): {:08x} instead of {:08x}", x, y, got, want);
        }
    return "";
}

}  // namespace host::compositor::testing
