// Exact integer blending of 8-bit channels, two channels per 32-bit word.
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace glide {

// x / 255 truncated, exact for 0 <= x <= 255 * 255, done on the two 16-bit
// lanes (bits 0-15 and 16-31) of v at once.
constexpr uint32_t Div255Lanes(uint32_t v) {
    return ((v + 0x00010001u + ((v >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
}

// Red, green and blue of `c` over `old` at opacity a (0..255), each channel
// (c * a + old * (255 - a)) / 255 truncated; the result is opaque.
constexpr uint32_t BlendOpaque(uint32_t c, uint32_t old, uint32_t a) {
    uint32_t ia = 255 - a;
    uint32_t rb = (c & 0x00ff00ffu) * a + (old & 0x00ff00ffu) * ia;
    uint32_t g = ((c >> 8) & 0xffu) * a + ((old >> 8) & 0xffu) * ia;
    return 0xff000000u | Div255Lanes(rb) | Div255Lanes(g) << 8;
}

// BlendOpaque of one colour at one opacity over a row of n pixels.
inline void BlendRow(uint32_t* p, size_t n, uint32_t c, uint32_t a) {
    const uint32_t ia = 255 - a;
    const uint32_t srcRB = (c & 0x00ff00ffu) * a;
    const uint32_t srcG = ((c >> 8) & 0xffu) * a;
    size_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time, each channel in a 16-bit lane; the same exact
    // arithmetic as below.
    const __m128i zero = _mm_setzero_si128();
    const __m128i src = _mm_set_epi16(0, short(c >> 16 & 0xff) * short(a), short(srcG), short(c & 0xff) * short(a), 0,
                                      short(c >> 16 & 0xff) * short(a), short(srcG), short(c & 0xff) * short(a));
    const __m128i inv = _mm_set1_epi16(short(ia));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
    auto lanes = [&](__m128i x) {
        x = _mm_add_epi16(_mm_mullo_epi16(x, inv), src);
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
    };
    for (; i + 4 <= n; i += 4) {
        __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i lo = lanes(_mm_unpacklo_epi8(px, zero));
        __m128i hi = lanes(_mm_unpackhi_epi8(px, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
    }
#endif
    for (; i < n; i++) {
        uint32_t old = p[i];
        uint32_t rb = srcRB + (old & 0x00ff00ffu) * ia;
        uint32_t g = srcG + ((old >> 8) & 0xffu) * ia;
        p[i] = 0xff000000u | Div255Lanes(rb) | Div255Lanes(g) << 8;
    }
}

// Coverage src composited over dst, n bytes: d becomes
// s + (d * (255 - s) + 127) / 255, so that overlapping glyphs keep each
// other's coverage (and either side alone stays as it is).
inline void CompositeRow(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(127);
    const __m128i one = _mm_set1_epi16(1);
    auto lanes = [&](__m128i s, __m128i d) {
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_sub_epi16(full, s)), half);  // at most 65152
        return _mm_add_epi16(s, _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8));
    };
    for (; i + 16 <= n; i += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i lo = lanes(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
        __m128i hi = lanes(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
    // Glyph rows are often narrower than 16.
    for (; i + 8 <= n; i += 8) {
        __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)), zero);
        __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + i)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lanes(s, d), zero));
    }
#endif
    for (; i < n; i++) {
        uint32_t c = src[i], d = dst[i];
        dst[i] = uint8_t(c + (d * (255 - c) + 127) / 255);
    }
}

}  // namespace glide
