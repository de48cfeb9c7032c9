// Each sequence's nearest others in the pairs layout (name, tab, name,
// tab, count per line; lines grouped by sequence in input order, within a
// group by count and then input order).
// The K-th distance is not known ahead, so the walk bounds it first:
// a sample of rows is counted in full, and the bulk of rows' K-th
// distances below a threshold taken from theirs. Data flows:
//   sample rows counted in full -> the first threshold ->
//   bands of the side after each row (each pair once, tiles stopping past
//   the threshold) -> both rows' slots of candidates (distance/nearest.h)
//   -> rows with fewer than K within it counted again, alone, under wider
//   thresholds up to max_dist -> the lines, in order; a row whose slot
//   overflowed with ties at 0 takes every row at 0 (gathered from the
//   bands, distance/zero_pairs.h); one whose slot overflowed with ties
//   further is counted again within its K-th distance and its nearest
//   chosen from its row, over the columns where its offers within its
//   K-th distance lay, before the lines are written.
// A nearest_walk holds the walk: the slots, the band feed and the blocks
// of the rows counted alone (on the encoding's account).
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/memory.h"
#include "distance/band_feed.h"
#include "distance/compared_sites.h"
#include "distance/engine.h"
#include "distance/nearest.h"
#include "distance/zero_pairs.h"

struct nearest_walk {
    encoding *enc;
    nearest_state near;
    band_feed feed;
    zero_pairs zeros;
    int64_t n;
    int32_t threads;
    int64_t slot_limit; // above zero: the most a slot holds
    int64_t zero_limit; // above zero: the most pairs at 0 kept
    // Rows counted alone, TILE_ROWS at a time: their list, their counters
    // (row k at listed_band + k * n) and which tiles of them were written,
    // each thread's room to choose in, and for the rows written from it,
    // their nearest.
    int32_t *listed;
    int32_t *listed_band;
    uint8_t *listed_hits;
    uint64_t *scratch;
    int64_t *chosen_counts;
    held_block block;
    // Null: three columns; else each line ends in the positions its pair
    // compares (distance/compared_sites.h).
    const site_index *sites;
    // Null, or the input row of each of the encoding's rows (encoded in
    // another order; no site index then): the walk is of the encoding's
    // rows, the lines in input order. inverse: each input row's place.
    const int32_t *order;
    int32_t *inverse;
    // Rows whose slot overflowed: identical ones are chosen once, from
    // the first of them. Per full row in the order written, its first's
    // list of nearest: entries[starts[f] .. starts[f + 1]) for the f-th
    // first, and its row.
    int32_t *full_first;
    int32_t *first_rows;
    int64_t *first_starts;
    uint64_t *first_entries;
    int64_t entry_room;
    held_block full_block;
    held_block entry_block;
    // While the lines are written: per row in the order written, the bytes
    // of its lines (then their place in the text block), and for a full
    // row its place among the full rows; the text of a block of rows.
    int64_t *row_bytes;
    int32_t *full_ranks;
    held_block write_block;
    held_block text_block;
};

void init_nearest_walk(nearest_walk *w, encoding *enc);
// Writes the k nearest of each of the encoding's n rows, none past
// max_dist, on `threads` threads.
void count_and_save_nearest(nearest_walk *w, FILE *stream, int64_t k, uint32_t max_dist, int32_t n,
                            const int32_t *name_sizes, char *const *names, int32_t threads);
// The same for each of the queries [0, queries) among the references
// that follow them in the encoding (each line a query, a reference, their
// count).
void count_and_save_nearest_references(nearest_walk *w, FILE *stream, int64_t k, uint32_t max_dist,
                                       int32_t queries, const int32_t *query_name_sizes,
                                       char *const *query_names, int32_t references,
                                       const int32_t *reference_name_sizes, char *const *reference_names,
                                       int32_t threads);
// Safe in any state and twice.
void free_nearest_walk(nearest_walk *w);
