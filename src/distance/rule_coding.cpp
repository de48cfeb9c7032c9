#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine_state.h"

// Bases are bits: A 1, C 2, G 4, T 8. Row 0's sets are coded in full; every
// other row starts as a copy of them and only its bytes that differ from
// row 0's in kept columns are coded.

#define ALL_BASES 15
// Stripes scanned together: their sets of all rows fit in a few pages.
#define RULE_CHUNK_STRIPES 64

void fill_base_sets(engine_state *e)
{
    static const char letters[] = "ACGTURYSWKMBDHVN";
    static const uint8_t sets[] = {1, 2, 4, 8, 8, 5, 10, 6, 9, 12, 3, 14, 13, 11, 7, ALL_BASES};
    memset(e->base_sets, ALL_BASES, sizeof(e->base_sets));
    int32_t known = e->rule == COUNT_IUPAC ? 16 : 5;
    for (int32_t k = 0; k < known; k++) {
        e->base_sets[(unsigned char)letters[k]] = sets[k];
        e->base_sets[(unsigned char)letters[k] + 'a' - 'A'] = sets[k];
    }
}

// Bit v of `present` for each base set v in a column: kept where two of
// them share no base.
static bool disjoint_pair(uint32_t present)
{
    if ((present & (present - 1)) == 0)
        return false;
    for (uint32_t m = present; m; m &= m - 1) {
        uint32_t a = (uint32_t)__builtin_ctz(m);
        for (uint32_t b = 1; b < 16; b++)
            if ((a & b) == 0 && (present >> b & 1))
                return true;
    }
    return false;
}

static void scan_rule_chunk(engine_state *e, int64_t first, int64_t end)
{
    uint16_t present[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    unsigned char base_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS], row_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    const uint8_t *sets = e->base_sets;
    int64_t count = end - first;
    const unsigned char *base = base_window(e->rows, first, count, e->len, base_buf, row_buf);
    for (int64_t b = 0; b < count * STRIPE_COLUMNS; b++)
        present[b] = (uint16_t)(1u << sets[base[b]]);
    for (int32_t i = 1; i < e->n; i++) {
        const unsigned char *row = row_window(e->rows, i, first, count, e->len, row_buf);
        for (int64_t k = 0; k < count; k++) {
            const unsigned char *bytes = row + k * STRIPE_COLUMNS;
            uint16_t *column = present + k * STRIPE_COLUMNS;
            for (uint64_t d = differing_bytes(bytes, base + k * STRIPE_COLUMNS); d; d &= d - 1) {
                int32_t b = __builtin_ctzll(d);
                column[b] |= (uint16_t)(1u << sets[bytes[b]]);
            }
        }
        row_window_done(e->rows, i, first, count, e->len, base, row_buf);
    }
    for (int64_t s = first; s < end; s++) {
        uint64_t kept = 0;
        int64_t columns =
            e->len - s * STRIPE_COLUMNS < STRIPE_COLUMNS ? e->len - s * STRIPE_COLUMNS : STRIPE_COLUMNS;
        for (int32_t b = 0; b < columns; b++)
            kept |= (uint64_t)disjoint_pair(present[(s - first) * STRIPE_COLUMNS + b]) << b;
        e->kept_masks[s] = kept;
    }
}

void scan_rule_columns(engine_state *e, int32_t threads)
{
    int64_t chunks = (e->stripes + RULE_CHUNK_STRIPES - 1) / RULE_CHUNK_STRIPES;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int64_t c = 0; c < chunks; c++) {
        int64_t first = c * RULE_CHUNK_STRIPES;
        scan_rule_chunk(e, first,
                        first + RULE_CHUNK_STRIPES < e->stripes ? first + RULE_CHUNK_STRIPES : e->stripes);
    }
    int64_t kept = 0;
    for (int64_t s = 0; s < e->stripes; s++) {
        e->kept_starts[s] = kept;
        kept += count_bits(e->kept_masks[s]);
    }
    e->kept_starts[e->stripes] = kept;
    e->group_columns[4] = kept;
}

