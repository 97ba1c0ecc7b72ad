// Hexadecimal and base64 text of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
// Reads hexadecimal digits (either case), two per byte. Fails with ErrBadHex
// (odd length, or a character that is not a digit, named with its offset).
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// Standard base64 (RFC 4648 alphabet "A-Za-z0-9+/"), padded with '='.
std::string Base64Encode(std::span<const uint8_t> data);
// Reads padded standard base64. Only canonical text is accepted: a length that
// is a multiple of 4, alphabet characters only (no white space), at most two
// '=' and only at the end, and zero bits in the unused low bits of the last
// character. Fails with ErrBadBase64 naming the offset of the first bad byte.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

extern const Error ErrBadHex;     // "hex: invalid text"
extern const Error ErrBadBase64;  // "base64: invalid text"

// Bytes of a string and back, for convenience.
inline std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace platform
