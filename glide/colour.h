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

}  // namespace glide
