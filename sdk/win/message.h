// The window protocol: the thirteen records that cross the channel between an
// app and the compositor, and their binary form.
//
// Every message starts with its kind as a little-endian u32; the fields follow
// at fixed offsets, integers little-endian, 4 bytes each except FrameDone's
// 64-bit Time. A text field runs from its offset to the end of the message,
// with no length and no terminator. Requests (app to compositor) have kinds
// below 100, events (compositor to app) kinds from 101. Handles travel beside
// the bytes: only Created and Configure carry one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace win {

inline constexpr uint32_t KindCreate = 1;
inline constexpr uint32_t KindPresent = 2;
inline constexpr uint32_t KindCursor = 3;
inline constexpr uint32_t KindOpen = 4;
inline constexpr uint32_t KindCreated = 101;
inline constexpr uint32_t KindFrameDone = 102;
inline constexpr uint32_t KindPointer = 103;
inline constexpr uint32_t KindKey = 104;
inline constexpr uint32_t KindFocus = 105;
inline constexpr uint32_t KindClose = 106;
inline constexpr uint32_t KindConfigure = 107;
inline constexpr uint32_t KindScroll = 108;
inline constexpr uint32_t KindOpened = 109;

// Longest title of a Create and link of an Open, in bytes.
inline constexpr size_t MaxTitle = 256;
inline constexpr size_t MaxLink = 4096;

// The largest message either side sends, and the most handles beside it.
inline constexpr size_t maxMessage = 512;
inline constexpr size_t maxHandles = 4;

// Pointer shapes of a Cursor request.
inline constexpr uint32_t CursorArrow = 0;
inline constexpr uint32_t CursorHand = 1;
inline constexpr uint32_t CursorMove = 2;
inline constexpr uint32_t CursorResizeEW = 3;
inline constexpr uint32_t CursorResizeNS = 4;
inline constexpr uint32_t CursorResizeNWSE = 5;
inline constexpr uint32_t CursorResizeNESW = 6;
inline constexpr uint32_t CursorText = 7;

// A new window of Width x Height content pixels; Accent is 0x00RRGGBB.
struct Create {
    uint32_t Width = 0, Height = 0, Accent = 0;
    std::string Title;
    static constexpr uint32_t Kind() { return KindCreate; }
    bool operator==(const Create&) const = default;
};

// Rectangle X, Y, W, H of the buffer with serial Serial is ready to be shown.
struct Present {
    uint32_t Window = 0;
    int32_t X = 0, Y = 0, W = 0, H = 0;
    uint32_t Serial = 0;
    static constexpr uint32_t Kind() { return KindPresent; }
    bool operator==(const Present&) const = default;
};

struct Cursor {
    uint32_t Window = 0, Shape = 0;
    static constexpr uint32_t Kind() { return KindCursor; }
    bool operator==(const Cursor&) const = default;
};

// A link the app asks the compositor to open; answered by Opened.
struct Open {
    std::string Link;
    static constexpr uint32_t Kind() { return KindOpen; }
    bool operator==(const Open&) const = default;
};

// The answer to a Create: the window's number and its first buffer (serial
// 0) of Rows x Stride pixels, Scale in hundredths. One memory handle beside.
struct Created {
    uint32_t Window = 0, Width = 0, Height = 0, Stride = 0, Rows = 0, Scale = 0;
    static constexpr uint32_t Kind() { return KindCreated; }
    bool operator==(const Created&) const = default;
};

// The window's last presented frame was shown; Time is the compositor's.
struct FrameDone {
    uint32_t Window = 0;
    uint64_t Time = 0;
    static constexpr uint32_t Kind() { return KindFrameDone; }
    bool operator==(const FrameDone&) const = default;
};

// Pointer position relative to the content, and the pressed buttons' mask.
struct Pointer {
    uint32_t Window = 0;
    int32_t X = 0, Y = 0;
    uint32_t Buttons = 0;
    static constexpr uint32_t Kind() { return KindPointer; }
    bool operator==(const Pointer&) const = default;
};

// A key by USB HID usage code; Value 0 release, 1 press, 2 repeat.
struct Key {
    uint32_t Window = 0, Code = 0;
    int32_t Value = 0;
    static constexpr uint32_t Kind() { return KindKey; }
    bool operator==(const Key&) const = default;
};

struct Focus {
    uint32_t Window = 0;
    bool Focused = false;
    static constexpr uint32_t Kind() { return KindFocus; }
    bool operator==(const Focus&) const = default;
};

// The user asked to close the window.
struct Close {
    uint32_t Window = 0;
    static constexpr uint32_t Kind() { return KindClose; }
    bool operator==(const Close&) const = default;
};

// New geometry or scale. The same Serial as the current buffer: same memory,
// no handle; another Serial: a new buffer, its memory handle beside.
struct Configure {
    uint32_t Window = 0, Width = 0, Height = 0, Stride = 0, Rows = 0, Serial = 0, Scale = 0;
    static constexpr uint32_t Kind() { return KindConfigure; }
    bool operator==(const Configure&) const = default;
};

// Wheel movement, 120 units a notch; positive DY towards the content's end.
struct Scroll {
    uint32_t Window = 0;
    int32_t DX = 0, DY = 0;
    static constexpr uint32_t Kind() { return KindScroll; }
    bool operator==(const Scroll&) const = default;
};

// The answer to an Open: an error text, empty on success.
struct Opened {
    std::string Error;
    static constexpr uint32_t Kind() { return KindOpened; }
    bool operator==(const Opened&) const = default;
};

using Message = std::variant<Create, Present, Cursor, Open, Created, FrameDone, Pointer, Key, Focus, Close,
                             Configure, Scroll, Opened>;

// The kind number of whichever record m holds.
uint32_t Kind(const Message& m);

// The window an event or request names; 0 for records without a Window
// field (Create, Open, Opened).
uint32_t WindowOf(const Message& m);

// "win: malformed message".
extern const platform::Error ErrMalformed;

// The bytes of one channel message. A title over MaxTitle or a link over
// MaxLink bytes is cut to that many bytes.
std::vector<uint8_t> Marshal(const Message& m);

// The record in one channel message: ErrMalformed for fewer than 4 bytes, an
// unknown kind, a message shorter than its kind's fields, or a text over its
// limit. Bytes past a fixed-size record's fields are ignored.
platform::Result<Message> Unmarshal(std::span<const uint8_t> b);

}  // namespace win
