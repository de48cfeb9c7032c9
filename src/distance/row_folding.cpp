// Identical rows counted once in bands: rows grouped by a hash of their
// planes and patches and confirmed by comparing them, one copy of each group
// made, and the slots of every band laid out before the first is counted.
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "distance/column_scan.h"
#include "distance/engine.h"
#include "distance/engine_state.h"

// Fewer duplicates than this share of the rows are not worth the copy.
#define FOLD_MIN_PERCENT 5

static uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

// Four lanes, so that the multiplications of a row overlap.
static uint64_t row_hash(const engine_state *e, int64_t r)
{
    uint64_t lane[4] = {1, 2, 3, 4};
    const uint64_t *p = e->planes ? e->planes + r * e->row_words : nullptr;
    for (int64_t w = 0; w < e->row_words; w += 4)
        for (int32_t k = 0; k < 4; k++)
            lane[k] = mix(lane[k], w + k < e->row_words ? p[w + k] : 0);
    uint64_t h = mix(mix(lane[0], lane[1]), mix(lane[2], lane[3]));
    if (!e->patch_total)
        return h;
    for (int64_t q = e->patch_starts[r]; q < e->patch_starts[r + 1]; q++) {
        h = mix(mix(h, (uint64_t)e->patch_stripes[q]), e->patch_masks[q]);
        const unsigned char *bytes = e->patch_bytes + q * STRIPE_COLUMNS;
        for (int32_t k = 0; k < STRIPE_COLUMNS; k += 8) {
            uint64_t w;
            memcpy(&w, bytes + k, 8);
            h = mix(h, w);
        }
    }
    return mix(h, (uint64_t)(e->patch_starts[r + 1] - e->patch_starts[r]));
}

// A row's patch map, ranks and cells follow from its patches.
static bool same_rows(const engine_state *e, int64_t a, int64_t b)
{
    size_t words = (size_t)e->row_words * sizeof(uint64_t);
    if (words && memcmp(e->planes + a * e->row_words, e->planes + b * e->row_words, words) != 0)
        return false;
    if (!e->patch_total)
        return true;
    int64_t pa = e->patch_starts[a], pb = e->patch_starts[b], count = e->patch_starts[a + 1] - pa;
    if (count != e->patch_starts[b + 1] - pb)
        return false;
    size_t c = (size_t)count;
    return memcmp(e->patch_stripes + pa, e->patch_stripes + pb, c * sizeof(int64_t)) == 0 &&
           memcmp(e->patch_masks + pa, e->patch_masks + pb, c * sizeof(uint64_t)) == 0 &&
           memcmp(e->patch_bytes + pa * STRIPE_COLUMNS, e->patch_bytes + pb * STRIPE_COLUMNS,
                  c * STRIPE_COLUMNS) == 0;
}

// leader[r]: the first row identical to row r. Rows are sorted by hash and
// row, each compared with the first of its run of one hash; those that
// differ from it (another row with the same hash) are sorted out after, in
// order, against the leaders before them in the run.
static void find_leaders(const engine_state *e, fold_state *f, int32_t *leader, int32_t threads)
{
    int64_t n = e->n;
    uint64_t *h = f->hashes;
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads) if (threads > 1)
    for (int64_t r = 0; r < n; r++)
        h[r] = row_hash(e, r);
    int32_t *order = f->order;
    for (int64_t r = 0; r < n; r++)
        order[r] = (int32_t)r;
    std::sort(order, order + n, [h](int32_t a, int32_t b) { return h[a] != h[b] ? h[a] < h[b] : a < b; });
    for (int64_t p = 0, start = 0; p < n; p++) {
        if (h[order[p]] != h[order[start]])
            start = p;
        leader[order[p]] = order[start];
    }
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
    for (int64_t r = 0; r < n; r++)
        if (leader[r] != r && !same_rows(e, r, leader[r]))
            leader[r] = -1;
    for (int64_t p = 0, start = 0; p < n; p++) {
        if (h[order[p]] != h[order[start]])
            start = p;
        int32_t r = order[p];
        if (leader[r] >= 0)
            continue;
        leader[r] = r;
        for (int64_t q = start; q < p; q++)
            if (leader[order[q]] == order[q] && same_rows(e, r, order[q])) {
                leader[r] = order[q];
                break;
            }
    }
}

