/*
 * Counts the columns where row a and each of four other rows have no set plane bit in common.
 * count_meeting finds the opposite, the columns that do meet, by ANDing plane with plane and ORing
 * the results. count_four then subtracts those from the number of columns covered by all spans,
 * and count_disjoint_avx2 runs it over the rows through count_by_fours.
 */
#include <immintrin.h>

#include "distance/avx2_counts.h"
#include "distance/popcount_kernels.h"

// A block is four base planes, one vector each; a is loaded once for four
// rows. The positions where the sets meet are counted.
static void count_meeting(const __m256i *a, const __m256i *const *b, int64_t blocks, __m256i *totals)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t q = 0; q < blocks;) {
        // As bytes gain up to 8 per block, they are emptied into totals after at most
        // BYTE_COUNT_BLOCKS blocks.
        int64_t end = q + BYTE_COUNT_BLOCKS < blocks ? q + BYTE_COUNT_BLOCKS : blocks;
        __m256i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (; q < end; q++) {
            int64_t at = q * 4;
            __m256i va = load(a + at);
            __m256i m0 = _mm256_and_si256(va, load(b[0] + at));
            __m256i m1 = _mm256_and_si256(va, load(b[1] + at));
            __m256i m2 = _mm256_and_si256(va, load(b[2] + at));
            __m256i m3 = _mm256_and_si256(va, load(b[3] + at));
            // The OR keeps a column that meets in two planes from counting twice.
            for (int p = 1; p < 4; p++) {
                va = load(a + at + p);
                m0 = _mm256_or_si256(m0, _mm256_and_si256(va, load(b[0] + at + p)));
                m1 = _mm256_or_si256(m1, _mm256_and_si256(va, load(b[1] + at + p)));
                m2 = _mm256_or_si256(m2, _mm256_and_si256(va, load(b[2] + at + p)));
                m3 = _mm256_or_si256(m3, _mm256_and_si256(va, load(b[3] + at + p)));
            }
            c0 = _mm256_add_epi8(c0, popcount_bytes(m0));
            c1 = _mm256_add_epi8(c1, popcount_bytes(m1));
            c2 = _mm256_add_epi8(c2, popcount_bytes(m2));
            c3 = _mm256_add_epi8(c3, popcount_bytes(m3));
        }
        totals[0] = _mm256_add_epi64(totals[0], _mm256_sad_epu8(c0, zero));
        totals[1] = _mm256_add_epi64(totals[1], _mm256_sad_epu8(c1, zero));
        totals[2] = _mm256_add_epi64(totals[2], _mm256_sad_epu8(c2, zero));
        totals[3] = _mm256_add_epi64(totals[3], _mm256_sad_epu8(c3, zero));
    }
}

// Each span's blocks count 256 less the positions where the sets meet.
static void count_four(const uint64_t *a, const uint64_t *const *b, const plane_span *spans,
                       int32_t span_count, uint64_t *counts)
{
    __m256i totals[4];
    // Shared by the four rows, since they are compared over the same spans.
    int64_t positions = 0;
    for (int32_t r = 0; r < 4; r++)
        totals[r] = _mm256_setzero_si256();
    for (int32_t s = 0; s < span_count; s++) {
        const __m256i *vb[4];
        for (int32_t r = 0; r < 4; r++)
            vb[r] = (const __m256i *)(b[r] + spans[s].offset);
        // The span's width is not read: blocks are taken as four planes whatever it says.
        count_meeting((const __m256i *)(a + spans[s].offset), vb, spans[s].blocks, totals);
        // Spans of 3 and 5 blocks give 8 * 256 = 2048 positions.
        positions += spans[s].blocks * PLANE_BLOCK_COLUMNS;
    }
    // A block has at most 256 meeting columns, so the subtraction cannot go below zero. A column
    // with no bit set in one of the rows never meets and so counts as disjoint.
    for (int32_t r = 0; r < 4; r++)
        counts[r] += (uint64_t)positions - sum_lanes(totals[r]);
}

void count_disjoint_avx2(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                         const plane_span *spans, int32_t span_count, uint64_t *counts)
{
    count_by_fours<count_four>(a, b, stride, rows, spans, span_count, counts);
}
