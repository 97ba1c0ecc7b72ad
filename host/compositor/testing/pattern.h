// The picture the test app draws: every pixel differs from its neighbours,
// so a frame shown shifted, cut or scaled does not match.
#pragma once

#include <cstdint>

namespace host::compositor::testing {

constexpr uint32_t PatternPixel(uint32_t x, uint32_t y) {
    return 0xff000000u | ((x * 7u) & 0xffu) << 16 | ((y * 5u) & 0xffu) << 8 | ((x + 3u * y) & 0xffu);
}

}  // namespace host::compositor::testing
