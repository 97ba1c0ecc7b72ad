// Reading icons: small SVG documents made of paths.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "glide/vector.h"
#include "platform/result.h"

namespace glide {

// No "svg" element gave a view box: "glide: svg: missing viewBox".
extern const platform::Error ErrMissingViewBox;
// A view box that is not four numbers with a positive width and height:
// "glide: svg: invalid viewBox \"0 0 24\"".
extern const platform::Error ErrInvalidViewBox;

// Reads an SVG document into a Vector. Only the "viewBox" of "svg" elements
// (the last one wins) and the "d" of "path" elements count; elements are
// matched by their name without namespace prefix, and everything else in the
// document is ignored. The XML must be well-formed: its faults wrap
// ErrMalformedXML of glide/xml_reader.h ("glide: svg: mismatched tag at line
// 1, column 7"); a path's faults (glide/path_data.h) are reported as
// "glide: svg: path ID: " followed by the path error's own text.
platform::Result<Vector> ParseSVG(std::string_view data);

inline platform::Result<Vector> ParseSVG(std::span<const uint8_t> data) {
    return ParseSVG(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace glide
