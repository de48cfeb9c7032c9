/*
 * Encodes the rows of an alignment as bit planes and patches, then counts differences between rows
 * from them. An encoding runs in fixed steps: limits, work arrays, a scan of the columns, planes
 * and patches sized by what the scan found, packing, and release of the work arrays. A count over
 * the whole triangle or a rectangle makes a sweep, runs its tiles and frees the sweep again. A
 * band count keeps the sweep from start_band_count() to end_band_count(), with the parts counted
 * in between. The state lies in the encoding's engine_state and fold_state, its memory on the
 * encoding's account.
 */
#include "distance/engine.h"

#include <cstring>

#include "alignment/alignment.h"
#include "base/failure.h"
#include "base/memory.h"
#include "base/tuning.h"
#include "distance/column_scan.h"
#include "distance/engine_state.h"

// The diffs of a chunk for all rows stay within this many words per
// thread, so they are read again from cache.
#define SCRATCH_DIFF_WORDS (1 << 17)
// Sets kept by the scan: at least this many bytes, else a 32nd of the rows.
#define SLAB_FLOOR_BYTES (4 << 20)

// Needs group_columns filled in. The columns of each width w are rounded up to whole blocks, and a
// block takes PLANE_BLOCK_WORDS words for each of the w bits of a code; group_offset is where the
// group starts within a row.
void lay_out_planes(engine_state *e, mem_account *account)
{
    int64_t words = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        e->group_blocks[w] = (e->group_columns[w] + PLANE_BLOCK_COLUMNS - 1) / PLANE_BLOCK_COLUMNS;
        e->group_offset[w] = words;
        words += e->group_blocks[w] * PLANE_BLOCK_WORDS * w;
    }
    // Whole runs of eight words, 64 bytes, keep every row as aligned as the first: 9 words become
    // 16.
    e->row_words = (words + 7) / 8 * 8;
    // Without dense columns planes stays null, and the callers test row_words before they pack.
    if (e->row_words == 0)
        return;
    // The 64 spare bytes leave room to move the start up to a multiple of 64.
    e->planes_bytes = (size_t)e->n * (size_t)e->row_words * sizeof(uint64_t) + 64;
    e->planes_memory = mem_calloc(account, e->planes_bytes, 1);
    // An address ending in 0x10 moves up 48 bytes to 0x40. The address as allocated stays in
    // planes_memory, since only that one can be released.
    e->planes = (uint64_t *)(((uintptr_t)e->planes_memory + 63) & ~(uintptr_t)63);
}

// All patch arrays share one block: each layout_part() call yields an offset, and the pointers are
// set once the block is taken. n and stripes must be set before, as they size the arrays.
void alloc_patch_arrays(engine_state *e, mem_account *account, int64_t total, bool with_sets)
{
    size_t n = (size_t)e->n, patches = (size_t)total;
    // One bit per stripe for each row: 65 stripes take two words.
    e->map_words = (e->stripes + 63) / 64;
    size_t map = n * (size_t)e->map_words;
    block_layout layout = {0};
    // One entry more than rows, so that the last row's patches have an end too.
    size_t starts = layout_part(&layout, (n + 1) * sizeof(int64_t));
    size_t masks = layout_part(&layout, patches * sizeof(uint64_t));
    size_t bytes = layout_part(&layout, patches * STRIPE_COLUMNS);
    size_t maps = layout_part(&layout, map * sizeof(uint64_t));
    size_t ranks = layout_part(&layout, map * sizeof(int32_t));
    size_t stripes = layout_part(&layout, patches * sizeof(int64_t));
    size_t cells = layout_part(&layout, n * sizeof(int32_t));
    // Without sets this part has size zero and base_column_sets is left as it was.
    size_t sets = layout_part(&layout, with_sets ? (size_t)e->stripes * STRIPE_COLUMNS : 0);
    char *block = take_block(account, &e->patch_block, &layout);
    e->patch_starts = (int64_t *)(block + starts);
    e->patch_masks = (uint64_t *)(block + masks);
    e->patch_bytes = (unsigned char *)(block + bytes);
    e->patch_maps = (uint64_t *)(block + maps);
    e->patch_ranks = (int32_t *)(block + ranks);
    e->patch_stripes = (int64_t *)(block + stripes);
    e->patch_cells = (int32_t *)(block + cells);
    if (with_sets)
        e->base_column_sets = (uint8_t *)(block + sets);
    e->patch_total = total;
}

