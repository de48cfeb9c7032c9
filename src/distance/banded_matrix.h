// Counting and writing fused in bands of rows, for matrices whose triangle
// would not fit in memory: a band of rows is counted against every row it
// needs into a band buffer, while the band before it is formatted and the
// one before that written, so memory grows with n times the band height.
// The rectangle of queries against references goes the same way, a band
// of queries against every reference at a time.
// Data flows: planes and patches of an encoding (distance/engine.h) ->
// tiles of band k into band buffer k % 2 -> the writer's pieces of band
// k - 1 -> the output, band k - 2.
// A band_walk holds the walk under way: its encoding, its writer and its
// two band buffers (one block on the encoding's account).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "quillmere.h"

struct band_walk {
    encoding *enc;
    matrix_writer writer;
    band_request want;
    int64_t n;       // rows banded
    int64_t columns; // counters of a band row
    // Band k of the walk is band first + k * step.
    int64_t first;
    int64_t step;
    int64_t blocks;
    int32_t threads;
    int32_t *bands[2];
    // Under a threshold, each band's hits (distance/engine.h), read by
    // the writer; null otherwise.
    uint8_t *hits[2];
    held_block band_block;
};

// Empty, for a walk of the encoding; its writer takes the encoding's
// account, tuning and progress hooks (and, set on it after this, the
// compared positions of pairs: set_matrix_sites).
void init_band_walk(band_walk *w, encoding *enc);
// Whether the run counts and writes in bands rather than through the
// whole triangle; both give the same bytes. The tuning's band_rows above
// zero: always.
bool counts_in_bands(const qm_tuning *tuning, int32_t n, int32_t layout);
// Counts the encoding's n rows and writes them as save_distance_matrix
// does, on a team of `threads`.
void count_and_save_in_bands(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                             const int32_t *name_sizes, char *const *names, int32_t threads);
// count_and_save_in_bands in two steps, for one process among `step`: it
// counts and formats only bands first, first + step, ... The start takes
// every block the walk needs (so a process can tell the others it failed
// before the walk) and returns the number of blocks (0: nothing to
// count), alike on every process of the same step. The walk calls
// write_block(w, k, context), on the calling thread and in order of k, to
// write block k (band first + k * step, distance/phylip_writer.h:
// block_text of w->writer) wherever it goes; then it releases what the
// start took.
int64_t start_band_walk(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                        const int32_t *name_sizes, char *const *names, int32_t threads, int64_t first,
                        int64_t step);
void run_band_walk(band_walk *w, void (*write_block)(band_walk *w, int64_t k, void *context), void *context);
// The queries [0, queries) of a pair encoding against its references,
// the rest of its rows (tsv, csv or pairs; distance/phylip_writer.h:
// start_banded_rectangle), on a team of `threads`.
void count_and_save_rectangle(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t queries,
                              const int32_t *query_name_sizes, char *const *query_names, int32_t references,
                              const int32_t *reference_name_sizes, char *const *reference_names,
                              int32_t threads);
// What a band of `rows` rows (0: of any heights) asks of the engine in the
// layout: which side of each row, and the threshold pairs keep.
band_request band_request_of(int32_t layout, uint32_t max_dist, int64_t rows);
// Safe in any state and twice.
void free_band_walk(band_walk *w);
