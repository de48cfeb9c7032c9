// Rows compared a stripe of 64 columns at a time: the helpers every unit
// that walks rows in stripes shares (the row store codes rows with them,
// the engine scans and packs with them). A leaf: it depends on nothing.
#pragma once
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#define STRIPE_COLUMNS 64

// Bit b set where x[b] != y[b], for 64 bytes.
static inline uint64_t differing_bytes(const unsigned char *x, const unsigned char *y)
{
#ifdef __SSE2__
    uint64_t same = 0;
    for (int32_t k = 0; k < 4; k++) {
        __m128i a = _mm_loadu_si128((const __m128i *)(x + 16 * k));
        __m128i b = _mm_loadu_si128((const __m128i *)(y + 16 * k));
        same |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) << (16 * k);
    }
    return ~same;
#else
    uint64_t diff = 0;
    for (int32_t b = 0; b < 64; b++)
        diff |= (uint64_t)(x[b] != y[b]) << b;
    return diff;
#endif
}

// Set bits of x; without a popcount instruction in the build, inline
// rather than a library call.
static inline int32_t count_bits(uint64_t x)
{
#ifdef __POPCNT__
    return __builtin_popcountll(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (int32_t)((x * 0x0101010101010101ULL) >> 56);
#endif
}

// The 64 bytes of a row from column start. The tail stripe is copied into
// pad, zero filled in every row alike, so its columns past the end never
// differ.
static inline const unsigned char *stripe_bytes(const unsigned char *row, int64_t start, int64_t len,
                                                unsigned char *pad)
{
    if (start + STRIPE_COLUMNS <= len)
        return row + start;
    memset(pad, 0, STRIPE_COLUMNS);
    memcpy(pad, row + start, (size_t)(len - start));
    return pad;
}
