/*
 * Groups rows into clusters at several thresholds at once: two rows share a cluster when a chain
 * of pairs within the threshold links them. Each threshold has its own union-find forest in
 * parents. Bands of counters come from the band feed one at a time, and a team of threads joins
 * their near pairs without locks. After the last band the forests are turned in place into cluster
 * numbers and written as a tab-separated table. Thresholds must be ascending, with at least one
 * given.
 */
#include "distance/clusters.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/memory.h"
#include "base/progress_hooks.h"
#include "distance/band_feed.h"
#include "distance/engine.h"
#include "distance/table_text.h"

void init_clusters(cluster_state *s, encoding *enc)
{
    memset(s, 0, sizeof(*s));
    s->account = enc->account;
    init_band_feed(&s->feed, enc);
}

void free_clusters(cluster_state *s)
{
    free_band_feed(&s->feed);
    if (s->account)
        release_block(s->account, &s->block);
    s->thresholds = nullptr;
    s->parents = nullptr;
}

void start_clusters(cluster_state *s, int64_t n, const uint32_t *thresholds, int32_t count)
{
    release_block(s->account, &s->block);
    s->n = n;
    s->count = count;
    block_layout layout = {0};
    size_t at_thresholds = layout_part(&layout, (size_t)count * sizeof(uint32_t));
    size_t at_parents = layout_part(&layout, (size_t)(n * count) * sizeof(int32_t));
    // order has to be set before this call, as it decides whether firsts gets any room.
    size_t at_firsts = layout_part(&layout, s->order ? (size_t)n * sizeof(int32_t) : 0);
    char *block = take_block(s->account, &s->block, &layout);
    s->thresholds = (uint32_t *)(block + at_thresholds);
    s->parents = (int32_t *)(block + at_parents);
    s->firsts = s->order ? (int32_t *)(block + at_firsts) : nullptr;
    memcpy(s->thresholds, thresholds, (size_t)count * sizeof(uint32_t));
    for (int32_t t = 0; t < count; t++)
        for (int64_t r = 0; r < n; r++)
            s->parents[t * n + r] = (int32_t)r;
}

