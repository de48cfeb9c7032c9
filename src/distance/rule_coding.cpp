#include <omp.h>

#include <cstring>

#include "distance/column_scan.h"
#include "distance/engine.h"
#include "distance/engine_state.h"

// Bases are bits: A 1, C 2, G 4, T 8. Row 0's sets are coded in full; every
// other row starts as a copy of them and only its bytes that differ from
// row 0's in kept columns are coded: into the planes in dense columns, as
// patches where its set leaves row 0's in sparse ones.

void rule_base_sets(int32_t rule, uint8_t *sets)
{
    static const char letters[] = "ACGTURYSWKMBDHVN";
    static const uint8_t letter_sets[] = {1, 2, 4, 8, 8, 5, 10, 6, 9, 12, 3, 14, 13, 11, 7, ALL_BASES};
    memset(sets, ALL_BASES, 256);
    int32_t known = rule == COUNT_IUPAC ? 16 : 5;
    for (int32_t k = 0; k < known; k++) {
        sets[(unsigned char)letters[k]] = letter_sets[k];
        sets[(unsigned char)letters[k] + 'a' - 'A'] = letter_sets[k];
    }
}

void fill_base_sets(engine_state *e)
{
    rule_base_sets(e->rule, e->base_sets);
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

// Columns among mask of the 64 bytes where the set is not row 0's.
static inline uint64_t set_changes(const uint8_t *sets, const unsigned char *bytes, const unsigned char *base,
                                   uint64_t mask)
{
    uint64_t changed = 0;
    for (uint64_t d = differing_bytes(bytes, base) & mask; d; d &= d - 1) {
        int32_t b = __builtin_ctzll(d);
        changed |= (uint64_t)(sets[bytes[b]] != sets[base[b]]) << b;
    }
    return changed;
}

static_assert(RULE_CHUNK_STRIPES <= 64, "a row's stripes of a chunk are one word");

// The stripes of a chunk with candidates for patches (rule_sparse).
static uint64_t candidate_stripes(const engine_state *e, int64_t first, int64_t end)
{
    uint64_t stripes = 0;
    for (int64_t k = 0; k < end - first; k++)
        stripes |= (uint64_t)(e->rule_sparse[first + k] != 0) << k;
    return stripes;
}

// The rows are read again for the candidates of a chunk, in their marked
// stripes alone: their marks become the stripes where they take a patch,
// and patched[k] counts them in stripe first + k.
static void mark_patches(engine_state *e, int64_t first, int64_t end, int32_t *patched)
{
    unsigned char base_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS], row_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    const uint64_t *candidates = e->rule_sparse + first;
    int64_t count = end - first;
    for (int64_t k = 0; k < count; k++)
        patched[k] = 0;
    uint64_t stripes = candidate_stripes(e, first, end);
    if (!stripes)
        return;
    const unsigned char *base = view_base_window(&e->rows, first, count, base_buf, row_buf);
    uint64_t *row_stripes = e->rule_marks + first / RULE_CHUNK_STRIPES * e->n;
    for (int32_t i = e->code_from; i < e->code_end; i++) {
        uint64_t marks = 0, left = row_stripes[i] & stripes;
        if (left) {
            const unsigned char *row = view_window(&e->rows, i, first, count, row_buf);
            for (; left; left &= left - 1) {
                int32_t k = __builtin_ctzll(left);
                if (set_changes(e->base_sets, row + k * STRIPE_COLUMNS, base + k * STRIPE_COLUMNS,
                                candidates[k])) {
                    marks |= 1ULL << k;
                    patched[k]++;
                }
            }
            view_window_done(&e->rows, i, first, count, base, row_buf);
        }
        row_stripes[i] = marks;
    }
}

// A stripe where more than patch_row_limit rows would take a patch stays
// dense, as under the all rule, so that a pair's patches rarely meet.
static void keep_patches(engine_state *e, int64_t first, int64_t end, const int32_t *patched, int32_t thread)
{
    int64_t count = end - first;
    if (!candidate_stripes(e, first, end))
        return;
    const uint64_t *row_stripes = e->rule_marks + first / RULE_CHUNK_STRIPES * e->n;
    uint64_t sparse_stripes = 0;
    for (int64_t k = 0; k < count; k++) {
        bool sparse = patched[k] <= e->patch_row_limit;
        if (!sparse) {
            e->kept_masks[first + k] |= e->rule_sparse[first + k];
            e->rule_sparse[first + k] = 0;
        }
        sparse_stripes |= (uint64_t)sparse << k;
    }
    int32_t *patches = e->scratch_patches + (int64_t)thread * e->n;
    for (int32_t i = e->code_from; i < e->code_end; i++)
        patches[i] += count_bits(row_stripes[i] & sparse_stripes);
}