// Plane p of position pos holds base p of its set.
static inline void put_set(uint64_t *group, int64_t pos, uint32_t set)
{
    uint64_t *word = group_word(group, 4, pos);
    uint64_t bit = 1ULL << (pos & 63);
    for (int32_t p = 0; p < 4; p++)
        word[p * PLANE_BLOCK_WORDS] = (word[p * PLANE_BLOCK_WORDS] & ~bit) | (set >> p & 1 ? bit : 0);
}

// The positions past the kept columns hold all bases, so never count.
static void pack_first_row(engine_state *e)
{
    unsigned char pad[STRIPE_COLUMNS];
    uint64_t *group = e->planes + e->group_offset[4];
    for (int64_t s = 0; s < e->stripes; s++) {
        const unsigned char *bytes = stripe_bytes(e->rows[0], s * STRIPE_COLUMNS, e->len, pad);
        int64_t pos = e->kept_starts[s];
        for (uint64_t m = e->kept_masks[s]; m; m &= m - 1)
            put_set(group, pos++, e->base_sets[bytes[__builtin_ctzll(m)]]);
    }
    for (int64_t pos = e->group_columns[4]; pos < e->group_blocks[4] * PLANE_BLOCK_COLUMNS; pos++)
        put_set(group, pos, ALL_BASES);
}

// Rows whose planes start as copies of row 0's, then take their own sets
// where they differ in kept columns.
#define RULE_BLOCK_ROWS 32

// The window [from, from + count) of row r, read as row_window gives it.
static void pack_rule_window(engine_state *e, int32_t r, int64_t from, int64_t count,
                             const unsigned char *base, unsigned char *buf)
{
    uint64_t *group = e->planes + (int64_t)r * e->row_words + e->group_offset[4];
    const unsigned char *window = row_window(e->rows, r, from, count, e->len, buf);
    for (int64_t k = 0; k < count; k++) {
        int64_t s = from + k;
        uint64_t kept = e->kept_masks[s];
        if (!kept)
            continue;
        const unsigned char *bytes = window + k * STRIPE_COLUMNS;
        for (uint64_t d = differing_bytes(bytes, base + k * STRIPE_COLUMNS) & kept; d; d &= d - 1) {
            int32_t b = __builtin_ctzll(d);
            int64_t pos = e->kept_starts[s] + count_bits(kept & ((1ULL << b) - 1));
            put_set(group, pos, e->base_sets[bytes[b]]);
        }
    }
    row_window_done(e->rows, r, from, count, e->len, base, buf);
}

// A block of rows goes through the windows together, so that row 0's
// window is read once for all of them.
static void pack_rule_block(engine_state *e, int32_t first, int32_t end)
{
    unsigned char base_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS], row_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS];
    for (int32_t r = first; r < end; r++)
        memcpy(e->planes + (int64_t)r * e->row_words, e->planes, (size_t)e->row_words * sizeof(uint64_t));
    for (int64_t from = 0; from < e->stripes; from += MAX_WINDOW_STRIPES) {
        int64_t count = e->stripes - from < MAX_WINDOW_STRIPES ? e->stripes - from : MAX_WINDOW_STRIPES;
        if (e->kept_starts[from + count] == e->kept_starts[from])
            continue;
        const unsigned char *base = base_window(e->rows, from, count, e->len, base_buf, row_buf);
        for (int32_t r = first; r < end; r++)
            pack_rule_window(e, r, from, count, base, row_buf);
    }
}

void pack_rule_rows(engine_state *e, int32_t threads)
{
    pack_first_row(e);
    int64_t block = (e->n - 1) / ((int64_t)threads * 4);
    block = block < 1 ? 1 : block > RULE_BLOCK_ROWS ? RULE_BLOCK_ROWS : block;
    int64_t blocks = (e->n - 1 + block - 1) / block;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    for (int64_t b = 0; b < blocks; b++) {
        int64_t first = 1 + b * block;
        pack_rule_block(e, (int32_t)first, (int32_t)(first + block < e->n ? first + block : e->n));
    }
}