// The arrays are parts of one block, so a single release covers them and the pointers are only
// cleared.
void free_patch_arrays(engine_state *e, mem_account *account)
{
    release_block(account, &e->patch_block);
    e->patch_starts = nullptr;
    e->patch_masks = nullptr;
    e->patch_bytes = nullptr;
    e->patch_maps = nullptr;
    e->patch_ranks = nullptr;
    e->patch_stripes = nullptr;
    e->patch_cells = nullptr;
    e->patch_total = 0;
    e->map_words = 0;
}

static void free_planes(engine_state *e, mem_account *account)
{
    // Goes by the address as allocated; planes may lie up to 63 bytes further on.
    if (e->planes_memory)
        mem_free(account, e->planes_memory, e->planes_bytes);
    e->planes_memory = nullptr;
    e->planes_bytes = 0;
    e->planes = nullptr;
    free_patch_arrays(e, account);
    // Under a rule it pointed into the patch block released just above.
    e->base_column_sets = nullptr;
    // With n at 0, count_encoded() and count_rectangle() return at once until rows are encoded
    // again.
    e->n = 0;
    e->len = 0;
    e->rows = {};
    e->share = nullptr;
    e->row_words = 0;
    memset(e->group_columns, 0, sizeof(e->group_columns));
    memset(e->group_blocks, 0, sizeof(e->group_blocks));
    memset(e->group_offset, 0, sizeof(e->group_offset));
}

// Chunks long enough for each row to be read in one run, yet several per
// thread, and their diffs of all rows within the scratch.
static int32_t pick_chunk_stripes(const engine_state *e, const qm_tuning *tuning, int32_t threads)
{
    int32_t forced = tuning->chunk_stripes;
    // Four chunks per thread: 6400 stripes on 8 threads give chunks of 200. A positive tuning
    // value replaces this, and the scratch limit too.
    int64_t stripes = forced > 0 ? forced : e->stripes / ((int64_t)threads * 4);
    // With 1000 rows, 131072 / 1000 allows 131 stripes. The division relies on n being at least 2,
    // which encode_view_part() has checked.
    if (forced <= 0 && stripes > SCRATCH_DIFF_WORDS / e->n)
        stripes = SCRATCH_DIFF_WORDS / e->n;
    if (stripes > MAX_CHUNK_STRIPES)
        stripes = MAX_CHUNK_STRIPES;
    // Few stripes on many threads divide to 0, and pick_limits() divides by the result.
    return stripes < 1 ? 1 : (int32_t)stripes;
}

// How many column sets the scan may keep for each stripe, from 1 to STRIPE_COLUMNS.
static int32_t pick_slab_sets(const engine_state *e, const qm_tuning *tuning)
{
    int32_t forced = tuning->slab_sets;
    // The parts of a shared encoding hold every column's set already.
    if (e->share)
        return STRIPE_COLUMNS;
    if (forced > 0)
        return forced < STRIPE_COLUMNS ? forced : STRIPE_COLUMNS;
    // 10000 rows of 30000 positions give 9375000 bytes; 1000 rows of 10000 give only 312500, so
    // the floor of 4194304 applies. The budget is then shared evenly among the stripes.
    int64_t budget = (int64_t)e->n * e->len / 32;
    if (budget < SLAB_FLOOR_BYTES)
        budget = SLAB_FLOOR_BYTES;
    int64_t sets = budget / (e->stripes * (int64_t)sizeof(byte_set));
    return sets > STRIPE_COLUMNS ? STRIPE_COLUMNS : sets < 1 ? 1 : (int32_t)sets;
}