// Where a band needs only later columns (those after a row, or the
// references): by last row, so that the uniques with a row in them are a
// range.
static bool by_last_row(int32_t side)
{
    return side == BAND_AFTER || side == BAND_REFERENCES;
}

// Uniques by first row, or by last row where a band needs only later
// columns; `order` is free by now and holds each leader's unique.
static void number_uniques(fold_state *f, const int32_t *leader)
{
    int32_t n = f->n, next = 0;
    int32_t *of_leader = f->order;
    if (by_last_row(f->side)) {
        for (int32_t r = 0; r < n; r++)
            of_leader[leader[r]] = r;
        for (int32_t r = 0; r < n; r++)
            if (of_leader[leader[r]] == r) {
                f->first_rows[next] = leader[r];
                f->last_rows[next] = r;
                of_leader[leader[r]] = -1 - next++;
            }
        for (int32_t r = 0; r < n; r++)
            f->unique_of[r] = -1 - of_leader[leader[r]];
        return;
    }
    for (int32_t r = 0; r < n; r++) {
        if (leader[r] == r) {
            f->first_rows[next] = r;
            of_leader[r] = next++;
        }
        f->unique_of[r] = of_leader[leader[r]];
        f->last_rows[f->unique_of[r]] = r;
    }
}

static void copy_planes(const engine_state *e, fold_state *f, mem_account *account, int32_t threads)
{
    engine_state *u = &f->compact;
    if (!e->planes)
        return;
    u->planes_bytes = (size_t)f->uniques * (size_t)e->row_words * sizeof(uint64_t) + 64;
    u->planes_memory = mem_alloc(account, u->planes_bytes);
    u->planes = (uint64_t *)(((uintptr_t)u->planes_memory + 63) & ~(uintptr_t)63);
    size_t words = (size_t)e->row_words * sizeof(uint64_t);
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
    for (int64_t k = 0; k < f->uniques; k++)
        memcpy(u->planes + k * e->row_words, e->planes + (int64_t)f->first_rows[k] * e->row_words, words);
}

// Every patch array of the engine, row by row; a row's ranks count from
// its own first patch, so they copy as they are.
static void copy_patches(const engine_state *e, fold_state *f, mem_account *account, int32_t threads)
{
    engine_state *u = &f->compact;
    if (!e->patch_total)
        return;
    int64_t total = 0;
    for (int32_t k = 0; k < f->uniques; k++) {
        int64_t r = f->first_rows[k];
        total += e->patch_starts[r + 1] - e->patch_starts[r];
    }
    if (total == 0)
        return;
    alloc_patch_arrays(u, account, total, false);
    int64_t start = 0;
    for (int32_t k = 0; k < f->uniques; k++) {
        int64_t r = f->first_rows[k];
        u->patch_starts[k] = start;
        start += e->patch_starts[r + 1] - e->patch_starts[r];
    }
    u->patch_starts[f->uniques] = start;
    size_t map = (size_t)e->map_words;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
    for (int64_t k = 0; k < f->uniques; k++) {
        int64_t r = f->first_rows[k], from = e->patch_starts[r], to = u->patch_starts[k];
        size_t c = (size_t)(e->patch_starts[r + 1] - from);
        memcpy(u->patch_stripes + to, e->patch_stripes + from, c * sizeof(int64_t));
        memcpy(u->patch_masks + to, e->patch_masks + from, c * sizeof(uint64_t));
        memcpy(u->patch_bytes + to * STRIPE_COLUMNS, e->patch_bytes + from * STRIPE_COLUMNS,
               c * STRIPE_COLUMNS);
        memcpy(u->patch_maps + k * map, e->patch_maps + r * map, map * sizeof(uint64_t));
        memcpy(u->patch_ranks + k * map, e->patch_ranks + r * map, map * sizeof(int32_t));
        u->patch_cells[k] = e->patch_cells[r];
    }
}

