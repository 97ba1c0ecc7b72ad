// Exact integer blending of 8-bit channels, two channels per 32-bit word.
// Internal to the library.
#pragma once

#include <cstdint>

namespace glide {

// x / 255 truncated, exact for 0 <= x <= 255 * 255, done on the two 16-bit
// lanes (bits 0-15 and 16-31) of v at once.
constexpr uint32_t div255Lanes(uint32_t v) {
    return ((v + 0x00010001u + ((v >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
}

// Red, green and blue of `c` over `old` at opacity a (0..255), each channel
// (c * a + old * (255 - a)) / 255 truncated; the result is opaque.
constexpr uint32_t blendOpaque(uint32_t c, uint32_t old, uint32_t a) {
    uint32_t ia = 255 - a;
    uint32_t rb = (c & 0x00ff00ffu) * a + (old & 0x00ff00ffu) * ia;
    uint32_t g = ((c >> 8) & 0xffu) * a + ((old >> 8) & 0xffu) * ia;
    return 0xff000000u | div255Lanes(rb) | div255Lanes(g) << 8;
}

}  // namespace glide