// A column where a 32nd of the rows or fewer leave row 0 is sparse, as
// long as at most a quarter of the rows differ in the sparse columns of
// its stripe: a pair's patches then rarely meet.
static void pick_sparse_limits(engine_state *e, const qm_tuning *tuning, int32_t threads)
{
    // A negative tuning value leaves the choice to the row count, while 0 is a forced limit. With
    // 3200 rows the limits are 100 rows for a column and 800 for a stripe; below 32 rows the
    // column limit is 0.
    e->sparse_forced = tuning->sparse_limit >= 0;
    e->sparse_limit = e->sparse_forced ? tuning->sparse_limit : e->n / 32;
    e->patch_row_limit = e->n / 4;
    e->scratch_count = threads;
}

static void pick_limits(engine_state *e, const qm_tuning *tuning, int32_t threads)
{
    e->chunk_stripes = pick_chunk_stripes(e, tuning, threads);
    // Rounded up, so the last chunk may be shorter: 100 stripes in chunks of 30 make 4.
    e->chunks = (e->stripes + e->chunk_stripes - 1) / e->chunk_stripes;
    e->slab_sets = pick_slab_sets(e, tuning);
    pick_sparse_limits(e, tuning, threads);
}

// Work arrays of the scan that compares every position, in one block. They are sized by
// pick_limits(), which must run first; the parts multiplied by scratch exist once per thread.
static void alloc_work(engine_state *e, mem_account *account)
{
    size_t stripes = (size_t)e->stripes, chunks = (size_t)e->chunks, n = (size_t)e->n;
    size_t scratch = (size_t)e->scratch_count, columns = (size_t)e->chunk_stripes * STRIPE_COLUMNS;
    block_layout layout = {0};
    size_t infos = layout_part(&layout, stripes * sizeof(stripe_info));
    size_t slots = layout_part(&layout, chunks * PER_WIDTH * sizeof(int64_t));
    size_t slab = layout_part(&layout, stripes * (size_t)e->slab_sets * sizeof(byte_set));
    size_t touched = layout_part(&layout, (size_t)e->touched_rows * stripes);
    size_t diffs = layout_part(&layout, scratch * (n - 1) * (size_t)e->chunk_stripes * sizeof(stripe_diff));
    size_t seen = layout_part(&layout, scratch * columns * sizeof(byte_set));
    size_t leaving = layout_part(&layout, scratch * columns * sizeof(int32_t));
    // A counter for each thread and row, thread t's for row r at t * n + r; alloc_patches() adds
    // them up.
    size_t patches = layout_part(&layout, scratch * n * sizeof(int32_t));
    // Only a shared encoding needs the part arrays; otherwise they have size zero and their
    // pointers are not set.
    size_t shared = e->share ? stripes : 0;
    size_t varying = layout_part(&layout, shared * sizeof(uint64_t));
    size_t patched = layout_part(&layout, shared * sizeof(int32_t));
    size_t part_seen = layout_part(&layout, shared * STRIPE_COLUMNS * sizeof(byte_set));
    size_t part_leaving = layout_part(&layout, shared * STRIPE_COLUMNS * sizeof(int32_t));
    char *block = take_block(account, &e->work_block, &layout);
    e->infos = (stripe_info *)(block + infos);
    e->chunk_slots = (int64_t *)(block + slots);
    e->slab = (byte_set *)(block + slab);
    e->touched = (uint8_t *)(block + touched);
    e->scratch_diffs = (stripe_diff *)(block + diffs);
    e->scratch_seen = (byte_set *)(block + seen);
    e->scratch_leaving = (int32_t *)(block + leaving);
    e->scratch_patches = (int32_t *)(block + patches);
    if (e->share) {
        e->part_varying = (uint64_t *)(block + varying);
        e->part_patched = (int32_t *)(block + patched);
        e->part_seen = (byte_set *)(block + part_seen);
        e->part_leaving = (int32_t *)(block + part_leaving);
    }
}