// The engine's layout and sweep, with none of its arrays: an exit while the
// copy is made then releases only what the copy took.
static void start_compact(const engine_state *e, fold_state *f)
{
    engine_state *u = &f->compact;
    *u = *e;
    u->n = f->uniques;
    u->planes = nullptr;
    u->planes_memory = nullptr;
    u->planes_bytes = 0;
    u->patch_total = 0;
    u->map_words = 0;
    u->patch_starts = nullptr;
    u->patch_masks = nullptr;
    u->patch_bytes = nullptr;
    u->patch_maps = nullptr;
    u->patch_ranks = nullptr;
    u->patch_stripes = nullptr;
    u->patch_cells = nullptr;
    u->patch_block = {};
    u->work_block = {};
    u->overflow_block = {};
    u->sweep_block = {};
    u->unions = nullptr;
    u->union_groups = 0;
    u->union_block = {};
}

// The first unique at or past `from` whose row (first or last) is at least
// `row`; those rows increase with the unique.
static int32_t first_at(const int32_t *rows, int32_t count, int64_t row)
{
    return (int32_t)(std::lower_bound(rows, rows + count, (int32_t)row) - rows);
}

// A slot needs what the band needs of its earliest row where later columns
// are needed, of its latest where earlier ones are.
static void reach_slots(fold_state *f, int64_t b, int64_t r0, int64_t r1)
{
    int64_t s0 = f->band_slots[b], s1 = f->band_slots[b + 1];
    for (int64_t s = s0; s < s1; s++) {
        f->slot_from[s] = INT32_MAX;
        f->slot_to[s] = 0;
    }
    for (int64_t r = r0; r < r1; r++) {
        int64_t s = s0 + f->slot_of[r];
        int64_t after = f->side == BAND_REFERENCES ? f->split : r + 1;
        int32_t from = by_last_row(f->side) ? first_at(f->last_rows, f->uniques, after) : 0;
        int32_t to = f->side == BAND_BEFORE ? first_at(f->first_rows, f->uniques, r) : f->uniques;
        f->slot_from[s] = std::min(f->slot_from[s], from);
        f->slot_to[s] = std::max(f->slot_to[s], to);
    }
    int32_t from = f->uniques, to = 0;
    for (int64_t s = s0; s < s1; s++) {
        from = std::min(from, f->slot_from[s]);
        to = std::max(to, f->slot_to[s]);
    }
    f->band_columns[2 * b] = from < to ? from : 0;
    f->band_columns[2 * b + 1] = from < to ? to : 0;
}

// The slots of band b: the distinct uniques of its rows, in increasing
// order. `order` holds, per unique, -1 - b once seen in band b, then its
// slot there.
static int64_t lay_out_band(fold_state *f, int64_t b, int64_t first_slot)
{
    int64_t r0 = b * f->band_rows, r1 = std::min(r0 + f->band_rows, (int64_t)f->split);
    int32_t *slot_at = f->order;
    int32_t *slots = f->slot_uniques + first_slot;
    int64_t count = 0;
    for (int64_t r = r0; r < r1; r++) {
        int32_t u = f->unique_of[r];
        if (slot_at[u] != -1 - (int32_t)b) {
            slot_at[u] = -1 - (int32_t)b;
            slots[count++] = u;
        }
    }
    std::sort(slots, slots + count);
    for (int64_t k = 0; k < count; k++)
        slot_at[slots[k]] = (int32_t)k;
    for (int64_t r = r0; r < r1; r++)
        f->slot_of[r] = slot_at[f->unique_of[r]];
    f->band_slots[b] = first_slot;
    f->band_slots[b + 1] = first_slot + count;
    reach_slots(f, b, r0, r1);
    return count;
}

