#include <cstring>

#include "distance/column_scan.h"
#include "distance/encoding_state.h"
#include "run_control/options.h"

static int32_t chunk_block_count(int64_t chunk)
{
    int64_t left = enc_blocks - chunk * SCAN_CHUNK_BLOCKS;
    return (int32_t)(left < SCAN_CHUNK_BLOCKS ? left : SCAN_CHUNK_BLOCKS);
}

static void count_chunk_widths(int64_t chunk)
{
    byte_set seen[SCAN_CHUNK_COLUMNS];
    int64_t first = chunk * SCAN_CHUNK_BLOCKS;
    int32_t count = chunk_block_count(chunk);
    scan_blocks(enc_n, enc_len, enc_rows, first, count, nullptr, block_masks + first, seen);
    uint8_t *widths = block_widths + first * MAX_CODE_WIDTH;
    memset(widths, 0, (size_t)count * MAX_CODE_WIDTH);
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = block_masks[first + k]; m; m &= m - 1) {
            int32_t w = code_width(seen[SCAN_BLOCK_COLUMNS * k + __builtin_ctzll(m)]);
            widths[k * MAX_CODE_WIDTH + w - 1]++;
        }
}

void count_widths()
{
#pragma omp parallel for schedule(dynamic) if (thread_count > 1)
    for (int64_t chunk = 0; chunk < enc_chunks; chunk++)
        count_chunk_widths(chunk);
}

static void add_chunk_widths(int64_t chunk, int32_t *counts)
{
    const uint8_t *widths = block_widths + chunk * SCAN_CHUNK_BLOCKS * MAX_CODE_WIDTH;
    for (int32_t k = 0; k < chunk_block_count(chunk); k++)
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

static void open_window(int64_t chunk, const int64_t *fill)
{
    window_chunks[enc_windows] = chunk;
    memcpy(window_starts + enc_windows * WIDTH_SLOTS, fill, WIDTH_SLOTS * sizeof(int64_t));
    memset(window_counts + enc_windows * WIDTH_SLOTS, 0, WIDTH_SLOTS * sizeof(int32_t));
    enc_windows++;
}

// Windows are cut in column order, so the group positions of every window
// and chunk follow from the counts alone; the group sizes come out last.
void plan_windows()
{
    int64_t fill[WIDTH_SLOTS] = {0};
    enc_windows = 0;
    for (int64_t chunk = 0; chunk < enc_chunks; chunk++) {
        int32_t counts[WIDTH_SLOTS] = {0};
        add_chunk_widths(chunk, counts);
        int32_t varying = sum_widths(counts);
        if (varying == 0)
            continue;
        if (enc_windows == 0 ||
            sum_widths(window_counts + (enc_windows - 1) * WIDTH_SLOTS) + varying > window_slots) {
            // Every window starts on a fresh plane word, so windows packed
            // by different threads never write the same word.
            for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
                fill[w] = (fill[w] + 63) / 64 * 64;
            open_window(chunk, fill);
        }
        int32_t *in_window = window_counts + (enc_windows - 1) * WIDTH_SLOTS;
        memcpy(chunk_bases + chunk * WIDTH_SLOTS, in_window, WIDTH_SLOTS * sizeof(int32_t));
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
            in_window[w] += counts[w];
            fill[w] += counts[w];
        }
        window_chunks[enc_windows] = chunk + 1;
    }
    memcpy(plane_group_columns, fill, sizeof(fill));
}
