/*
 * Compares rows with row 0 in stripes of 64 columns and derives column codes from the bytes found.
 * The scan logs the stripes that differ and builds each varying column's byte set and count in
 * arrays the caller owns; those sets then give the code width and the code of each byte.
 */
#include "distance/column_scan.h"

static inline void add_byte(uint64_t *set, unsigned char c)
{
    set[c >> 6] |= 1ULL << (c & 63);
}

static void mark_row(const unsigned char *bytes, uint64_t diff, uint64_t *mask, byte_set *seen,
                     int32_t *leaving)
{
    // Columns that differ for the first time in this call get their set and count cleared here, so
    // constant columns cost nothing and keep old entries. The masks must start at zero for this to
    // work.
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

// Each row is read as one window of the call's stripes, zero padded past
// the end of the rows like row 0's, so those columns never differ.
int64_t scan_stripes(int32_t n, const row_view *rows, int32_t from, int64_t first, int32_t count,
                     stripe_diff *diffs, uint8_t *touched, uint64_t *masks, byte_set *seen, int32_t *leaving)
{
    unsigned char base_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS], row_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS];
    const unsigned char *base = view_base_window(rows, first, count, base_buf, row_buf);
    for (int32_t k = 0; k < count; k++)
        masks[k] = 0;
    int64_t found = 0;
    for (int32_t i = from; i < n; i++) {
        const unsigned char *row = view_window(rows, i, first, count, row_buf);
        uint8_t *flags = touched ? touched + (int64_t)(i - from + 1) * count : nullptr;
        for (int32_t k = 0; k < count; k++) {
            const unsigned char *bytes = row + (int64_t)k * STRIPE_COLUMNS;
            uint64_t diff = differing_bytes(bytes, base + (int64_t)k * STRIPE_COLUMNS);
            if (flags)
                flags[k] = diff != 0;
            if (!diff)
                continue;
            diffs[found++] = stripe_diff{diff, i, k};
            mark_row(bytes, diff, &masks[k], seen + STRIPE_COLUMNS * k, leaving + STRIPE_COLUMNS * k);
        }
        view_window_done(rows, i, first, count, base, row_buf);
    }
    // Row 0's byte is in every varying column but was never marked.
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = masks[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            add_byte(seen[STRIPE_COLUMNS * k + b], base[(int64_t)k * STRIPE_COLUMNS + b]);
        }
    return found;
}

int32_t code_width(const byte_set seen)
{
    int32_t k = 0;
    for (int32_t w = 0; w < 4; w++)
        k += count_bits(seen[w]);
    // The width is at least 1 and the smallest that can number k values: 5 distinct bytes need 3
    // bits.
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
    // The base is lifted out to code 0, so the bytes below it move up by one. In the set A, C, G,
    // T with base C, A gets 0 + 1 = 1, while G keeps 2 and T keeps 3.
    return below + (base > x);
}