// The arrays of the uniques and of the bands' slots, known once the
// uniques are counted.
static void alloc_slots(fold_state *f, mem_account *account)
{
    size_t n = (size_t)f->n, bands = (size_t)f->bands, uniques = (size_t)f->uniques;
    block_layout layout = {0};
    size_t first_rows = layout_part(&layout, uniques * sizeof(int32_t));
    size_t last_rows = layout_part(&layout, uniques * sizeof(int32_t));
    size_t member_starts = layout_part(&layout, (uniques + 1) * sizeof(int32_t));
    size_t members = layout_part(&layout, n * sizeof(int32_t));
    size_t band_slots = layout_part(&layout, (bands + 1) * sizeof(int64_t));
    size_t band_columns = layout_part(&layout, 2 * bands * sizeof(int32_t));
    size_t slot_uniques = layout_part(&layout, n * sizeof(int32_t));
    size_t slot_from = layout_part(&layout, n * sizeof(int32_t));
    size_t slot_to = layout_part(&layout, n * sizeof(int32_t));
    size_t slot_of = layout_part(&layout, n * sizeof(int32_t));
    size_t unique_sets = layout_part(&layout, uniques * sizeof(int32_t));
    char *block = take_block(account, &f->slot_block, &layout);
    f->first_rows = (int32_t *)(block + first_rows);
    f->last_rows = (int32_t *)(block + last_rows);
    f->member_starts = (int32_t *)(block + member_starts);
    f->members = (int32_t *)(block + members);
    f->band_slots = (int64_t *)(block + band_slots);
    f->band_columns = (int32_t *)(block + band_columns);
    f->slot_uniques = (int32_t *)(block + slot_uniques);
    f->slot_from = (int32_t *)(block + slot_from);
    f->slot_to = (int32_t *)(block + slot_to);
    f->slot_of = (int32_t *)(block + slot_of);
    f->unique_sets = (int32_t *)(block + unique_sets);
    memset(f->unique_sets, 0xff, uniques * sizeof(int32_t));
}

static void list_members(fold_state *f)
{
    int32_t *starts = f->member_starts;
    memset(starts, 0, ((size_t)f->uniques + 1) * sizeof(int32_t));
    for (int32_t r = 0; r < f->n; r++)
        starts[f->unique_of[r] + 1]++;
    for (int32_t u = 0; u < f->uniques; u++)
        starts[u + 1] += starts[u];
    // Each unique's next place is kept in `order` until its rows are in.
    for (int32_t u = 0; u < f->uniques; u++)
        f->order[u] = starts[u];
    for (int32_t r = 0; r < f->n; r++)
        f->members[f->order[f->unique_of[r]]++] = r;
}

// The scratch and the hits of the fullest band, known once the slots are
// laid out.
static void alloc_scratch(fold_state *f, mem_account *account, int64_t most)
{
    bool hits = by_last_row(f->side) && f->max_dist != UINT32_MAX;
    f->hit_stride = hits ? (f->uniques + TILE_ROWS - 1) / TILE_ROWS : 0;
    block_layout layout = {0};
    size_t scratch = layout_part(&layout, (size_t)(most * f->uniques) * sizeof(int32_t));
    size_t hit = layout_part(&layout, (size_t)(most * f->hit_stride));
    char *block = take_block(account, &f->scratch_block, &layout);
    f->scratch = (int32_t *)(block + scratch);
    f->hits = hits ? (uint8_t *)(block + hit) : nullptr;
    // Hits are written only where they change.
    if (f->hits)
        memset(f->hits, 0, (size_t)(most * f->hit_stride));
}

