// The built-in fonts, carried inside the program: nothing is read from the
// file system. All four are published under the SIL Open Font License 1.1.
#pragma once

#include <cstdint>
#include <span>

namespace design {

// Nunito 3.602, TrueType outlines.
extern const std::span<const uint8_t> NunitoRegular;
extern const std::span<const uint8_t> NunitoSemiBold;
extern const std::span<const uint8_t> NunitoBold;
// JetBrains Mono Regular, TrueType outlines.
extern const std::span<const uint8_t> JetBrainsMonoRegular;

}  // namespace design
