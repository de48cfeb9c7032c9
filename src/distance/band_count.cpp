#include <omp.h>

#include <algorithm>
#include <cstring>

#include "distance/engine_state.h"
#include "distance/popcount_kernels.h"

// A band is cut into tiles of up to TILE_ROWS of its rows against
// TILE_ROWS rows of the columns it needs (the whole encoding, or its
// references), swept as the triangle's tiles are.
static int64_t first_column(const band_request *want)
{
    return want->side == BAND_REFERENCES ? want->split : 0;
}

// The tiles of TILE_ROWS columns that cover the columns [c0, c1).
static int64_t range_tiles(int64_t c0, int64_t c1)
{
    return c1 > c0 ? (c1 - c0 + TILE_ROWS - 1) / TILE_ROWS : 0;
}

static int64_t column_tiles(const engine_state *e, int64_t from)
{
    return range_tiles(from, e->n);
}

int64_t band_hit_sides(const engine_state *e, const band_request *want)
{
    return column_tiles(e, first_column(want));
}

int64_t band_tile_total(const engine_state *e, const band_request *want, int64_t b0, int64_t b1)
{
    return (b1 - b0 + TILE_ROWS - 1) / TILE_ROWS * column_tiles(e, first_column(want));
}

// The columns [from, to) of row i that the band needs within the tile's
// columns [j0, j1).
struct row_reach {
    int64_t from, to;
};

static row_reach reach_of(int32_t side, int64_t i, int64_t j0, int64_t j1)
{
    row_reach r = {j0, j1};
    if (side == BAND_AFTER && r.from < i + 1)
        r.from = i + 1;
    if (side == BAND_BEFORE && r.to > i)
        r.to = i;
    return r;
}

// A pair is needed within the larger of its row's limit and its column's
// (by column - j0); without limits (null), within the row's, the threshold.
static inline uint32_t pair_limit(uint32_t row_limit, const uint32_t *column_limits, int64_t j)
{
    if (!column_limits)
        return row_limit;
    return row_limit > column_limits[j] ? row_limit : column_limits[j];
}

// Dense sections and patches only add, so a counter already past its
// limit stays past it.
static bool row_past(const uint64_t *acc, row_reach reach, int64_t j0, uint32_t row_limit,
                     const uint32_t *column_limits)
{
    for (int64_t j = reach.from; j < reach.to; j++)
        if (acc[j - j0] <= pair_limit(row_limit, column_limits, j - j0))
            return false;
    return true;
}

// Bit j - j0 for the counters of the reach already past their limits:
// before their overlaps they are at least as large, so stay past them.
static uint32_t pairs_past(const uint64_t *acc, row_reach reach, int64_t j0, uint32_t max_dist,
                           uint32_t row_limit, const uint32_t *column_limits)
{
    uint32_t past = 0;
    if (max_dist == UINT32_MAX)
        return 0;
    for (int64_t j = reach.from; j < reach.to; j++)
        past |= (uint32_t)(acc[j - j0] > pair_limit(row_limit, column_limits, j - j0)) << (j - j0);
    return past;
}

// Threads counting the tiles side by side share the lines of their hits:
// a hit is written only where it changes, and most stay as they were.
static void put_hit(uint8_t *hit, bool near)
{
    if (*hit != (uint8_t)near)
        *hit = (uint8_t)near;
}

// The row side of a tile: each row's plane row, the columns [from, to) it
// needs and where its counters go, by column.
struct tile_side {
    int64_t rows;
    int64_t row[TILE_ROWS];
    row_reach reach[TILE_ROWS];
    int32_t *out[TILE_ROWS];
    // Set by the count: whether a counter of the row may be within the
    // threshold.
    bool near[TILE_ROWS];
    // Only the counters of near rows are read (the tiles of folded rows).
    bool near_read;
    // Where the band request has sets: each row's and each column's (by
    // column - j0) root, or -1 for none; a pair of one root is not needed.
    bool with_sets;
    int32_t row_sets[TILE_ROWS];
    int32_t column_sets[TILE_ROWS];
    // Each row's and each column's limit (see pair_limit), none past the
    // threshold, and the largest of the columns'; columns null without
    // limits (the rows' are the threshold).
    uint32_t row_limits[TILE_ROWS];
    uint32_t column_limits[TILE_ROWS];
    uint32_t column_limit;
    const uint32_t *columns;
};

