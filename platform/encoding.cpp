/*
 * Converts bytes to and from hexadecimal and base64 text. The encoders size their output first and
 * then fill it from digit tables. The decoders map each character back to its value, with a
 * negative value meaning it is not in the alphabet, and on failure return an error with no partial
 * output. Base64 works through 24-bit groups: three bytes are joined and cut into four 6-bit
 * values, and decoding reverses this.
 */
#include "platform/encoding.h"

#include <array>

namespace platform {

const Error ErrBadHex = Error::New("hex: invalid text");
const Error ErrBadBase64 = Error::New("base64: invalid text");

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverts b64 at compile time: 'A' maps to 0, '/' to 63, and bytes outside the alphabet to -1. '='
// is also -1, so Base64Decode must handle it before the lookup.
constexpr std::array<int8_t, 256> makeB64Table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(b64[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> b64Values = makeB64Table();

// A printable form of one byte for messages: 'g' or 0x07.
std::string byteText(char c) {
    auto u = static_cast<unsigned char>(c);
    // Spaces, control bytes, non-ASCII bytes and the quote itself are shown as numbers to keep
    // messages readable.
    if (u >= 0x21 && u < 0x7f && c != '\'') return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
    std::string out(data.size() * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = hexDigits[data[i] >> 4];
        out[2 * i + 1] = hexDigits[data[i] & 0xf];
    }
    return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
    if (text.size() % 2 != 0)
        return Fail(ErrBadHex.WrapAs(fmt::format("hex: odd length {}", text.size())));
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // When both digits are bad, the offset names the earlier one.
            size_t at = hi < 0 ? i : i + 1;
            return Fail(ErrBadHex.WrapAs(
                fmt::format("hex: invalid character {} at offset {}", byteText(text[at]), at)));
        }
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.resize((data.size() + 2) / 3 * 4);
    size_t o = 0, i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out[o++] = b64[v >> 18];
        out[o++] = b64[(v >> 12) & 63];
        out[o++] = b64[(v >> 6) & 63];
        out[o++] = b64[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        // Missing low bytes count as zero: the single byte 0x4d gives "TQ==".
        uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
        out[o++] = b64[v >> 18];
        out[o++] = b64[(v >> 12) & 63];
        out[o++] = rest == 2 ? b64[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    auto bad = [&](size_t at, std::string_view why) {
        return Fail(ErrBadBase64.WrapAs(fmt::format("base64: {} at offset {}", why, at)));
    };
    if (text.size() % 4 != 0) {
        // Point at the first byte that is wrong in itself, if any, else the end.
        for (size_t i = 0; i < text.size(); ++i)
            if (b64Values[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=')
                return bad(i, fmt::format("invalid character {}", byteText(text[i])));
        return bad(text.size(), "truncated text (length not a multiple of 4)");
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // One byte already needs two characters, so '=' can stand only in the last two
                // places of the final group.
                if (!last || k < 2) return bad(i + k, "misplaced padding");
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return bad(i + k, "data after padding");
            v[k] = b64Values[static_cast<unsigned char>(c)];
            if (v[k] < 0) return bad(i + k, fmt::format("invalid character {}", byteText(c)));
        }
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        // Bits below the last whole byte must be zero, so each byte string has just one accepted
        // text. "TQ==" gives n = 0x4d0000 and passes; "TR==" gives 0x4d1000 and fails, with the
        // offset of the 'R'.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
            return bad(i + 3 - pad, "non-zero padding bits");
        out.push_back(uint8_t(n >> 16));
        // Each '=' stands for one byte less, so a group yields 3 - pad bytes.
        if (pad < 2) out.push_back(uint8_t(n >> 8));
        if (pad < 1) out.push_back(uint8_t(n));
    }
    return out;
}

}  // namespace platform