static void lay_out_bands(fold_state *f, mem_account *account)
{
    for (int32_t k = 0; k < f->uniques; k++)
        f->order[k] = 0;
    int64_t slots = 0, most = 0;
    for (int64_t b = 0; b < f->bands; b++) {
        int64_t count = lay_out_band(f, b, slots);
        slots += count;
        most = std::max(most, count);
    }
    alloc_scratch(f, account, most);
}

// unique_of and order, per row, live as long as the folding: order is
// wanted again until the bands are laid out, which is when the most is held.
static void alloc_rows(fold_state *f, mem_account *account)
{
    size_t n = (size_t)f->n;
    block_layout layout = {0};
    size_t unique_of = layout_part(&layout, n * sizeof(int32_t));
    size_t order = layout_part(&layout, n * sizeof(int32_t));
    char *block = take_block(account, &f->row_block, &layout);
    f->unique_of = (int32_t *)(block + unique_of);
    f->order = (int32_t *)(block + order);
}

static void free_hashes(fold_state *f, mem_account *account)
{
    release_block(account, &f->hash_block);
    f->hashes = nullptr;
}

bool fold_rows(const engine_state *e, fold_state *f, mem_account *account, const band_request *want,
               int32_t folding, int32_t threads)
{
    free_folding(f, account);
    // Bands of varying heights (0) have no slots laid out ahead.
    if (e->n < 2 || folding < 0 || want->rows <= 0)
        return false;
    f->n = e->n;
    f->split = want->side == BAND_REFERENCES ? (int32_t)want->split : e->n;
    f->side = want->side;
    f->max_dist = want->max_dist;
    f->band_rows = want->rows;
    block_layout hashes = {0};
    layout_part(&hashes, (size_t)e->n * sizeof(uint64_t));
    f->hashes = (uint64_t *)take_block(account, &f->hash_block, &hashes);
    alloc_rows(f, account);
    // unique_of holds the leaders until the uniques are numbered.
    int32_t *leader = f->unique_of;
    find_leaders(e, f, leader, threads);
    free_hashes(f, account);
    int64_t uniques = 0;
    for (int64_t r = 0; r < e->n; r++)
        uniques += leader[r] == r;
    bool few = (e->n - uniques) * 100 < (int64_t)e->n * FOLD_MIN_PERCENT;
    if (folding == 0 && few) {
        free_folding(f, account);
        return false;
    }
    f->uniques = (int32_t)uniques;
    f->bands = (f->split + f->band_rows - 1) / f->band_rows;
    alloc_slots(f, account);
    number_uniques(f, leader);
    start_compact(e, f);
    copy_planes(e, f, account, threads);
    copy_patches(e, f, account, threads);
    list_members(f);
    lay_out_bands(f, account);
    f->on = true;
    return true;
}

int64_t folded_tile_total(const fold_state *f, int64_t band)
{
    int64_t slots = f->band_slots[band + 1] - f->band_slots[band];
    int64_t columns = f->band_columns[2 * band + 1] - f->band_columns[2 * band];
    return (slots + TILE_ROWS - 1) / TILE_ROWS * ((columns + TILE_ROWS - 1) / TILE_ROWS);
}

// The counter of column c, the tile of it first set past the threshold
// where the band row's tiles are marked instead of filled whole.
static void put_counter(int32_t *out, uint8_t *hits, int64_t base, int64_t n, int64_t c, int32_t d)
{
    if (hits) {
        int64_t s = (c - base) / TILE_ROWS;
        if (!hits[s]) {
            int64_t t0 = base + s * TILE_ROWS, t1 = std::min(n, t0 + TILE_ROWS);
            memset(out + t0, 0xff, (size_t)(t1 - t0) * sizeof(int32_t));
            hits[s] = 1;
        }
    }
    out[c] = d;
}