// The root of x in a union-find no thread changes meanwhile.
static int32_t set_of(const int32_t *sets, int32_t x)
{
    while (sets[x] != x)
        x = sets[x];
    return x;
}

static void take_sets(tile_side *side, const int32_t *sets, int64_t j0, int64_t j1)
{
    side->with_sets = sets != nullptr;
    for (int64_t k = 0; sets && k < side->rows; k++)
        side->row_sets[k] = set_of(sets, (int32_t)side->row[k]);
    for (int64_t j = j0; sets && j < j1; j++)
        side->column_sets[j - j0] = set_of(sets, (int32_t)j);
}

// The limits of the band request (indexed as the tile's rows and columns
// are), or the threshold for every pair.
static void take_limits(tile_side *side, const uint32_t *limits, uint32_t max_dist, int64_t j0, int64_t j1)
{
    side->column_limit = 0;
    side->columns = limits ? side->column_limits : nullptr;
    for (int64_t k = 0; k < side->rows; k++)
        side->row_limits[k] = limits && limits[side->row[k]] < max_dist ? limits[side->row[k]] : max_dist;
    for (int64_t j = j0; j < j1; j++) {
        uint32_t limit = 0;
        if (limits)
            limit = limits[j] < max_dist ? limits[j] : max_dist;
        side->column_limits[j - j0] = limit;
        side->column_limit = limit > side->column_limit ? limit : side->column_limit;
    }
}

// The most any pair of row k may need.
static uint32_t row_most(const tile_side *side, int64_t k)
{
    return side->row_limits[k] > side->column_limit ? side->row_limits[k] : side->column_limit;
}

// The columns of the reach from the first counter within its limit to the
// last: the sweep's next sections need no others.
static row_reach live_span(const uint64_t *acc, row_reach reach, int64_t j0, uint32_t row_limit,
                           const uint32_t *columns)
{
    int64_t from = reach.from, to = reach.to;
    while (from < to && acc[from - j0] > pair_limit(row_limit, columns, from - j0))
        from++;
    while (to > from && acc[to - 1 - j0] > pair_limit(row_limit, columns, to - 1 - j0))
        to--;
    return row_reach{from, to};
}

// A row is swept no further once all its counters are past their limits,
// and only over the span of those still within them; the tile, once all
// its rows are.
static void sweep_sections(const engine_state *e, uint64_t (*acc)[TILE_ROWS], const tile_side *side,
                           int64_t j0, uint32_t max_dist, bool bounded)
{
    row_reach live[TILE_ROWS];
    for (int64_t k = 0; k < side->rows; k++)
        live[k] = bounded ? live_span(acc[k], side->reach[k], j0, side->row_limits[k], side->columns)
                          : side->reach[k];
    for (int32_t s = 0; s < e->section_total; s++) {
        int32_t first = s ? e->section_ends[s - 1] : 0;
        bool any = false;
        for (int64_t k = 0; k < side->rows; k++) {
            row_reach r = live[k];
            if (r.from >= r.to)
                continue;
            e->kernel(e->planes + side->row[k] * e->row_words, e->planes + r.from * e->row_words,
                      e->row_words, r.to - r.from, e->spans + first, e->section_ends[s] - first,
                      acc[k] + (r.from - j0));
            if (max_dist != UINT32_MAX)
                live[k] = live_span(acc[k], r, j0, side->row_limits[k], side->columns);
            any = any || live[k].from < live[k].to;
        }
        if (!any)
            return;
    }
}

