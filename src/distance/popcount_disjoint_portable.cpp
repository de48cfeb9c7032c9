/*
 * Counts disjoint columns one row and one block at a time in plain 64-bit arithmetic, adding each
 * block's result to the row's entry in counts.
 */
#include "distance/popcount_kernels.h"

// SWAR, so the build needs no popcount instruction.
static inline uint64_t popcount_word(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    // The multiplication gathers the eight byte counts in the top byte; their sum is at most 64,
    // so it fits.
    return (x * 0x0101010101010101ULL) >> 56;
}

// Positions where the sets share a base are counted, and taken off the
// block's 256.
static uint64_t count_block(const uint64_t *a, const uint64_t *b)
{
    uint64_t shared = 0;
    for (int32_t lane = 0; lane < PLANE_BLOCK_WORDS; lane++) {
        uint64_t meet = 0;
        // Word `lane` of each plane covers the same 64 columns.
        for (int32_t p = 0; p < 4; p++)
            meet |= a[p * PLANE_BLOCK_WORDS + lane] & b[p * PLANE_BLOCK_WORDS + lane];
        shared += popcount_word(meet);
    }
    return PLANE_BLOCK_COLUMNS - shared;
}

void count_disjoint_portable(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                             const plane_span *spans, int32_t span_count, uint64_t *counts)
{
    for (int64_t r = 0; r < rows; r++) {
        const uint64_t *row = b + r * stride;
        for (int32_t s = 0; s < span_count; s++) {
            // Sixteen words per block: offset 32 with 2 blocks visits words 32 and 48 and ends at
            // 64.
            int64_t step = (int64_t)PLANE_BLOCK_WORDS * 4;
            int64_t end = spans[s].offset + spans[s].blocks * step;
            for (int64_t at = spans[s].offset; at < end; at += step)
                counts[r] += count_block(a + at, row + at);
        }
    }
}
