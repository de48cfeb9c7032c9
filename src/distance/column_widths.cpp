#include <omp.h>

#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine.h"
#include "distance/engine_state.h"

// Scratch of one thread of the scan.
struct scan_scratch {
    stripe_diff *diffs;
    byte_set *seen;
    int32_t *leaving;
    int32_t *patches;
};

static scan_scratch scratch_of(const engine_state *e, int32_t thread)
{
    int64_t columns = (int64_t)e->chunk_stripes * STRIPE_COLUMNS;
    scan_scratch t;
    t.diffs = e->scratch_diffs + (int64_t)thread * (e->n - 1) * e->chunk_stripes;
    t.seen = e->scratch_seen + thread * columns;
    t.leaving = e->scratch_leaving + thread * columns;
    t.patches = e->scratch_patches + (int64_t)thread * e->n;
    return t;
}

static int32_t chunk_stripe_count(const engine_state *e, int64_t chunk)
{
    int64_t left = e->stripes - chunk * e->chunk_stripes;
    return (int32_t)(left < e->chunk_stripes ? left : e->chunk_stripes);
}

// Stripes whose sets did not fit in their chunk's room.
static bool overflowing(const engine_state *e, int64_t s)
{
    return e->infos[s].first_set < 0 && wide_columns(&e->infos[s]) != 0;
}

// Few rows leave row 0 in each sparse column, and few rows differ in any
// of those of its stripe; such rows get a patch there.
static void find_sparse_columns(const engine_state *e, const uint64_t *varying, int32_t count,
                                const scan_scratch *t, int64_t diffs, uint64_t *sparse)
{
    int32_t patched[MAX_CHUNK_STRIPES];
    for (int32_t k = 0; k < count; k++) {
        sparse[k] = 0;
        patched[k] = 0;
        for (uint64_t m = varying[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            if (t->leaving[STRIPE_COLUMNS * k + b] <= e->sparse_limit)
                sparse[k] |= 1ULL << b;
        }
    }
    for (int64_t d = 0; d < diffs; d++)
        patched[t->diffs[d].stripe] += (t->diffs[d].diff & sparse[t->diffs[d].stripe]) != 0;
    for (int32_t k = 0; k < count; k++)
        if (patched[k] > e->patch_row_limit)
            sparse[k] = 0;
    for (int64_t d = 0; d < diffs; d++)
        t->patches[t->diffs[d].row] += (t->diffs[d].diff & sparse[t->diffs[d].stripe]) != 0;
}

// Widths of the dense columns of stripe s; their sets go after the `used`
// ones of the chunk, while it has room (slab_sets per stripe).
static void keep_dense_columns(engine_state *e, int64_t s, uint64_t dense, const byte_set *seen, int64_t room,
                               int64_t *used)
{
    stripe_info *info = &e->infos[s];
    uint64_t *bits = info->width_bits;
    bits[0] = bits[1] = bits[2] = 0;
    for (uint64_t m = dense; m; m &= m - 1) {
        int32_t b = __builtin_ctzll(m);
        int32_t w = code_width(seen[b]);
        for (int32_t p = 0; p < 3; p++)
            bits[p] |= (uint64_t)(((w - 1) >> p) & 1) << b;
    }
    uint64_t wide = wide_columns(info);
    info->first_set = -1;
    if (*used + count_bits(wide) > room)
        return;
    int64_t base = s / e->chunk_stripes * e->chunk_stripes * e->slab_sets;
    info->first_set = base + *used;
    for (; wide; wide &= wide - 1)
        memcpy(e->slab[base + (*used)++], seen[__builtin_ctzll(wide)], sizeof(byte_set));
}

static void scan_chunk(engine_state *e, int64_t chunk, const scan_scratch *t)
{
    uint64_t varying[MAX_CHUNK_STRIPES], sparse[MAX_CHUNK_STRIPES];
    int64_t first = chunk * e->chunk_stripes;
    int32_t count = chunk_stripe_count(e, chunk);
    int64_t diffs = scan_stripes(e->n, &e->rows, 1, first, count, t->diffs,
                                 e->touched + first * e->touched_rows, varying, t->seen, t->leaving);
    find_sparse_columns(e, varying, count, t, diffs, sparse);
    int64_t used = 0;
    for (int32_t k = 0; k < count; k++) {
        int64_t s = first + k;
        uint64_t dense = varying[k] & ~sparse[k];
        e->infos[s].dense = dense;
        e->infos[s].sparse = sparse[k];
        keep_dense_columns(e, s, dense, t->seen + STRIPE_COLUMNS * k, (int64_t)count * e->slab_sets, &used);
    }
}

// Each thread counts the patches of the rows in a scratch array of its
// own; engine.cpp sums them.
static void scan_every_chunk(engine_state *e, int32_t threads,
                             void (*scan)(engine_state *, int64_t, const scan_scratch *))
{
    memset(e->scratch_patches, 0, (size_t)e->scratch_count * e->n * sizeof(int32_t));
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        scan_scratch t = scratch_of(e, omp_get_thread_num());
#pragma omp for schedule(dynamic)
        for (int64_t chunk = 0; chunk < e->chunks; chunk++)
            scan(e, chunk, &t);
    }
}

