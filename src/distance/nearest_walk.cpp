#include "distance/nearest_walk.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "base/progress_hooks.h"
#include "distance/band_feed.h"
#include "distance/compared_sites.h"
#include "distance/engine.h"
#include "distance/nearest.h"
#include "distance/table_text.h"

// Rows of the sample that bounds the first threshold, spread evenly over
// the input, and the share of them whose K-th distance the threshold
// covers: the rows left beyond it are counted again alone, which costs
// far more per row than a band whose tiles stop early.
#define SAMPLE_ROWS 64
#define SAMPLE_PERCENT 95
// Thresholds a short row is counted again with before max_dist itself.
#define WIDER_LEVELS 2

void init_nearest_walk(nearest_walk *w, encoding *enc)
{
    memset(w, 0, sizeof(*w));
    w->enc = enc;
    init_nearest(&w->near, enc->account);
    init_band_feed(&w->feed, enc);
    init_zero_pairs(&w->zeros, enc->account);
}

void free_nearest_walk(nearest_walk *w)
{
    if (!w->enc)
        return;
    free_band_feed(&w->feed);
    free_zero_pairs(&w->zeros);
    free_nearest(&w->near);
    release_block(w->enc->account, &w->block);
    release_block(w->enc->account, &w->full_block);
    release_block(w->enc->account, &w->entry_block);
    release_block(w->enc->account, &w->write_block);
    release_block(w->enc->account, &w->text_block);
    w->row_bytes = nullptr;
    w->full_ranks = nullptr;
    w->full_first = w->first_rows = nullptr;
    w->first_starts = nullptr;
    w->first_entries = nullptr;
    w->entry_room = 0;
    w->listed = nullptr;
    w->listed_band = nullptr;
    w->scratch = nullptr;
    w->listed_hits = nullptr;
    w->chosen_counts = nullptr;
    w->inverse = nullptr;
}