// Parents only ever move to smaller rows of the same set, so a thread
// reading a stale parent still walks towards the root.
static int32_t find_root(int32_t *parents, int32_t x)
{
    // Each step also points x at its grandparent, which shortens later walks: with 7 -> 5 -> 2, a
    // walk from 7 links 7 to 2 and goes on from 2. A failed exchange needs no retry, since g is an
    // ancestor either way.
    for (;;) {
        int32_t p = __atomic_load_n(&parents[x], __ATOMIC_RELAXED);
        if (p == x)
            return x;
        int32_t g = __atomic_load_n(&parents[p], __ATOMIC_RELAXED);
        if (g != p)
            __atomic_compare_exchange_n(&parents[x], &p, g, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        x = g;
    }
}

// The larger root goes under the smaller; a root another thread has just
// linked is found again.
static void join(int32_t *parents, int32_t a, int32_t b)
{
    for (;;) {
        a = find_root(parents, a);
        b = find_root(parents, b);
        if (a == b)
            return;
        if (a > b) {
            int32_t t = a;
            a = b;
            b = t;
        }
        // The link holds only if b is still its own parent; otherwise its new link would be
        // overwritten and a join lost. Linking larger to smaller also rules out cycles between
        // threads.
        int32_t expected = b;
        if (__atomic_compare_exchange_n(&parents[b], &expected, a, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
}

// The loop shares its rows among the team of the caller's parallel region, so every thread of the
// team must make this call. Its closing barrier means all joins of the band are done on return.
void join_band_pairs(cluster_state *s, const int32_t *band, const uint8_t *hits, int64_t sides, int64_t b0,
                     int64_t b1)
{
    int64_t n = s->n;
    int32_t count = s->count;
    uint32_t largest = s->thresholds[count - 1];
#pragma omp for schedule(dynamic, 1)
    for (int64_t r = b0; r < b1; r++) {
        const uint32_t *row = (const uint32_t *)band + (r - b0) * n;
        for_hit_runs(hits + (r - b0) * sides, TILE_ROWS, r + 1, n, [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; c++) {
                uint32_t d = row[c];
                if (d > largest)
                    continue;
                // With thresholds 2, 5 and 10, a distance of 4 joins the pair at 10 and 5 and
                // stops at 2; this early stop relies on the ascending order.
                for (int32_t th = count - 1; th >= 0 && d <= s->thresholds[th]; th--)
                    join(s->parents + th * n, (int32_t)r, (int32_t)c);
            }
        });
    }
}

// Meaningful only until number_clusters runs, which replaces the parents with cluster numbers.
int32_t cluster_root(const cluster_state *s, int32_t t, int64_t r)
{
    return find_root(s->parents + t * s->n, (int32_t)r);
}

// Roots become their cluster's number in place: a root is the first row
// of its set, so it is numbered before any other member is read.
static void number_clusters(cluster_state *s)
{
    int64_t n = s->n;
    for (int32_t t = 0; t < s->count; t++) {
        int32_t *p = s->parents + t * n;
        for (int64_t r = 0; r < n; r++)
            p[r] = find_root(p, (int32_t)r);
        // Rows in another order: each input row's parent becomes the first
        // input row of its set, which is a root in input order.
        if (s->order) {
            // order[r] is the input row of row r. With order 2, 0, 1 and roots 0, 0, 2, the sets'
            // first input rows are 0 and 1, so p becomes 0, 1, 0 by input row. The result goes
            // through firsts because writing p directly would destroy roots still to be read.
            for (int64_t r = 0; r < n; r++)
                s->firsts[r] = INT32_MAX;
            for (int64_t r = 0; r < n; r++)
                s->firsts[p[r]] = std::min(s->firsts[p[r]], s->order[r]);
            for (int64_t r = 0; r < n; r++)
                s->firsts[r] = s->firsts[p[r]];
            for (int64_t r = 0; r < n; r++)
                p[s->order[r]] = s->firsts[r];
        }
        int32_t next = 0;
        // Roots 0, 0, 2, 0 become clusters 1, 1, 2, 1. The ascending order matters, as p[p[r]]
        // must already hold a number.
        for (int64_t r = 0; r < n; r++)
            p[r] = p[r] == r ? ++next : p[p[r]];
    }
}

static void write_table(const cluster_state *s, FILE *stream, const int32_t *name_sizes, char *const *names)
{
    char cell[24];
    fputs("name", stream);
    for (int32_t t = 0; t < s->count; t++) {
        cell[0] = '\t';
        fwrite(cell, 1, (size_t)(put_decimal(cell + 1, s->thresholds[t]) - cell), stream);
    }
    fputc('\n', stream);
    for (int64_t r = 0; r < s->n; r++) {
        // A name's size counts one byte past its text, which is left out.
        fwrite(names[r], 1, (size_t)(name_sizes[r] - 1), stream);
        for (int32_t t = 0; t < s->count; t++) {
            cell[0] = '\t';
            fwrite(cell, 1, (size_t)(put_decimal(cell + 1, (uint32_t)s->parents[t * s->n + r]) - cell),
                   stream);
        }
        fputc('\n', stream);
    }
}

void count_and_save_clusters(cluster_state *s, FILE *stream, const uint32_t *thresholds, int32_t count,
                             int32_t n, const int32_t *name_sizes, char *const *names, int32_t threads)
{
    start_clusters(s, n, thresholds, count);
    band_feed *f = &s->feed;
    // Rows joined at the smallest threshold are joined at every one: their
    // pairs are not counted again.
    int64_t bands =
        n > 1 ? start_band_feed(f, BAND_AFTER, thresholds[count - 1], n, threads, 0, s->parents) : 0;
    const qm_progress *progress = f->enc->progress;
    progress_start(progress, "Computing distances");
    for (int64_t k = 0; k < bands; k++) {
        int64_t b0 = 0, b1 = 0;
        count_feed_band(f, k, &b0, &b1);
#pragma omp parallel num_threads(f->threads) if (f->threads > 1)
        // The region ends before the next band is counted, since that overwrites the buffer being
        // read here.
        join_band_pairs(s, f->band, f->hits, f->sides, b0, b1);
        progress_update(progress, k + 1, bands);
    }
    progress_end(progress);
    free_band_feed(f);
    number_clusters(s);
    write_table(s, stream, name_sizes, names);
}
