/*
 * Counts the differences of each pair of rows into a packed triangle, one square tile of rows at a
 * time. make_sweep has to run first: it cuts the bit planes into spans, groups the spans into
 * sections and picks the kernel. count_tiles then deals out tile numbers to a team, and count_tile
 * finds the tile's rows, sums the kernel's counts over the sections and writes the cells. Where
 * the engine has patches, each thread also marks and clears a set of owner words of its own, which
 * the sweep holds.
 */
#include <omp.h>

#include <cmath>
#include <cstring>

#include "base/memory.h"
#include "base/progress_hooks.h"
#include "distance/difference_count.h"
#include "distance/engine_state.h"
#include "distance/popcount_kernels.h"

// Cuts the groups into sections; with no output, only counts them.
static void cut_sections(const engine_state *e, int32_t section_words, plane_span *out, int32_t *ends,
                         int32_t *span_count, int32_t *section_count)
{
    int32_t s = 0, sections = 0;
    int64_t used = 0;
    for (int32_t w = 1; w <= MAX_CODE_WIDTH; w++) {
        int64_t block_words = (int64_t)PLANE_BLOCK_WORDS * w;
        for (int64_t q = 0; q < e->group_blocks[w];) {
            // Whole blocks only, so a section may end short of section_words. With 1000 words,
            // blocks of 300 and a group of 5 blocks, the first section takes 3, room falls to 0
            // and closes it, and the next takes 2. section_words must hold at least one block of
            // the widest group present, or the loop would not advance.
            int64_t room = (section_words - used) / block_words;
            if (room == 0) {
                if (ends)
                    ends[sections] = s;
                // An end is the index one past the section's last span, so a section starts where
                // the one before it ended.
                sections++;
                used = 0;
                continue;
            }
            int64_t take = room < e->group_blocks[w] - q ? room : e->group_blocks[w] - q;
            if (out)
                out[s] = plane_span{e->group_offset[w] + q * block_words, take, w};
            s++;
            used += take * block_words;
            q += take;
        }
    }
    // The last section is closed here only if it holds words; with no groups at all there are no
    // sections.
    if (used > 0) {
        if (ends)
            ends[sections] = s;
        sections++;
    }
    *span_count = s;
    *section_count = sections;
}

// The spans, the section ends and the owner words in one block, zero
// filled for the owners, which start and end every tile zero.
void make_sweep(engine_state *e, mem_account *account, int32_t threads, int32_t section_words,
                int32_t portable_kernel)
{
    free_sweep(e, account);
    // The first pass only counts, to size the block; the second, at the end, gets the same
    // arguments and so fills exactly that many spans and ends.
    cut_sections(e, section_words, nullptr, nullptr, &e->span_total, &e->section_total);
    // One set of owner words per thread, so a later count must not run with more threads than the
    // sweep was made for.
    e->owner_sets = e->patch_total ? threads : 0;
    block_layout layout = {0};
    size_t spans = layout_part(&layout, (size_t)(e->span_total + 1) * sizeof(plane_span));
    size_t ends = layout_part(&layout, (size_t)(e->section_total + 1) * sizeof(int32_t));
    size_t owners = layout_part(&layout, (size_t)(e->owner_sets * e->stripes) * sizeof(uint32_t));
    char *block = take_block(account, &e->sweep_block, &layout);
    memset(block, 0, layout.bytes);
    e->spans = (plane_span *)(block + spans);
    e->section_ends = (int32_t *)(block + ends);
    e->tile_owners = e->owner_sets ? (uint32_t *)(block + owners) : nullptr;
    cut_sections(e, section_words, e->spans, e->section_ends, &e->span_total, &e->section_total);
    e->kernel =
        e->rule == COUNT_ALL ? pick_row_kernel(portable_kernel) : pick_disjoint_kernel(portable_kernel);
}

void free_sweep(engine_state *e, mem_account *account)
{
    release_block(account, &e->sweep_block);
    e->spans = nullptr;
    e->section_ends = nullptr;
    e->tile_owners = nullptr;
    // The totals go to zero with the pointers, so no loop over sections follows a released block.
    e->span_total = 0;
    e->section_total = 0;
    e->owner_sets = 0;
}

static void tile_of(int64_t t, int64_t *ti, int64_t *tj)
{
    // Inverts the numbering t = i(i + 1) / 2 + j. For t = 4, (sqrt(33) - 1) / 2 is 2.37, so i is 2
    // and j is 4 - 3 = 1.
    int64_t i = (int64_t)((std::sqrt(8.0 * (double)t + 1.0) - 1.0) / 2.0);
    // The root is taken in doubles and may round to a neighbouring row for a large t; the two
    // loops settle it in integers.
    while (i * (i + 1) / 2 > t)
        i--;
    while ((i + 1) * (i + 2) / 2 <= t)
        i++;
    *ti = i;
    *tj = t - i * (i + 1) / 2;
}

