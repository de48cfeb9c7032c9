// The pairs of rows at distance 0, gathered from bands of the side after
// each row: a genome of a big clade of near-identical ones has hundreds
// of others at 0, more than a slot of candidates holds, and its nearest
// are then exactly those, with no second count.
// Data flows: each band row's counters at 0 (in its tiles with a hit),
// read by the thread that reads the row -> its later columns at 0, in a
// scratch as large as a band, then in a block of the band -> once every
// band is taken, each row's earlier columns (the later lists turned over)
// -> a row's whole list, its columns in order.
// Past a budget of pairs the gathering stops and the pairs are dropped:
// the caller counts such rows again instead.
// A zero_pairs holds the lists, a block per band and one for the rest,
// on its account.
#pragma once
#include <cstdint>

#include "base/memory.h"

struct zero_pairs {
    mem_account *account;
    int64_t n;
    bool dropped;  // past the budget: nothing is kept
    int64_t total; // pairs kept
    int64_t budget;
    // Row r's later columns at 0: after[r][0 .. after_counts[r]), in the
    // block of its band.
    int32_t **after;
    int32_t *after_counts;
    held_block *band_blocks;
    int64_t bands;
    // Band row r's later columns at scratch + (r - b0) * n until its band
    // is kept.
    int32_t *scratch;
    // Once settled: row r's earlier columns, in order, at
    // before + before_starts[r] .. before_starts[r + 1].
    int64_t *before_starts;
    int32_t *before;
    held_block block;
    held_block before_block;
};

void init_zero_pairs(zero_pairs *z, mem_account *account);
// Empty lists for n rows in `bands` bands of at most band_rows rows;
// budget above zero: the most pairs kept, whatever the default.
void start_zero_pairs(zero_pairs *z, int64_t n, int64_t bands, int64_t band_rows, int64_t budget);
// Row r of the band from b0: its counters of the columns c after it at
// counters[c], in the tiles of `run` columns its hits mark; the others
// hold nothing at 0. Any thread, one per row.
void take_zero_row(zero_pairs *z, int64_t r, int64_t b0, const int32_t *counters, const uint8_t *hits,
                   int64_t run);
// Once every row of band k, [b0, b1), is taken.
void keep_zero_band(zero_pairs *z, int64_t k, int64_t b0, int64_t b1);
// Once every band is taken, each row's earlier columns.
void settle_zero_pairs(zero_pairs *z, int32_t threads);
// Row r's columns at 0, in order, as entries of distance 0 (column in the
// low 32 bits); returns their number. Only once settled, and not dropped.
int64_t zero_row(const zero_pairs *z, int64_t r, uint64_t *out);
// Safe in any state and twice.
void free_zero_pairs(zero_pairs *z);