// Bit j - j0 for each column j in [from, to).
static uint32_t column_bits(int64_t from, int64_t to, int64_t j0)
{
    if (from >= to)
        return 0;
    uint64_t below_to = ((uint64_t)1 << (to - j0)) - 1, below_from = ((uint64_t)1 << (from - j0)) - 1;
    return (uint32_t)(below_to & ~below_from);
}

// Patches are applied only to rows with a pair still within its limit,
// and the owner words marked only for the columns of such pairs: under a
// small threshold a tile's near rows have few.
static void store_rows(const engine_state *e, const uint64_t (*acc)[TILE_ROWS], tile_side *side, int64_t j0,
                       uint32_t max_dist)
{
    uint32_t past[TILE_ROWS], columns = 0;
    for (int64_t k = 0; k < side->rows; k++) {
        row_reach r = side->reach[k];
        side->near[k] =
            max_dist == UINT32_MAX || !row_past(acc[k], r, j0, side->row_limits[k], side->columns);
        if (!e->patch_total || !side->near[k])
            continue;
        past[k] = pairs_past(acc[k], r, j0, max_dist, side->row_limits[k], side->columns);
        columns |= column_bits(r.from, r.to, j0) & ~past[k];
    }
    uint32_t *owners = nullptr;
    if (columns) {
        owners = e->tile_owners + omp_get_thread_num() * e->stripes;
        mark_patch_owners(e, owners, j0, columns, true);
    }
    for (int64_t k = 0; k < side->rows; k++) {
        int32_t *out = side->out[k];
        row_reach r = side->reach[k];
        if (!e->patch_total || !side->near[k]) {
            for (int64_t j = r.from; j < r.to; j++)
                out[j] = (int32_t)acc[k][j - j0];
            continue;
        }
        int64_t i = side->row[k];
        int32_t cells_i = e->patch_cells[i];
        for (int64_t j = r.from; j < r.to; j++)
            out[j] = (int32_t)acc[k][j - j0] + cells_i + e->patch_cells[j];
        if (owners)
            subtract_overlaps(e, owners, i, j0, r.from, r.to, past[k], out);
    }
    if (owners)
        mark_patch_owners(e, owners, j0, columns, false);
}

// Bit j - j0 for each column of the tile of the set given.
static uint32_t set_bits(const tile_side *side, int32_t set, int64_t width)
{
    uint32_t bits = 0;
    for (int64_t j = 0; j < width; j++)
        bits |= (uint32_t)(side->column_sets[j] == set) << j;
    return bits;
}

// Bit j - j0 for each column whose group's bound is past the threshold.
static uint32_t bound_bits(const uint64_t *bound, int64_t j0, int64_t j1, int64_t h0, int64_t h1,
                           uint32_t max_dist)
{
    uint32_t bits = 0;
    for (int64_t h = h0; h < h1; h++)
        if (bound[h - h0] > max_dist)
            bits |=
                column_bits(std::max(j0, h * BOUND_GROUP_ROWS), std::min(j1, (h + 1) * BOUND_GROUP_ROWS), j0);
    return bits;
}

