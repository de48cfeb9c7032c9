/*
 * Gives lower bounds on the distances between blocks of rows, so that far blocks can be told
 * without counting their pairs. make_unions ORs the base sets of each group of consecutive rows
 * into one union row; where two unions share no base, no pair of their rows does either. The bound
 * calls read those unions, so make_unions must have run and kept some.
 */
#include <omp.h>

#include <cstring>

#include "base/memory.h"
#include "distance/engine_state.h"

void make_unions(engine_state *e, mem_account *account, int32_t threads)
{
    free_unions(e, account);
    // Leaves unions null and union_groups 0, as free_unions has just set them.
    if (!e->planes || e->rule == COUNT_ALL || e->n < 1)
        return;
    int64_t groups = (e->n + BOUND_GROUP_ROWS - 1) / BOUND_GROUP_ROWS, words = e->row_words;
    block_layout layout = {0};
    size_t at = layout_part(&layout, (size_t)(groups * words) * sizeof(uint64_t) + 64);
    char *block = take_block(account, &e->union_block, &layout);
    // The 64 spare bytes leave room for this rounding: an address ending in 0x50 moves up to 0x80.
    uint64_t *unions = (uint64_t *)(((uintptr_t)(block + at) + 63) & ~(uintptr_t)63);
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
    for (int64_t g = 0; g < groups; g++) {
        uint64_t *u = unions + g * words;
        int64_t r0 = g * BOUND_GROUP_ROWS, r1 = r0 + BOUND_GROUP_ROWS < e->n ? r0 + BOUND_GROUP_ROWS : e->n;
        memcpy(u, e->planes + r0 * words, (size_t)words * sizeof(uint64_t));
        for (int64_t r = r0 + 1; r < r1; r++) {
            const uint64_t *row = e->planes + r * words;
            for (int64_t w = 0; w < words; w++)
                u[w] |= row[w];
        }
    }
    e->unions = unions;
    e->union_groups = groups;
}

void free_unions(engine_state *e, mem_account *account)
{
    release_block(account, &e->union_block);
    e->unions = nullptr;
    e->union_groups = 0;
}

// The sets of `a` (a row or a union) against the unions of groups [h0, h1),
// a section at a time: the sum of the first sections is a bound already,
// and far groups pass max_dist within the first.
static void bounds_against(const engine_state *e, const uint64_t *a, int64_t h0, int64_t h1,
                           uint32_t max_dist, uint64_t *out)
{
    memset(out, 0, (size_t)(h1 - h0) * sizeof(uint64_t));
    for (int32_t s = 0; s < e->section_total; s++) {
        // With section_ends {3, 7}, section 1 takes spans 3 to 6.
        int32_t first = s ? e->section_ends[s - 1] : 0;
        e->kernel(a, e->unions + h0 * e->row_words, e->row_words, h1 - h0, e->spans + first,
                  e->section_ends[s] - first, out);
        // With max_dist 10, sums {12, 15} stop here, while {12, 9} go on to the next section.
        bool past = true;
        for (int64_t h = 0; past && h < h1 - h0; h++)
            past = out[h] > max_dist;
        if (past)
            return;
    }
}

void group_bounds(const engine_state *e, int64_t g, int64_t h0, int64_t h1, uint32_t max_dist, uint64_t *out)
{
    bounds_against(e, e->unions + g * e->row_words, h0, h1, max_dist, out);
}

// A single row's sets lie within its group's union, so this can rule out groups that group_bounds
// could not.
void row_bounds(const engine_state *e, int64_t row, int64_t h0, int64_t h1, uint32_t max_dist, uint64_t *out)
{
    bounds_against(e, e->planes + row * e->row_words, h0, h1, max_dist, out);
}