// A block of its own, because the number of overflows is not yet known when alloc_work() sizes the
// rest.
static void alloc_overflow(engine_state *e, mem_account *account)
{
    if (e->overflows == 0)
        return;
    size_t overflows = (size_t)e->overflows;
    block_layout layout = {0};
    size_t stripes = layout_part(&layout, overflows * sizeof(int64_t));
    size_t sets = layout_part(&layout, overflows * STRIPE_COLUMNS * sizeof(byte_set));
    char *block = take_block(account, &e->overflow_block, &layout);
    e->overflow_stripes = (int64_t *)(block + stripes);
    e->overflow_sets = (byte_set *)(block + sets);
}

// Under a rule, the rule arrays and the scratch of the patch counts.
static void alloc_rule_work(engine_state *e, mem_account *account)
{
    // Uses the same work_block as alloc_work(); an encoding calls one or the other, by its rule,
    // and free_work() releases either.
    size_t stripes = (size_t)e->stripes, scratch = (size_t)e->scratch_count * (size_t)e->n;
    size_t chunks = (stripes + RULE_CHUNK_STRIPES - 1) / RULE_CHUNK_STRIPES;
    block_layout layout = {0};
    size_t kept = layout_part(&layout, stripes * sizeof(uint64_t));
    // One entry more than stripes.
    size_t starts = layout_part(&layout, (stripes + 1) * sizeof(int64_t));
    size_t sparse = layout_part(&layout, stripes * sizeof(uint64_t));
    size_t patches = layout_part(&layout, scratch * sizeof(int32_t));
    // A word for each row in each chunk of RULE_CHUNK_STRIPES stripes, the last chunk rounded up.
    size_t marks = layout_part(&layout, chunks * (size_t)e->n * sizeof(uint64_t));
    size_t shared = e->share ? stripes : 0;
    size_t patched = layout_part(&layout, shared * sizeof(int32_t));
    size_t present = layout_part(&layout, shared * STRIPE_COLUMNS * sizeof(uint64_t));
    size_t leaving = layout_part(&layout, shared * STRIPE_COLUMNS * sizeof(int32_t));
    char *block = take_block(account, &e->work_block, &layout);
    e->kept_masks = (uint64_t *)(block + kept);
    e->kept_starts = (int64_t *)(block + starts);
    e->rule_sparse = (uint64_t *)(block + sparse);
    e->scratch_patches = (int32_t *)(block + patches);
    e->rule_marks = (uint64_t *)(block + marks);
    if (e->share) {
        e->part_patched = (int32_t *)(block + patched);
        e->part_present = (uint64_t *)(block + present);
        e->part_leaving = (int32_t *)(block + leaving);
    }
}

// Ends every completed encoding and is called again by free_encoding(), which also covers one that
// failed halfway. Pointers of both kinds of work are cleared, whichever was in use.
static void free_work(engine_state *e, mem_account *account)
{
    release_block(account, &e->work_block);
    release_block(account, &e->overflow_block);
    e->infos = nullptr;
    e->chunk_slots = nullptr;
    e->slab = nullptr;
    e->touched = nullptr;
    e->scratch_diffs = nullptr;
    e->scratch_seen = nullptr;
    e->scratch_leaving = nullptr;
    e->scratch_patches = nullptr;
    e->overflow_stripes = nullptr;
    e->overflow_sets = nullptr;
    e->kept_masks = nullptr;
    e->kept_starts = nullptr;
    e->rule_sparse = nullptr;
    e->rule_marks = nullptr;
    e->part_varying = nullptr;
    e->part_patched = nullptr;
    e->part_seen = nullptr;
    e->part_present = nullptr;
    e->part_leaving = nullptr;
    e->overflows = 0;
}

// Row r's patches follow those of the rows before it; the threads of the
// scan counted them apart.
static void alloc_patches(engine_state *e, mem_account *account)
{
    // The total comes first, because the arrays are taken in one request.
    int64_t total = 0;
    for (int32_t r = 0; r < e->n; r++)
        for (int32_t t = 0; t < e->scratch_count; t++)
            total += e->scratch_patches[(int64_t)t * e->n + r];
    // The patch pointers stay null and patch_total 0, which the callers test before packing.
    if (total == 0)
        return;
    alloc_patch_arrays(e, account, total, e->rule != COUNT_ALL);
    int64_t start = 0;
    for (int32_t r = 0; r < e->n; r++) {
        // Running sums: rows with 2, 0 and 3 patches start at 0, 2 and 2, and the closing entry is
        // 5. Row r owns [patch_starts[r], patch_starts[r + 1]), empty where both are equal.
        e->patch_starts[r] = start;
        for (int32_t t = 0; t < e->scratch_count; t++)
            start += e->scratch_patches[(int64_t)t * e->n + r];
    }
    e->patch_starts[e->n] = start;
}