// The pairs that start past their limits, so the sweep passes them by,
// by row (bit j - j0): those of one set, and those whose groups' bound is
// past the most the row needs. The bounds of a row's group are taken once
// for the rows of it that follow one another; where a column group is
// within the most any of the tile's rows needs, the row's own bound
// against the column groups is taken, which is tighter and costs a few
// pairs' count.
// Returns whether any pair starts past it; *all_past: every one.
static bool start_past_bounds(const engine_state *e, const tile_side *side, int64_t j0, int64_t j1,
                              uint32_t *past, bool *all_past)
{
    *all_past = true;
    uint32_t most = 0;
    for (int64_t k = 0; k < side->rows; k++)
        most = row_most(side, k) > most ? row_most(side, k) : most;
    int64_t h0 = j0 / BOUND_GROUP_ROWS, h1 = (j1 - 1) / BOUND_GROUP_ROWS + 1;
    uint64_t bounds[TILE_ROWS / BOUND_GROUP_ROWS + 1], own[TILE_ROWS / BOUND_GROUP_ROWS + 1];
    int64_t group = -1;
    bool any = false, near_groups = false;
    int32_t last_set = -1;
    uint32_t last_bits = 0;
    for (int64_t k = 0; k < side->rows; k++) {
        uint32_t reach = column_bits(side->reach[k].from, side->reach[k].to, j0), bits = 0;
        past[k] = 0;
        if (!reach)
            continue;
        int32_t set = side->with_sets ? side->row_sets[k] : -1;
        if (set >= 0) {
            if (set != last_set) {
                last_set = set;
                last_bits = set_bits(side, set, j1 - j0);
            }
            bits = last_bits & reach;
        }
        if (bits != reach && e->unions) {
            int64_t g = side->row[k] / BOUND_GROUP_ROWS;
            if (g != group) {
                group_bounds(e, g, h0, h1, most, bounds);
                group = g;
                near_groups = false;
                for (int64_t h = h0; h < h1; h++)
                    near_groups = near_groups || bounds[h - h0] <= most;
            }
            const uint64_t *bound = bounds;
            if (near_groups) {
                row_bounds(e, side->row[k], h0, h1, row_most(side, k), own);
                bound = own;
            }
            bits |= bound_bits(bound, j0, j1, h0, h1, row_most(side, k)) & reach;
        }
        past[k] = bits;
        any = any || bits;
        *all_past = *all_past && bits == reach;
    }
    return any;
}

// A tile all of whose pairs are bounded past the threshold (or of one
// set): its counters past it where they are read, no row near.
static void store_past(tile_side *side, uint32_t max_dist)
{
    for (int64_t k = 0; k < side->rows; k++) {
        side->near[k] = false;
        for (int64_t j = side->reach[k].from; !side->near_read && j < side->reach[k].to; j++)
            side->out[k][j] = (int32_t)(max_dist + 1);
    }
}

static bool count_side(const engine_state *e, tile_side *side, int64_t j0, int64_t j1, uint32_t max_dist)
{
    bool any = false;
    for (int64_t k = 0; k < side->rows; k++)
        any = any || side->reach[k].from < side->reach[k].to;
    if (!any)
        return false;
    uint32_t past[TILE_ROWS];
    bool all_past = false;
    bool bounded = (e->unions || side->with_sets) && max_dist != UINT32_MAX &&
                   start_past_bounds(e, side, j0, j1, past, &all_past);
    if (all_past) {
        store_past(side, max_dist);
        return true;
    }
    uint64_t acc[TILE_ROWS][TILE_ROWS];
    memset(acc, 0, sizeof(acc));
    for (int64_t k = 0; bounded && k < side->rows; k++)
        for (uint32_t bits = past[k]; bits; bits &= bits - 1)
            acc[k][__builtin_ctz(bits)] = (uint64_t)max_dist + 1;
    sweep_sections(e, acc, side, j0, max_dist, bounded);
    store_rows(e, acc, side, j0, max_dist);
    return true;
}

void count_band_tile(const engine_state *e, const band_request *want, int64_t b0, int64_t b1, int64_t t,
                     int32_t *band, uint8_t *hits)
{
    int64_t n = e->n, from = first_column(want), width = n - from, sides = column_tiles(e, from);
    int64_t i0 = b0 + t / sides * TILE_ROWS, i1 = i0 + TILE_ROWS < b1 ? i0 + TILE_ROWS : b1;
    int64_t j0 = from + t % sides * TILE_ROWS, j1 = j0 + TILE_ROWS < n ? j0 + TILE_ROWS : n;
    tile_side side;
    side.rows = i1 - i0;
    side.near_read = hits != nullptr;
    for (int64_t i = i0; i < i1; i++) {
        side.row[i - i0] = i;
        side.reach[i - i0] = reach_of(want->side, i, j0, j1);
        side.out[i - i0] = band + (i - b0) * width - from;
    }
    take_sets(&side, want->sets, j0, j1);
    take_limits(&side, want->limits, want->max_dist, j0, j1);
    bool counted = count_side(e, &side, j0, j1, want->max_dist);
    for (int64_t i = i0; hits && i < i1; i++)
        put_hit(&hits[(i - b0) * sides + t % sides], counted && side.near[i - i0]);
    if (!counted)
        return;
    if (want->side == BAND_ALL)
        for (int64_t i = i0 > j0 ? i0 : j0; i < i1 && i < j1; i++)
            band[(i - b0) * width + i] = 0;
}

