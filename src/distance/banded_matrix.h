// Counting and writing fused in bands of rows, for matrices whose triangle
// would not fit in memory: a band of rows is counted against every row it
// needs into a band buffer, while the band before it is formatted and the
// one before that written, so memory grows with n times the band height.
// Data flows: planes and patches of the last encoding (distance/engine.h)
// -> tiles of band k into band buffer k % 2 -> the writer's pieces of band
// k - 1 -> the output, band k - 2.
// Owns the two band buffers, the walk of bands under way and
// forced_band_rows.
#pragma once
#include <cstdint>
#include <cstdio>

#include "distance/engine.h"

// Tests only. Above zero: the banded path, with bands of this many rows.
extern int32_t forced_band_rows;

// Whether the run counts and writes in bands rather than through the
// whole triangle; both give the same bytes.
bool counts_in_bands(int32_t n, int32_t layout);
// Announces the count and the layout's stage line, then counts the last
// encoding's n rows and writes them as save_distance_matrix does, on a team
// of `threads`.
void count_and_save_in_bands(FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                             const int32_t *name_sizes, char *const *names, int32_t threads);
// count_and_save_in_bands in two steps, without its first stage line, for
// one process among `step`: it counts and formats only bands first, first +
// step, ... The start takes every block the walk needs (so a process can
// tell the others it failed before the walk) and returns the number of
// blocks (0: nothing to count), alike on every process of the same step.
// The walk calls write_block(k), on the calling thread and in order of k,
// to write block k (band first + k * step, distance/phylip_writer.h:
// block_text) wherever it goes; then it releases what the start took.
int64_t start_band_walk(FILE *stream, int32_t layout, uint32_t max_dist, int32_t n, const int32_t *name_sizes,
                        char *const *names, int32_t threads, int64_t first, int64_t step);
void run_band_walk(void (*write_block)(int64_t k));
// What a band of `rows` rows (0: of any heights) asks of the engine in the
// layout: which side of each row, and the threshold pairs keep.
band_request band_request_of(int32_t layout, uint32_t max_dist, int64_t rows);
// Safe in any state and twice.
void free_band_buffers();
