// Bands of counters handed to a consumer that keeps only what it needs
// of them (nearest sequences, clusters) instead of writing them: the walk
// counts band k of the encoding's rows into one band buffer, on a team of
// threads, then lets the consumer read it before band k + 1 is counted.
// Data flows: planes and patches of an encoding (distance/engine.h) ->
// tiles (and fills, where identical rows are folded) of band k -> the
// band buffer -> the consumer. A band_feed holds the walk: its encoding,
// what it asks of the engine and the buffer (one block on the encoding's
// account).
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "distance/engine.h"

struct band_feed {
    encoding *enc;
    band_request want;
    int64_t n;
    int64_t rows_end; // the bands' rows end here: n, or the split
    int64_t bands;
    int32_t threads;
    // Row r of band k at band + (r - b0) * n, or * (n - split) for the
    // side of the references; only the tiles of TILE_ROWS counters its
    // hits mark are written: row r's at hits + (r - b0) * sides.
    int32_t *band;
    uint8_t *hits;
    int64_t sides;
    held_block block;
};

// Empty, for a walk of the encoding.
void init_band_feed(band_feed *f, encoding *enc);
// Takes the buffer and starts the engine's count for bands of the side
// given, counters past max_dist holding any value past it; returns the
// number of bands. For the side of the references, the bands are of the
// queries [0, split) against the references [split, n). With sets (see
// band_request), the pairs of one set are past max_dist.
int64_t start_band_feed(band_feed *f, int32_t side, uint32_t max_dist, int32_t n, int32_t threads,
                        int64_t split = 0, const int32_t *sets = nullptr);
// Band k counted into f->band and its hits: its rows [*b0, *b1).
void count_feed_band(band_feed *f, int64_t k, int64_t *b0, int64_t *b1);
// Safe in any state and twice.
void free_band_feed(band_feed *f);
