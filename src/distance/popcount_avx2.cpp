/*
 * Counts the columns where row a differs from each of four other rows. Planes are XORed and then
 * ORed together, so a column that differs in several planes counts once. count_rows_avx2 passes
 * count_four to count_by_fours; count_four runs each span through count_span_of_width, which picks
 * the count_span instance for its width. The four totals vectors gather all spans before they
 * reach counts.
 */
#include <immintrin.h>

#include "distance/avx2_counts.h"
#include "distance/popcount_kernels.h"

// One block of width W planes is W vectors; a is loaded once for four rows.
template <int W>
static void count_span(const __m256i *a, const __m256i *b0, const __m256i *b1, const __m256i *b2,
                       const __m256i *b3, int64_t blocks, __m256i *totals)
{
    const __m256i zero = _mm256_setzero_si256();
    // The inner loop advances q; each outer pass starts fresh byte counters and empties them into
    // totals before they can overflow.
    for (int64_t q = 0; q < blocks;) {
        // A byte gains at most 8 per block, so BYTE_COUNT_BLOCKS may be at most 31: 31 * 8 = 248
        // fits, 32 * 8 = 256 would wrap to 0.
        int64_t end = q + BYTE_COUNT_BLOCKS < blocks ? q + BYTE_COUNT_BLOCKS : blocks;
        __m256i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (; q < end; q++) {
            // The planes of a block lie next to each other: with W = 3, block 2 is vectors 6, 7
            // and 8.
            int64_t at = q * W;
            __m256i va = load(a + at);
            __m256i x0 = _mm256_xor_si256(va, load(b0 + at));
            __m256i x1 = _mm256_xor_si256(va, load(b1 + at));
            __m256i x2 = _mm256_xor_si256(va, load(b2 + at));
            __m256i x3 = _mm256_xor_si256(va, load(b3 + at));
            for (int p = 1; p < W; p++) {
                va = load(a + at + p);
                x0 = _mm256_or_si256(x0, _mm256_xor_si256(va, load(b0 + at + p)));
                x1 = _mm256_or_si256(x1, _mm256_xor_si256(va, load(b1 + at + p)));
                x2 = _mm256_or_si256(x2, _mm256_xor_si256(va, load(b2 + at + p)));
                x3 = _mm256_or_si256(x3, _mm256_xor_si256(va, load(b3 + at + p)));
            }
            c0 = _mm256_add_epi8(c0, popcount_bytes(x0));
            c1 = _mm256_add_epi8(c1, popcount_bytes(x1));
            c2 = _mm256_add_epi8(c2, popcount_bytes(x2));
            c3 = _mm256_add_epi8(c3, popcount_bytes(x3));
        }
        // The sum of absolute differences against zero adds each group of eight byte counters into
        // a 64-bit lane.
        totals[0] = _mm256_add_epi64(totals[0], _mm256_sad_epu8(c0, zero));
        totals[1] = _mm256_add_epi64(totals[1], _mm256_sad_epu8(c1, zero));
        totals[2] = _mm256_add_epi64(totals[2], _mm256_sad_epu8(c2, zero));
        totals[3] = _mm256_add_epi64(totals[3], _mm256_sad_epu8(c3, zero));
    }
}

static void count_span_of_width(const uint64_t *a, const uint64_t *const *b, const plane_span *span,
                                __m256i *totals)
{
    // The offset is in 64-bit words, so it is added before the cast; after it, each step would be
    // 32 bytes.
    const __m256i *va = (const __m256i *)(a + span->offset);
    const __m256i *v0 = (const __m256i *)(b[0] + span->offset);
    const __m256i *v1 = (const __m256i *)(b[1] + span->offset);
    const __m256i *v2 = (const __m256i *)(b[2] + span->offset);
    const __m256i *v3 = (const __m256i *)(b[3] + span->offset);
    switch (span->width) {
    case 1:
        count_span<1>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 2:
        count_span<2>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 3:
        count_span<3>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 4:
        count_span<4>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 5:
        count_span<5>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 6:
        count_span<6>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    case 7:
        count_span<7>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    default:
        // Any width outside 1 to 7 lands here and is read as eight planes per block, so spans must
        // have widths 1 to 8.
        count_span<8>(va, v0, v1, v2, v3, span->blocks, totals);
        break;
    }
}

static void count_four(const uint64_t *a, const uint64_t *const *b, const plane_span *spans,
                       int32_t span_count, uint64_t *counts)
{
    __m256i totals[4];
    for (int32_t r = 0; r < 4; r++)
        totals[r] = _mm256_setzero_si256();
    for (int32_t s = 0; s < span_count; s++)
        count_span_of_width(a, b, spans + s, totals);
    // Added to what counts already holds, so the caller sets the starting values.
    for (int32_t r = 0; r < 4; r++)
        counts[r] += sum_lanes(totals[r]);
}

void count_rows_avx2(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                     const plane_span *spans, int32_t span_count, uint64_t *counts)
{
    count_by_fours<count_four>(a, b, stride, rows, spans, span_count, counts);
}
