#include <omp.h>

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "distance/column_scan.h"
#include "distance/encoding_state.h"
#include "run_control/options.h"

// Within a window the codes are found column by column into the code
// buffer, then packed row by row, so no two threads ever share a plane word.

static void window_regions(int64_t window, int32_t *region)
{
    const int32_t *counts = window_counts + window * WIDTH_SLOTS;
    region[1] = 0;
    for (int32_t w = 2; w <= MAX_CODE_WIDTH; w++)
        region[w] = region[w - 1] + counts[w - 1];
}

// Code buffer slots of the first column of each width in blocks from `first`.
static void unit_slots(int64_t window, int64_t first, int32_t *slots)
{
    int64_t chunk = first / SCAN_CHUNK_BLOCKS;
    window_regions(window, slots);
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
        slots[w] += chunk_bases[chunk * WIDTH_SLOTS + w];
    for (int64_t blk = chunk * SCAN_CHUNK_BLOCKS; blk < first; blk++)
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            slots[w] += block_widths[blk * MAX_CODE_WIDTH + w - 1];
}

static void map_blocks(int64_t window, int64_t first, int32_t count, const uint64_t *masks,
                       const byte_set *seen, int32_t *column_slots, unsigned char *maps)
{
    int32_t slots[WIDTH_SLOTS];
    unit_slots(window, first, slots);
    int32_t v = 0;
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = masks[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            const uint64_t *set = seen[SCAN_BLOCK_COLUMNS * k + b];
            int32_t slot = slots[code_width(set)]++;
            column_slots[v++] = slot;
            build_code_map(set, enc_rows[0][(first + k) * SCAN_BLOCK_COLUMNS + b], maps + (int64_t)slot * 256);
        }
}

// Row 0 is all code 0 and needs no codes.
static void code_blocks(int64_t window, int64_t first, int32_t count, unsigned char *code_buf, unsigned char *maps)
{
    byte_set seen[SCAN_CHUNK_COLUMNS];
    uint64_t masks[SCAN_CHUNK_BLOCKS];
    int32_t column_slots[SCAN_CHUNK_COLUMNS];
    uint64_t any = 0;
    for (int32_t k = 0; k < count; k++)
        any |= block_masks[first + k];
    if (!any)
        return;
    scan_blocks(enc_n, enc_len, enc_rows, first, count, block_masks, masks, seen);
    map_blocks(window, first, count, masks, seen, column_slots, maps);
    for (int32_t r = 1; r < enc_n; r++) {
        unsigned char *codes = code_buf + (int64_t)r * window_slots;
        const int32_t *slot = column_slots;
        for (int32_t k = 0; k < count; k++) {
            const unsigned char *bytes = enc_rows[r] + (first + k) * SCAN_BLOCK_COLUMNS;
            for (uint64_t m = masks[k]; m; m &= m - 1, slot++)
                codes[*slot] = maps[(int64_t)*slot * 256 + bytes[__builtin_ctzll(m)]];
        }
    }
}

static inline uint64_t *group_word(uint64_t *group, int32_t width, int64_t pos)
{
    return group + pos / PLANE_BLOCK_COLUMNS * PLANE_BLOCK_WORDS * width + pos / 64 % 4;
}

static inline void put_code(uint64_t *group, int32_t width, int64_t pos, uint32_t code)
{
    uint64_t *word = group_word(group, width, pos);
    for (int32_t p = 0; code; p++, code >>= 1)
        word[p * PLANE_BLOCK_WORDS] |= (uint64_t)(code & 1) << (pos & 63);
}

// Plane p of 64 codes: bit i is bit p of codes[i].
static inline void put_word_of_codes(uint64_t *word, int32_t width, const unsigned char *codes)
{
#ifdef __SSE2__
    __m128i v[4];
    for (int32_t k = 0; k < 4; k++)
        v[k] = _mm_loadu_si128((const __m128i *)(codes + 16 * k));
    for (int32_t p = 0; p < width; p++) {
        __m128i shift = _mm_cvtsi32_si128(7 - p);
        uint64_t bits = 0;
        for (int32_t k = 0; k < 4; k++)
            bits |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_sll_epi16(v[k], shift)) << (16 * k);
        word[p * PLANE_BLOCK_WORDS] = bits;
    }
