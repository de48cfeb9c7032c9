#include <omp.h>

#include <cstring>

#include "distance/engine_state.h"
#include "distance/popcount_kernels.h"

// A band is cut into tiles of up to TILE_ROWS of its rows against
// TILE_ROWS rows of the whole encoding, swept as the triangle's tiles are.
static int64_t column_tiles(const engine_state *e)
{
    return (e->n + TILE_ROWS - 1) / TILE_ROWS;
}

int64_t band_tile_total(const engine_state *e, int64_t b0, int64_t b1)
{
    return (b1 - b0 + TILE_ROWS - 1) / TILE_ROWS * column_tiles(e);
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

// Dense sections and patches only add, so a counter already past the
// threshold stays past it.
static bool row_past(const uint64_t *acc, row_reach reach, int64_t j0, uint32_t max_dist)
{
    for (int64_t j = reach.from; j < reach.to; j++)
        if (acc[j - j0] <= max_dist)
            return false;
    return true;
}

// Bit j - j0 for the counters of the reach already past the threshold:
// before their overlaps they are at least as large, so stay past it.
static uint32_t pairs_past(const uint64_t *acc, row_reach reach, int64_t j0, uint32_t max_dist)
{
    uint32_t past = 0;
    if (max_dist != UINT32_MAX)
        for (int64_t j = reach.from; j < reach.to; j++)
            past |= (uint32_t)(acc[j - j0] > max_dist) << (j - j0);
    return past;
}

// A row is swept no further once all its counters are past the threshold;
// the tile, once all its rows are.
static void sweep_sections(const engine_state *e, uint64_t (*acc)[TILE_ROWS], const row_reach *reach,
                           int64_t i0, int64_t rows, int64_t j0, uint32_t max_dist)
{
    bool live[TILE_ROWS];
    for (int64_t k = 0; k < rows; k++)
        live[k] = reach[k].from < reach[k].to;
    for (int32_t s = 0; s < e->section_total; s++) {
        int32_t first = s ? e->section_ends[s - 1] : 0;
        bool any = false;
        for (int64_t k = 0; k < rows; k++) {
            if (!live[k])
                continue;
            e->kernel(e->planes + (i0 + k) * e->row_words, e->planes + reach[k].from * e->row_words,
                      e->row_words, reach[k].to - reach[k].from, e->spans + first, e->section_ends[s] - first,
                      acc[k] + (reach[k].from - j0));
            live[k] = max_dist == UINT32_MAX || !row_past(acc[k], reach[k], j0, max_dist);
            any = any || live[k];
        }
        if (!any)
            return;
    }
}

// Patches are applied only to rows with a pair still within the
// threshold; the owner words are marked for the first of them.
static void store_rows(const engine_state *e, const uint64_t (*acc)[TILE_ROWS], const row_reach *reach,
                       int64_t i0, int64_t rows, int64_t j0, int64_t j1, uint32_t max_dist, int32_t *out_rows,
                       int64_t n)
{
    uint32_t *owners = nullptr;
    for (int64_t k = 0; k < rows; k++) {
        int32_t *out = out_rows + k * n;
        row_reach r = reach[k];
        bool patched = e->patch_total && !(max_dist != UINT32_MAX && row_past(acc[k], r, j0, max_dist));
        if (!patched) {
            for (int64_t j = r.from; j < r.to; j++)
                out[j] = (int32_t)acc[k][j - j0];
            continue;
        }
        if (!owners) {
            owners = e->tile_owners + omp_get_thread_num() * e->stripes;
            mark_patch_owners(e, owners, j0, j1, true);
        }
        int64_t i = i0 + k;
        int32_t cells_i = e->patch_cells[i];
        for (int64_t j = r.from; j < r.to; j++)
            out[j] = (int32_t)acc[k][j - j0] + cells_i + e->patch_cells[j];
        subtract_overlaps(e, owners, i, j0, r.from, r.to, pairs_past(acc[k], r, j0, max_dist), out);
    }
    if (owners)
        mark_patch_owners(e, owners, j0, j1, false);
}

void count_band_tile(const engine_state *e, const band_request *want, int64_t b0, int64_t b1, int64_t t,
                     int32_t *band)
{
    int64_t n = e->n, sides = column_tiles(e);
    int64_t i0 = b0 + t / sides * TILE_ROWS, i1 = i0 + TILE_ROWS < b1 ? i0 + TILE_ROWS : b1;
    int64_t j0 = t % sides * TILE_ROWS, j1 = j0 + TILE_ROWS < n ? j0 + TILE_ROWS : n;
    row_reach reach[TILE_ROWS];
    bool any = false;
    for (int64_t i = i0; i < i1; i++) {
        reach[i - i0] = reach_of(want->side, i, j0, j1);
        any = any || reach[i - i0].from < reach[i - i0].to;
    }
    if (!any)
        return;
    uint64_t acc[TILE_ROWS][TILE_ROWS];
    memset(acc, 0, sizeof(acc));
    sweep_sections(e, acc, reach, i0, i1 - i0, j0, want->max_dist);
    int32_t *out_rows = band + (i0 - b0) * n;
    store_rows(e, acc, reach, i0, i1 - i0, j0, j1, want->max_dist, out_rows, n);
    if (want->side == BAND_ALL)
        for (int64_t i = i0 > j0 ? i0 : j0; i < i1 && i < j1; i++)
            out_rows[(i - i0) * n + i] = 0;
}