void scan_columns(engine_state *e, int32_t threads)
{
    scan_every_chunk(e, threads, scan_chunk);
}

// A part's rows over one chunk: their varying columns, sets and leaving
// counts kept for the whole of its stripes, zero where they do not vary.
static void scan_part_chunk(engine_state *e, int64_t chunk, const scan_scratch *t)
{
    int64_t first = chunk * e->chunk_stripes;
    int32_t count = chunk_stripe_count(e, chunk);
    uint64_t *varying = e->part_varying + first;
    scan_stripes(e->code_end, &e->rows, e->code_from, first, count, t->diffs,
                 e->touched + first * e->touched_rows, varying, t->seen, t->leaving);
    byte_set *seen = e->part_seen + first * STRIPE_COLUMNS;
    int32_t *leaving = e->part_leaving + first * STRIPE_COLUMNS;
    memset(seen, 0, (size_t)count * STRIPE_COLUMNS * sizeof(byte_set));
    memset(leaving, 0, (size_t)count * STRIPE_COLUMNS * sizeof(int32_t));
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = varying[k]; m; m &= m - 1) {
            int64_t c = (int64_t)k * STRIPE_COLUMNS + __builtin_ctzll(m);
            memcpy(seen[c], t->seen[c], sizeof(byte_set));
            leaving[c] = t->leaving[c];
        }
}

// Bit 1 of a mark: the row leaves row 0 in a column of the stripe that
// few rows leave (a patch, unless too many rows take one there).
#define MARK_PATCH 2

// The columns every part's rows leave few times: the stripes' candidates
// for patches, kept in their sparse masks for now. Each part marks its
// rows that leave row 0 in one and counts them per stripe.
static void mark_part_patches(engine_state *e, int64_t chunk, unsigned char *base_buf, unsigned char *row_buf)
{
    int64_t first = chunk * e->chunk_stripes;
    int32_t count = chunk_stripe_count(e, chunk);
    uint64_t candidates = 0;
    for (int32_t k = 0; k < count; k++) {
        int64_t s = first + k;
        uint64_t sparse = 0;
        for (uint64_t m = e->part_varying[s]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            if (e->part_leaving[s * STRIPE_COLUMNS + b] <= e->sparse_limit)
                sparse |= 1ULL << b;
        }
        e->infos[s].sparse = sparse;
        e->part_patched[s] = 0;
        candidates |= sparse;
    }
    if (!candidates)
        return;
    const unsigned char *base = view_base_window(&e->rows, first, count, base_buf, row_buf);
    for (int32_t r = e->code_from; r < e->code_end; r++) {
        uint8_t *flags = e->touched + first * e->touched_rows + (int64_t)(r - e->code_from + 1) * count;
        bool any = false;
        for (int32_t k = 0; k < count && !any; k++)
            any = flags[k] && e->infos[first + k].sparse;
        if (!any)
            continue;
        const unsigned char *row = view_window(&e->rows, r, first, count, row_buf);
        for (int32_t k = 0; k < count; k++) {
            uint64_t sparse = e->infos[first + k].sparse;
            if (!flags[k] || !sparse)
                continue;
            uint64_t diff =
                differing_bytes(row + (int64_t)k * STRIPE_COLUMNS, base + (int64_t)k * STRIPE_COLUMNS);
            if (diff & sparse) {
                flags[k] |= MARK_PATCH;
                e->part_patched[first + k]++;
            }
        }
        view_window_done(&e->rows, r, first, count, base, row_buf);
    }
}

// The classes of a chunk's stripes once every part's patches are counted,
// and its sets in the slab.
static void settle_part_chunk(engine_state *e, int64_t chunk)
{
    int64_t first = chunk * e->chunk_stripes;
    int32_t count = chunk_stripe_count(e, chunk);
    int64_t used = 0;
    for (int32_t k = 0; k < count; k++) {
        int64_t s = first + k;
        if (e->part_patched[s] > e->patch_row_limit)
            e->infos[s].sparse = 0;
        uint64_t dense = e->part_varying[s] & ~e->infos[s].sparse;
        e->infos[s].dense = dense;
        keep_dense_columns(e, s, dense, e->part_seen + s * STRIPE_COLUMNS, (int64_t)count * e->slab_sets,
                           &used);
    }
}

// A part's rows take a patch in each stripe they were marked in that
// stayed sparse.
static int32_t part_row_patches(const engine_state *e, int32_t r)
{
    int32_t patches = 0;
    for (int64_t chunk = 0; chunk < e->chunks; chunk++) {
        int64_t first = chunk * e->chunk_stripes;
        int32_t count = chunk_stripe_count(e, chunk);
        const uint8_t *flags = e->touched + first * e->touched_rows + (int64_t)(r - e->code_from + 1) * count;
        for (int32_t k = 0; k < count; k++)
            patches += (flags[k] & MARK_PATCH) && e->infos[first + k].sparse;
    }
    return patches;
}

