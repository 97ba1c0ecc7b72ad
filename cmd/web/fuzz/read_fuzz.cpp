// The HTML reader on any bytes: it must not crash, and where the page is
// valid UTF-8 every text it returns is too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/web/reader.h"

namespace {

// Decodes strictly: the first byte fixes the length n and the top bits of cp, and each following
// byte adds six bits. C0, C1 and F5 to FF match no range and fail.
bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = uint8_t(s[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) { i++; continue; }
        if (b >= 0xC2 && b <= 0xDF) { n = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { n = 3; cp = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { n = 4; cp = b & 0x07; }
        else return false;
        if (s.size() - i < n) return false;
        for (size_t k = 1; k < n; k++) {
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
            cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
        }
        // Indexed by the length n, so that overlong forms fail: E0 80 80 has n = 3 and gives cp =
        // 0, below 0x800.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    const web::Document d = web::read(page);
    // An invalid page is run for crashes only, since the reader passes bad bytes through into its
    // text.
    if (validUTF8(page)) {
        if (!validUTF8(d.Title)) std::abort();
        for (const web::Block& b : d.Blocks) {
            if (!validUTF8(b.Text)) std::abort();
        }
    }
    return 0;
}
