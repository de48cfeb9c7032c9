#include "distance/banded_matrix.h"

#include <omp.h>

#include <cstring>

#include "base/memory.h"
#include "base/progress_hooks.h"
#include "base/tuning.h"
#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"

// Measured: in bands the square layouts count each pair twice, in about
// 1.6 times the triangle path's time, so they keep the triangle up to
// this; the layouts that need one side of each row count each pair once
// and are faster in bands from about ten thousand rows.
#define TRIANGLE_LIMIT_BYTES ((int64_t)1 << 30)
#define ONE_SIDED_LIMIT_BYTES ((int64_t)128 << 20)
// Both band buffers and both halves of the writer's pieces within this,
// as long as a band holds at least one row of the engine's tiles.
#define BAND_BUDGET_BYTES ((int64_t)256 << 20)

// Bands a process of several has at least, where the rows allow.
#define WALK_BANDS 4

void init_band_walk(band_walk *w, encoding *enc)
{
    memset(w, 0, sizeof(*w));
    w->enc = enc;
    init_matrix_writer(&w->writer, enc->account, enc->tuning, enc->progress);
}

static void free_bands(band_walk *w)
{
    release_block(w->enc->account, &w->band_block);
    w->bands[0] = w->bands[1] = nullptr;
    w->hits[0] = w->hits[1] = nullptr;
}

void free_band_walk(band_walk *w)
{
    if (!w->enc)
        return;
    end_band_count(w->enc);
    free_matrix_writer(&w->writer);
    free_bands(w);
}

static int32_t side_of(int32_t layout)
{
    if (layout == layout_phylip_lower)
        return BAND_BEFORE;
    return layout == layout_pairs ? BAND_AFTER : BAND_ALL;
}

band_request band_request_of(int32_t layout, uint32_t max_dist, int64_t rows)
{
    return band_request{side_of(layout), layout == layout_pairs ? max_dist : UINT32_MAX, rows, 0, nullptr,
                        nullptr};
}

