#include <omp.h>

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "distance/column_scan.h"
#include "distance/engine_state.h"

// Within a window the codes are found column by column into the code
// buffer, then packed row by row, so no two threads ever share a plane word.

static void window_regions(const engine_state *e, int64_t window, int32_t *region)
{
    const int32_t *counts = e->window_counts + window * PER_WIDTH;
    region[1] = 0;
    for (int32_t w = 2; w <= MAX_CODE_WIDTH; w++)
        region[w] = region[w - 1] + counts[w - 1];
}

// Code buffer slots of the first column of each width in stripes from
// `first`.
static void first_slots(const engine_state *e, int64_t window, int64_t first, int32_t *slots)
{
    int64_t chunk = first / CHUNK_STRIPES;
    window_regions(e, window, slots);
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
        slots[w] += e->chunk_bases[chunk * PER_WIDTH + w];
    for (int64_t s = chunk * CHUNK_STRIPES; s < first; s++)
        for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
            slots[w] += e->stripe_widths[s * MAX_CODE_WIDTH + w - 1];
}

static void map_stripes(const engine_state *e, int64_t window, int64_t first, int32_t count,
                        const uint64_t *masks, const byte_set *seen, int32_t *column_slots,
                        unsigned char *maps)
{
    int32_t slots[PER_WIDTH];
    first_slots(e, window, first, slots);
    int32_t v = 0;
    for (int32_t k = 0; k < count; k++)
        for (uint64_t m = masks[k]; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            const uint64_t *set = seen[STRIPE_COLUMNS * k + b];
            int32_t slot = slots[code_width(set)]++;
            column_slots[v++] = slot;
            build_code_map(set, e->rows[0][(first + k) * STRIPE_COLUMNS + b], maps + (int64_t)slot * 256);
        }
}

// Row 0 is all code 0 and needs no codes.
static void code_stripes(const engine_state *e, int64_t window, int64_t first, int32_t count,
                         unsigned char *code_buf, unsigned char *maps)
{
    byte_set seen[CHUNK_COLUMNS];
    uint64_t masks[CHUNK_STRIPES];
    int32_t column_slots[CHUNK_COLUMNS];
    uint64_t any = 0;
    for (int32_t k = 0; k < count; k++)
        any |= e->stripe_masks[first + k];
    if (!any)
        return;
    int32_t n = e->n;
    const unsigned char *const *rows = e->rows;
    int64_t window_slots = e->window_slots;
    scan_stripes(n, e->len, rows, first, count, e->stripe_masks, masks, seen);
    map_stripes(e, window, first, count, masks, seen, column_slots, maps);
    for (int32_t r = 1; r < n; r++) {
        unsigned char *codes = code_buf + (int64_t)r * window_slots;
        const int32_t *slot = column_slots;
        for (int32_t k = 0; k < count; k++) {
            const unsigned char *bytes = rows[r] + (first + k) * STRIPE_COLUMNS;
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

static void pack_row_window(const engine_state *e, int32_t r, int64_t window, const unsigned char *code_buf)
{
    int32_t region[PER_WIDTH];
    window_regions(e, window, region);
    const unsigned char *codes = code_buf + (int64_t)r * e->window_slots;
    uint64_t *row = e->planes + (int64_t)r * e->row_words;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++)
        put_codes(row + e->group_offset[w], w, e->window_starts[window * PER_WIDTH + w], codes + region[w],
                  e->window_counts[window * PER_WIDTH + w]);
}

// Wide windows of sparse columns are scanned a chunk at a time, so each row
// is read in runs; dense ones a stripe at a time, so all threads get work.
static int64_t unit_stripes(int64_t first_stripe, int64_t end_stripe)
{
    int64_t unit = 1;
    while (unit < CHUNK_STRIPES && unit * 2 * 64 <= end_stripe - first_stripe)
        unit *= 2;
    return unit;
}

static int64_t window_end_stripe(const engine_state *e, int64_t window)
{
    int64_t end_stripe = e->window_chunks[window + 1] * CHUNK_STRIPES;
    return end_stripe < e->stripes ? end_stripe : e->stripes;
}

// Units (1, 2, 4 or 8 stripes) never cross a chunk, as the chunk bases
// count from chunk starts. All threads share one window at a time: for many
// rows, where a window is much work and buffers per thread too large.
static void pack_windows_together(const engine_state *e, int32_t threads)
{
#pragma omp parallel num_threads(threads) if (threads > 1)
    for (int64_t window = 0; window < e->windows; window++) {
        int64_t first_stripe = e->window_chunks[window] * CHUNK_STRIPES;
        int64_t end_stripe = window_end_stripe(e, window);
        int64_t unit = unit_stripes(first_stripe, end_stripe);
#pragma omp for schedule(dynamic)
        for (int64_t s = first_stripe; s < end_stripe; s += unit)
            code_stripes(e, window, s, (int32_t)(end_stripe - s < unit ? end_stripe - s : unit), e->code_rows,
                         e->slot_maps);
#pragma omp for schedule(static)
        for (int32_t r = 1; r < e->n; r++)
            pack_row_window(e, r, window, e->code_rows);
    }
}

// Each thread takes whole windows into buffers of its own, so no thread
// waits for another between windows: a preempted thread then delays only
// its own window, not every barrier of the run. The team is at most
// e->buffers threads, so every thread number has its buffer.
static void pack_windows_apart(const engine_state *e)
{
    int32_t team = (int32_t)e->buffers;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t window = 0; window < e->windows; window++) {
        int64_t buffer = omp_get_thread_num();
        unsigned char *code_buf = e->code_rows + buffer * e->n * e->window_slots;
        unsigned char *maps = e->slot_maps + buffer * e->window_slots * 256;
        int64_t end_stripe = window_end_stripe(e, window);
        for (int64_t s = e->window_chunks[window] * CHUNK_STRIPES; s < end_stripe; s += CHUNK_STRIPES) {
            int64_t count = end_stripe - s < CHUNK_STRIPES ? end_stripe - s : CHUNK_STRIPES;
            code_stripes(e, window, s, (int32_t)count, code_buf, maps);
        }
        for (int32_t r = 1; r < e->n; r++)
            pack_row_window(e, r, window, code_buf);
    }
}

// Apart, the team is as large as the number of buffers, which engine.cpp
// sets to `threads`.
void pack_planes(engine_state *e, int32_t threads)
{
    if (e->buffers > 1)
        pack_windows_apart(e);
    else
        pack_windows_together(e, threads);
}