// Where the parts of a shared encoding learn that none failed to take
// its blocks before they next combine what they found.
static void settle_parts(const engine_state *e)
{
    // An encoding that is not shared has nobody to wait for.
    if (e->share)
        e->share->settle(e->share->context);
}

// Under a rule, the dense kept columns of each stripe are coded as base
// sets in the planes of width group 4, the sparse ones as patches.
static void encode_by_rule(encoding *enc, int32_t threads)
{
    engine_state *e = &enc->engine;
    fill_base_sets(e);
    // Sets scratch_count, by which alloc_rule_work() sizes the per-thread counters.
    pick_sparse_limits(e, enc->tuning, threads);
    alloc_rule_work(e, enc->account);
    settle_parts(e);
    scan_rule_columns(e, threads);
    // Planes and patches are sized from the scan's findings, so neither can be taken earlier.
    lay_out_planes(e, enc->account);
    alloc_patches(e, enc->account);
    settle_parts(e);
    // Where no column was kept, dense or sparse, there is nothing to write.
    if (e->row_words > 0 || e->patch_total > 0)
        pack_rule_rows(e, threads);
    free_work(e, enc->account);
}

// Must come before any other call on the encoding: even the first encode_view_part() starts by
// releasing what is held, and only the zeroed state tells it that nothing is.
void init_encoding(encoding *enc, mem_account *account, const qm_tuning *tuning, const qm_progress *progress)
{
    memset(&enc->engine, 0, sizeof(enc->engine));
    memset(&enc->folding, 0, sizeof(enc->folding));
    enc->account = account;
    enc->tuning = tuning_or_default(tuning);
    enc->progress = progress;
    enc->ordered = false;
}

