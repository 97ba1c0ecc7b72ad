// The system's colour value: unsigned 32 bits, 0xAARRGGBB.
#pragma once

#include <compare>
#include <cstdint>

namespace glide {

class Colour {
public:
    constexpr Colour() = default;
    constexpr explicit Colour(uint32_t argb) : argb_(argb) {}

    constexpr uint32_t ARGB() const { return argb_; }
    constexpr uint8_t A() const { return uint8_t(argb_ >> 24); }
    constexpr uint8_t R() const { return uint8_t(argb_ >> 16); }
    constexpr uint8_t G() const { return uint8_t(argb_ >> 8); }
    constexpr uint8_t B() const { return uint8_t(argb_); }

    constexpr auto operator<=>(const Colour&) const = default;

private:
    uint32_t argb_ = 0;
};

// The system's named colours.
inline constexpr Colour Background{0xff222222};
inline constexpr Colour Foreground{0xffffffff};
inline constexpr Colour Accent{0xffff1e4b};
inline constexpr Colour Desktop{0xff222222};
inline constexpr Colour Surface1{0xff2e2e2e};
inline constexpr Colour Surface2{0xff363636};
inline constexpr Colour Surface3{0xff474747};
inline constexpr Colour TextPrimary{0xfff2f2f2};
inline constexpr Colour TextSecondary{0xffa3a3a3};
inline constexpr Colour Edge{0xffffffff};

// The opacity with which Edge outlines are drawn.
inline constexpr uint8_t EdgeAlpha = 20;

// The colour between a and b at t (clamped to [0, 1]; NaN counts as 0), each
// of red, green and blue rounded in single precision; always opaque.
Colour Lerp(Colour a, Colour b, float t);

}  // namespace glide
