/*
 * Mixes two colours channel by channel, ignoring both alphas.
 */
#include "glide/colour.h"

#include <cmath>

namespace glide {

Colour Lerp(Colour a, Colour b, float t) {
    if (!(t > 0)) t = 0;  // NaN too
    if (t > 1) t = 1;
    auto channel = [t](uint8_t from, uint8_t to) -> uint32_t {
        // Adding 0.5 makes the truncation round half up: 0 to 255 at t = 0.5 gives 128.
        float v = float(int(to) - int(from)) * t + float(from) + 0.5f;
        return uint32_t(v);  // truncation; v stays within [0.5, 255.5]
    };
    return Colour(0xff000000u | channel(a.R(), b.R()) << 16 | channel(a.G(), b.G()) << 8 |
                  channel(a.B(), b.B()));
}

}  // namespace glide