// Encodes the rows of the view, or with a share the rows [first_row, end_row) of an encoding made
// in parts. The steps depend on each other's results and must keep their order.
void encode_view_part(encoding *enc, const row_view *rows, int32_t threads, count_rule rule,
                      const encoding_share *share)
{
    engine_state *e = &enc->engine;
    // Lets one encoding be used again for other rows; it also resets the counts and sizes that the
    // steps below build on.
    free_encoding(enc);
    // The thread count is a divisor in pick_chunk_stripes() and sizes the scratch.
    if (threads < 1)
        threads = 1;
    int32_t n = rows->n;
    int64_t len = rows->len;
    e->n = n;
    e->rule = rule;
    // No pair or no position to compare: n is kept, but len stays 0 and no memory is taken.
    if (n < 2 || len <= 0)
        return;
    e->share = share;
    // The range of rows to code, its end excluded; without a share it starts at row 1.
    e->code_from = share ? share->first_row : 1;
    e->code_end = share ? share->end_row : n;
    // One more than the rows coded: a part with rows 10 to 19 gets 11, and a whole encoding (n -
    // 1) + 1 = n.
    e->touched_rows = share ? e->code_end - e->code_from + 1 : n;
    e->len = len;
    e->rows = *rows;
    // Rounded up, so the last stripe may cover fewer columns than the others.
    e->stripes = (len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
    if (rule != COUNT_ALL) {
        encode_by_rule(enc, threads);
        // The share is the caller's and is not kept past the call.
        e->share = nullptr;
        return;
    }
    pick_limits(e, enc->tuning, threads);
    alloc_work(e, enc->account);
    settle_parts(e);
    if (share)
        scan_shared_columns(e, threads);
    else
        scan_columns(e, threads);
    // Follows the scan and precedes alloc_overflow() and lay_out_planes(), which take their sizes
    // from the state as it then stands.
    plan_slots(e);
    alloc_overflow(e, enc->account);
    fill_overflow_sets(e, threads);
    lay_out_planes(e, enc->account);
    alloc_patches(e, enc->account);
    settle_parts(e);
    if (e->row_words > 0 || e->patch_total > 0)
        pack_rows(e, threads);
    // Only the scan's work goes; the planes and patches stay for the counts.
    free_work(e, enc->account);
    e->share = nullptr;
}

void encode_view(encoding *enc, const row_view *rows, int32_t threads, count_rule rule)
{
    encode_view_part(enc, rows, threads, rule, nullptr);
}

// The engine reads only the varying columns, recoded by their distinct
// bytes into bit planes and patches; it needs no column strings.
void encode_columns(encoding *enc, int32_t n, int64_t len, char *const *rows, int32_t threads,
                    count_rule rule)
{
    row_view view = view_of_rows(n, len, rows);
    encode_view(enc, &view, threads, rule);
}

void make_columns(encoding *enc, const alignment *a, int32_t threads, count_rule rule)
{
    row_view view = view_of(a);
    encode_view(enc, &view, threads, rule);
}

// Both alignments become the rows of one view, so a pair across them is coded and compared like
// any pair within one. count_rectangle() can then count across a split of those rows.
void encode_references(encoding *enc, const alignment *queries, const alignment *references, int32_t threads,
                       count_rule rule)
{
    row_view view = view_of_pair(queries, references);
    encode_view(enc, &view, threads, rule);
}

// fail_call() leaves through the account's guard, so callers release their sweep before they come
// here.
void fail_if_stopped(encoding *enc, const stop_watch *watch)
{
    if (watch->stopped)
        fail_call(enc->account->guard, QM_INTERRUPTED, "The count was interrupted\n");
}

// Fills the whole triangle in one call, making and releasing its own sweep. With fewer than two
// rows the triangle is not touched.
void count_encoded(encoding *enc, int32_t *triangle, int32_t threads)
{
    engine_state *e = &enc->engine;
    if (e->n < 2)
        return;
    threads = threads < 1 ? 1 : threads;
    make_sweep(e, enc->account, threads, SECTION_WORDS, enc->tuning->portable_kernel);
    stop_watch watch = start_watch(enc->progress);
    count_tiles(e, triangle, threads, enc->progress, &watch);
    // Before the check for a stop, which may not return.
    free_sweep(e, enc->account);
    fail_if_stopped(enc, &watch);
}

// Counts the rows on one side of split against those on the other. A split that leaves either side
// empty returns without writing to out.
void count_rectangle(encoding *enc, int32_t split, int32_t *out, int32_t threads)
{
    engine_state *e = &enc->engine;
    if (e->n < 2 || split <= 0 || split >= e->n)
        return;
    threads = threads < 1 ? 1 : threads;
    make_sweep(e, enc->account, threads, SECTION_WORDS, enc->tuning->portable_kernel);
    int64_t tiles = rectangle_tile_total(e, split);
    stop_watch watch = start_watch(enc->progress);
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    // A parallel loop cannot be broken out of, so after a stop the remaining tiles are passed over
    // one by one. What out then holds is incomplete, and the call fails below.
    for (int64_t t = 0; t < tiles; t++)
        if (!stop_now(&watch))
            count_rectangle_tile(e, split, t, out);
    free_sweep(e, enc->account);
    fail_if_stopped(enc, &watch);
}

// The sweep is made before the rows are folded: the copy shares it.
void start_band_count(encoding *enc, const band_request *want, int32_t threads)
{
    engine_state *e = &enc->engine;
    threads = threads < 1 ? 1 : threads;
    // No count can exceed UINT32_MAX, so that value means no limit; with a real one the sweep is
    // cut into sections of STOP_SECTION_WORDS instead.
    make_sweep(e, enc->account, threads, want->max_dist == UINT32_MAX ? SECTION_WORDS : STOP_SECTION_WORDS,
               enc->tuning->portable_kernel);
    fold_rows(e, &enc->folding, enc->account, want, enc->tuning->folding, threads);
    // Bounds pay only where near rows lie together.
    if (enc->ordered && want->max_dist != UINT32_MAX)
        make_unions(enc->folding.on ? &enc->folding.compact : e, enc->account, threads);
}

// The number of tiles to pass to count_band_part() for the band [b0, b1).
int64_t band_tiles(const encoding *enc, const band_request *want, int64_t b0, int64_t b1)
{
    const fold_state *f = &enc->folding;
    // Folded bands go by number: with band_rows at 256, b0 = 512 is band 2. The division rounds
    // down, so b0 should be the first row of a band.
    if (f->on)
        return folded_tile_total(f, b0 / f->band_rows);
    return band_tile_total(&enc->engine, want, b0, b1);
}

int64_t band_hit_sides(const encoding *enc, const band_request *want)
{
    // The overload that takes an engine_state, not a call to itself.
    return band_hit_sides(&enc->engine, want);
}

// Counts one tile. With folding on, neither band nor hits is written here: the counts stay in the
// fold state until fill_band_part() spreads them over the rows.
void count_band_part(const encoding *enc, const band_request *want, int64_t b0, int64_t b1, int64_t tile,
                     int32_t *band, uint8_t *hits)
{
    const fold_state *f = &enc->folding;
    if (f->on)
        count_folded_tile(f, want, b0 / f->band_rows, tile);
    else
        count_band_tile(&enc->engine, want, b0, b1, tile, band, hits);
}

int64_t listed_tiles(const encoding *enc, int64_t count, int64_t c0, int64_t c1)
{
    // Listed rows are counted on the encoding's own planes, whether or not folding is on.
    return listed_tile_total(&enc->engine, count, c0, c1);
}

void count_listed_part(const encoding *enc, uint32_t max_dist, const int32_t *rows, int64_t count, int64_t c0,
                       int64_t c1, int64_t tile, int32_t *out, uint8_t *hits, const listed_wants *wants)
{
    count_listed_tile(&enc->engine, max_dist, rows, count, c0, c1, tile, out, hits, wants);
}

// One fill task per row of a folded band, to run once its tiles are counted; 0 without folding, as
// the tiles then write the band themselves.
int64_t band_fills(const encoding *enc, int64_t b0, int64_t b1)
{
    return enc->folding.on ? b1 - b0 : 0;
}

void fill_band_part(const encoding *enc, const band_request *want, int64_t b0, int64_t, int64_t task,
                    int32_t *band, uint8_t *hits)
{
    // Task k fills row b0 + k. hits is moved to that row's place, while band is passed from its
    // start: with b0 = 100, task 3 and 2 sides, row 103 writes from hits + 6. A null hits stays
    // null.
    int64_t sides = band_hit_sides(&enc->engine, want);
    fill_folded_row(&enc->folding, want->max_dist, b0, b0 + task, band, hits ? hits + task * sides : nullptr,
                    sides);
}

const int32_t *band_groups(const encoding *enc, int64_t *groups)
{
    const fold_state *f = &enc->folding;
    *groups = f->on ? f->uniques : enc->engine.n;
    // Null means that no rows were merged: each is its own group, and *groups is the row count.
    return f->on ? f->unique_of : nullptr;
}

// Closes what start_band_count() opened. The folded copy shares the sweep, so it is let go first.
void end_band_count(encoding *enc)
{
    free_unions(&enc->engine, enc->account);
    free_folding(&enc->folding, enc->account);
    free_sweep(&enc->engine, enc->account);
}

// Releases everything, in use or not, in the order of end_band_count() with the planes last. The
// encoding can then be filled again without another init_encoding().
void free_encoding(encoding *enc)
{
    free_unions(&enc->engine, enc->account);
    free_folding(&enc->folding, enc->account);
    free_work(&enc->engine, enc->account);
    free_sweep(&enc->engine, enc->account);
    free_planes(&enc->engine, enc->account);
}

// The planes still belong to the encoding and last until it is freed or filled again. Where all
// columns are sparse or constant the result is null and *words 0.
const uint64_t *encoded_planes(const encoding *enc, int64_t *words)
{
    const engine_state *e = &enc->engine;
    *words = e->planes ? (int64_t)e->n * e->row_words : 0;
    return e->planes;
}
