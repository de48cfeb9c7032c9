// Byte-wise population counts for the AVX2 kernels; included only by files
// built for AVX2.
#pragma once
#include <immintrin.h>

#include <cstdint>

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

static inline uint64_t sum_lanes(__m256i v)
{
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

typedef void four_counter(const uint64_t *a, const uint64_t *const *b, const plane_span *spans,
                          int32_t span_count, uint64_t *counts);

// Rows four at a time; the last four repeat the final row and drop the
// extra counts.
template <four_counter count_four>
static inline void count_by_fours(const uint64_t *a, const uint64_t *b, int64_t stride, int64_t rows,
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