static void take_listed_blocks(nearest_walk *w)
{
    int64_t n = w->n;
    block_layout layout = {0};
    size_t at_listed = layout_part(&layout, (size_t)n * sizeof(int32_t));
    size_t at_band = layout_part(&layout, (size_t)(TILE_ROWS * n) * sizeof(int32_t));
    size_t at_scratch = layout_part(&layout, (size_t)(TILE_ROWS * n) * sizeof(uint64_t));
    size_t at_hits = layout_part(&layout, (size_t)(n + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS);
    size_t at_counts = layout_part(&layout, TILE_ROWS * sizeof(int64_t));
    size_t at_inverse = layout_part(&layout, w->order ? (size_t)n * sizeof(int32_t) : 0);
    char *block = take_block(w->enc->account, &w->block, &layout);
    if (w->order) {
        w->inverse = (int32_t *)(block + at_inverse);
        for (int64_t k = 0; k < n; k++)
            w->inverse[w->order[k]] = (int32_t)k;
    }
    w->listed = (int32_t *)(block + at_listed);
    w->listed_band = (int32_t *)(block + at_band);
    w->scratch = (uint64_t *)(block + at_scratch);
    w->listed_hits = (uint8_t *)(block + at_hits);
    memset(w->listed_hits, 0, (size_t)(n + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS);
    w->chosen_counts = (int64_t *)(block + at_counts);
}

// Rows counted alone need a count of bands of any heights; a threshold
// below the largest makes the tiles able to stop.
static void start_listed(nearest_walk *w)
{
    band_request want = {BAND_ALL, 0, 0, 0, nullptr, nullptr};
    start_band_count(w->enc, &want, w->threads);
}

// The listed rows against the columns [c0, c1); with hits (to be chosen
// from, not offered), the counters of tiles past the threshold are left
// unwritten and the hits say which were written.
static void count_listed(nearest_walk *w, const int32_t *rows, int64_t count, uint32_t threshold, int64_t c0,
                         int64_t c1, uint8_t *hits, const listed_wants *wants = nullptr)
{
    const encoding *enc = w->enc;
    int32_t *out = w->listed_band;
    int64_t tiles = listed_tiles(enc, count, c0, c1);
    // Most tiles end at their bounds, in far less time than taking the
    // next one from the team's counter costs.
#pragma omp parallel for schedule(dynamic, 32) num_threads(w->threads) if (w->threads > 1)
    for (int64_t t = 0; t < tiles; t++)
        count_listed_part(enc, threshold, rows, count, c0, c1, t, out, hits, wants);
}

// The k nearest of each of the rows listed among the columns [c0, c1),
// from the tiles count_listed hit, each into its share of the scratch.
static void choose_listed(nearest_walk *w, const int32_t *rows, int64_t count, int64_t k,
                          const uint32_t *bounds, uint32_t bound, int64_t c0, int64_t c1)
{
    // A listed row's hits, one per tile of the range.
    int64_t n = w->n, sides = listed_tiles(w->enc, 1, c0, c1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(w->threads) if (w->threads > 1)
    for (int64_t j = 0; j < count; j++)
        w->chosen_counts[j] =
            nearest_choose_hits(w->listed_band + j * n, c0, c1, TILE_ROWS, w->listed_hits + j * sides,
                                rows[j], k, bounds ? bounds[rows[j]] : bound, w->scratch + j * n);
}

static uint32_t first_threshold(nearest_walk *w, int64_t k, uint32_t max_dist)
{
    int64_t n = w->n, samples = std::min<int64_t>(n, SAMPLE_ROWS);
    uint32_t kth[SAMPLE_ROWS];
    for (int64_t i = 0; i < samples; i++)
        w->listed[i] = (int32_t)(i * n / samples);
    start_listed(w);
    for (int64_t g = 0; g < samples; g += TILE_ROWS) {
        int64_t count = std::min<int64_t>(TILE_ROWS, samples - g);
        count_listed(w, w->listed + g, count, max_dist, 0, n, w->listed_hits);
        choose_listed(w, w->listed + g, count, k, nullptr, max_dist, 0, n);
        for (int64_t j = 0; j < count; j++)
            kth[g + j] = w->chosen_counts[j] >= k ? (uint32_t)(w->scratch[j * n + k - 1] >> 32) : max_dist;
    }
    end_band_count(w->enc);
    std::sort(kth, kth + samples);
    return kth[(samples * SAMPLE_PERCENT + 99) / 100 - 1];
}

// Every pair once, offered to both its rows: each row's own counters
// after it, then each column the rows of the band before it.
static void offer_bands(nearest_walk *w, uint32_t threshold)
{
    band_feed *f = &w->feed;
    nearest_state *s = &w->near;
    int64_t n = w->n;
    int64_t bands = start_band_feed(f, BAND_AFTER, threshold, (int32_t)n, w->threads);
    int64_t groups = 0;
    const int32_t *group_of = band_groups(w->enc, &groups);
    group_nearest(s, group_of, groups);
    f->want.limits = nearest_limits(s);
    start_zero_pairs(&w->zeros, n, bands, f->want.rows, w->zero_limit);
    const qm_progress *progress = w->enc->progress;
    progress_start(progress, "Computing distances");
    for (int64_t b = 0; b < bands; b++) {
        int64_t b0 = 0, b1 = 0;
        count_feed_band(f, b, &b0, &b1);
        const int32_t *band = f->band;
        int64_t chunks = (n - b0 + 255) / 256;
        // The zeros only read the band: threads done with them go on to
        // the columns' candidates.
#pragma omp parallel num_threads(w->threads) if (w->threads > 1)
        {
#pragma omp for schedule(dynamic, 1)
            for (int64_t r = b0; r < b1; r++)
                take_row_hits(s, r, band + (r - b0) * n, f->hits + (r - b0) * f->sides, TILE_ROWS, r + 1, n);
#pragma omp for schedule(dynamic, 1) nowait
            for (int64_t r = b0; r < b1; r++)
                take_zero_row(&w->zeros, r, b0, band + (r - b0) * n, f->hits + (r - b0) * f->sides,
                              TILE_ROWS);
#pragma omp for schedule(dynamic, 1)
            for (int64_t c = 0; c < chunks; c++)
                take_column_candidates(s, band, n, f->hits, f->sides, TILE_ROWS, b0, b1, b0 + c * 256,
                                       std::min(n, b0 + (c + 1) * 256));
        }
        keep_zero_band(&w->zeros, b, b0, b1);
        progress_update(progress, b + 1, bands);
    }
    progress_end(progress);
    group_nearest(s, nullptr, 0);
    free_band_feed(f);
    settle_zero_pairs(&w->zeros, w->threads);
}

// Rows with fewer than k within what they were offered, counted again
// alone under wider thresholds, the last max_dist itself.
static void widen_short_rows(nearest_walk *w, uint32_t offered)
{
    nearest_state *s = &w->near;
    int64_t n = w->n;
    for (int32_t level = 0;; level++) {
        int64_t shorts = 0;
        for (int64_t r = 0; r < n; r++)
            if (nearest_row_status(s, r, offered) == NEAREST_SHORT)
                w->listed[shorts++] = (int32_t)r;
        if (shorts == 0)
            return;
        uint32_t wider = s->max_dist;
        if (level < WIDER_LEVELS && offered <= (UINT32_MAX - 4) / 4)
            wider = std::min(wider, offered * 4 + 4);
        for (int64_t i = 0; i < shorts; i++)
            reset_nearest_row(s, w->listed[i], wider);
        start_listed(w);
        for (int64_t g = 0; g < shorts; g += TILE_ROWS) {
            int64_t count = std::min<int64_t>(TILE_ROWS, shorts - g);
            const int32_t *rows = w->listed + g;
            count_listed(w, rows, count, wider, 0, n, nullptr);
#pragma omp parallel for schedule(dynamic, 1) num_threads(w->threads) if (w->threads > 1)
            for (int64_t j = 0; j < count; j++)
                take_row_candidates(s, rows[j], w->listed_band + j * n, 0, n, rows[j]);
        }
        end_band_count(w->enc);
        offered = wider;
    }
}

// The names of the columns, and where they start among the rows of the
// site index.
struct column_names {
    const int32_t *sizes;
    char *const *names;
    int64_t site_offset;
};

// A line after its two names: tab, count (tab, positions compared),
// newline; returns its end.
static char *line_tail(const nearest_walk *w, char *out, int64_t r, uint64_t entry,
                       const column_names *columns)
{
    *out++ = '\t';
    out = put_decimal(out, (uint32_t)(entry >> 32));
    if (w->sites) {
        *out++ = '\t';
        int64_t c = (int64_t)(entry & 0xffffffffu);
        out = put_decimal(out, (uint64_t)compared_sites(w->sites, r, columns->site_offset + c));
    }
    *out++ = '\n';
    return out;
}

static void write_lines(const nearest_walk *w, FILE *stream, int64_t r, const uint64_t *entries, int64_t m,
                        const int32_t *name_sizes, char *const *names, const column_names *columns)
{
    char cell[48];
    for (int64_t i = 0; i < m; i++) {
        int64_t c = (int64_t)(entries[i] & 0xffffffffu);
        fwrite(names[r], 1, (size_t)(name_sizes[r] - 1), stream);
        fputc('\t', stream);
        fwrite(columns->names[c], 1, (size_t)(columns->sizes[c] - 1), stream);
        fwrite(cell, 1, (size_t)(line_tail(w, cell, r, entries[i], columns) - cell), stream);
    }
}

// The bytes of row r's lines.
static int64_t lines_bytes(const nearest_walk *w, int64_t r, const uint64_t *entries, int64_t m,
                           const int32_t *name_sizes, const column_names *columns)
{
    char cell[48];
    int64_t bytes = 0;
    for (int64_t i = 0; i < m; i++) {
        int64_t c = (int64_t)(entries[i] & 0xffffffffu);
        bytes += name_sizes[r] + columns->sizes[c] - 1 + (line_tail(w, cell, r, entries[i], columns) - cell);
    }
    return bytes;
}

// Row r's lines put at `out`; returns their end.
static char *put_lines(const nearest_walk *w, char *out, int64_t r, const uint64_t *entries, int64_t m,
                       const int32_t *name_sizes, char *const *names, const column_names *columns)
{
    for (int64_t i = 0; i < m; i++) {
        int64_t c = (int64_t)(entries[i] & 0xffffffffu);
        memcpy(out, names[r], (size_t)(name_sizes[r] - 1));
        out += name_sizes[r] - 1;
        *out++ = '\t';
        memcpy(out, columns->names[c], (size_t)(columns->sizes[c] - 1));
        out += columns->sizes[c] - 1;
        out = line_tail(w, out, r, entries[i], columns);
    }
    return out;
}

// A row's nearest in input order: their columns made input rows, sorted
// again by count and then input row.
static void to_input_rows(const nearest_walk *w, uint64_t *entries, int64_t m)
{
    if (!w->order)
        return;
    for (int64_t i = 0; i < m; i++)
        entries[i] = (entries[i] & ~(uint64_t)0xffffffffu) | (uint64_t)w->order[entries[i] & 0xffffffffu];
    std::sort(entries, entries + m);
}

// The encoding's row written r-th.
static int64_t written_row(const nearest_walk *w, int64_t r)
{
    return w->order ? w->inverse[r] : r;
}

// Each full row's first identical full row, in the order listed: rows
// sorted by hash, each compared with the firsts before it of its hash.
static int64_t find_full_firsts(nearest_walk *w, int64_t fulls)
{
    block_layout layout = {0};
    size_t at_first = layout_part(&layout, (size_t)fulls * sizeof(int32_t));
    size_t at_rows = layout_part(&layout, (size_t)fulls * sizeof(int32_t));
    size_t at_starts = layout_part(&layout, (size_t)(fulls + 1) * sizeof(int64_t));
    size_t at_hashes = layout_part(&layout, (size_t)fulls * sizeof(uint64_t));
    size_t at_sorted = layout_part(&layout, (size_t)fulls * sizeof(int32_t));
    size_t at_place = layout_part(&layout, (size_t)fulls * sizeof(int32_t));
    char *block = take_block(w->enc->account, &w->full_block, &layout);
    w->full_first = (int32_t *)(block + at_first);
    w->first_rows = (int32_t *)(block + at_rows);
    w->first_starts = (int64_t *)(block + at_starts);
    uint64_t *hashes = (uint64_t *)(block + at_hashes);
    int32_t *sorted = (int32_t *)(block + at_sorted);
    int32_t *place = (int32_t *)(block + at_place);
    const int32_t *rows = w->listed;
#pragma omp parallel for schedule(dynamic, 64) num_threads(w->threads) if (w->threads > 1)
    for (int64_t j = 0; j < fulls; j++)
        hashes[j] = row_identity(w->enc, rows[j]);
    for (int64_t j = 0; j < fulls; j++)
        sorted[j] = (int32_t)j;
    std::sort(sorted, sorted + fulls, [hashes](int32_t a, int32_t b) {
        return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : a < b;
    });
    int64_t firsts = 0;
    for (int64_t p = 0, start = 0; p < fulls; p++) {
        int32_t j = sorted[p];
        if (hashes[j] != hashes[sorted[start]])
            start = p;
        w->full_first[j] = -1;
        for (int64_t q = start; q < p && w->full_first[j] < 0; q++) {
            int32_t i = sorted[q], f = w->full_first[i];
            if (w->first_rows[f] == rows[i] && rows_alike(w->enc, rows[j], rows[i]))
                w->full_first[j] = f;
        }
        if (w->full_first[j] < 0) {
            w->full_first[j] = (int32_t)firsts;
            w->first_rows[firsts++] = rows[j];
        }
    }
    // The firsts in the encoding's order, so that those counted together
    // are near each other and share their groups' bounds.
    for (int64_t f = 0; f < firsts; f++)
        sorted[f] = (int32_t)f;
    const int32_t *first_rows = w->first_rows;
    std::sort(sorted, sorted + firsts,
              [first_rows](int32_t a, int32_t b) { return first_rows[a] < first_rows[b]; });
    for (int64_t p = 0; p < firsts; p++)
        place[sorted[p]] = (int32_t)p;
    for (int64_t j = 0; j < fulls; j++)
        w->full_first[j] = place[w->full_first[j]];
    std::sort(w->first_rows, w->first_rows + firsts);
    return firsts;
}

// The firsts' nearest, chosen from their rows TILE_ROWS at a time over the
// columns where their offers within their bounds lay, kept whole until
// all are written.
static void choose_full_rows(nearest_walk *w, int64_t fulls)
{
    nearest_state *s = &w->near;
    int64_t n = w->n, firsts = find_full_firsts(w, fulls), used = 0;
    start_listed(w);
    for (int64_t g0 = 0; g0 < firsts; g0 += TILE_ROWS) {
        int64_t count = std::min<int64_t>(TILE_ROWS, firsts - g0);
        const int32_t *rows = w->first_rows + g0;
        uint32_t threshold = 0;
        int64_t c0 = n, c1 = 0;
        listed_wants wants = {{nullptr}, FULL_MARK_COLUMNS};
        for (int64_t j = 0; j < count; j++) {
            threshold = std::max(threshold, s->bounds[rows[j]]);
            c0 = std::min<int64_t>(c0, s->full_from[rows[j]]);
            c1 = std::max<int64_t>(c1, std::min<int64_t>(n, s->full_to[rows[j]]));
            wants.bits[j] = full_row_marks(s, rows[j]);
        }
        count_listed(w, rows, count, threshold, c0, c1, w->listed_hits, &wants);
        choose_listed(w, rows, count, s->k, s->bounds, 0, c0, c1);
        int64_t more = 0;
        for (int64_t j = 0; j < count; j++)
            more += w->chosen_counts[j];
        if (used + more > w->entry_room) {
            int64_t room = std::max(2 * w->entry_room, used + more);
            held_block old = w->entry_block;
            w->entry_block = {};
            block_layout layout = {0};
            layout_part(&layout, (size_t)room * sizeof(uint64_t));
            uint64_t *entries = (uint64_t *)take_block(w->enc->account, &w->entry_block, &layout);
            if (used)
                memcpy(entries, w->first_entries, (size_t)used * sizeof(uint64_t));
            release_block(w->enc->account, &old);
            w->first_entries = entries;
            w->entry_room = room;
        }
        for (int64_t j = 0; j < count; j++) {
            w->first_starts[g0 + j] = used;
            memcpy(w->first_entries + used, w->scratch + j * n,
                   (size_t)w->chosen_counts[j] * sizeof(uint64_t));
            used += w->chosen_counts[j];
        }
    }
    w->first_starts[firsts] = used;
    end_band_count(w->enc);
}

// The nearest of a full row from its first's: the same but for the two
// rows themselves, at distance 0 from each other.
static int64_t full_row_nearest(const nearest_walk *w, int64_t j, int64_t row, uint64_t *out)
{
    int64_t f = w->full_first[j], from = w->first_starts[f], m = w->first_starts[f + 1] - from;
    int64_t first = w->first_rows[f];
    memcpy(out, w->first_entries + from, (size_t)m * sizeof(uint64_t));
    for (int64_t i = 0; row != first && i < m; i++)
        if ((int64_t)(out[i] & 0xffffffffu) == row)
            out[i] = (out[i] & ~(uint64_t)0xffffffffu) | (uint64_t)first;
    if (!w->order)
        std::sort(out, out + m);
    to_input_rows(w, out, m);
    return m;
}

// A full row whose K-th distance is 0 (or whose threshold is): its
// nearest are every row at 0.
static bool zero_full_row(const nearest_walk *w, int64_t row)
{
    return w->near.full[row] && w->near.bounds[row] == 0 && !w->zeros.dropped;
}

// The nearest of the row written r-th: from its slot, or for a full row
// from the rows at 0 or from its first's list, into `scratch`.
static int64_t written_entries(const nearest_walk *w, int64_t r, const uint64_t **entries, uint64_t *scratch)
{
    const nearest_state *s = &w->near;
    int64_t row = written_row(w, r);
    if (!s->full[row]) {
        *entries = nearest_row(s, row);
        return s->counts[row];
    }
    *entries = scratch;
    if (zero_full_row(w, row)) {
        int64_t m = zero_row(&w->zeros, row, scratch);
        to_input_rows(w, scratch, m);
        return m;
    }
    return full_row_nearest(w, w->full_ranks[r], row, scratch);
}

// The rows [r0, *r1) of the block after r0: as many as the writer's block
// holds, one at least; returns their bytes.
static int64_t text_block(const nearest_walk *w, int64_t r0, int64_t *r1)
{
    int64_t bytes = w->row_bytes[r0], r = r0 + 1, most = w->enc->tuning->writer_block_bytes;
    for (; r < w->n && bytes + w->row_bytes[r] <= most; r++)
        bytes += w->row_bytes[r];
    *r1 = r;
    return bytes;
}

// Looking up a million names at random is a miss in memory per line: the
// lines are put on the whole team, a block of rows at a time, each row at
// its place in the block, and the block written in one go. Each thread
// chooses its full rows in its own n entries of the scratch.
static void write_text(nearest_walk *w, FILE *stream, const int32_t *name_sizes, char *const *names,
                       const column_names *columns)
{
    int64_t n = w->n;
    int32_t team = std::min<int32_t>(w->threads, TILE_ROWS);
#pragma omp parallel num_threads(team) if (team > 1)
    {
        uint64_t *scratch = w->scratch + omp_get_thread_num() * n;
#pragma omp for schedule(dynamic, 64)
        for (int64_t r = 0; r < n; r++) {
            const uint64_t *entries = nullptr;
            int64_t m = written_entries(w, r, &entries, scratch);
            w->row_bytes[r] = lines_bytes(w, r, entries, m, name_sizes, columns);
        }
    }
    int64_t most = 0;
    for (int64_t r0 = 0, r1 = 0; r0 < n; r0 = r1)
        most = std::max(most, text_block(w, r0, &r1));
    block_layout layout = {0};
    size_t at_text = layout_part(&layout, (size_t)most);
    char *text = take_block(w->enc->account, &w->text_block, &layout) + at_text;
    for (int64_t r0 = 0, r1 = 0; r0 < n; r0 = r1) {
        int64_t bytes = text_block(w, r0, &r1), at = 0;
        // Each row's size becomes its place in the block.
        for (int64_t r = r0; r < r1; r++) {
            int64_t size = w->row_bytes[r];
            w->row_bytes[r] = at;
            at += size;
        }
#pragma omp parallel num_threads(team) if (team > 1)
        {
            uint64_t *scratch = w->scratch + omp_get_thread_num() * n;
#pragma omp for schedule(dynamic, 16)
            for (int64_t r = r0; r < r1; r++) {
                const uint64_t *entries = nullptr;
                int64_t m = written_entries(w, r, &entries, scratch);
                put_lines(w, text + w->row_bytes[r], r, entries, m, name_sizes, names, columns);
            }
        }
        fwrite(text, 1, (size_t)bytes, stream);
    }
    release_block(w->enc->account, &w->text_block);
}

static void write_nearest(nearest_walk *w, FILE *stream, const int32_t *name_sizes, char *const *names)
{
    const column_names columns = {name_sizes, names, 0};
    nearest_state *s = &w->near;
    int64_t n = w->n, fulls = 0;
    block_layout layout = {0};
    size_t at_bytes = layout_part(&layout, (size_t)n * sizeof(int64_t));
    size_t at_ranks = layout_part(&layout, (size_t)n * sizeof(int32_t));
    char *block = take_block(w->enc->account, &w->write_block, &layout);
    w->row_bytes = (int64_t *)(block + at_bytes);
    w->full_ranks = (int32_t *)(block + at_ranks);
    for (int64_t r = 0; r < n; r++)
        if (s->full[written_row(w, r)] && !zero_full_row(w, written_row(w, r))) {
            w->full_ranks[r] = (int32_t)fulls;
            w->listed[fulls++] = (int32_t)written_row(w, r);
        }
#pragma omp parallel for schedule(dynamic, 256) num_threads(w->threads) if (w->threads > 1)
    for (int64_t r = 0; r < n; r++)
        if (!s->full[r])
            to_input_rows(w, s->entries + r * s->cap, settle_nearest_row(s, r));
    if (fulls)
        choose_full_rows(w, fulls);
    write_text(w, stream, name_sizes, names, &columns);
}

void count_and_save_nearest(nearest_walk *w, FILE *stream, int64_t k, uint32_t max_dist, int32_t n,
                            const int32_t *name_sizes, char *const *names, int32_t threads)
{
    free_nearest_walk(w);
    w->n = n;
    w->threads = threads > 1 ? threads : 1;
    if (n < 2)
        return;
    take_listed_blocks(w);
    uint32_t threshold = std::min(first_threshold(w, k, max_dist), max_dist);
    start_nearest(&w->near, n, k, max_dist, n - 1, threshold, w->slot_limit);
    offer_bands(w, threshold);
    widen_short_rows(w, threshold);
    write_nearest(w, stream, name_sizes, names);
    free_nearest_walk(w);
}

// Each pair of a query and a reference is in one band row only, so each
// query's nearest are chosen from its whole row of references, the tiles
// stopping past max_dist.
void count_and_save_nearest_references(nearest_walk *w, FILE *stream, int64_t k, uint32_t max_dist,
                                       int32_t queries, const int32_t *query_name_sizes,
                                       char *const *query_names, int32_t references,
                                       const int32_t *reference_name_sizes, char *const *reference_names,
                                       int32_t threads)
{
    free_nearest_walk(w);
    int64_t n = (int64_t)queries + references;
    w->n = n;
    w->threads = threads > 1 ? threads : 1;
    if (queries < 1 || references < 1)
        return;
    take_listed_blocks(w);
    const column_names columns = {reference_name_sizes, reference_names, queries};
    band_feed *f = &w->feed;
    int64_t bands = start_band_feed(f, BAND_REFERENCES, max_dist, (int32_t)n, w->threads, queries);
    for (int64_t b = 0; b < bands; b++) {
        int64_t b0, b1;
        count_feed_band(f, b, &b0, &b1);
        for (int64_t g0 = b0; g0 < b1; g0 += TILE_ROWS) {
            int64_t count = std::min<int64_t>(TILE_ROWS, b1 - g0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(w->threads) if (w->threads > 1)
            for (int64_t j = 0; j < count; j++)
                w->chosen_counts[j] = nearest_choose_hits(f->band + (g0 + j - b0) * references, 0, references,
                                                          TILE_ROWS, f->hits + (g0 + j - b0) * f->sides, -1,
                                                          k, max_dist, w->scratch + j * n);
            for (int64_t j = 0; j < count; j++)
                write_lines(w, stream, g0 + j, w->scratch + j * n, w->chosen_counts[j], query_name_sizes,
                            query_names, &columns);
        }
    }
    free_nearest_walk(w);
}
