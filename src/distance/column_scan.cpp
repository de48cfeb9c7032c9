#include "distance/column_scan.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

static inline void add_byte(uint64_t *set, unsigned char c)
{
    set[c >> 6] |= 1ULL << (c & 63);
}

// The stripe's 64 bytes of a row. The tail stripe is copied into pad, zero
// filled in every row alike, so its columns past the end never differ.
static inline const unsigned char *stripe_bytes(const unsigned char *row, int64_t start, int64_t len,
                                                unsigned char *pad)
{
    if (start + STRIPE_COLUMNS <= len)
        return row + start;
    memset(pad, 0, STRIPE_COLUMNS);
    memcpy(pad, row + start, (size_t)(len - start));
    return pad;
}

static void mark_row(const unsigned char *bytes, uint64_t diff, uint64_t *mask, byte_set *seen)
{
    for (uint64_t fresh = diff & ~*mask; fresh; fresh &= fresh - 1)
        memset(seen[__builtin_ctzll(fresh)], 0, sizeof(byte_set));
    *mask |= diff;
    for (; diff; diff &= diff - 1) {
        int32_t b = __builtin_ctzll(diff);
        add_byte(seen[b], bytes[b]);
    }
}

void scan_stripes(int32_t n, int64_t len, const unsigned char *const *rows, int64_t first, int32_t count,
                  const uint64_t *known, uint64_t *masks, byte_set *seen)
{
    unsigned char base_pad[STRIPE_COLUMNS], row_pad[STRIPE_COLUMNS];
    for (int32_t k = 0; k < count; k++)
        masks[k] = 0;
    for (int32_t i = 1; i < n; i++)
        for (int32_t k = 0; k < count; k++) {
            if (known && !known[first + k])
                continue;
            int64_t start = (first + k) * STRIPE_COLUMNS;
            const unsigned char *base = stripe_bytes(rows[0], start, len, base_pad);
            const unsigned char *bytes = stripe_bytes(rows[i], start, len, row_pad);
            uint64_t diff = differing_bytes(bytes, base);
            if (diff)
                mark_row(bytes, diff, &masks[k], seen + STRIPE_COLUMNS * k);
        }
    // Row 0's byte is in every varying column but was never marked.
    for (int32_t k = 0; k < count; k++) {
        const unsigned char *base = rows[0] + (first + k) * STRIPE_COLUMNS;
        for (uint64_t m = masks[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            add_byte(seen[STRIPE_COLUMNS * k + b], base[b]);
        }
    }
}

int32_t code_width(const byte_set seen)
{
    int32_t k = 0;
    for (int32_t w = 0; w < 4; w++)
        k += __builtin_popcountll(seen[w]);
    int32_t width = 1;
    while ((1 << width) < k)
        width++;
    return width;
}

void build_code_map(const byte_set seen, unsigned char base, unsigned char *map)
{
    map[base] = 0;
    int32_t code = 1;
    for (int32_t w = 0; w < 4; w++) {
        uint64_t bits = seen[w];
        if (w == base >> 6)
            bits &= ~(1ULL << (base & 63));
        for (; bits; bits &= bits - 1)
            map[64 * w + __builtin_ctzll(bits)] = (unsigned char)code++;
    }
}
