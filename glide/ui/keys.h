// Key codes the toolkit acts on (USB HID keyboard usages) and the keyboard
// layouts that turn codes into characters.
#pragma once

#include <cstdint>

namespace ui {

inline constexpr uint16_t KeyEnter = 40;
inline constexpr uint16_t KeyEscape = 41;
inline constexpr uint16_t KeyBackspace = 42;
inline constexpr uint16_t KeyTab = 43;
inline constexpr uint16_t KeySpace = 44;
inline constexpr uint16_t KeyHome = 74;
inline constexpr uint16_t KeyPageUp = 75;
inline constexpr uint16_t KeyDelete = 76;
inline constexpr uint16_t KeyEnd = 77;
inline constexpr uint16_t KeyPageDown = 78;
inline constexpr uint16_t KeyRight = 79;
inline constexpr uint16_t KeyLeft = 80;
inline constexpr uint16_t KeyDown = 81;
inline constexpr uint16_t KeyUp = 82;

// A keyboard layout: the character of a key with or without Shift, 0 for
// none.
using Layout = char32_t (*)(uint16_t code, bool shift);

// The US layout: letters, digits, space and the punctuation keys.
char32_t LayoutUS(uint16_t code, bool shift);
// The UK layout: the US one with the UK's quotes, pound sign, hash key and
// the extra backslash key.
char32_t LayoutGB(uint16_t code, bool shift);

}  // namespace ui