static void count_tile(const engine_state *e, int64_t t, int32_t *triangle)
{
    int64_t ti, tj;
    tile_of(t, &ti, &tj);
    int64_t n = e->n;
    int64_t i0 = ti * TILE_ROWS, i1 = i0 + TILE_ROWS < n ? i0 + TILE_ROWS : n;
    int64_t j0 = tj * TILE_ROWS, j1 = j0 + TILE_ROWS < n ? j0 + TILE_ROWS : n;
    uint64_t acc[TILE_ROWS][TILE_ROWS];
    memset(acc, 0, sizeof(acc));
    // Sections are the outer loop, so all rows of the tile use one section's words before the next
    // is brought in; acc carries the sums across.
    for (int32_t s = 0; s < e->section_total; s++) {
        int32_t first = s ? e->section_ends[s - 1] : 0;
        // On a diagonal tile row i is compared only with the columns before it, so its first row
        // has none; elsewhere it meets all columns of the tile.
        for (int64_t i = i0; i < i1; i++)
            e->kernel(e->planes + i * e->row_words, e->planes + j0 * e->row_words, e->row_words,
                      (ti == tj ? i : j1) - j0, e->spans + first, e->section_ends[s] - first, acc[i - i0]);
    }
    uint32_t *owners = nullptr;
    // One bit per column: 5 columns give 31. A shift by 32 is undefined for 32 bits, hence the
    // separate case.
    uint32_t columns = j1 - j0 >= 32 ? ~0u : (1u << (j1 - j0)) - 1;
    if (e->patch_total) {
        owners = e->tile_owners + omp_get_thread_num() * e->stripes;
        mark_patch_owners(e, owners, j0, columns, true);
    }
    for (int64_t i = i0; i < i1; i++) {
        int64_t j_end = ti == tj ? i : j1;
        // The start of row i in the triangle, so a column number indexes it directly.
        int32_t *out = triangle + pair_index(i, 0);
        const uint64_t *row_acc = acc[i - i0];
        if (!owners) {
            for (int64_t j = j0; j < j_end; j++)
                out[j] = (int32_t)row_acc[j - j0];
            continue;
        }
        // Both rows' patch cells are added whole first; subtract_overlaps then corrects these sums
        // in place, so it has to come after them.
        int32_t cells_i = e->patch_cells[i];
        for (int64_t j = j0; j < j_end; j++)
            out[j] = (int32_t)row_acc[j - j0] + cells_i + e->patch_cells[j];
        subtract_overlaps(e, owners, i, j0, j0, j_end, 0, out);
    }
    // Clearing takes the same columns as marking, which leaves the thread's words zero for its
    // next tile.
    if (owners)
        mark_patch_owners(e, owners, j0, columns, false);
}

static void count_tile_range(const engine_state *e, int32_t *triangle, int32_t threads, int64_t first,
                             int64_t last, stop_watch *watch)
{
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    // A parallel loop can't be left early, so after a stop the remaining tiles are passed over and
    // their cells stay uncounted.
    for (int64_t t = first; t < last; t++)
        if (!stop_now(watch))
            count_tile(e, t, triangle);
}

// Tiles near in order lie in the same pages of the triangle, so threads
// would wait on each other's page faults; the pages are first touched
// here, each thread in a range of its own.
static void touch_triangle(const engine_state *e, int32_t *triangle, int32_t threads)
{
    mem_touch_pages(triangle, (size_t)triangle_size(e->n) * sizeof(int32_t), threads);
}

// One parallel region for all tiles; with an update hook the tiles go in
// a hundred batches instead, so the progress line can move between them.
void count_tiles(const engine_state *e, int32_t *triangle, int32_t threads, const qm_progress *progress,
                 stop_watch *watch)
{
    int64_t tile_side = (e->n + TILE_ROWS - 1) / TILE_ROWS;
    int64_t tiles = tile_side * (tile_side + 1) / 2;
    // Division rounds down, so 250 tiles go in batches of 2, which makes 125 rounds. Without rows
    // the batch is 0, but the loop is then never entered.
    int64_t batch = progress && progress->update && tiles >= 100 ? tiles / 100 : tiles;
    progress_start(progress, "Computing distances");
    touch_triangle(e, triangle, threads);
    for (int64_t first = 0; first < tiles; first += batch) {
        progress_update(progress, first, tiles);
        count_tile_range(e, triangle, threads, first, first + batch < tiles ? first + batch : tiles, watch);
    }
    progress_end(progress);
}
