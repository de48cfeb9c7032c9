#include "distance/engine.h"

#include <cstdio>
#include <cstring>

#include "alignment/alignment.h"
#include "base/memory.h"
#include "distance/column_scan.h"
#include "distance/engine_state.h"

static engine_state engine;
static fold_state folding;

int32_t forced_chunk_stripes = 0;
int32_t forced_slab_sets = 0;
int32_t forced_sparse_limit = -1;

// The diffs of a chunk for all rows stay within this many words per
// thread, so they are read again from cache.
#define SCRATCH_DIFF_WORDS (1 << 17)
// Sets kept by the scan: at least this many bytes, else a 32nd of the rows.
#define SLAB_FLOOR_BYTES (4 << 20)

engine_state *current_engine()
{
    return &engine;
}

void lay_out_planes(engine_state *e)
{
    int64_t words = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        e->group_blocks[w] = (e->group_columns[w] + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
        e->group_offset[w] = words;
        words += e->group_blocks[w] * PLANE_BLOCK_WORDS * w;
    }
    e->row_words = (words + 7) / 8 * 8;
    if (e->row_words == 0)
        return;
    e->planes_bytes = (size_t)e->n * (size_t)e->row_words * sizeof(uint64_t) + 64;
    e->planes_memory = mem_calloc(e->planes_bytes, 1);
    e->planes = (uint64_t *)(((uintptr_t)e->planes_memory + 63) & ~(uintptr_t)63);
}

void free_row_patches(engine_state *e)
{
    size_t *sizes = e->patch_sizes;
    sized_free(sizes, 0, &e->patch_starts);
    sized_free(sizes, 1, &e->patch_masks);
    sized_free(sizes, 2, &e->patch_bytes);
    sized_free(sizes, 3, &e->patch_maps);
    sized_free(sizes, 4, &e->patch_ranks);
    sized_free(sizes, 5, &e->patch_stripes);
    sized_free(sizes, 6, &e->patch_cells);
}

static void free_patches(engine_state *e)
{
    free_row_patches(e);
    sized_free(e->patch_sizes, 7, &e->base_column_sets);
    e->patch_total = 0;
    e->map_words = 0;
}

static void free_planes(engine_state *e)
{
    if (e->planes_memory)
        mem_free(e->planes_memory, e->planes_bytes);
    e->planes_memory = nullptr;
    e->planes_bytes = 0;
    e->planes = nullptr;
    free_patches(e);
    e->n = 0;
    e->len = 0;
    e->rows = {};
    e->row_words = 0;
    memset(e->group_columns, 0, sizeof(e->group_columns));
    memset(e->group_blocks, 0, sizeof(e->group_blocks));
    memset(e->group_offset, 0, sizeof(e->group_offset));
}

// Chunks long enough for each row to be read in one run, yet several per
// thread, and their diffs of all rows within the scratch.
static int32_t pick_chunk_stripes(const engine_state *e, int32_t threads)
{
    int64_t stripes = forced_chunk_stripes > 0 ? forced_chunk_stripes : e->stripes / ((int64_t)threads * 4);
    if (forced_chunk_stripes <= 0 && stripes > SCRATCH_DIFF_WORDS / e->n)
        stripes = SCRATCH_DIFF_WORDS / e->n;
    if (stripes > MAX_CHUNK_STRIPES)
        stripes = MAX_CHUNK_STRIPES;
    return stripes < 1 ? 1 : (int32_t)stripes;
}

static int32_t pick_slab_sets(const engine_state *e)
{
    if (forced_slab_sets > 0)
        return forced_slab_sets < STRIPE_COLUMNS ? forced_slab_sets : STRIPE_COLUMNS;
    int64_t budget = (int64_t)e->n * e->len / 32;
    if (budget < SLAB_FLOOR_BYTES)
        budget = SLAB_FLOOR_BYTES;
    int64_t sets = budget / (e->stripes * (int64_t)sizeof(byte_set));
    return sets > STRIPE_COLUMNS ? STRIPE_COLUMNS : sets < 1 ? 1 : (int32_t)sets;
}

// A column where a 32nd of the rows or fewer leave row 0 is sparse, as
// long as at most a quarter of the rows differ in the sparse columns of
// its stripe: a pair's patches then rarely meet.
static void pick_sparse_limits(engine_state *e, int32_t threads)
{
    e->sparse_limit = forced_sparse_limit >= 0 ? forced_sparse_limit : e->n / 32;
    e->patch_row_limit = e->n / 4;
    e->scratch_count = threads;
}

