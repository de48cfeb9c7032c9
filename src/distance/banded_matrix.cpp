#include "distance/banded_matrix.h"

#include <omp.h>

#include "distance/difference_count.h"
#include "distance/engine.h"
#include "distance/phylip_writer.h"
#include "base/memory.h"
#include "run_control/progress.h"

int32_t forced_band_rows = 0;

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

static int32_t *band_buffers[2];
static size_t band_bytes;

void free_band_buffers()
{
    for (int32_t k = 0; k < 2; k++)
        if (band_buffers[k]) {
            mem_free(band_buffers[k], band_bytes);
            band_buffers[k] = nullptr;
        }
    band_bytes = 0;
}

static int32_t side_of(int32_t layout)
{
    if (layout == layout_phylip_lower)
        return BAND_BEFORE;
    return layout == layout_pairs ? BAND_AFTER : BAND_ALL;
}

band_request band_request_of(int32_t layout, uint32_t max_dist, int64_t rows)
{
    return band_request{side_of(layout), layout == layout_pairs ? max_dist : UINT32_MAX, rows};
}

bool counts_in_bands(int32_t n, int32_t layout)
{
    if (forced_band_rows > 0)
        return true;
    int64_t bytes = triangle_size(n) * (int64_t)sizeof(int32_t);
    return bytes > TRIANGLE_LIMIT_BYTES || (side_of(layout) != BAND_ALL && bytes >= ONE_SIDED_LIMIT_BYTES);
}

static int64_t min64(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

static int64_t pick_band_rows(int32_t layout, int32_t n, const int32_t *name_sizes)
{
    if (forced_band_rows > 0)
        return min64(forced_band_rows, n);
    int64_t per_row = 2 * ((int64_t)n * (int64_t)sizeof(int32_t) + matrix_row_bytes(layout, n, name_sizes));
    int64_t rows = BAND_BUDGET_BYTES / per_row / TILE_ROWS * TILE_ROWS;
    return min64(rows > TILE_ROWS ? rows : TILE_ROWS, n);
}

// The size is kept first, so that an exit on the second request finds the
// first releasable.
static void alloc_bands(int64_t rows, int64_t n, int64_t blocks)
{
    band_bytes = (size_t)(rows * n) * sizeof(int32_t);
    for (int32_t k = 0; k < (blocks > 1 ? 2 : 1); k++) {
        band_buffers[k] = (int32_t *)mem_alloc(band_bytes);
        // Every thread stores its tiles into it at once.
        mem_prefer_huge_pages(band_buffers[k], band_bytes);
    }
    set_block_bands(band_buffers[0], band_buffers[blocks > 1 ? 1 : 0]);
}

// The walk of a banded count under way: its band k is band first + k * step.
struct band_walk {
    band_request want;
    int64_t n;
    int64_t first;
    int64_t step;
    int64_t blocks;
    int32_t threads;
};

static band_walk walk;

// One region for the whole matrix. Step k: the calling thread writes block
// k - 2, then joins the others in one pool of the formatting tasks of block
// k - 1 and the tiles of block k; the barrier ends the step, or the fill
// tasks of block k after it where its tiles count each set of identical
// rows once.
static void run_bands(const band_walk *w, void (*write_block)(int64_t k))
{
    const band_request *want = &w->want;
#pragma omp parallel num_threads(w->threads) if (w->threads > 1)
    {
        bool writes = omp_get_thread_num() == 0;
        for (int64_t k = 0; k < w->blocks + 2; k++) {
            if (writes && k >= 2)
                write_block(k - 2);
            int64_t b0 = (w->first + k * w->step) * want->rows, b1 = min64(b0 + want->rows, w->n);
            bool counted = k < w->blocks && b0 < w->n;
            int64_t tiles = counted ? band_tiles(b0, b1) : 0;
            int64_t formats = k >= 1 && k <= w->blocks ? block_format_tasks(k - 1) : 0;
            int32_t *band = band_buffers[k % 2];
#pragma omp for schedule(dynamic, 1) nowait
            for (int64_t t = 0; t < formats + tiles; t++) {
                if (t < formats)
                    format_block_task(k - 1, t);
                else
                    count_band_part(want, b0, b1, t - formats, band);
            }
#pragma omp barrier
            int64_t fills = counted ? band_fills(b0, b1) : 0;
            if (fills == 0)
                continue;
#pragma omp for schedule(dynamic, 1)
            for (int64_t t = 0; t < fills; t++)
                fill_band_part(want, b0, b1, t, band);
        }
    }
}

int64_t start_band_walk(FILE *stream, int32_t layout, uint32_t max_dist, int32_t n, const int32_t *name_sizes,
                        char *const *names, int32_t threads, int64_t first, int64_t step)
{
    band_walk *w = &walk;
    w->threads = threads > 1 ? threads : 1;
    int64_t rows = pick_band_rows(layout, n, name_sizes);
    // Several processes: a few bands each at least, for each to have work
    // and a pipeline to fill.
    int64_t share = (n + WALK_BANDS * step - 1) / (WALK_BANDS * step);
    if (step > 1 && forced_band_rows <= 0)
        rows = min64(rows, (share + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS);
    w->blocks = 0;
    if (start_banded_matrix(stream, layout, max_dist, n, name_sizes, names, w->threads, rows) == 0)
        return 0;
    w->n = n;
    w->first = first;
    w->step = step;
    w->blocks = walk_matrix_blocks(first, step);
    alloc_bands(rows, n, w->blocks);
    w->want = band_request_of(layout, max_dist, rows);
    start_band_count(&w->want, w->threads);
    return w->blocks;
}

void run_band_walk(void (*write_block)(int64_t k))
{
    progress_start("Computing distances");
    run_bands(&walk, write_block);
    progress_end();
    end_band_count();
    free_writer_buffers();
    free_band_buffers();
}

void count_and_save_in_bands(FILE *stream, int32_t layout, uint32_t max_dist, int32_t n,
                             const int32_t *name_sizes, char *const *names, int32_t threads)
{
    fprintf(stderr, "Computing distances\n");
    if (start_band_walk(stream, layout, max_dist, n, name_sizes, names, threads, 0, 1) > 0)
        run_band_walk(write_matrix_block);
}