// Per column, the sets present (bit v for set v) and how many rows have a
// set other than row 0's: the kept columns, those of them candidates for
// patches and, in kept_starts for now, the rows that leave row 0 in the
// busiest candidate of each stripe, which take a patch there at least. A
// row's marks are the stripes where it leaves row 0 in a column that so
// far few rows leave: only there it may take a patch.
static void classify_rule_stripes(engine_state *e, int64_t first, int64_t end, const uint16_t *present,
                                  const int32_t *leaving)
{
    for (int64_t s = first; s < end; s++) {
        uint64_t kept = 0, sparse = 0;
        int64_t columns =
            e->len - s * STRIPE_COLUMNS < STRIPE_COLUMNS ? e->len - s * STRIPE_COLUMNS : STRIPE_COLUMNS;
        int32_t busiest = 0;
        for (int32_t b = 0; b < columns; b++) {
            int64_t at = (s - first) * STRIPE_COLUMNS + b;
            uint64_t keep = disjoint_pair(present[at]);
            bool candidate = keep && leaving[at] <= e->sparse_limit;
            kept |= keep << b;
            sparse |= (uint64_t)candidate << b;
            if (candidate && leaving[at] > busiest)
                busiest = leaving[at];
        }
        e->kept_masks[s] = kept & ~sparse;
        e->rule_sparse[s] = sparse;
        e->kept_starts[s] = busiest;
    }
}