static void pick_limits(engine_state *e, int32_t threads)
{
    e->chunk_stripes = pick_chunk_stripes(e, threads);
    e->chunks = (e->stripes + e->chunk_stripes - 1) / e->chunk_stripes;
    e->slab_sets = pick_slab_sets(e);
    pick_sparse_limits(e, threads);
}

static void alloc_work(engine_state *e)
{
    size_t *sizes = e->work_bytes;
    size_t stripes = (size_t)e->stripes, chunks = (size_t)e->chunks, n = (size_t)e->n;
    size_t scratch = (size_t)e->scratch_count, columns = (size_t)e->chunk_stripes * STRIPE_COLUMNS;
    sized_alloc(sizes, 0, &e->infos, stripes * sizeof(stripe_info));
    sized_alloc(sizes, 1, &e->chunk_slots, chunks * PER_WIDTH * sizeof(int64_t));
    sized_alloc(sizes, 2, &e->slab, stripes * (size_t)e->slab_sets * sizeof(byte_set));
    sized_alloc(sizes, 3, &e->touched, n * stripes);
    sized_alloc(sizes, 4, &e->scratch_diffs,
                scratch * (n - 1) * (size_t)e->chunk_stripes * sizeof(stripe_diff));
    sized_alloc(sizes, 5, &e->scratch_seen, scratch * columns * sizeof(byte_set));
    sized_alloc(sizes, 6, &e->scratch_leaving, scratch * columns * sizeof(int32_t));
    sized_alloc(sizes, 7, &e->scratch_patches, scratch * n * sizeof(int32_t));
}

static void alloc_overflow(engine_state *e)
{
    if (e->overflows == 0)
        return;
    size_t overflows = (size_t)e->overflows;
    sized_alloc(e->work_bytes, 8, &e->overflow_stripes, overflows * sizeof(int64_t));
    sized_alloc(e->work_bytes, 9, &e->overflow_sets, overflows * STRIPE_COLUMNS * sizeof(byte_set));
}

static void free_work(engine_state *e)
{
    size_t *sizes = e->work_bytes;
    sized_free(sizes, 0, &e->infos);
    sized_free(sizes, 1, &e->chunk_slots);
    sized_free(sizes, 2, &e->slab);
    sized_free(sizes, 3, &e->touched);
    sized_free(sizes, 4, &e->scratch_diffs);
    sized_free(sizes, 5, &e->scratch_seen);
    sized_free(sizes, 6, &e->scratch_leaving);
    sized_free(sizes, 7, &e->scratch_patches);
    sized_free(sizes, 8, &e->overflow_stripes);
    sized_free(sizes, 9, &e->overflow_sets);
    sized_free(sizes, 10, &e->kept_masks);
    sized_free(sizes, 11, &e->kept_starts);
    sized_free(sizes, 12, &e->rule_sparse);
    sized_free(sizes, 13, &e->rule_marks);
    e->overflows = 0;
}

void alloc_row_patches(engine_state *e, int64_t total)
{
    size_t *sizes = e->patch_sizes;
    size_t n = (size_t)e->n;
    e->map_words = (e->stripes + 63) / 64;
    size_t map = n * (size_t)e->map_words;
    sized_alloc(sizes, 0, &e->patch_starts, (n + 1) * sizeof(int64_t));
    sized_alloc(sizes, 1, &e->patch_masks, (size_t)total * sizeof(uint64_t));
    sized_alloc(sizes, 2, &e->patch_bytes, (size_t)total * STRIPE_COLUMNS);
    sized_alloc(sizes, 3, &e->patch_maps, map * sizeof(uint64_t));
    sized_alloc(sizes, 4, &e->patch_ranks, map * sizeof(int32_t));
    sized_alloc(sizes, 5, &e->patch_stripes, (size_t)total * sizeof(int64_t));
    sized_alloc(sizes, 6, &e->patch_cells, n * sizeof(int32_t));
    e->patch_total = total;
}

void alloc_patch_arrays(engine_state *e, int64_t total)
{
    alloc_row_patches(e, total);
    if (e->rule != COUNT_ALL)
        sized_alloc(e->patch_sizes, 7, &e->base_column_sets, (size_t)e->stripes * STRIPE_COLUMNS);
}

// Row r's patches follow those of the rows before it; the threads of the
// scan counted them apart.
static void alloc_patches(engine_state *e)
{
    int64_t total = 0;
    for (int32_t r = 0; r < e->n; r++)
        for (int32_t t = 0; t < e->scratch_count; t++)
            total += e->scratch_patches[(int64_t)t * e->n + r];
    if (total == 0)
        return;
    alloc_patch_arrays(e, total);
    int64_t start = 0;
    for (int32_t r = 0; r < e->n; r++) {
        e->patch_starts[r] = start;
        for (int32_t t = 0; t < e->scratch_count; t++)
            start += e->scratch_patches[(int64_t)t * e->n + r];
    }
    e->patch_starts[e->n] = start;
}