int64_t listed_tile_total(const engine_state *e, int64_t count, int64_t c0, int64_t c1)
{
    (void)e;
    return (count + TILE_ROWS - 1) / TILE_ROWS * range_tiles(c0, c1);
}

// Whether the listed row k needs one of the columns [j0, j1).
static bool listed_row_wants(const listed_wants *wants, int64_t k, int64_t j0, int64_t j1)
{
    const uint64_t *bits = wants ? wants->bits[k] : nullptr;
    if (!bits)
        return true;
    for (int64_t b = j0 / wants->run; b <= (j1 - 1) / wants->run; b++)
        if (bits[b / 64] >> (b % 64) & 1)
            return true;
    return false;
}

// A band of rows picked one by one, for a caller that needs only a few
// rows here and there counted in full or further.
void count_listed_tile(const engine_state *e, uint32_t max_dist, const int32_t *rows, int64_t count,
                       int64_t c0, int64_t c1, int64_t t, int32_t *out, uint8_t *hits,
                       const listed_wants *wants)
{
    int64_t n = e->n, sides = range_tiles(c0, c1);
    int64_t k0 = t / sides * TILE_ROWS, k1 = k0 + TILE_ROWS < count ? k0 + TILE_ROWS : count;
    int64_t j0 = c0 + t % sides * TILE_ROWS, j1 = j0 + TILE_ROWS < c1 ? j0 + TILE_ROWS : c1;
    tile_side side;
    side.rows = k1 - k0;
    side.near_read = hits != nullptr;
    side.with_sets = false;
    for (int64_t k = k0; k < k1; k++) {
        side.row[k - k0] = rows[k];
        side.reach[k - k0] = listed_row_wants(wants, k, j0, j1) ? row_reach{j0, j1} : row_reach{j0, j0};
        side.out[k - k0] = out + k * n;
    }
    take_limits(&side, nullptr, max_dist, j0, j1);
    bool counted = count_side(e, &side, j0, j1, max_dist);
    for (int64_t k = k0; hits && k < k1; k++)
        put_hit(&hits[k * sides + t % sides], counted && side.near[k - k0]);
    for (int64_t k = k0; k < k1; k++)
        if (rows[k] >= j0 && rows[k] < j1)
            out[k * n + rows[k]] = 0;
}

// A rectangle's tiles are row-major: TILE_ROWS queries against TILE_ROWS
// references, each counter needed, as in a band of all columns but with
// none of the diagonal.
static int64_t reference_tiles(const engine_state *e, int64_t split)
{
    return (e->n - split + TILE_ROWS - 1) / TILE_ROWS;
}

int64_t rectangle_tile_total(const engine_state *e, int64_t split)
{
    return (split + TILE_ROWS - 1) / TILE_ROWS * reference_tiles(e, split);
}

void count_rectangle_tile(const engine_state *e, int64_t split, int64_t t, int32_t *out)
{
    int64_t n = e->n, sides = reference_tiles(e, split), width = n - split;
    int64_t i0 = t / sides * TILE_ROWS, i1 = i0 + TILE_ROWS < split ? i0 + TILE_ROWS : split;
    int64_t j0 = split + t % sides * TILE_ROWS, j1 = j0 + TILE_ROWS < n ? j0 + TILE_ROWS : n;
    tile_side side;
    side.rows = i1 - i0;
    side.near_read = false;
    side.with_sets = false;
    for (int64_t i = i0; i < i1; i++) {
        side.row[i - i0] = i;
        side.reach[i - i0] = row_reach{j0, j1};
        side.out[i - i0] = out + i * width - split;
    }
    take_limits(&side, nullptr, UINT32_MAX, j0, j1);
    count_side(e, &side, j0, j1, UINT32_MAX);
}