void scan_shared_columns(engine_state *e, int32_t threads)
{
    const encoding_share *share = e->share;
    scan_every_chunk(e, threads, scan_part_chunk);
    share->unite(share->context, e->part_varying, e->stripes);
    share->unite(share->context, (uint64_t *)e->part_seen, e->stripes * STRIPE_COLUMNS * 4);
    share->sum(share->context, e->part_leaving, e->stripes * STRIPE_COLUMNS);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        unsigned char base_buf[MAX_CHUNK_STRIPES * STRIPE_COLUMNS],
            row_buf[MAX_CHUNK_STRIPES * STRIPE_COLUMNS];
#pragma omp for schedule(dynamic)
        for (int64_t chunk = 0; chunk < e->chunks; chunk++)
            mark_part_patches(e, chunk, base_buf, row_buf);
    }
    share->sum(share->context, e->part_patched, e->stripes);
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int64_t chunk = 0; chunk < e->chunks; chunk++)
        settle_part_chunk(e, chunk);
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
    for (int32_t r = e->code_from; r < e->code_end; r++)
        e->scratch_patches[r] = part_row_patches(e, r);
    share->sum(share->context, e->scratch_patches, e->n);
}

// A column may be coded wider than it needs: a group of width w takes its
// columns of widths first_width[w] .. w. A block costs a popcount beside
// its planes; the groups minimise the blocks' cost over a row.
static void choose_groups(engine_state *e, const int64_t *columns)
{
    int64_t best[PER_WIDTH] = {0};
    int32_t start[PER_WIDTH] = {0};
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        best[w] = -1;
        int64_t taken = 0;
        for (int32_t first = w; first >= 1; first--) {
            taken += columns[first];
            int64_t blocks = (taken + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
            int64_t cost = best[first - 1] + blocks * (w + 2);
            if (best[w] < 0 || cost < best[w]) {
                best[w] = cost;
                start[w] = first;
            }
        }
    }
    for (int32_t w = MAX_CODE_WIDTH; w >= 1; w = start[w] - 1)
        for (int32_t v = start[w]; v <= w; v++) {
            e->group_of_width[v] = w;
            e->first_width[w] = start[w];
        }
}

// Group positions follow from the counts alone, in column order.
void plan_slots(engine_state *e)
{
    int64_t columns[PER_WIDTH] = {0};
    for (int64_t s = 0; s < e->stripes; s++)
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            columns[w] += count_bits(columns_of_width(&e->infos[s], w));
    choose_groups(e, columns);
    int64_t fill[PER_WIDTH] = {0};
    e->overflows = 0;
    for (int64_t chunk = 0; chunk < e->chunks; chunk++) {
        memcpy(e->chunk_slots + chunk * PER_WIDTH, fill, sizeof(fill));
        int32_t within[PER_WIDTH] = {0};
        int64_t end = chunk * e->chunk_stripes + chunk_stripe_count(e, chunk);
        for (int64_t s = chunk * e->chunk_stripes; s < end; s++) {
            for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
                e->infos[s].slots[w - 1] = (uint16_t)within[w];
                within[w] += count_bits(group_columns_of(e, &e->infos[s], w));
            }
            e->overflows += overflowing(e, s);
        }
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            fill[w] += within[w];
    }
    memcpy(e->group_columns, fill, sizeof(fill));
}

// Runs of overflowing stripes, within a chunk so that the scratch holds
// them, are scanned again for their sets.
static bool continues_run(const engine_state *e, int64_t o)
{
    int64_t s = e->overflow_stripes[o];
    return o > 0 && e->overflow_stripes[o - 1] == s - 1 && (s - 1) / e->chunk_stripes == s / e->chunk_stripes;
}

static void rescan_run(engine_state *e, int64_t o, int64_t end, const scan_scratch *t)
{
    uint64_t varying[MAX_CHUNK_STRIPES];
    int64_t first = e->overflow_stripes[o];
    scan_stripes(e->n, &e->rows, 1, first, (int32_t)(end - o), t->diffs, nullptr, varying, t->seen,
                 t->leaving);
    for (int64_t k = 0; k < end - o; k++)
        for (uint64_t m = e->infos[first + k].dense; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            memcpy(e->overflow_sets[(o + k) * STRIPE_COLUMNS + b], t->seen[STRIPE_COLUMNS * k + b],
                   sizeof(byte_set));
        }
}

void fill_overflow_sets(engine_state *e, int32_t threads)
{
    if (e->overflows == 0)
        return;
    int64_t o = 0;
    for (int64_t s = 0; s < e->stripes; s++)
        if (overflowing(e, s))
            e->overflow_stripes[o++] = s;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        scan_scratch t = scratch_of(e, omp_get_thread_num());
#pragma omp for schedule(dynamic)
        for (int64_t k = 0; k < e->overflows; k++)
            if (!continues_run(e, k)) {
                int64_t end = k + 1;
                while (end < e->overflows && continues_run(e, end))
                    end++;
                rescan_run(e, k, end, &t);
            }
    }
}
