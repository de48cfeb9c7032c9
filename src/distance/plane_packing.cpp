#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine_state.h"

#define MAX_BLOCK_ROWS 32

// Each row is coded by one thread, which alone writes its plane words and
// its patches. The planes start zero and row 0 is all code 0, so only the
// bytes that differ from row 0 are coded.

static inline void put_code(uint64_t *group, int32_t width, int64_t pos, uint32_t code)
{
    uint64_t *word = group_word(group, width, pos);
    for (int32_t p = 0; code; p++, code >>= 1)
        word[p * PLANE_BLOCK_WORDS] |= (uint64_t)(code & 1) << (pos & 63);
}

static const uint64_t *wide_set(const engine_state *e, const stripe_info *info, int64_t s, int32_t b)
{
    if (info->first_set >= 0)
        return e->slab[info->first_set + count_bits(wide_columns(info) & ((1ULL << b) - 1))];
    int64_t lo = 0, hi = e->overflows - 1;
    while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        if (e->overflow_stripes[mid] < s)
            lo = mid + 1;
        else
            hi = mid;
    }
    return e->overflow_sets[lo * STRIPE_COLUMNS + b];
}

// Dense column b of stripe s, where the row has byte x and row 0 base.
static void put_dense(const engine_state *e, uint64_t *row, int64_t s, int32_t b, unsigned char x,
                      unsigned char base)
{
    const stripe_info *info = e->infos + s;
    const uint64_t *bits = info->width_bits;
    int32_t w = 1 + (int32_t)((bits[0] >> b) & 1) + 2 * (int32_t)((bits[1] >> b) & 1) +
                4 * (int32_t)((bits[2] >> b) & 1);
    int32_t g = e->group_of_width[w];
    int64_t pos = e->chunk_slots[s / e->chunk_stripes * PER_WIDTH + g] + info->slots[g - 1] +
                  count_bits(group_columns_of(e, info, g) & ((1ULL << b) - 1));
    uint32_t code = w > 1 ? code_of(wide_set(e, info, s, b), base, x) : 1;
    put_code(row + e->group_offset[g], g, pos, code);
}

void finish_patch_map(engine_state *e, int32_t r, int32_t cells)
{
    const uint64_t *map = e->patch_maps + (int64_t)r * e->map_words;
    int32_t *ranks = e->patch_ranks + (int64_t)r * e->map_words;
    int32_t before = 0;
    for (int64_t q = 0; q < e->map_words; q++) {
        ranks[q] = before;
        before += count_bits(map[q]);
    }
    e->patch_cells[r] = cells;
}

// Where one row is coded: its planes, its patch map, its next patch and
// its sparse cells so far.
struct row_cursor {
    int32_t r;
    uint64_t *planes;
    uint64_t *map;
    int64_t patch;
    int32_t cells;
};

// The row's bytes of stripe s, which differ from row 0's in some columns,
// and row 0's.
static void pack_stripe(engine_state *e, row_cursor *c, int64_t s, const unsigned char *bytes,
                        const unsigned char *base)
{
    uint64_t dense = e->infos[s].dense, sparse = e->infos[s].sparse;
    uint64_t diff = differing_bytes(bytes, base);
    if (diff & sparse) {
        int64_t p = c->patch++;
        e->patch_masks[p] = diff & sparse;
        e->patch_stripes[p] = s;
        memcpy(e->patch_bytes + p * STRIPE_COLUMNS, bytes, STRIPE_COLUMNS);
        c->map[s / 64] |= 1ULL << (s % 64);
        c->cells += count_bits(diff & sparse);
    }
    for (uint64_t m = diff & dense; m; m &= m - 1) {
        int32_t b = __builtin_ctzll(m);
        put_dense(e, c->planes, s, b, bytes[b], base[b]);
    }
}

// The first stripe in [s, end) where the scan marked the row as differing
// from row 0, else end; eight marks are read at a time.
static inline int64_t next_touched(const uint8_t *touched, int64_t end, int64_t s)
{
    for (; s + 8 <= end; s += 8) {
        uint64_t marks;
        memcpy(&marks, touched + s, sizeof(marks));
        if (marks)
            return s + __builtin_ctzll(marks) / 8;
    }
    while (s < end && !touched[s])
        s++;
    return s;
}

// The marked stripes of a row lie apart, each a miss in memory: those
// PREFETCH_STRIPES ahead are asked for early.
#define PREFETCH_STRIPES 16

static inline void prefetch_stripe(const engine_state *e, const unsigned char *bytes, int64_t s)
{
    __builtin_prefetch(bytes);
    __builtin_prefetch(e->infos + s);
}

