#include "distance/engine.h"

#include <cstdio>
#include <cstring>

#include "alignment/alignment.h"
#include "distance/column_scan.h"
#include "distance/engine_state.h"
#include "run_control/memory.h"

static engine_state engine;

// The code buffer of a window holds window_slots codes of every row.
#define CODE_BUFFER_BYTES (8 << 20)
#define MAX_WINDOW_SLOTS 4096
int64_t apart_buffer_bytes = 16 << 20;

static_assert(MIN_WINDOW_COLUMNS == CHUNK_COLUMNS, "a window takes whole chunks");

static void lay_out_planes(engine_state *e)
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

static void free_planes(engine_state *e)
{
    if (e->planes_memory)
        mem_free(e->planes_memory, e->planes_bytes);
    e->planes_memory = nullptr;
    e->planes_bytes = 0;
    e->planes = nullptr;
    e->n = 0;
    e->len = 0;
    e->rows = nullptr;
    e->row_words = 0;
    memset(e->group_columns, 0, sizeof(e->group_columns));
    memset(e->group_blocks, 0, sizeof(e->group_blocks));
    memset(e->group_offset, 0, sizeof(e->group_offset));
}

// A window takes at least one whole chunk, so never fewer slots than that.
static int64_t clamp_window_slots(int64_t slots)
{
    if (slots > MAX_WINDOW_SLOTS)
        slots = MAX_WINDOW_SLOTS;
    return slots < CHUNK_COLUMNS ? CHUNK_COLUMNS : slots;
}

// Windows apart need a buffer per thread; where even the smallest ones
// would not fit the budget, the threads share one window at a time.
static void pick_window_slots(engine_state *e, int32_t threads)
{
    int64_t team = threads > 1 ? threads : 1;
    int64_t apart = apart_buffer_bytes / ((int64_t)e->n * team);
    e->buffers = team > 1 && apart >= CHUNK_COLUMNS ? team : 1;
    e->window_slots = clamp_window_slots(e->buffers > 1 ? apart : CODE_BUFFER_BYTES / e->n);
}

// The size is kept first, so that a failed request leaves a null array
// and the release states what each taken one holds.
template <typename T> static void work_alloc(engine_state *e, int32_t k, T **array, size_t bytes)
{
    e->work_bytes[k] = bytes;
    *array = (T *)mem_alloc(bytes);
}

template <typename T> static void work_free(engine_state *e, int32_t k, T **array)
{
    if (*array)
        mem_free(*array, e->work_bytes[k]);
    *array = nullptr;
}

static void alloc_work(engine_state *e, int32_t threads)
{
    e->stripes = (e->len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
    e->chunks = (e->stripes + CHUNK_STRIPES - 1) / CHUNK_STRIPES;
    pick_window_slots(e, threads);
    size_t stripes = (size_t)e->stripes, chunks = (size_t)e->chunks;
    work_alloc(e, 0, &e->stripe_masks, stripes * sizeof(uint64_t));
    work_alloc(e, 1, &e->stripe_widths, stripes * MAX_CODE_WIDTH);
    work_alloc(e, 2, &e->window_chunks, (chunks + 1) * sizeof(int64_t));
    work_alloc(e, 3, &e->window_starts, chunks * PER_WIDTH * sizeof(int64_t));
    work_alloc(e, 4, &e->window_counts, chunks * PER_WIDTH * sizeof(int32_t));
    work_alloc(e, 5, &e->chunk_bases, chunks * PER_WIDTH * sizeof(int32_t));
    work_alloc(e, 6, &e->slot_maps, (size_t)e->buffers * e->window_slots * 256);
    work_alloc(e, 7, &e->code_rows, (size_t)e->buffers * e->n * e->window_slots);
}

static void free_work(engine_state *e)
{
    work_free(e, 0, &e->stripe_masks);
    work_free(e, 1, &e->stripe_widths);
    work_free(e, 2, &e->window_chunks);
    work_free(e, 3, &e->window_starts);
    work_free(e, 4, &e->window_counts);
    work_free(e, 5, &e->chunk_bases);
    work_free(e, 6, &e->slot_maps);
    work_free(e, 7, &e->code_rows);
}

void encode_columns(int32_t n, int64_t len, char *const *rows, int32_t threads)
{
    engine_state *e = &engine;
    free_planes(e);
    if (threads < 1)
        threads = 1;
    e->n = n;
    if (n < 2 || len <= 0)
        return;
    e->len = len;
    e->rows = (const unsigned char *const *)rows;
    alloc_work(e, threads);
    count_widths(e, threads);
    plan_windows(e);
    lay_out_planes(e);
    if (e->row_words > 0)
        pack_planes(e, threads);
    free_work(e);
}

// The engine reads only the varying columns, recoded by their distinct
// bytes into bit planes; it needs no column strings.
void make_columns(int32_t threads)
{
    fprintf(stderr, "Converting alignment to columns\n");
    encode_columns(seq_count, aln_len, seqs, threads);
}

void count_encoded(int32_t *triangle, int32_t threads)
{
    count_tiles(&engine, triangle, threads);
}

void free_engine()
{
    free_work(&engine);
    free_sections(&engine);
    free_planes(&engine);
}

const uint64_t *encoded_planes(int64_t *words)
{
    *words = engine.planes ? (int64_t)engine.n * engine.row_words : 0;
    return engine.planes;
}
