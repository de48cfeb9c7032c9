#include <immintrin.h>

#include "distance/popcount_kernels.h"

// A byte of the byte-wise counts gains at most 8 per block, so 31 blocks
// fit before the bytes are summed into 64-bit lanes.
#define BYTE_COUNT_BLOCKS 31

static inline __m256i popcount_bytes(__m256i v)
{
    const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2,
                                            2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    __m256i lo = _mm256_shuffle_epi8(lookup, _mm256_and_si256(v, low));
    __m256i hi = _mm256_shuffle_epi8(lookup, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
    return _mm256_add_epi8(lo, hi);
}

static inline __m256i load(const __m256i *p)
{
    return _mm256_loadu_si256(p);
}

// A block is four base planes, one vector each; a is loaded once for four
// rows. The positions where the sets meet are counted.
static void count_meeting(const __m256i *a, const __m256i *const *b, int64_t blocks, __m256i *totals)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int64_t q = 0; q < blocks;) {
        int64_t end = q + BYTE_COUNT_BLOCKS < blocks ? q + BYTE_COUNT_BLOCKS : blocks;
        __m256i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (; q < end; q++) {
            int64_t at = q * 4;
            __m256i va = load(a + at);
            __m256i m0 = _mm256_and_si256(va, load(b[0] + at));
            __m256i m1 = _mm256_and_si256(va, load(b[1] + at));
            __m256i m2 = _mm256_and_si256(va, load(b[2] + at));
            __m256i m3 = _mm256_and_si256(va, load(b[3] + at));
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

static inline uint64_t sum_lanes(__m256i v)
{
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

// Each span's blocks count 256 less the positions where the sets meet.
static void count_four(const uint64_t *a, const uint64_t *const *b, const plane_span *spans,
                       int32_t span_count, uint64_t *counts)
{
    __m256i totals[4];
    int64_t positions = 0;
    for (int32_t r = 0; r < 4; r++)
        totals[r] = _mm256_setzero_si256();
    for (int32_t s = 0; s < span_count; s++) {
        const __m256i *vb[4];
        for (int32_t r = 0; r < 4; r++)
            vb[r] = (const __m256i *)(b[r] + spans[s].offset);
        count_meeting((const __m256i *)(a + spans[s].offset), vb, spans[s].blocks, totals);
        positions += spans[s].blocks * PLANE_BLOCK_COLUMNS;
    }
    for (int32_t r = 0; r < 4; r++)
        counts[r] += (uint64_t)positions - sum_lanes(totals[r]);
}

// The last four repeat the final row and drop the extra counts.
void count_disjoint_avx2(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
                         const plane_span *spans, int32_t span_count, uint64_t *counts)
{
    for (int64_t j = 0; j < rows; j += 4) {
        const uint64_t *four[4];
        uint64_t got[4] = {0, 0, 0, 0};
        for (int32_t r = 0; r < 4; r++)
            four[r] = b + (j + r < rows ? j + r : rows - 1) * stride;
        count_four(a, four, spans, span_count, got);
        for (int32_t r = 0; r < 4 && j + r < rows; r++)
            counts[j + r] += got[r];
    }
}