// The row's stripes [from, to) of one chunk, read as one window; base is
// row 0's window from stripe `at`, and buf holds the same bytes.
static void pack_segment(engine_state *e, row_cursor *c, int64_t from, int64_t to, int64_t at,
                         const unsigned char *base, unsigned char *buf)
{
    int64_t chunk = from / e->chunk_stripes, first = chunk * e->chunk_stripes;
    int64_t count = e->stripes - first < e->chunk_stripes ? e->stripes - first : e->chunk_stripes;
    // Marks of the chunk's stripes, indexed by the stripe itself.
    const uint8_t *touched =
        e->touched + first * e->touched_rows + (int64_t)(c->r - e->code_from + 1) * count - first;
    int64_t s0 = next_touched(touched, to, from);
    if (s0 == to)
        return;
    unsigned char *out = buf + (s0 - at) * STRIPE_COLUMNS;
    const unsigned char *row = view_window(&e->rows, c->r, s0, to - s0, out);
    int64_t ahead = s0;
    for (int32_t k = 0; k < PREFETCH_STRIPES && ahead < to; k++) {
        ahead = next_touched(touched, to, ahead + 1);
        if (ahead < to)
            prefetch_stripe(e, row + (ahead - s0) * STRIPE_COLUMNS, ahead);
    }
    for (int64_t s = s0; s < to; s = next_touched(touched, to, s + 1)) {
        if (ahead < to) {
            ahead = next_touched(touched, to, ahead + 1);
            if (ahead < to)
                prefetch_stripe(e, row + (ahead - s0) * STRIPE_COLUMNS, ahead);
        }
        pack_stripe(e, c, s, row + (s - s0) * STRIPE_COLUMNS, base + (s - at) * STRIPE_COLUMNS);
    }
    view_window_done(&e->rows, c->r, s0, to - s0, base + (s0 - at) * STRIPE_COLUMNS, out);
}

// A block of rows goes through the stripes a segment at a time, so that
// row 0's bytes of the segment, read by every row, stay in cache.
#define SEGMENT_STRIPES 256

static void pack_block(engine_state *e, int32_t first, int32_t end)
{
    row_cursor cursors[MAX_BLOCK_ROWS];
    int32_t rows = end - first;
    for (int32_t k = 0; k < rows; k++) {
        row_cursor *c = &cursors[k];
        c->r = first + k;
        c->planes = e->planes ? e->planes + (int64_t)c->r * e->row_words : nullptr;
        c->map = e->patch_total ? e->patch_maps + (int64_t)c->r * e->map_words : nullptr;
        c->patch = e->patch_total ? e->patch_starts[c->r] : 0;
        c->cells = 0;
        if (c->map)
            memset(c->map, 0, (size_t)e->map_words * sizeof(uint64_t));
    }
    unsigned char base_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS], row_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS];
    for (int64_t from = 0; from < e->stripes;) {
        int64_t to = from + SEGMENT_STRIPES < e->stripes ? from + SEGMENT_STRIPES : e->stripes;
        const unsigned char *base = view_base_window(&e->rows, from, to - from, base_buf, row_buf);
        for (int32_t k = 0; k < rows; k++)
            for (int64_t s = from; s < to; s = (s / e->chunk_stripes + 1) * e->chunk_stripes) {
                int64_t chunk_end = (s / e->chunk_stripes + 1) * e->chunk_stripes;
                pack_segment(e, &cursors[k], s, chunk_end < to ? chunk_end : to, from, base, row_buf);
            }
        from = to;
    }
    if (e->patch_total)
        for (int32_t k = 0; k < rows; k++)
            finish_patch_map(e, cursors[k].r, cursors[k].cells);
}

// Rows code_from .. code_end - 1 in blocks of at most max_rows, several
// blocks per thread, each packed by pack; row 0 has an empty patch map.
void pack_row_blocks(engine_state *e, int32_t threads, int32_t max_rows,
                     void (*pack)(engine_state *, int32_t, int32_t))
{
    if (e->patch_total) {
        memset(e->patch_maps, 0, (size_t)e->map_words * sizeof(uint64_t));
        finish_patch_map(e, 0, 0);
    }
    int64_t rows = e->code_end - e->code_from;
    int64_t block = rows / ((int64_t)threads * 4);
    block = block < 1 ? 1 : block > max_rows ? max_rows : block;
    int64_t blocks = (rows + block - 1) / block;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int64_t b = 0; b < blocks; b++) {
        int64_t first = e->code_from + b * block;
        pack(e, (int32_t)first, (int32_t)(first + block < e->code_end ? first + block : e->code_end));
    }
}

void pack_rows(engine_state *e, int32_t threads)
{
    pack_row_blocks(e, threads, MAX_BLOCK_ROWS, pack_block);
}
