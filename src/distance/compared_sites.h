// The positions each pair of rows compares under a counting rule: under
// acgt both bytes are A, C, G, T or U (any case); under iupac neither byte
// stands for all four bases (N, a gap, any byte the rule does not know);
// under all, every position.
// Data flows: rows (a row_view, read while they are held, before the
// encoding lets them go) -> per row, its blanks (the positions it cannot
// compare with any row), as runs [start, end) or, where the runs would take
// more, as a bitmap of the row -> per pair, len minus the blanks of each
// plus those they share. To ask for one row against many, the row's blanks
// are first laid out as site_rank words (the blanks before each word), and
// each pair then costs two look-ups per run of the other row.
// A site_index holds the blanks of every row in two blocks on its account;
// a failed request fails the call through the account's guard, and
// free_site_index() then releases what is held.
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "base/stripes.h"

struct row_view;

struct site_row {
    int64_t at;     // first word of the row's runs or bitmap in data
    int64_t runs;   // -1: a bitmap of (len + 63) / 64 words
    int64_t blanks; // positions the row compares with no row
};

struct site_index {
    mem_account *account;
    int32_t n;
    int64_t len;
    int32_t rule;     // a count_rule; COUNT_ALL: no row has blanks
    site_row *rows;   // null under COUNT_ALL
    uint64_t *data;   // runs as pairs of words (start, end), bitmaps
    held_block table; // rows
    held_block block; // data
};

// Sixty-four positions of a row from a multiple of 64: bit b set where
// position b is a blank, and the blanks before the word.
struct site_rank {
    uint64_t bits;
    int64_t before;
};

// Empty, its blocks to be counted on account.
void init_site_index(site_index *x, mem_account *account);
// The blanks of the view's rows under the rule, on `threads` threads; any
// index held before is let go.
void index_sites(site_index *x, const row_view *rows, int32_t rule, int32_t threads);
// Safe in any state, and twice.
void free_site_index(site_index *x);
// An index handed from one process to others: its sizes, then the bytes
// of its two blocks, table and block.
struct site_header {
    int32_t n;
    int32_t rule;
    int64_t len;
    int64_t table_bytes;
    int64_t data_bytes;
};
void site_index_header(const site_index *x, site_header *h);
// On a process that receives one: the index released, then its blocks
// taken for the caller to fill, after which it answers as the sender's.
void take_site_index(site_index *x, const site_header *h);

// The positions rows i and j compare.
int64_t compared_sites(const site_index *x, int64_t i, int64_t j);

// site_rank words of one row: (len + 64) / 64, the last one past len.
static inline int64_t site_rank_words(const site_index *x)
{
    return x->len / STRIPE_COLUMNS + 1;
}
// Row r's blanks into ranks (site_rank_words of them).
void rank_sites(const site_index *x, int64_t r, site_rank *ranks);

static inline int64_t blanks_below(const site_rank *ranks, int64_t at)
{
    const site_rank *w = ranks + at / STRIPE_COLUMNS;
    return w->before + count_bits(w->bits & ((1ULL << (at % STRIPE_COLUMNS)) - 1));
}

// Blanks of row c that row r has too, r's laid out in ranks.
int64_t shared_bitmap_blanks(const site_index *x, const site_rank *ranks, int64_t c);

static inline int64_t shared_blanks(const site_index *x, const site_rank *ranks, int64_t c)
{
    const site_row *row = x->rows + c;
    if (row->runs < 0)
        return shared_bitmap_blanks(x, ranks, c);
    const uint64_t *run = x->data + row->at;
    int64_t shared = 0;
    for (int64_t k = 0; k < row->runs; k++)
        shared += blanks_below(ranks, (int64_t)run[2 * k + 1]) - blanks_below(ranks, (int64_t)run[2 * k]);
    return shared;
}

// The blanks of row r alone: whether pairs of it need its ranks.
static inline int64_t row_blanks(const site_index *x, int64_t r)
{
    return x->rows ? x->rows[r].blanks : 0;
}

// The positions rows r and c compare; ranks, row r's, are read only when
// both rows have blanks.
static inline int64_t ranked_compared_sites(const site_index *x, const site_rank *ranks, int64_t r, int64_t c)
{
    int64_t blanks_r = row_blanks(x, r), blanks_c = row_blanks(x, c);
    int64_t compared = x->len - blanks_r - blanks_c;
    if (blanks_r > 0 && blanks_c > 0)
        compared += shared_blanks(x, ranks, c);
    return compared;
}
