// Reading SVG path data and number lists: the "d" attribute of a path and a
// view box. Internal to the library; ParseSVG is the public entry.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "glide/vector.h"
#include "platform/result.h"

namespace glide {

// A number that does not convert ("glide: invalid number at offset N").
extern const platform::Error ErrInvalidNumber;
// Path data whose first item is not a command letter.
extern const platform::Error ErrPathStart;  // "glide: path data must start with a command"
// Relative steps or a mirrored control point that leave the range of float:
// "glide: coordinates out of range at offset N" (where the command began).
extern const platform::Error ErrOutOfRange;
// Numbers after a close command without a new command letter.
extern const platform::Error ErrAfterClose;  // "glide: command expected after close at offset N"

// Reads numbers one by one from path data or a number list. Separators
// (space, tab, line feed, carriage return, comma) may stand between numbers
// in any number, and are not needed where a sign or a second dot ends a
// number: "1.5.5" is 1.5 and .5, "3-4" is 3 and -4.
struct NumScanner {
    std::string_view S;
    size_t I = 0;

    // Moves past separators; true when text remains after them.
    bool SkipSeparators();
    // The next number, or ErrInvalidNumber naming the offset where it began.
    platform::Result<float> number();
};

// Every number of a list such as a view box; an empty text gives none.
platform::Result<std::vector<float>> parseNumbers(std::string_view s);

// The segments of one path's data, in absolute coordinates.
platform::Result<std::vector<Segment>> parsePath(std::string_view d);

}  // namespace glide
