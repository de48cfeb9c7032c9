// Single-linkage clusters at one or more thresholds: a sample joins every
// sample within the threshold of it, and so, through them, their clusters.
// Data flows: bands of counters, each pair once (distance/band_feed.h,
// the side after each row, counters past the largest threshold holding
// any value past it, and those of pairs already joined at the smallest
// threshold not counted) -> a union-find per threshold, joined from all
// threads at once -> per threshold, each sample's cluster numbered by its
// first member in input order -> a table: a header of the thresholds,
// then one line per sample (name, a tab-separated number per threshold).
// A cluster_state holds the thresholds and the union-finds, one block on
// its account.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/memory.h"
#include "distance/band_feed.h"
#include "distance/engine.h"

struct cluster_state {
    mem_account *account;
    int64_t n;
    int32_t count;        // thresholds
    uint32_t *thresholds; // ascending
    // Threshold t's union-find: parents + t * n; a root is its own parent
    // and the smallest row of its set.
    int32_t *parents;
    // Null, or the input row of each of the encoding's rows (encoded in
    // another order): the sets are of the encoding's rows, the table in
    // input order; firsts has room for n rows.
    const int32_t *order;
    int32_t *firsts;
    held_block block;
    band_feed feed;
};

// Empty, for the encoding's rows.
void init_clusters(cluster_state *s, encoding *enc);
// The sets of n rows, each alone, for `count` ascending thresholds.
void start_clusters(cluster_state *s, int64_t n, const uint32_t *thresholds, int32_t count);
// Joins the pairs of rows [b0, b1) and their columns after them in the
// band (row r's counters at band + (r - b0) * n, those of its tiles of
// TILE_ROWS columns with a hit: hits + (r - b0) * sides), on the calling
// team.
void join_band_pairs(cluster_state *s, const int32_t *band, const uint8_t *hits, int64_t sides, int64_t b0,
                     int64_t b1);
// Row r's set under threshold t.
int32_t cluster_root(const cluster_state *s, int32_t t, int64_t r);
// The encoding's n rows counted in bands and joined, on `threads` threads,
// then the table written.
void count_and_save_clusters(cluster_state *s, FILE *stream, const uint32_t *thresholds, int32_t count,
                             int32_t n, const int32_t *name_sizes, char *const *names, int32_t threads);
// Safe in any state and twice.
void free_clusters(cluster_state *s);