// Under a rule, the dense kept columns of each stripe are coded as base
// sets in the planes of width group 4, the sparse ones as patches.
static void encode_by_rule(engine_state *e, int32_t threads)
{
    fill_base_sets(e);
    pick_sparse_limits(e, threads);
    size_t *sizes = e->work_bytes;
    size_t stripes = (size_t)e->stripes, scratch = (size_t)e->scratch_count * (size_t)e->n;
    sized_alloc(sizes, 10, &e->kept_masks, stripes * sizeof(uint64_t));
    sized_alloc(sizes, 11, &e->kept_starts, (stripes + 1) * sizeof(int64_t));
    sized_alloc(sizes, 12, &e->rule_sparse, stripes * sizeof(uint64_t));
    sized_alloc(sizes, 7, &e->scratch_patches, scratch * sizeof(int32_t));
    size_t chunks = (stripes + RULE_CHUNK_STRIPES - 1) / RULE_CHUNK_STRIPES;
    sized_alloc(sizes, 13, &e->rule_marks, chunks * (size_t)e->n * sizeof(uint64_t));
    scan_rule_columns(e, threads);
    lay_out_planes(e);
    alloc_patches(e);
    if (e->row_words > 0 || e->patch_total > 0)
        pack_rule_rows(e, threads);
    free_work(e);
}

void encode_view(const row_view *rows, int32_t threads, count_rule rule)
{
    engine_state *e = &engine;
    free_planes(e);
    if (threads < 1)
        threads = 1;
    int32_t n = rows->n;
    int64_t len = rows->len;
    e->n = n;
    e->rule = rule;
    if (n < 2 || len <= 0)
        return;
    e->len = len;
    e->rows = *rows;
    e->stripes = (len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
    if (rule != COUNT_ALL) {
        encode_by_rule(e, threads);
        return;
    }
    pick_limits(e, threads);
    alloc_work(e);
    scan_columns(e, threads);
    plan_slots(e);
    alloc_overflow(e);
    fill_overflow_sets(e, threads);
    lay_out_planes(e);
    alloc_patches(e);
    if (e->row_words > 0 || e->patch_total > 0)
        pack_rows(e, threads);
    free_work(e);
}

// The engine reads only the varying columns, recoded by their distinct
// bytes into bit planes and patches; it needs no column strings.
void encode_columns(int32_t n, int64_t len, char *const *rows, int32_t threads, count_rule rule)
{
    row_view view = view_of_rows(n, len, rows);
    encode_view(&view, threads, rule);
}

void make_columns(const alignment *a, int32_t threads, count_rule rule)
{
    fprintf(stderr, "Converting alignment to columns\n");
    row_view view = view_of(a);
    encode_view(&view, threads, rule);
}

void count_encoded(int32_t *triangle, int32_t threads)
{
    count_tiles(&engine, triangle, threads);
}

// The sweep is made before the rows are folded: the copy shares it.
void start_band_count(const band_request *want, int32_t threads)
{
    engine_state *e = &engine;
    threads = threads < 1 ? 1 : threads;
    make_sweep(e, threads, want->max_dist == UINT32_MAX ? SECTION_WORDS : STOP_SECTION_WORDS);
    e->kernel = e->rule == COUNT_ALL ? pick_row_kernel() : pick_disjoint_kernel();
    fold_rows(e, &folding, want, threads);
}

int64_t band_tiles(int64_t b0, int64_t b1)
{
    if (folding.on)
        return folded_tile_total(&folding, b0 / folding.band_rows);
    return band_tile_total(&engine, b0, b1);
}

void count_band_part(const band_request *want, int64_t b0, int64_t b1, int64_t tile, int32_t *band)
{
    if (folding.on)
        count_folded_tile(&folding, want, b0 / folding.band_rows, tile);
    else
        count_band_tile(&engine, want, b0, b1, tile, band);
}

int64_t band_fills(int64_t b0, int64_t b1)
{
    return folding.on ? b1 - b0 : 0;
}

void fill_band_part(const band_request *want, int64_t b0, int64_t, int64_t task, int32_t *band)
{
    fill_folded_row(&folding, want->max_dist, b0, b0 + task, band);
}

void end_band_count()
{
    free_folding(&folding);
    free_sweep(&engine);
}

void free_engine()
{
    free_folding(&folding);
    free_work(&engine);
    free_sweep(&engine);
    free_planes(&engine);
}

const uint64_t *encoded_planes(int64_t *words)
{
    *words = engine.planes ? (int64_t)engine.n * engine.row_words : 0;
    return engine.planes;
}
