/*
 * Sorts the rows of an encoding by a bit key made from the columns where they leave row 0. Two
 * parallel passes read the planes of group 4: the first counts, per column, the rows that leave,
 * the second builds each row's key. Between them the threads' counts must be summed and the
 * columns ranked, as the keys depend on both. Row 0 is what both passes compare with and gets no
 * key.
 */
#include "distance/row_order.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "distance/engine_state.h"

struct row_key {
    uint64_t bits[ORDER_COLUMNS / 64];
    int32_t blank; // many columns of no one base: such rows go last
    int32_t row;
};

// A row with more blank kept columns than this share (1 / BLANK_SHARE)
// would make the union of any group it joins blank there too.
#define BLANK_SHARE 16

// Per column of block q, lane l of a row: bit set where its set is one base.
static inline uint64_t one_base(const uint64_t *row, int64_t q, int32_t lane)
{
    // The four planes of a block follow one another, PLANE_BLOCK_WORDS words each, so one lane's
    // words lie that far apart.
    const uint64_t *a = row + q * 4 * PLANE_BLOCK_WORDS + lane;
    uint64_t a0 = a[0], a1 = a[PLANE_BLOCK_WORDS], a2 = a[2 * PLANE_BLOCK_WORDS],
             a3 = a[3 * PLANE_BLOCK_WORDS];
    // The xor is set for three bases as well as for one, so `two` has to clear it: set 7 (A, C, G)
    // gives xor 1, and a0 & a1 removes it.
    uint64_t two = (a0 & a1) | (a0 & a2) | (a0 & a3) | (a1 & a2) | (a1 & a3) | (a2 & a3);
    return (a0 ^ a1 ^ a2 ^ a3) & ~two;
}

// The same where the one base is not row 0's.
static inline uint64_t other_base(const uint64_t *row, const uint64_t *first, int64_t q, int32_t lane)
{
    const uint64_t *a = row + q * 4 * PLANE_BLOCK_WORDS + lane, *z = first + q * 4 * PLANE_BLOCK_WORDS + lane;
    uint64_t differs = (a[0] ^ z[0]) | (a[PLANE_BLOCK_WORDS] ^ z[PLANE_BLOCK_WORDS]) |
                       (a[2 * PLANE_BLOCK_WORDS] ^ z[2 * PLANE_BLOCK_WORDS]) |
                       (a[3 * PLANE_BLOCK_WORDS] ^ z[3 * PLANE_BLOCK_WORDS]);
    return one_base(row, q, lane) & differs;
}

// A column splits the rows best where about as many leave row 0 as stay.
static int64_t split_size(int64_t leaving, int64_t n)
{
    // Row 0 is not among the n - 1. With n = 10, 3 leaving give min(3, 6) = 3, but 9 leaving give
    // 0: rows 1 to 9 all do the same.
    return std::min(leaving, n - 1 - leaving);
}

