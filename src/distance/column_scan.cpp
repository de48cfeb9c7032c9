#include "distance/column_scan.h"

static inline void add_byte(uint64_t *set, unsigned char c)
{
    set[c >> 6] |= 1ULL << (c & 63);
}

static void mark_row(const unsigned char *bytes, uint64_t diff, uint64_t *mask, byte_set *seen,
                     int32_t *leaving)
{
    for (uint64_t fresh = diff & ~*mask; fresh; fresh &= fresh - 1) {
        int32_t b = __builtin_ctzll(fresh);
        memset(seen[b], 0, sizeof(byte_set));
        leaving[b] = 0;
    }
    *mask |= diff;
    for (; diff; diff &= diff - 1) {
        int32_t b = __builtin_ctzll(diff);
        add_byte(seen[b], bytes[b]);
        leaving[b]++;
    }
}

void scan_stripes(int32_t n, int64_t len, const unsigned char *const *rows, int64_t first, int32_t count,
                  uint64_t *diffs, uint64_t *masks, byte_set *seen, int32_t *leaving)
{
    unsigned char base_pad[STRIPE_COLUMNS], row_pad[STRIPE_COLUMNS];
    for (int32_t k = 0; k < count; k++)
        masks[k] = 0;
    int64_t start = first * STRIPE_COLUMNS;
    for (int32_t i = 1; i < n; i++) {
        uint64_t *row_diffs = diffs + (int64_t)i * count;
        for (int32_t k = 0; k < count; k++) {
            int64_t at = start + (int64_t)k * STRIPE_COLUMNS;
            const unsigned char *base = stripe_bytes(rows[0], at, len, base_pad);
            const unsigned char *bytes = stripe_bytes(rows[i], at, len, row_pad);
            uint64_t diff = differing_bytes(bytes, base);
            row_diffs[k] = diff;
            if (diff)
                mark_row(bytes, diff, &masks[k], seen + STRIPE_COLUMNS * k, leaving + STRIPE_COLUMNS * k);
        }
    }
    // Row 0's byte is in every varying column but was never marked.
    for (int32_t k = 0; k < count; k++) {
        const unsigned char *base = rows[0] + start + (int64_t)k * STRIPE_COLUMNS;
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
        k += count_bits(seen[w]);
    int32_t width = 1;
    while ((1 << width) < k)
        width++;
    return width;
}

uint32_t code_of(const byte_set seen, unsigned char base, unsigned char x)
{
    uint32_t below = 0;
    for (int32_t w = 0; w < x >> 6; w++)
        below += (uint32_t)count_bits(seen[w]);
    below += (uint32_t)count_bits(seen[x >> 6] & ((1ULL << (x & 63)) - 1));
    return below + (base > x);
}
