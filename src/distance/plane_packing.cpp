#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine_state.h"

// Each row is coded by one thread, which alone writes its plane words and
// its patches. The planes start zero and row 0 is all code 0, so only the
// bytes that differ from row 0 are coded.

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

static const uint64_t *wide_set(const engine_state *e, int64_t s, int32_t b, uint64_t wide)
{
    if (count_bits(wide) <= e->slab_sets)
        return e->slab[s * e->slab_sets + count_bits(wide & ((1ULL << b) - 1))];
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
static void put_dense(const engine_state *e, uint64_t *row, int64_t s, uint64_t dense, int32_t b,
                      unsigned char x, unsigned char base)
{
    const uint64_t *bits = e->width_bits + s * 3;
    uint32_t v = (uint32_t)((bits[0] >> b) & 1) | (uint32_t)((bits[1] >> b) & 1) << 1 |
                 (uint32_t)((bits[2] >> b) & 1) << 2;
    int32_t w = (int32_t)v + 1;
    uint64_t same =
        dense & (v & 1 ? bits[0] : ~bits[0]) & (v & 2 ? bits[1] : ~bits[1]) & (v & 4 ? bits[2] : ~bits[2]);
    int64_t pos = e->chunk_slots[s / e->chunk_stripes * PER_WIDTH + w] +
                  e->stripe_slots[s * MAX_CODE_WIDTH + w - 1] + count_bits(same & ((1ULL << b) - 1));
    uint32_t code = 1;
    if (w > 1)
        code = code_of(wide_set(e, s, b, dense & (bits[0] | bits[1] | bits[2])), base, x);
    put_code(row + e->group_offset[w], w, pos, code);
}

static void finish_patch_map(engine_state *e, int32_t r, int32_t cells)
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

static void pack_row(engine_state *e, int32_t r)
{
    unsigned char base_pad[STRIPE_COLUMNS], row_pad[STRIPE_COLUMNS];
    uint64_t *row = e->planes ? e->planes + (int64_t)r * e->row_words : nullptr;
    uint64_t *map = e->patch_total ? e->patch_maps + (int64_t)r * e->map_words : nullptr;
    int64_t p = e->patch_total ? e->patch_starts[r] : 0;
    if (map)
        memset(map, 0, (size_t)e->map_words * sizeof(uint64_t));
    int32_t cells = 0;
    for (int64_t s = 0; s < e->stripes; s++) {
        uint64_t dense = e->stripe_masks[2 * s], sparse = e->stripe_masks[2 * s + 1];
        if (!(dense | sparse))
            continue;
        int64_t at = s * STRIPE_COLUMNS;
        const unsigned char *base = stripe_bytes(e->rows[0], at, e->len, base_pad);
        const unsigned char *bytes = stripe_bytes(e->rows[r], at, e->len, row_pad);
        uint64_t diff = differing_bytes(bytes, base);
        if (diff & sparse) {
            e->patch_masks[p] = diff & sparse;
            e->patch_stripes[p] = s;
            memcpy(e->patch_bytes + p * STRIPE_COLUMNS, bytes, STRIPE_COLUMNS);
            map[s / 64] |= 1ULL << (s % 64);
            cells += count_bits(diff & sparse);
            p++;
        }
        for (uint64_t m = diff & dense; m; m &= m - 1) {
            int32_t b = __builtin_ctzll(m);
            put_dense(e, row, s, dense, b, bytes[b], base[b]);
        }
    }
    if (map)
        finish_patch_map(e, r, cells);
}

void pack_rows(engine_state *e, int32_t threads)
{
    if (e->patch_total) {
        memset(e->patch_maps, 0, (size_t)e->map_words * sizeof(uint64_t));
        finish_patch_map(e, 0, 0);
    }
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int32_t r = 1; r < e->n; r++)
        pack_row(e, r);
}
