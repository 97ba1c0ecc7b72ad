// Any bytes through the icon reader: it must return a Vector or an error,
// never crash, hang or grow without bound. Every error text begins with the
// library's prefix, and every parsed icon is well formed.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "glide/svg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto icon = glide::ParseSVG(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!icon) {
        if (!icon.error().Message().starts_with("glide: svg: ")) std::abort();
        return 0;
    }
    if (!(icon->ViewBox[2] > 0) || !(icon->ViewBox[3] > 0)) std::abort();
    for (const auto& path : icon->Paths) {
        for (const auto& s : path) {
            if (s.Op != 'M' && s.Op != 'L' && s.Op != 'C' && s.Op != 'Z') std::abort();
            for (const auto& p : s.Pts) {
                if (std::isnan(p.X) || std::isnan(p.Y)) std::abort();
            }
        }
    }
    return 0;
}