// A slot's tile is a hit where one of its counters, patched, is within
// its limit.
static void mark_hits(const fold_state *f, const tile_side *side, int64_t j0, int64_t k0, int64_t column_tile,
                      bool counted)
{
    for (int64_t k = 0; k < side->rows; k++) {
        bool near = false;
        const int32_t *out = side->out[k];
        for (int64_t j = side->reach[k].from; counted && side->near[k] && !near && j < side->reach[k].to; j++)
            near = (uint32_t)out[j] <= pair_limit(side->row_limits[k], side->columns, j - j0);
        put_hit(&f->hits[(k0 + k) * f->hit_stride + column_tile], near);
    }
}

// Unique u's root where all its rows are of one set, or -1. Threads may
// find it at once: any of them stores a row of the set.
static int32_t unique_set(const fold_state *f, const int32_t *sets, int64_t u)
{
    int32_t known = __atomic_load_n(&f->unique_sets[u], __ATOMIC_RELAXED);
    if (known >= 0)
        return set_of(sets, known);
    int32_t root = set_of(sets, f->members[f->member_starts[u]]);
    for (int64_t m = f->member_starts[u] + 1; m < f->member_starts[u + 1]; m++)
        if (set_of(sets, f->members[m]) != root)
            return -1;
    __atomic_store_n(&f->unique_sets[u], root, __ATOMIC_RELAXED);
    return root;
}

static void take_unique_sets(const fold_state *f, tile_side *side, const int32_t *sets, int64_t j0,
                             int64_t j1)
{
    side->with_sets = sets != nullptr;
    for (int64_t k = 0; sets && k < side->rows; k++)
        side->row_sets[k] = unique_set(f, sets, side->row[k]);
    for (int64_t j = j0; sets && j < j1; j++)
        side->column_sets[j - j0] = unique_set(f, sets, j);
}

// Slots of the band against a range of its uniques; a unique against
// itself is 0, as identical rows are.
void count_folded_tile(const fold_state *f, const band_request *want, int64_t band, int64_t t)
{
    const engine_state *u = &f->compact;
    int64_t s0 = f->band_slots[band], slots = f->band_slots[band + 1] - s0;
    int64_t c0 = f->band_columns[2 * band], c1 = f->band_columns[2 * band + 1];
    int64_t sides = (c1 - c0 + TILE_ROWS - 1) / TILE_ROWS;
    int64_t k0 = t / sides * TILE_ROWS, k1 = k0 + TILE_ROWS < slots ? k0 + TILE_ROWS : slots;
    int64_t j0 = c0 + t % sides * TILE_ROWS, j1 = j0 + TILE_ROWS < c1 ? j0 + TILE_ROWS : c1;
    tile_side side;
    side.rows = k1 - k0;
    // Under a threshold, a band of later columns is filled only from the
    // tiles with a near row (fill_folded_row).
    side.near_read = f->hits && (want->side == BAND_AFTER || want->side == BAND_REFERENCES) &&
                     want->max_dist != UINT32_MAX;
    for (int64_t k = k0; k < k1; k++) {
        int64_t s = s0 + k;
        row_reach r = {f->slot_from[s] > j0 ? f->slot_from[s] : j0, f->slot_to[s] < j1 ? f->slot_to[s] : j1};
        side.row[k - k0] = f->slot_uniques[s];
        side.reach[k - k0] = r;
        side.out[k - k0] = f->scratch + k * (int64_t)f->uniques;
    }
    take_unique_sets(f, &side, want->sets, j0, j1);
    take_limits(&side, want->limits, want->max_dist, j0, j1);
    bool counted = count_side(u, &side, j0, j1, want->max_dist);
    for (int64_t k = 0; counted && k < side.rows; k++)
        if (side.row[k] >= j0 && side.row[k] < j1)
            side.out[k][side.row[k]] = 0;
    if (f->hits)
        mark_hits(f, &side, j0, k0, t % sides, counted);
}
