#include "distance/nearest.h"

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "distance/engine_terms.h"

// Room for the k nearest and as many again, so that a slot is pruned once
// in k offers at most, plus a margin for the ties of small k.
#define SLOT_MARGIN 32
// Samples of an epidemic have hundreds of neighbours tied at a difference
// or two, and a row whose slot overflows is counted again alone: slots
// hold this many where the budget allows, half the budget at most.
#define SLOT_TIES 512
#define SLOTS_BUDGET_BYTES ((int64_t)128 << 20)
// However many rows there are, a slot may take this many entries: past a
// few hundred thousand genomes most rows have more ties than a budget of
// the bytes above would give them.
#define SLOT_FLOOR 128
// Full rows' bits are mapped, touched only as rows take them: at most
// this many bytes of them.
#define MARKS_BUDGET_BYTES ((int64_t)2 << 30)

void init_nearest(nearest_state *s, mem_account *account)
{
    memset(s, 0, sizeof(*s));
    s->account = account;
}

void free_nearest(nearest_state *s)
{
    if (s->account) {
        release_block(s->account, &s->block);
        release_block(s->account, &s->limit_block);
        if (s->mark_block.data)
            mem_unmap(s->account, s->mark_block.data, s->mark_block.bytes);
    }
    s->mark_block = held_block{nullptr, 0};
    s->marks = nullptr;
    s->full_marks = nullptr;
    s->mark_room = s->marks_taken = 0;
    s->groups = nullptr;
    s->limits = nullptr;
    s->entries = nullptr;
    s->counts = nullptr;
    s->bounds = nullptr;
    s->full = nullptr;
    s->full_from = nullptr;
    s->full_to = nullptr;
}

void start_nearest(nearest_state *s, int64_t rows, int64_t k, uint32_t max_dist, int64_t columns,
                   uint32_t bound, int64_t slot_limit)
{
    free_nearest(s);
    s->rows = rows;
    s->k = k;
    s->max_dist = max_dist;
    int64_t cap = k < (INT64_MAX - SLOT_MARGIN) / 2 ? 2 * k + SLOT_MARGIN : INT64_MAX;
    int64_t budget = std::max<int64_t>(SLOT_FLOOR, SLOTS_BUDGET_BYTES / (int64_t)sizeof(uint64_t) /
                                                       std::max<int64_t>(rows, 1));
    cap = std::min(std::max(cap, std::min<int64_t>(SLOT_TIES, budget / 2)), budget);
    cap = std::min(cap, columns);
    if (slot_limit > 0)
        cap = std::min(cap, slot_limit);
    s->cap = std::max<int64_t>(cap, 1);
    block_layout layout = {0};
    size_t at_entries = layout_part(&layout, (size_t)(rows * s->cap) * sizeof(uint64_t));
    size_t at_counts = layout_part(&layout, (size_t)rows * sizeof(int64_t));
    size_t at_bounds = layout_part(&layout, (size_t)rows * sizeof(uint32_t));
    size_t at_full = layout_part(&layout, (size_t)rows);
    size_t at_from = layout_part(&layout, (size_t)rows * sizeof(int32_t));
    size_t at_to = layout_part(&layout, (size_t)rows * sizeof(int32_t));
    size_t at_marks = layout_part(&layout, (size_t)rows * sizeof(int32_t));
    char *block = take_block(s->account, &s->block, &layout);
    s->entries = (uint64_t *)(block + at_entries);
    s->counts = (int64_t *)(block + at_counts);
    s->bounds = (uint32_t *)(block + at_bounds);
    s->full = (uint8_t *)(block + at_full);
    s->full_from = (int32_t *)(block + at_from);
    s->full_to = (int32_t *)(block + at_to);
    s->full_marks = (int32_t *)(block + at_marks);
    s->mark_words = (columns + 1 + FULL_MARK_COLUMNS * 64 - 1) / (FULL_MARK_COLUMNS * 64);
    s->mark_room = std::min<int64_t>(rows, MARKS_BUDGET_BYTES / (s->mark_words * (int64_t)sizeof(uint64_t)));
    s->mark_block.bytes = (size_t)(s->mark_room * s->mark_words) * sizeof(uint64_t);
    if (s->mark_block.bytes)
        s->mark_block.data = (char *)mem_map(s->account, s->mark_block.bytes);
    s->marks = (uint64_t *)s->mark_block.data;
    for (int64_t r = 0; r < rows; r++)
        reset_nearest_row(s, r, bound);
}

void group_nearest(nearest_state *s, const int32_t *groups, int64_t count)
{
    release_block(s->account, &s->limit_block);
    s->groups = groups;
    s->limits = nullptr;
    if (!groups)
        return;
    block_layout layout = {0};
    size_t at = layout_part(&layout, (size_t)count * sizeof(uint32_t));
    s->limits = (uint32_t *)(take_block(s->account, &s->limit_block, &layout) + at);
    memset(s->limits, 0xff, (size_t)count * sizeof(uint32_t));
    for (int64_t r = 0; r < s->rows; r++)
        s->limits[groups[r]] = std::min(s->limits[groups[r]], s->bounds[r]);
}

const uint32_t *nearest_limits(const nearest_state *s)
{
    return s->groups ? s->limits : s->bounds;
}

