// Each sequence's nearest others, every tie at the last distance kept,
// chosen from bands of counters whatever their columns are (all rows, or
// some rows only): a row takes candidates from its own counters over a
// range of columns, or one at a time from other rows' counters where each
// pair is counted once.
// Data flows: counters -> each row's slot of candidates (distance and
// column), past its bound left out; a full slot drops what lies past its
// K-th distance, which becomes the row's bound -> once all are offered,
// the slot sorted by distance and then column, trimmed to its nearest.
// A slot that still overflows with ties is marked full: its row is then
// chosen again from its row of counters, with its bound as the threshold
// (nearest_choose_hits), over the columns where the offers within its bound
// lay (their range, and where room allows, a bit per FULL_MARK_COLUMNS of
// them: a genome's ties lie in few of the tiles of their range).
// While bands are offered, a pair is needed only within the bound of one
// of its rows; where identical rows are counted once, the limit of a group
// of them is the least bound of its rows: they have the same K-th distance,
// and a bound below the threshold is never below it (a row with fewer than
// K within the threshold is counted again alone, with no limit).
// A nearest_state holds the slots, one block on its account; the groups'
// limits, another; the full rows' bits, mapped.
#pragma once
#include <cstdint>

#include "base/memory.h"

struct nearest_state {
    mem_account *account;
    int64_t rows;
    int64_t k;
    uint32_t max_dist;
    int64_t cap;       // entries a slot holds
    uint64_t *entries; // row r's slot at entries + r * cap: distance << 32 | column
    int64_t *counts;
    uint32_t *bounds; // a candidate farther than this is not taken
    uint8_t *full;
    // A full row's columns [full_from, full_to) hold every column offered
    // within its bound (INT32_MAX: past every column).
    int32_t *full_from;
    int32_t *full_to;
    // A full row's bits at marks + full_marks[r] * mark_words, or -1 for
    // none (its range read whole): taken in turn while room lasts.
    int32_t *full_marks;
    uint64_t *marks;
    int64_t mark_words;
    int64_t mark_room;
    int64_t marks_taken;
    // Null, or each row's group and each group's limit.
    const int32_t *groups;
    uint32_t *limits;
    held_block block;
    held_block limit_block;
    held_block mark_block; // mapped: only the bits of full rows are touched
};

#define FULL_MARK_COLUMNS 64

void init_nearest(nearest_state *s, mem_account *account);
// Slots for `rows` rows choosing their k nearest among at most `columns`
// candidates, none past max_dist; every row empty, with the bound given.
// slot_limit above zero: the most a slot holds, whatever memory allows.
void start_nearest(nearest_state *s, int64_t rows, int64_t k, uint32_t max_dist, int64_t columns,
                   uint32_t bound, int64_t slot_limit);
// Rows in groups (null: each its own), each group's limit the least
// bound of its rows from now on.
void group_nearest(nearest_state *s, const int32_t *groups, int64_t count);
// The limits per group, or per row where there are no groups.
const uint32_t *nearest_limits(const nearest_state *s);
// Row r empty again, with a new bound.
void reset_nearest_row(nearest_state *s, int64_t r, uint32_t bound);

// Row r takes counters[c] for c in [from, to), except column skip (itself).
void take_row_candidates(nearest_state *s, int64_t r, const int32_t *counters, int64_t from, int64_t to,
                         int64_t skip);
// The same from the runs of `run` columns with a hit only: hits[t] for
// the columns [t * run, (t + 1) * run), the others holding nothing within
// any bound.
void take_row_hits(nearest_state *s, int64_t r, const int32_t *counters, const uint8_t *hits, int64_t run,
                   int64_t from, int64_t to);
// Each column c in [c0, c1) takes band[(r - r0) * stride + c] from each
// row r in [r0, r1) before it: the pairs a band of the side after each row
// counts once, for the later row of each. Row r's hits at hits + (r - r0)
// * sides, as take_row_hits reads them.
void take_column_candidates(nearest_state *s, const int32_t *band, int64_t stride, const uint8_t *hits,
                            int64_t sides, int64_t run, int64_t r0, int64_t r1, int64_t c0, int64_t c1);
// Once every candidate within `offered` is offered to row r: it is full
// (to be chosen again from its whole row within its bound), short (fewer
// than k within offered, below max_dist: to be offered more), or known.
enum nearest_status { NEAREST_KNOWN, NEAREST_SHORT, NEAREST_FULL };
int32_t nearest_row_status(const nearest_state *s, int64_t r, uint32_t offered);
// The slot sorted and trimmed to the row's nearest; returns their number.
int64_t settle_nearest_row(nearest_state *s, int64_t r);
const uint64_t *nearest_row(const nearest_state *s, int64_t r);
// Safe in any state and twice.
void free_nearest(nearest_state *s);

// The k nearest of row r from its counters[c], c in [from, to) except
// skip, none past bound (which is at least the k-th distance, or
// max_dist): sorted into scratch (room for to - from entries); returns
// their number. Only the runs of `run` columns from `from` with hits[t]
// set for the t-th are read: the others hold nothing within the bound.
int64_t nearest_choose_hits(const int32_t *counters, int64_t from, int64_t to, int64_t run,
                            const uint8_t *hits, int64_t skip, int64_t k, uint32_t bound, uint64_t *scratch);

// A full slot: what lies past its k-th distance dropped, or the row
// marked full.
void prune_nearest_slot(nearest_state *s, int64_t r);

static inline void widen_full_row(nearest_state *s, int64_t r, int64_t c)
{
    if (c < s->full_from[r])
        s->full_from[r] = (int32_t)c;
    if (c >= s->full_to[r])
        s->full_to[r] = (int32_t)(c + 1);
    if (s->full_marks[r] >= 0) {
        uint64_t *bits = s->marks + s->full_marks[r] * s->mark_words;
        int64_t b = c / FULL_MARK_COLUMNS;
        bits[b / 64] |= (uint64_t)1 << (b % 64);
    }
}

// Row r's bits, or null where it has none.
static inline const uint64_t *full_row_marks(const nearest_state *s, int64_t r)
{
    return s->full_marks[r] >= 0 ? s->marks + s->full_marks[r] * s->mark_words : nullptr;
}

static inline void take_candidate(nearest_state *s, int64_t r, int64_t c, uint32_t d)
{
    if (d > s->bounds[r])
        return;
    if (!s->full[r] && s->counts[r] == s->cap)
        prune_nearest_slot(s, r);
    if (d > s->bounds[r])
        return;
    if (s->full[r]) {
        widen_full_row(s, r, c);
        return;
    }
    s->entries[r * s->cap + s->counts[r]++] = (uint64_t)d << 32 | (uint64_t)c;
}
