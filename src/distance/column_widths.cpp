#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine_state.h"

static int32_t chunk_stripe_count(const engine_state *e, int64_t chunk)
{
    int64_t left = e->stripes - chunk * CHUNK_STRIPES;
    return (int32_t)(left < CHUNK_STRIPES ? left : CHUNK_STRIPES);
}

static void count_chunk_widths(engine_state *e, int64_t chunk)
{
    byte_set seen[CHUNK_COLUMNS];
    int64_t first = chunk * CHUNK_STRIPES;
    int32_t count = chunk_stripe_count(e, chunk);
    scan_stripes(e->n, e->len, e->rows, first, count, nullptr, e->stripe_masks + first, seen);
    uint8_t *widths = e->stripe_widths + first * MAX_CODE_WIDTH;
    memset(widths, 0, (size_t)count * MAX_CODE_WIDTH);
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = e->stripe_masks[first + k]; m; m &= m - 1) {
            int32_t w = code_width(seen[STRIPE_COLUMNS * k + __builtin_ctzll(m)]);
            widths[k * MAX_CODE_WIDTH + w - 1]++;
        }
}

void count_widths(engine_state *e, int32_t threads)
{
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int64_t chunk = 0; chunk < e->chunks; chunk++)
        count_chunk_widths(e, chunk);
}

static void add_chunk_widths(const engine_state *e, int64_t chunk, int32_t *counts)
{
    const uint8_t *widths = e->stripe_widths + chunk * CHUNK_STRIPES * MAX_CODE_WIDTH;
    for (int32_t k = 0; k < chunk_stripe_count(e, chunk); k++)
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            counts[w] += widths[k * MAX_CODE_WIDTH + w - 1];
}

static int32_t sum_widths(const int32_t *counts)
{
    int32_t total = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
        total += counts[w];
    return total;
}

static void open_window(engine_state *e, int64_t chunk, const int64_t *fill)
{
    e->window_chunks[e->windows] = chunk;
    memcpy(e->window_starts + e->windows * PER_WIDTH, fill, PER_WIDTH * sizeof(int64_t));
    memset(e->window_counts + e->windows * PER_WIDTH, 0, PER_WIDTH * sizeof(int32_t));
    e->windows++;
}

// Windows are cut in column order, so the group positions of every window
// and chunk follow from the counts alone; the group sizes come out last.
void plan_windows(engine_state *e)
{
    int64_t fill[PER_WIDTH] = {0};
    e->windows = 0;
    for (int64_t chunk = 0; chunk < e->chunks; chunk++) {
        int32_t counts[PER_WIDTH] = {0};
        add_chunk_widths(e, chunk, counts);
        int32_t varying = sum_widths(counts);
        if (varying == 0)
            continue;
        if (e->windows == 0 ||
            sum_widths(e->window_counts + (e->windows - 1) * PER_WIDTH) + varying > e->window_slots) {
            // Every window starts on a fresh plane word, so windows packed
            // by different threads never write the same word.
            for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
                fill[w] = (fill[w] + 63) / 64 * 64;
            open_window(e, chunk, fill);
        }
        int32_t *in_window = e->window_counts + (e->windows - 1) * PER_WIDTH;
        memcpy(e->chunk_bases + chunk * PER_WIDTH, in_window, PER_WIDTH * sizeof(int32_t));
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
            in_window[w] += counts[w];
            fill[w] += counts[w];
        }
        e->window_chunks[e->windows] = chunk + 1;
    }
    memcpy(e->group_columns, fill, sizeof(fill));
}
