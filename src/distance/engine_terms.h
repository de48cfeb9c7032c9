// The words of the engine's interface that its state also uses: the
// counting rules, the tile height and what a band asks for. A leaf, so
// that the state (distance/engine_state.h) and the calls
// (distance/engine.h) can both depend on it.
#pragma once
#include <cstdint>

// What makes a position count for a pair. COUNT_ALL: the two bytes differ.
// COUNT_ACGT: both are A, C, G or T (any case, U as T) and differ.
// COUNT_IUPAC: their base sets (IUPAC codes, any case, U as T; any other
// byte all four bases) are disjoint.
enum count_rule { COUNT_ALL, COUNT_ACGT, COUNT_IUPAC };
// The base set of every byte under the acgt or iupac rule into sets[256]
// (bits A 1, C 2, G 4, T 8): all four for a byte the rule does not know.
#define ALL_BASES 15
void rule_base_sets(int32_t rule, uint8_t *sets);

// Pairs are counted in tiles of TILE_ROWS x TILE_ROWS rows; bands are
// best in whole tile rows.
#define TILE_ROWS 32
// A band row under a threshold is read only in its tiles with a hit
// (hits[t] for the t-th tile of `run` columns, from column 0): fn(c0, c1)
// for each run of the columns [from, to) in such a tile, in order.
template <typename F>
static inline void for_hit_runs(const uint8_t *hits, int64_t run, int64_t from, int64_t to, F fn)
{
    for (int64_t t = from / run; t * run < to; t++)
        if (hits[t])
            fn(from > t * run ? from : t * run, to < (t + 1) * run ? to : (t + 1) * run);
}
// Which counters a row r of a band needs: every column (the diagonal
// zero), those before r, those after r, or, of an encoding of queries
// [0, split) and references [split, n), the references alone. Counters
// past max_dist may hold any value past it: a tile stops counting once all
// of its are.
enum band_side { BAND_ALL, BAND_BEFORE, BAND_AFTER, BAND_REFERENCES };
// Band k holds rows [k * rows, (k + 1) * rows), the last one fewer; rows 0:
// bands of any heights, and identical rows are then counted apart. A band
// row holds a counter per column it may need: n of them, or n - split of
// the references, column split first.
// Under a threshold, sets may tell pairs the caller needs no more: a
// union-find over the encoding's rows (each row's parent, a root its own),
// unchanged while a band is counted and the same one from the start of
// the count to its end. A pair of rows of one set is not counted: its
// counter is past max_dist.
// Limits may tell, per row counted (band_groups: one per group of
// identical rows where they are folded), that a pair is needed only
// within the larger of its two rows' limits: past it, its counter holds
// any value past that. Read only while a band is counted.
// Rows listed one by one may each need only some columns: a bit per `run`
// columns of the encoding, set where the row needs one of them; a row
// given none (null) needs every column.
struct listed_wants {
    const uint64_t *bits[TILE_ROWS];
    int64_t run;
};

struct band_request {
    int32_t side;
    uint32_t max_dist;
    int64_t rows;
    int64_t split;
    const int32_t *sets;
    const uint32_t *limits;
};