// Under a threshold most counters are past it: the columns [after, n) of
// the row are set past it at once (or only its tiles marked), and only the
// uniques within it are spread to their rows there.
static void fill_within(const fold_state *f, const int32_t *from, uint32_t max_dist, int64_t r, int64_t after,
                        int32_t *out, uint8_t *hits, int64_t sides)
{
    int64_t base = f->side == BAND_REFERENCES ? f->split : 0;
    if (hits)
        memset(hits, 0, (size_t)sides);
    else
        memset(out + after, 0xff, (size_t)(f->n - after) * sizeof(int32_t));
    int64_t b = r / f->band_rows, s = f->band_slots[b] + f->slot_of[r];
    int64_t c0 = f->band_columns[2 * b], c1 = f->band_columns[2 * b + 1];
    const uint8_t *unique_hits = f->hits + f->slot_of[r] * f->hit_stride;
    for (int64_t t = 0; c0 + t * TILE_ROWS < c1; t++) {
        if (!unique_hits[t])
            continue;
        int64_t u0 = std::max(c0 + t * TILE_ROWS, (int64_t)f->slot_from[s]);
        int64_t u1 = std::min(std::min(c0 + (t + 1) * TILE_ROWS, c1), (int64_t)f->slot_to[s]);
        for (int64_t u = u0; u < u1; u++) {
            if ((uint32_t)from[u] > max_dist)
                continue;
            for (int64_t m = f->member_starts[u + 1] - 1; m >= f->member_starts[u] && f->members[m] >= after;
                 m--)
                put_counter(out, hits, base, f->n, f->members[m], from[u]);
        }
    }
}

// Only the columns the layout reads: the writer reads no others. `out` is
// indexed by column, the band row's first being column `base`.
void fill_folded_row(const fold_state *f, uint32_t max_dist, int64_t b0, int64_t r, int32_t *band,
                     uint8_t *hits, int64_t sides)
{
    const int32_t *from = f->scratch + (int64_t)f->slot_of[r] * f->uniques;
    int64_t base = f->side == BAND_REFERENCES ? f->split : 0;
    int32_t *out = band + (r - b0) * (f->n - base) - base;
    int64_t after = f->side == BAND_REFERENCES ? base : r + 1;
    if (by_last_row(f->side) && max_dist != UINT32_MAX) {
        fill_within(f, from, max_dist, r, after, out, hits, sides);
        return;
    }
    if (hits)
        memset(hits, 1, (size_t)sides);
    int64_t c0 = by_last_row(f->side) ? after : 0, c1 = f->side == BAND_BEFORE ? r : f->n;
    const int32_t *unique_of = f->unique_of;
    for (int64_t c = c0; c < c1; c++)
        out[c] = from[unique_of[c]];
}

static void free_compact(engine_state *u, mem_account *account)
{
    if (u->planes_memory)
        mem_free(account, u->planes_memory, u->planes_bytes);
    free_patch_arrays(u, account);
    free_unions(u, account);
    memset(u, 0, sizeof(*u));
}

void free_folding(fold_state *f, mem_account *account)
{
    free_hashes(f, account);
    release_block(account, &f->row_block);
    release_block(account, &f->slot_block);
    release_block(account, &f->scratch_block);
    free_compact(&f->compact, account);
    f->unique_of = f->order = nullptr;
    f->first_rows = f->last_rows = f->member_starts = f->members = nullptr;
    f->band_slots = nullptr;
    f->band_columns = f->slot_uniques = f->slot_from = f->slot_to = f->slot_of = f->unique_sets = nullptr;
    f->scratch = nullptr;
    f->hits = nullptr;
    f->hit_stride = 0;
    f->on = false;
    f->uniques = 0;
    f->bands = 0;
}

uint64_t row_identity(const encoding *enc, int64_t r)
{
    return row_hash(&enc->engine, r);
}

bool rows_alike(const encoding *enc, int64_t a, int64_t b)
{
    return same_rows(&enc->engine, a, b);
}
