/*
 * Builds, for each row, the list of other rows at distance 0, from counters that are read band by
 * band. After start_zero_pairs, take_zero_row may run in parallel over a band's rows,
 * keep_zero_band packs that band before the scratch is used again, and settle_zero_pairs derives
 * the earlier columns once all bands are in. zero_row then joins both halves. Once dropped is set,
 * the taking, keeping and settling steps return at once until the next start.
 */
#include "distance/zero_pairs.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "distance/engine_terms.h"

// Pairs kept at most, each once in a later list and once in an earlier
// one: 4 bytes each way. A million SARS-CoV-2 genomes have about half a
// billion pairs at 0.
#define ZERO_BUDGET_PAIRS ((int64_t)800 << 20)

void init_zero_pairs(zero_pairs *z, mem_account *account)
{
    memset(z, 0, sizeof(*z));
    z->account = account;
}

static void release_bands(zero_pairs *z)
{
    // The test of band_blocks lets this run on a zero_pairs that was never started.
    for (int64_t k = 0; z->band_blocks && k < z->bands; k++)
        release_block(z->account, &z->band_blocks[k]);
    z->total = 0;
}

void free_zero_pairs(zero_pairs *z)
{
    // No account means there is nothing to give back.
    if (!z->account)
        return;
    // The bands' block handles lie inside z->block, so they must be released before it.
    release_bands(z);
    release_block(z->account, &z->before_block);
    release_block(z->account, &z->block);
    z->after = nullptr;
    z->after_counts = nullptr;
    z->band_blocks = nullptr;
    z->before_starts = nullptr;
    z->before = nullptr;
    z->scratch = nullptr;
    z->bands = 0;
}

void start_zero_pairs(zero_pairs *z, int64_t n, int64_t bands, int64_t band_rows, int64_t budget)
{
    free_zero_pairs(z);
    z->n = n;
    z->dropped = false;
    z->budget = budget > 0 ? budget : ZERO_BUDGET_PAIRS;
    block_layout layout = {0};
    size_t at_after = layout_part(&layout, (size_t)n * sizeof(int32_t *));
    size_t at_counts = layout_part(&layout, (size_t)n * sizeof(int32_t));
    size_t at_bands = layout_part(&layout, (size_t)bands * sizeof(held_block));
    size_t at_starts = layout_part(&layout, (size_t)(n + 1) * sizeof(int64_t));
    // A row may be at 0 with nearly all others, so each band row gets n places of its own and
    // threads need no lock.
    size_t at_scratch = layout_part(&layout, (size_t)(band_rows * n) * sizeof(int32_t));
    char *block = take_block(z->account, &z->block, &layout);
    z->after = (int32_t **)(block + at_after);
    z->after_counts = (int32_t *)(block + at_counts);
    z->band_blocks = (held_block *)(block + at_bands);
    z->before_starts = (int64_t *)(block + at_starts);
    z->scratch = (int32_t *)(block + at_scratch);
    memset(z->after_counts, 0, (size_t)n * sizeof(int32_t));
    for (int64_t r = 0; r < n; r++)
        z->after[r] = nullptr;
    for (int64_t k = 0; k < bands; k++)
        z->band_blocks[k] = held_block{nullptr, 0};
    // Set only after each band's handle is empty, so a release never walks unset ones.
    z->bands = bands;
}

void take_zero_row(zero_pairs *z, int64_t r, int64_t b0, const int32_t *counters, const uint8_t *hits,
                   int64_t run)
{
    if (z->dropped)
        return;
    int32_t *out = z->scratch + (r - b0) * z->n;
    int64_t m = 0;
    // Starting at r + 1 leaves out the row itself and takes each pair once. A marked tile may also
    // hold counters above 0, so each is still tested.
    for_hit_runs(hits, run, r + 1, z->n, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; c++)
            if (counters[c] == 0)
                out[m++] = (int32_t)c;
    });
    z->after_counts[r] = (int32_t)m;
}

void keep_zero_band(zero_pairs *z, int64_t k, int64_t b0, int64_t b1)
{
    if (z->dropped)
        return;
    int64_t sum = 0;
    for (int64_t r = b0; r < b1; r++)
        sum += z->after_counts[r];
    // The rows' pointers stay null here, which is fine as their counts of 0 keep them from being
    // read.
    if (sum == 0)
        return;
    // Exactly the budget is still kept: with a budget of 10 and 8 held, a band of 2 fits and one
    // of 3 drops everything. The after pointers then lead to released blocks, so dropped must be
    // tested before any list is read.
    if (z->total + sum > z->budget) {
        release_bands(z);
        z->dropped = true;
        return;
    }
    block_layout layout = {0};
    size_t at = layout_part(&layout, (size_t)sum * sizeof(int32_t));
    int32_t *columns = (int32_t *)(take_block(z->account, &z->band_blocks[k], &layout) + at);
    for (int64_t r = b0; r < b1; r++) {
        memcpy(columns, z->scratch + (r - b0) * z->n, (size_t)z->after_counts[r] * sizeof(int32_t));
        z->after[r] = columns;
        columns += z->after_counts[r];
    }
    z->total += sum;
}

void settle_zero_pairs(zero_pairs *z, int32_t threads)
{
    if (z->dropped)
        return;
    int64_t n = z->n;
    int64_t *starts = z->before_starts;
    memset(starts, 0, (size_t)(n + 1) * sizeof(int64_t));
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads) if (threads > 1)
    // Row c is counted at c + 1, so the running sum turns counts into starts. Pairs (0,1), (0,2)
    // and (1,2) give 0, 0, 1, 2 and then 0, 0, 1, 3: row 2 owns places 1 and 2.
    for (int64_t r = 0; r < n; r++)
        for (int32_t i = 0; i < z->after_counts[r]; i++)
            __atomic_fetch_add(&starts[z->after[r][i] + 1], 1, __ATOMIC_RELAXED);
    for (int64_t r = 0; r < n; r++)
        starts[r + 1] += starts[r];
    block_layout layout = {0};
    size_t at = layout_part(&layout, (size_t)z->total * sizeof(int32_t));
    z->before = (int32_t *)(take_block(z->account, &z->before_block, &layout) + at);
    // Each row's list filled from its end, its start left where it was.
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads) if (threads > 1)
    for (int64_t r = 0; r < n; r++)
        for (int32_t i = 0; i < z->after_counts[r]; i++) {
            int32_t c = z->after[r][i];
            // Each subtraction yields a different place, so threads can fill one row's list
            // together without a lock.
            int64_t at_end = __atomic_sub_fetch(&starts[c + 1], 1, __ATOMIC_RELAXED);
            z->before[at_end] = (int32_t)r;
        }
    // Each row's end has come down to its start.
    for (int64_t r = 0; r < n; r++)
        starts[r] = starts[r + 1];
    // The last end was lowered to a start as well, so it is set again from the total.
    starts[n] = z->total;
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads) if (threads > 1)
    // Threads reach the pairs in varying order, so each list is sorted to be ascending.
    for (int64_t r = 0; r < n; r++)
        std::sort(z->before + starts[r], z->before + starts[r + 1]);
}

int64_t zero_row(const zero_pairs *z, int64_t r, uint64_t *out)
{
    // Earlier columns are all below r and later ones above it, so joining the two sorted halves
    // needs no merge.
    int64_t m = 0;
    for (int64_t i = z->before_starts[r]; i < z->before_starts[r + 1]; i++)
        out[m++] = (uint64_t)(uint32_t)z->before[i];
    for (int32_t i = 0; i < z->after_counts[r]; i++)
        out[m++] = (uint64_t)(uint32_t)z->after[r][i];
    return m;
}
