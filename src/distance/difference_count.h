// Distance triangle and the run's counting stage.
// Owns distances: the packed lower triangle of pairwise difference counts,
// counter (i, j) with j < i at pair_index(i, j).
#pragma once
#include <cstdint>

extern int32_t *distances;

inline int64_t pair_index(int64_t i, int64_t j) { return i * (i - 1) / 2 + j; }
inline int64_t triangle_size(int64_t n) { return n * (n - 1) / 2; }

int32_t *alloc_distance_triangle(int32_t n);
void free_distance_triangle();
// Announces itself and fills the triangle from the columns of the last
// make_columns (distance/engine.h), on `threads` threads.
void count_differences(int32_t *triangle, int32_t threads);
