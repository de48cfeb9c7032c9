#include "distance/bit_planes.h"

#include <cstring>

#include "distance/column_scan.h"
#include "run_control/memory.h"

int32_t plane_rows = 0;
int64_t plane_row_words = 0;
int64_t plane_group_columns[MAX_CODE_WIDTH + 1];
int64_t plane_group_blocks[MAX_CODE_WIDTH + 1];
int64_t plane_group_offset[MAX_CODE_WIDTH + 1];
uint64_t *planes = nullptr;
static void *planes_block = nullptr;
static size_t planes_bytes = 0;

// Packing goes window by window: the code maps of one window are kept,
// 256 bytes per column, so a window is kept small enough to stay in cache.
#define WINDOW_CHUNKS 16
#define WINDOW_COLUMNS (WINDOW_CHUNKS * SCAN_CHUNK_COLUMNS)

// State of one encode_columns call, released before it returns.
static int32_t enc_n;
static int64_t enc_len;
static const unsigned char *const *enc_rows;
static int64_t enc_blocks, enc_chunks, enc_windows;
static uint64_t *block_masks;
static uint16_t *chunk_widths;   // per chunk, columns of each width 1..8
static int64_t *window_starts;   // per window, first group position of each width
static unsigned char *window_widths;
static unsigned char *window_maps;

static void count_chunk_widths(int64_t chunk)
{
    byte_set seen[SCAN_CHUNK_COLUMNS];
    int64_t first = chunk * SCAN_CHUNK_BLOCKS;
    int32_t count = (int32_t)(enc_blocks - first < SCAN_CHUNK_BLOCKS ? enc_blocks - first
                                                                      : SCAN_CHUNK_BLOCKS);
    scan_blocks(enc_n, enc_len, enc_rows, first, count, nullptr, block_masks + first, seen);
    uint16_t *widths = chunk_widths + chunk * MAX_CODE_WIDTH;
    memset(widths, 0, MAX_CODE_WIDTH * sizeof(uint16_t));
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = block_masks[first + k]; m; m &= m - 1)
            widths[code_width(seen[SCAN_BLOCK_COLUMNS * k + __builtin_ctzll(m)]) - 1]++;
}

static void count_widths()
{
#pragma omp parallel for schedule(dynamic)
    for (int64_t chunk = 0; chunk < enc_chunks; chunk++)
        count_chunk_widths(chunk);
}

// Group sizes and window starts follow from the chunk counts, in column order.
static void sum_widths()
{
    int64_t fill[MAX_CODE_WIDTH + 1] = {0};
    for (int64_t chunk = 0; chunk < enc_chunks; chunk++) {
        if (chunk % WINDOW_CHUNKS == 0)
            memcpy(window_starts + chunk / WINDOW_CHUNKS * (MAX_CODE_WIDTH + 1), fill,
                   sizeof(fill));
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            fill[w] += chunk_widths[chunk * MAX_CODE_WIDTH + w - 1];
    }
    memcpy(plane_group_columns, fill, sizeof(fill));
}

static void lay_out_planes()
{
    int64_t words = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        plane_group_blocks[w] =
            (plane_group_columns[w] + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
        plane_group_offset[w] = words;
        words += plane_group_blocks[w] * PLANE_BLOCK_WORDS * w;
    }
    plane_row_words = (words + 7) / 8 * 8;
    if (plane_row_words == 0)
        return;
    planes_bytes = (size_t)plane_rows * (size_t)plane_row_words * sizeof(uint64_t) + 64;
    planes_block = mem_calloc(planes_bytes, 1);
    planes = (uint64_t *)(((uintptr_t)planes_block + 63) & ~(uintptr_t)63);
}

static void describe_chunk(int64_t chunk, int64_t window_first)
{
    byte_set seen[SCAN_CHUNK_COLUMNS];
    int64_t first = chunk * SCAN_CHUNK_BLOCKS;
    int32_t count = (int32_t)(enc_blocks - first < SCAN_CHUNK_BLOCKS ? enc_blocks - first
                                                                      : SCAN_CHUNK_BLOCKS);
    uint64_t masks[SCAN_CHUNK_BLOCKS];
    scan_blocks(enc_n, enc_len, enc_rows, first, count, block_masks, masks, seen);
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = masks[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            int64_t column = (first + k) * SCAN_BLOCK_COLUMNS + b;
            int64_t slot = column - window_first;
            const uint64_t *set = seen[SCAN_BLOCK_COLUMNS * k + b];
            window_widths[slot] = (unsigned char)code_width(set);
            build_code_map(set, enc_rows[0][column], window_maps + slot * 256);
        }
}