#else
    for (int32_t p = 0; p < width; p++) {
        uint64_t bits = 0;
        for (int32_t i = 0; i < 64; i++)
            bits |= (uint64_t)((codes[i] >> p) & 1) << i;
        word[p * PLANE_BLOCK_WORDS] = bits;
    }
#endif
}

// Codes of m columns into the group from position pos; only the first word
// can hold bits of the window before.
static void put_codes(uint64_t *group, int32_t width, int64_t pos, const unsigned char *codes, int64_t m)
{
    int64_t i = 0;
    for (; i < m && (pos + i) % 64; i++)
        put_code(group, width, pos + i, codes[i]);
    for (; i + 64 <= m; i += 64)
        put_word_of_codes(group_word(group, width, pos + i), width, codes + i);
    for (; i < m; i++)
        put_code(group, width, pos + i, codes[i]);
}

static void pack_row_window(int32_t r, int64_t window, const unsigned char *code_buf)
{
    int32_t region[WIDTH_SLOTS];
    window_regions(window, region);
    const unsigned char *codes = code_buf + (int64_t)r * window_slots;
    uint64_t *row = planes + (int64_t)r * plane_row_words;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
        put_codes(row + plane_group_offset[w], w, window_starts[window * WIDTH_SLOTS + w], codes + region[w],
                  window_counts[window * WIDTH_SLOTS + w]);
}

// Wide windows of sparse columns are scanned a chunk at a time, so each row
// is read in runs; dense ones a block at a time, so all threads get work.
static int64_t unit_blocks(int64_t first_block, int64_t end_block)
{
    int64_t unit = 1;
    while (unit < SCAN_CHUNK_BLOCKS && unit * 2 * 64 <= end_block - first_block)
        unit *= 2;
    return unit;
}

static int64_t window_end_block(int64_t window)
{
    int64_t end_block = window_chunks[window + 1] * SCAN_CHUNK_BLOCKS;
    return end_block < enc_blocks ? end_block : enc_blocks;
}

// Units (1, 2, 4 or 8 blocks) never cross a chunk, as the chunk bases
// count from chunk starts. All threads share one window at a time: for many
// rows, where a window is much work and buffers per thread too large.
static void pack_windows_together()
{
#pragma omp parallel if (thread_count > 1)
    for (int64_t window = 0; window < enc_windows; window++) {
        int64_t first_block = window_chunks[window] * SCAN_CHUNK_BLOCKS;
        int64_t end_block = window_end_block(window);
        int64_t unit = unit_blocks(first_block, end_block);
#pragma omp for schedule(dynamic)
        for (int64_t blk = first_block; blk < end_block; blk += unit)
            code_blocks(window, blk, (int32_t)(end_block - blk < unit ? end_block - blk : unit), code_rows,
                        slot_maps);
#pragma omp for schedule(static)
        for (int32_t r = 1; r < enc_n; r++)
            pack_row_window(r, window, code_rows);
    }
}

// Each thread takes whole windows into buffers of its own, so no thread
// waits for another between windows: a preempted thread then delays only
// its own window, not every barrier of the run.
static void pack_windows_apart()
{
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t window = 0; window < enc_windows; window++) {
        int64_t buffer = omp_get_thread_num();
        unsigned char *code_buf = code_rows + buffer * enc_n * window_slots;
        unsigned char *maps = slot_maps + buffer * window_slots * 256;
        int64_t end_block = window_end_block(window);
        for (int64_t blk = window_chunks[window] * SCAN_CHUNK_BLOCKS; blk < end_block; blk += SCAN_CHUNK_BLOCKS) {
            int64_t count = end_block - blk < SCAN_CHUNK_BLOCKS ? end_block - blk : SCAN_CHUNK_BLOCKS;
            code_blocks(window, blk, (int32_t)count, code_buf, maps);
        }
        for (int32_t r = 1; r < enc_n; r++)
            pack_row_window(r, window, code_buf);
    }
}

void pack_planes()
{
    if (enc_buffers > 1)
        pack_windows_apart();
    else
        pack_windows_together();
}