bool counts_in_bands(const qm_tuning *tuning, int32_t n, int32_t layout)
{
    if (tuning_or_default(tuning)->band_rows > 0)
        return true;
    int64_t bytes = triangle_size(n) * (int64_t)sizeof(int32_t);
    return bytes > TRIANGLE_LIMIT_BYTES || (side_of(layout) != BAND_ALL && bytes >= ONE_SIDED_LIMIT_BYTES);
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

// Rows of `columns` counters and of row_bytes of text each.
static int64_t pick_band_rows(int32_t forced, int64_t n, int64_t columns, int64_t row_bytes)
{
    if (forced > 0)
        return min64(forced, n);
    int64_t per_row = 2 * (columns * (int64_t)sizeof(int32_t) + row_bytes);
    int64_t rows = BAND_BUDGET_BYTES / per_row / TILE_ROWS * TILE_ROWS;
    return min64(rows > TILE_ROWS ? rows : TILE_ROWS, n);
}

// Both buffers in one block; every thread stores its tiles into them at
// once. Under a threshold each has its hits: a tile with none is left
// unwritten and unread, so a band costs its near tiles, not its n columns.
static void alloc_bands(band_walk *w, int64_t rows, int64_t columns)
{
    size_t bytes = (size_t)(rows * columns) * sizeof(int32_t);
    int32_t count = w->blocks > 1 ? 2 : 1;
    bool with_hits = w->want.max_dist != UINT32_MAX;
    int64_t sides = with_hits ? band_hit_sides(w->enc, &w->want) : 0;
    size_t hit_bytes = (size_t)(rows * sides);
    block_layout layout = {0};
    size_t even = layout_part(&layout, bytes);
    size_t odd = count > 1 ? layout_part(&layout, bytes) : even;
    size_t even_hits = layout_part(&layout, hit_bytes);
    size_t odd_hits = count > 1 ? layout_part(&layout, hit_bytes) : even_hits;
    char *block = take_block(w->enc->account, &w->band_block, &layout);
    mem_prefer_huge_pages(block, layout.bytes);
    mem_touch_pages(block, layout.bytes, w->threads);
    w->bands[0] = (int32_t *)(block + even);
    w->bands[1] = (int32_t *)(block + odd);
    set_block_bands(&w->writer, w->bands[0], w->bands[1]);
    if (!with_hits)
        return;
    // Hits are written only where they change.
    memset(block + even_hits, 0, hit_bytes);
    memset(block + odd_hits, 0, hit_bytes);
    w->hits[0] = (uint8_t *)(block + even_hits);
    w->hits[1] = (uint8_t *)(block + odd_hits);
    set_block_hits(&w->writer, w->hits[0], w->hits[1], sides);
}

// One region for the whole matrix. Step k: the calling thread writes block
// k - 2, then joins the others in one pool of the formatting tasks of block
// k - 1 and the tiles of block k; the barrier ends the step, or the fill
// tasks of block k after it where its tiles count each set of identical
// rows once.
static void run_bands(band_walk *w, void (*write_block)(band_walk *w, int64_t k, void *context),
                      void *context)
{
    const band_request *want = &w->want;
    const encoding *enc = w->enc;
    matrix_writer *writer = &w->writer;
#pragma omp parallel num_threads(w->threads) if (w->threads > 1)
    {
        bool writes = omp_get_thread_num() == 0;
        for (int64_t k = 0; k < w->blocks + 2; k++) {
            if (writes && k >= 2)
                write_block(w, k - 2, context);
            int64_t b0 = (w->first + k * w->step) * want->rows, b1 = min64(b0 + want->rows, w->n);
            bool counted = k < w->blocks && b0 < w->n;
            int64_t tiles = counted ? band_tiles(enc, want, b0, b1) : 0;
            int64_t formats = k >= 1 && k <= w->blocks ? block_format_tasks(writer, k - 1) : 0;
            int32_t *band = w->bands[k % 2];
            uint8_t *hits = w->hits[k % 2];
#pragma omp for schedule(dynamic, 1) nowait
            for (int64_t t = 0; t < formats + tiles; t++) {
                if (t < formats)
                    format_block_task(writer, k - 1, t);
                else
                    count_band_part(enc, want, b0, b1, t - formats, band, hits);
            }
#pragma omp barrier
            int64_t fills = counted ? band_fills(enc, b0, b1) : 0;
            if (fills == 0)
                continue;
#pragma omp for schedule(dynamic, 1)
            for (int64_t t = 0; t < fills; t++)
                fill_band_part(enc, want, b0, b1, t, band, hits);
        }
    }
}

int64_t start_band_walk(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                        const int32_t *name_sizes, char *const *names, int32_t threads, int64_t first,
                        int64_t step)
{
    free_band_walk(w);
    int32_t forced = w->enc->tuning->band_rows;
    w->threads = threads > 1 ? threads : 1;
    int64_t rows =
        pick_band_rows(forced, n, n, matrix_row_bytes(layout, n, name_sizes, w->writer.sites != nullptr));
    // Several processes: a few bands each at least, for each to have work
    // and a pipeline to fill.
    int64_t share = (n + WALK_BANDS * step - 1) / (WALK_BANDS * step);
    if (step > 1 && forced <= 0)
        rows = min64(rows, (share + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS);
    w->blocks = 0;
    if (start_banded_matrix(&w->writer, stream, layout, max_dist, n, name_sizes, names, w->threads, rows) ==
        0)
        return 0;
    w->n = n;
    w->columns = n;
    w->first = first;
    w->step = step;
    w->blocks = walk_matrix_blocks(&w->writer, first, step);
    w->want = band_request_of(layout, max_dist, rows);
    alloc_bands(w, rows, n);
    start_band_count(w->enc, &w->want, w->threads);
    return w->blocks;
}

void run_band_walk(band_walk *w, void (*write_block)(band_walk *w, int64_t k, void *context), void *context)
{
    progress_start(w->enc->progress, "Computing distances");
    run_bands(w, write_block, context);
    progress_end(w->enc->progress);
    free_band_walk(w);
}

static void write_to_stream(band_walk *w, int64_t k, void *)
{
    write_matrix_block(&w->writer, k);
}

void count_and_save_in_bands(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                             const int32_t *name_sizes, char *const *names, int32_t threads)
{
    if (start_band_walk(w, stream, layout, max_dist, n, name_sizes, names, threads, 0, 1) > 0)
        run_band_walk(w, write_to_stream, nullptr);
}

void count_and_save_rectangle(band_walk *w, FILE *stream, int32_t layout, uint32_t max_dist, int32_t queries,
                              const int32_t *query_name_sizes, char *const *query_names, int32_t references,
                              const int32_t *reference_name_sizes, char *const *reference_names,
                              int32_t threads)
{
    free_band_walk(w);
    w->threads = threads > 1 ? threads : 1;
    int64_t row_bytes =
        rectangle_row_bytes(layout, queries, query_name_sizes, references, reference_name_sizes,
                            w->writer.sites != nullptr && layout == layout_pairs);
    int64_t rows = pick_band_rows(w->enc->tuning->band_rows, queries, references, row_bytes);
    w->blocks =
        start_banded_rectangle(&w->writer, stream, layout, max_dist, queries, query_name_sizes, query_names,
                               references, reference_name_sizes, reference_names, w->threads, rows);
    if (w->blocks == 0)
        return;
    w->n = queries;
    w->columns = references;
    w->first = 0;
    w->step = 1;
    w->want = band_request_of(layout, max_dist, rows);
    w->want.side = BAND_REFERENCES;
    w->want.split = queries;
    alloc_bands(w, rows, references);
    start_band_count(w->enc, &w->want, w->threads);
    run_band_walk(w, write_to_stream, nullptr);
}