// Threads lower the limit of one group from its rows at once.
static void lower_limit(uint32_t *limit, uint32_t bound)
{
    uint32_t old = __atomic_load_n(limit, __ATOMIC_RELAXED);
    while (bound < old &&
           !__atomic_compare_exchange_n(limit, &old, bound, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        ;
}

void reset_nearest_row(nearest_state *s, int64_t r, uint32_t bound)
{
    s->counts[r] = 0;
    s->full[r] = 0;
    s->full_from[r] = INT32_MAX;
    s->full_to[r] = 0;
    s->full_marks[r] = -1;
    s->bounds[r] = std::min(bound, s->max_dist);
}

static uint32_t distance_of(uint64_t entry)
{
    return (uint32_t)(entry >> 32);
}

// Keeps the entries within the k-th distance, at the front; returns how
// many.
static int64_t keep_nearest(uint64_t *e, int64_t m, int64_t k, uint32_t *kth)
{
    std::nth_element(e, e + (k - 1), e + m);
    uint32_t d = distance_of(e[k - 1]);
    int64_t kept = 0;
    for (int64_t i = 0; i < m; i++)
        if (distance_of(e[i]) <= d)
            e[kept++] = e[i];
    *kth = d;
    return kept;
}

void prune_nearest_slot(nearest_state *s, int64_t r)
{
    // A slot no larger than k cannot tell its k-th distance from the rest:
    // the row is chosen again within max_dist, past what was offered, from
    // every column.
    if (s->k >= s->cap) {
        s->full[r] = 1;
        s->bounds[r] = s->max_dist;
        s->full_from[r] = 0;
        s->full_to[r] = INT32_MAX;
        return;
    }
    uint32_t kth = 0;
    uint64_t *e = s->entries + r * s->cap;
    s->counts[r] = keep_nearest(e, s->counts[r], s->k, &kth);
    s->bounds[r] = kth;
    if (s->groups)
        lower_limit(&s->limits[s->groups[r]], kth);
    s->full[r] = s->counts[r] == s->cap;
    if (s->full[r]) {
        int64_t mark = __atomic_fetch_add(&s->marks_taken, 1, __ATOMIC_RELAXED);
        s->full_marks[r] = mark < s->mark_room ? (int32_t)mark : -1;
    }
    // Every offer within the bound so far is in the slot: bounds only fall.
    for (int64_t i = 0; s->full[r] && i < s->counts[r]; i++)
        widen_full_row(s, r, (int64_t)(e[i] & 0xffffffffu));
}

void take_row_candidates(nearest_state *s, int64_t r, const int32_t *counters, int64_t from, int64_t to,
                         int64_t skip)
{
    const uint32_t *v = (const uint32_t *)counters;
    for (int64_t c = from; c < to; c++)
        if (v[c] <= s->bounds[r] && c != skip)
            take_candidate(s, r, c, v[c]);
}

void take_row_hits(nearest_state *s, int64_t r, const int32_t *counters, const uint8_t *hits, int64_t run,
                   int64_t from, int64_t to)
{
    for_hit_runs(hits, run, from, to,
                 [&](int64_t c0, int64_t c1) { take_row_candidates(s, r, counters, c0, c1, -1); });
}

void take_column_candidates(nearest_state *s, const int32_t *band, int64_t stride, const uint8_t *hits,
                            int64_t sides, int64_t run, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    for (int64_t r = r0; r < r1 && r + 1 < c1; r++) {
        const uint32_t *v = (const uint32_t *)band + (r - r0) * stride;
        for_hit_runs(hits + (r - r0) * sides, run, std::max(c0, r + 1), c1, [&](int64_t from, int64_t to) {
            for (int64_t c = from; c < to; c++)
                if (v[c] <= s->bounds[c])
                    take_candidate(s, c, r, v[c]);
        });
    }
}

int32_t nearest_row_status(const nearest_state *s, int64_t r, uint32_t offered)
{
    if (s->full[r])
        return NEAREST_FULL;
    if (s->counts[r] < s->k && offered < s->max_dist)
        return NEAREST_SHORT;
    return NEAREST_KNOWN;
}

static int64_t sort_nearest(uint64_t *e, int64_t m, int64_t k)
{
    if (m > k) {
        uint32_t kth = 0;
        m = keep_nearest(e, m, k, &kth);
    }
    std::sort(e, e + m);
    return m;
}

int64_t settle_nearest_row(nearest_state *s, int64_t r)
{
    s->counts[r] = sort_nearest(s->entries + r * s->cap, s->counts[r], s->k);
    return s->counts[r];
}

const uint64_t *nearest_row(const nearest_state *s, int64_t r)
{
    return s->entries + r * s->cap;
}

static int64_t collect_within(const uint32_t *v, int64_t from, int64_t to, int64_t skip, uint32_t bound,
                              uint64_t *scratch, int64_t m)
{
    for (int64_t c = from; c < to; c++)
        if (v[c] <= bound && c != skip)
            scratch[m++] = (uint64_t)v[c] << 32 | (uint64_t)c;
    return m;
}

int64_t nearest_choose_hits(const int32_t *counters, int64_t from, int64_t to, int64_t run,
                            const uint8_t *hits, int64_t skip, int64_t k, uint32_t bound, uint64_t *scratch)
{
    int64_t m = 0;
    for (int64_t t = 0; from + t * run < to; t++)
        if (hits[t])
            m = collect_within((const uint32_t *)counters, from + t * run, std::min(to, from + (t + 1) * run),
                               skip, bound, scratch, m);
    return sort_nearest(scratch, m, k);
}