void similarity_order(const encoding *enc, int32_t *order, held_block *work, int32_t threads)
{
    const engine_state *e = &enc->engine;
    int64_t n = e->n;
    // Input order is the answer of the early return below, and order[0] is not written again after
    // this.
    for (int64_t r = 0; r < n; r++)
        order[r] = (int32_t)r;
    int64_t columns = e->group_columns[4];
    if (n < 3 || !e->planes || columns == 0)
        return;
    threads = threads < 1 ? 1 : threads;
    int64_t blocks = e->group_blocks[4], room = blocks * PLANE_BLOCK_COLUMNS;
    block_layout layout = {0};
    size_t at_counts = layout_part(&layout, (size_t)(threads * room) * sizeof(int64_t));
    size_t at_chosen = layout_part(&layout, (size_t)room * sizeof(int32_t));
    size_t at_best = layout_part(&layout, (size_t)room * sizeof(int64_t));
    size_t at_keys = layout_part(&layout, (size_t)n * sizeof(row_key));
    char *block = take_block(enc->account, work, &layout);
    int64_t *counts = (int64_t *)(block + at_counts);
    int32_t *rank = (int32_t *)(block + at_chosen);
    row_key *keys = (row_key *)(block + at_keys);
    int64_t *best = (int64_t *)(block + at_best);
    // Counters are only added to, and the array of a thread that got no rows is summed too, so all
    // start at zero.
    memset(counts, 0, (size_t)(threads * room) * sizeof(int64_t));
    const uint64_t *first = e->planes + e->group_offset[4];

#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int64_t *mine = counts + omp_get_thread_num() * room;
#pragma omp for schedule(dynamic, 256)
        for (int64_t r = 1; r < n; r++) {
            const uint64_t *row = e->planes + r * e->row_words + e->group_offset[4];
            for (int64_t q = 0; q < blocks; q++)
                for (int32_t lane = 0; lane < PLANE_BLOCK_WORDS; lane++)
                    for (uint64_t m = other_base(row, first, q, lane); m; m &= m - 1)
                        mine[q * PLANE_BLOCK_COLUMNS + lane * 64 + __builtin_ctzll(m)]++;
        }
    }
    for (int32_t t = 1; t < threads; t++)
        for (int64_t c = 0; c < room; c++)
            counts[c] += counts[t * room + c];

    // The chosen columns, the best split first; rank[c]: c's bit, or -1.
    int64_t splitting = 0;
    for (int64_t c = 0; c < columns; c++)
        if (split_size(counts[c], n) > 0)
            best[splitting++] = c;
    // Ties go to the lower column, so the choice does not hang on the number of threads.
    std::sort(best, best + splitting, [&](int64_t a, int64_t b) {
        int64_t sa = split_size(counts[a], n), sb = split_size(counts[b], n);
        return sa != sb ? sa > sb : a < b;
    });
    splitting = std::min<int64_t>(splitting, ORDER_COLUMNS);
    for (int64_t c = 0; c < room; c++)
        rank[c] = -1;
    for (int64_t k = 0; k < splitting; k++)
        rank[best[k]] = (int32_t)k;

#pragma omp parallel for schedule(dynamic, 256) num_threads(threads) if (threads > 1)
    for (int64_t r = 1; r < n; r++) {
        row_key *key = keys + r;
        memset(key->bits, 0, sizeof(key->bits));
        key->row = (int32_t)r;
        const uint64_t *row = e->planes + r * e->row_words + e->group_offset[4];
        int64_t blanks = 0;
        for (int64_t q = 0; q < blocks; q++)
            for (int32_t lane = 0; lane < PLANE_BLOCK_WORDS; lane++)
                blanks += __builtin_popcountll(~one_base(row, q, lane));
        // Padding counts as blank above, so room - columns is taken off. With 160 columns in a
        // room of 256, 106 blanks leave 10, and 10 * 16 is not above 160; 107 mark the row.
        key->blank = (blanks - (room - columns)) * BLANK_SHARE > columns;
        for (int64_t q = 0; q < blocks; q++)
            for (int32_t lane = 0; lane < PLANE_BLOCK_WORDS; lane++)
                for (uint64_t m = other_base(row, first, q, lane); m; m &= m - 1) {
                    int32_t k = rank[q * PLANE_BLOCK_COLUMNS + lane * 64 + __builtin_ctzll(m)];
                    // Rank 70 sets bit 57 of word 1: better splits take higher bits, so comparing
                    // words as numbers from word 0 on weighs them first.
                    if (k >= 0)
                        key->bits[k / 64] |= 1ULL << (63 - k % 64);
                }
    }
    // keys[0] is never filled, so it must stay out of the sort.
    std::sort(keys + 1, keys + n, [](const row_key &a, const row_key &b) {
        if (a.blank != b.blank)
            return a.blank < b.blank;
        for (int32_t w = 0; w < ORDER_COLUMNS / 64; w++)
            if (a.bits[w] != b.bits[w])
                return a.bits[w] < b.bits[w];
        return a.row < b.row;
    });
    for (int64_t k = 1; k < n; k++)
        order[k] = keys[k].row;
}
