// PNG files of surfaces and masks, for tests, snapshots and people.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "glide/mask.h"
#include "glide/surface.h"
#include "platform/result.h"

namespace glide {

// The surface's pixels as an 8-bit RGBA PNG (the alpha byte kept as it is).
platform::Result<std::vector<uint8_t>> EncodePNG(const Surface& s);
// The mask as an 8-bit grey PNG: coverage 255 is white.
platform::Result<std::vector<uint8_t>> EncodePNG(const Mask& m);

// The same, written to the file at `path` (replaced when it exists).
platform::Status WritePNG(const Surface& s, const std::string& path);
platform::Status WritePNG(const Mask& m, const std::string& path);

}  // namespace glide