// In a part of a shared encoding the rows' findings are kept until every
// part's are combined; a part's marks of its rows, by its own counts, are
// then more than a single scan's, which the rereading takes back.
static void scan_rule_chunk(engine_state *e, int64_t first, int64_t end)
{
    uint16_t present[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    int32_t leaving[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    unsigned char base_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS], row_buf[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    const uint8_t *sets = e->base_sets;
    int64_t count = end - first;
    const unsigned char *base = view_base_window(&e->rows, first, count, base_buf, row_buf);
    for (int64_t b = 0; b < count * STRIPE_COLUMNS; b++) {
        present[b] = (uint16_t)(1u << sets[base[b]]);
        leaving[b] = 0;
    }
    uint64_t *row_stripes = e->rule_marks + first / RULE_CHUNK_STRIPES * e->n;
    for (int32_t i = e->code_from; i < e->code_end; i++) {
        const unsigned char *row = view_window(&e->rows, i, first, count, row_buf);
        uint64_t marks = 0;
        for (int64_t k = 0; k < count; k++) {
            const unsigned char *bytes = row + k * STRIPE_COLUMNS, *at = base + k * STRIPE_COLUMNS;
            uint16_t *column = present + k * STRIPE_COLUMNS;
            int32_t *left = leaving + k * STRIPE_COLUMNS;
            bool few = false;
            for (uint64_t d = differing_bytes(bytes, at); d; d &= d - 1) {
                int32_t b = __builtin_ctzll(d);
                uint32_t set = sets[bytes[b]];
                column[b] |= (uint16_t)(1u << set);
                if (set != sets[at[b]])
                    few = ++left[b] <= e->sparse_limit || few;
            }
            marks |= (uint64_t)few << k;
        }
        row_stripes[i] = marks;
        view_window_done(&e->rows, i, first, count, base, row_buf);
    }
    if (!e->share) {
        classify_rule_stripes(e, first, end, present, leaving);
        return;
    }
    for (int64_t b = 0; b < count * STRIPE_COLUMNS; b++) {
        e->part_present[first * STRIPE_COLUMNS + b] = present[b];
        e->part_leaving[first * STRIPE_COLUMNS + b] = leaving[b];
    }
}

// The combined findings of every part, a chunk at a time.
static void classify_shared_chunk(engine_state *e, int64_t first, int64_t end)
{
    uint16_t present[RULE_CHUNK_STRIPES * STRIPE_COLUMNS];
    for (int64_t b = 0; b < (end - first) * STRIPE_COLUMNS; b++)
        present[b] = (uint16_t)e->part_present[first * STRIPE_COLUMNS + b];
    classify_rule_stripes(e, first, end, present, e->part_leaving + first * STRIPE_COLUMNS);
}

// A row's patches cost each of its pairs a walk over them, a block of
// planes (256 columns, four planes) about as much as two patches of a row,
// as measured on collections near and far: sparse columns that would not
// spare enough blocks are coded in the planes, unless a test set the limit.
#define PATCHES_PER_BLOCK 2

static bool patches_pay(const engine_state *e, int64_t patches)
{
    int64_t dense = 0, sparse = 0;
    for (int64_t s = 0; s < e->stripes; s++) {
        dense += count_bits(e->kept_masks[s]);
        sparse += count_bits(e->rule_sparse[s]);
    }
    int64_t spared = (dense + sparse + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS -
                     (dense + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
    return sparse > 0 && (e->sparse_forced || spared * PATCHES_PER_BLOCK * e->n >= patches);
}

static void drop_patches(engine_state *e)
{
    for (int64_t s = 0; s < e->stripes; s++) {
        e->kept_masks[s] |= e->rule_sparse[s];
        e->rule_sparse[s] = 0;
    }
    memset(e->scratch_patches, 0, (size_t)e->scratch_count * e->n * sizeof(int32_t));
}

static int64_t chunk_end(const engine_state *e, int64_t c)
{
    int64_t end = (c + 1) * RULE_CHUNK_STRIPES;
    return end < e->stripes ? end : e->stripes;
}

// Each thread counts the patches of the rows in a scratch array of its
// own; engine.cpp sums them. The parts of a shared encoding count the rows
// of each stripe together before they choose.
static void choose_all_patches(engine_state *e, int32_t threads, int64_t chunks)
{
    const encoding_share *share = e->share;
    if (share) {
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
        for (int64_t c = 0; c < chunks; c++)
            mark_patches(e, c * RULE_CHUNK_STRIPES, chunk_end(e, c),
                         e->part_patched + c * RULE_CHUNK_STRIPES);
        share->sum(share->context, e->part_patched, e->stripes);
    }
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int32_t thread = omp_get_thread_num();
#pragma omp for schedule(dynamic)
        for (int64_t c = 0; c < chunks; c++) {
            int64_t first = c * RULE_CHUNK_STRIPES, end = chunk_end(e, c);
            int32_t patched[RULE_CHUNK_STRIPES];
            const int32_t *counts = share ? e->part_patched + first : patched;
            if (!share)
                mark_patches(e, first, end, patched);
            keep_patches(e, first, end, counts, thread);
        }
    }
    if (!share)
        return;
    // The rows' counts in the first thread's array, as many on every part
    // whatever its threads.
    for (int32_t t = 1; t < e->scratch_count; t++)
        for (int32_t r = 0; r < e->n; r++) {
            e->scratch_patches[r] += e->scratch_patches[(int64_t)t * e->n + r];
            e->scratch_patches[(int64_t)t * e->n + r] = 0;
        }
    share->sum(share->context, e->scratch_patches, e->n);
}

void scan_rule_columns(engine_state *e, int32_t threads)
{
    memset(e->scratch_patches, 0, (size_t)e->scratch_count * e->n * sizeof(int32_t));
    int64_t chunks = (e->stripes + RULE_CHUNK_STRIPES - 1) / RULE_CHUNK_STRIPES;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
#pragma omp for schedule(dynamic)
        for (int64_t c = 0; c < chunks; c++)
            scan_rule_chunk(e, c * RULE_CHUNK_STRIPES, chunk_end(e, c));
    }
    const encoding_share *share = e->share;
    if (share) {
        share->unite(share->context, e->part_present, e->stripes * STRIPE_COLUMNS);
        share->sum(share->context, e->part_leaving, e->stripes * STRIPE_COLUMNS);
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
        for (int64_t c = 0; c < chunks; c++)
            classify_shared_chunk(e, c * RULE_CHUNK_STRIPES, chunk_end(e, c));
    }
    // The rows are read again only where the least the patches could be
    // leaves them worth it.
    int64_t patches = 0;
    for (int64_t s = 0; s < e->stripes; s++)
        patches += e->kept_starts[s];
    if (patches_pay(e, patches)) {
        choose_all_patches(e, threads, chunks);
        patches = 0;
        for (int64_t k = 0; k < (int64_t)e->scratch_count * e->n; k++)
            patches += e->scratch_patches[k];
    }
    if (!patches_pay(e, patches))
        drop_patches(e);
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
    uint64_t *group = e->planes ? e->planes + e->group_offset[4] : nullptr;
    for (int64_t s = 0; s < e->stripes; s++) {
        const unsigned char *bytes = stripe_bytes(view_row(&e->rows, 0), s * STRIPE_COLUMNS, e->len, pad);
        if (e->base_column_sets)
            for (int32_t b = 0; b < STRIPE_COLUMNS; b++)
                e->base_column_sets[s * STRIPE_COLUMNS + b] = e->base_sets[bytes[b]];
        int64_t pos = e->kept_starts[s];
        if (group)
            for (uint64_t m = e->kept_masks[s]; m; m &= m - 1)
                put_set(group, pos++, e->base_sets[bytes[__builtin_ctzll(m)]]);
    }
    if (group)
        for (int64_t pos = e->group_columns[4]; pos < e->group_blocks[4] * PLANE_BLOCK_COLUMNS; pos++)
            put_set(group, pos, ALL_BASES);
}

// Rows whose planes start as copies of row 0's, then take their own sets
// where they differ in kept dense columns.
#define RULE_BLOCK_ROWS 32

// Where one row is coded: its planes (null if none), its patch map (null
// if no row has patches), its next patch and its cells so far.
struct rule_cursor {
    int32_t r;
    uint64_t *group;
    uint64_t *map;
    int64_t patch;
    int32_t cells;
};

// The row's bytes of stripe s, whose sets leave row 0's in the sparse
// columns `changed`.
static void put_patch(engine_state *e, rule_cursor *c, int64_t s, const unsigned char *bytes,
                      uint64_t changed)
{
    int64_t p = c->patch++;
    e->patch_masks[p] = changed;
    e->patch_stripes[p] = s;
    memcpy(e->patch_bytes + p * STRIPE_COLUMNS, bytes, STRIPE_COLUMNS);
    c->map[s / 64] |= 1ULL << (s % 64);
    const uint8_t *base = e->base_column_sets + s * STRIPE_COLUMNS;
    for (; changed; changed &= changed - 1) {
        int32_t b = __builtin_ctzll(changed);
        c->cells += (e->base_sets[bytes[b]] & base[b]) == 0;
    }
}

// The window [from, from + count) of the row, read as view_window gives it.
static void pack_rule_window(engine_state *e, rule_cursor *c, int64_t from, int64_t count,
                             const unsigned char *base, unsigned char *buf)
{
    const unsigned char *window = view_window(&e->rows, c->r, from, count, buf);
    for (int64_t k = 0; k < count; k++) {
        int64_t s = from + k;
        uint64_t kept = e->kept_masks[s], sparse = e->rule_sparse[s];
        if (!(kept | sparse))
            continue;
        const unsigned char *bytes = window + k * STRIPE_COLUMNS, *at = base + k * STRIPE_COLUMNS;
        uint64_t diff = differing_bytes(bytes, at);
        for (uint64_t d = diff & kept; d; d &= d - 1) {
            int32_t b = __builtin_ctzll(d);
            int64_t pos = e->kept_starts[s] + count_bits(kept & ((1ULL << b) - 1));
            put_set(c->group, pos, e->base_sets[bytes[b]]);
        }
        uint64_t changed = diff & sparse ? set_changes(e->base_sets, bytes, at, diff & sparse) : 0;
        if (changed)
            put_patch(e, c, s, bytes, changed);
    }
    view_window_done(&e->rows, c->r, from, count, base, buf);
}

static bool window_coded(const engine_state *e, int64_t from, int64_t count)
{
    if (e->kept_starts[from + count] != e->kept_starts[from])
        return true;
    for (int64_t s = from; s < from + count; s++)
        if (e->rule_sparse[s])
            return true;
    return false;
}

// A block of rows goes through the windows together, so that row 0's
// window is read once for all of them.
static void pack_rule_block(engine_state *e, int32_t first, int32_t end)
{
    rule_cursor cursors[RULE_BLOCK_ROWS];
    for (int32_t r = first; r < end; r++) {
        rule_cursor *c = &cursors[r - first];
        c->r = r;
        c->group = nullptr;
        if (e->planes) {
            uint64_t *row = e->planes + (int64_t)r * e->row_words;
            memcpy(row, e->planes, (size_t)e->row_words * sizeof(uint64_t));
            c->group = row + e->group_offset[4];
        }
        c->map = e->patch_total ? e->patch_maps + (int64_t)r * e->map_words : nullptr;
        c->patch = e->patch_total ? e->patch_starts[r] : 0;
        c->cells = 0;
        if (c->map)
            memset(c->map, 0, (size_t)e->map_words * sizeof(uint64_t));
    }
    unsigned char base_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS], row_buf[MAX_WINDOW_STRIPES * STRIPE_COLUMNS];
    for (int64_t from = 0; from < e->stripes; from += MAX_WINDOW_STRIPES) {
        int64_t count = e->stripes - from < MAX_WINDOW_STRIPES ? e->stripes - from : MAX_WINDOW_STRIPES;
        if (!window_coded(e, from, count))
            continue;
        const unsigned char *base = view_base_window(&e->rows, from, count, base_buf, row_buf);
        for (int32_t r = first; r < end; r++)
            pack_rule_window(e, &cursors[r - first], from, count, base, row_buf);
    }
    if (e->patch_total)
        for (int32_t r = first; r < end; r++)
            finish_patch_map(e, r, cursors[r - first].cells);
}

void pack_rule_rows(engine_state *e, int32_t threads)
{
    pack_first_row(e);
    pack_row_blocks(e, threads, RULE_BLOCK_ROWS, pack_rule_block);
}