static inline void put_code(uint64_t *row, int32_t width, int64_t pos, uint32_t code)
{
    uint64_t *word = row + plane_group_offset[width] +
                     pos / PLANE_BLOCK_COLUMNS * PLANE_BLOCK_WORDS * width + pos / 64 % 4;
    uint64_t bit = 1ULL << (pos & 63);
    for (int32_t p = 0; code; p++, code >>= 1)
        if (code & 1)
            word[p * PLANE_BLOCK_WORDS] |= bit;
}

static void pack_row_window(int32_t r, int64_t window)
{
    int64_t fill[MAX_CODE_WIDTH + 1];
    memcpy(fill, window_starts + window * (MAX_CODE_WIDTH + 1), sizeof(fill));
    int64_t first_block = window * WINDOW_CHUNKS * SCAN_CHUNK_BLOCKS;
    int64_t end_block = first_block + WINDOW_CHUNKS * SCAN_CHUNK_BLOCKS;
    if (end_block > enc_blocks)
        end_block = enc_blocks;
    int64_t window_first = first_block * SCAN_BLOCK_COLUMNS;
    const unsigned char *bytes = enc_rows[r];
    uint64_t *row = planes + (int64_t)r * plane_row_words;
    for (int64_t blk = first_block; blk < end_block; blk++)
        for (uint64_t m = block_masks[blk]; m; m &= m - 1) {
            int64_t column = blk * SCAN_BLOCK_COLUMNS + __builtin_ctzll(m);
            int64_t slot = column - window_first;
            int32_t width = window_widths[slot];
            put_code(row, width, fill[width]++, window_maps[slot * 256 + bytes[column]]);
        }
}

// Codes are found per column and written per row, so no two threads ever
// share a plane word. Row 0 is all code 0 and stays as allocated.
static void pack_planes()
{
#pragma omp parallel
    for (int64_t window = 0; window < enc_windows; window++) {
        int64_t first_chunk = window * WINDOW_CHUNKS;
        int64_t end_chunk = first_chunk + WINDOW_CHUNKS;
        if (end_chunk > enc_chunks)
            end_chunk = enc_chunks;
#pragma omp for schedule(dynamic)
        for (int64_t chunk = first_chunk; chunk < end_chunk; chunk++)
            describe_chunk(chunk, window * WINDOW_COLUMNS);
#pragma omp for schedule(static)
        for (int32_t r = 1; r < enc_n; r++)
            pack_row_window(r, window);
    }
}

static void alloc_encoder()
{
    enc_blocks = (enc_len + SCAN_BLOCK_COLUMNS - 1) / SCAN_BLOCK_COLUMNS;
    enc_chunks = (enc_blocks + SCAN_CHUNK_BLOCKS - 1) / SCAN_CHUNK_BLOCKS;
    enc_windows = (enc_chunks + WINDOW_CHUNKS - 1) / WINDOW_CHUNKS;
    block_masks = (uint64_t *)mem_alloc((size_t)enc_blocks * sizeof(uint64_t));
    chunk_widths = (uint16_t *)mem_alloc((size_t)enc_chunks * MAX_CODE_WIDTH * sizeof(uint16_t));
    window_starts =
        (int64_t *)mem_alloc((size_t)enc_windows * (MAX_CODE_WIDTH + 1) * sizeof(int64_t));
    window_widths = (unsigned char *)mem_alloc(WINDOW_COLUMNS);
    window_maps = (unsigned char *)mem_alloc((size_t)WINDOW_COLUMNS * 256);
}

static void free_encoder()
{
    mem_free(block_masks, (size_t)enc_blocks * sizeof(uint64_t));
    mem_free(chunk_widths, (size_t)enc_chunks * MAX_CODE_WIDTH * sizeof(uint16_t));
    mem_free(window_starts, (size_t)enc_windows * (MAX_CODE_WIDTH + 1) * sizeof(int64_t));
    mem_free(window_widths, WINDOW_COLUMNS);
    mem_free(window_maps, (size_t)WINDOW_COLUMNS * 256);
}

void encode_columns(int32_t n, int64_t len, char *const *rows)
{
    free_encoded_columns();
    plane_rows = n;
    if (n < 2 || len <= 0)
        return;
    enc_n = n;
    enc_len = len;
    enc_rows = (const unsigned char *const *)rows;
    alloc_encoder();
    count_widths();
    sum_widths();
    lay_out_planes();
    if (plane_row_words > 0)
        pack_planes();
    free_encoder();
}

void free_encoded_columns()
{
    if (planes_block)
        mem_free(planes_block, planes_bytes);
    planes_block = nullptr;
    planes_bytes = 0;
    planes = nullptr;
    plane_rows = 0;
    plane_row_words = 0;
    memset(plane_group_columns, 0, sizeof(plane_group_columns));
    memset(plane_group_blocks, 0, sizeof(plane_group_blocks));
    memset(plane_group_offset, 0, sizeof(plane_group_offset));
}
