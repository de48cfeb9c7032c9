// Byte scanning shared by the reader and the row copy.
#pragma once
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Same set as isspace in the POSIX locale: tab, line feed, vertical tab,
// form feed, carriage return and space.
static inline bool is_space(unsigned char c) { return c == ' ' || (unsigned char)(c - 9) < 5; }

// First byte at or below the space character: every white-space byte and
// the line feed are among them, so the bytes before it are stored as they are.
static inline const char *skip_plain(const char *p, const char *end)
{
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(' ');
    for (; end - p >= 32; p += 32) {
        __m128i a = _mm_loadu_si128((const __m128i *)p);
        __m128i b = _mm_loadu_si128((const __m128i *)(p + 16));
        int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, space), a)) |
                  _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b)) << 16;
        if (low)
            return p + __builtin_ctz(low);
    }
    for (; end - p >= 16; p += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)p);
        int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x));
        if (low)
            return p + __builtin_ctz(low);
    }
#endif
    while (p < end && (unsigned char)*p > ' ')
        p++;
    return p;
}
