// The distance triangle and the run's counting stage. The triangle is its
// caller's: the packed lower triangle of pairwise difference counts,
// counter (i, j) with j < i at pair_index(i, j), taken on the caller's
// account and released with the size it was taken with.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/memory.h"

struct encoding;

inline int64_t pair_index(int64_t i, int64_t j)
{
    return i * (i - 1) / 2 + j;
}
inline int64_t triangle_size(int64_t n)
{
    return n * (n - 1) / 2;
}

// *bytes is set before the request, so a release after it failed is exact.
int32_t *alloc_distance_triangle(mem_account *account, int32_t n, size_t *bytes);
// Safe in any state and twice: null and 0 after.
void free_distance_triangle(mem_account *account, int32_t **triangle, size_t *bytes);
// Fills the triangle from the encoding (distance/engine.h), on `threads`
// threads.
void count_differences(encoding *enc, int32_t *triangle, int32_t threads);
