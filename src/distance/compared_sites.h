// The positions each pair of rows compares under a counting rule: under
// acgt both bytes are A, C, G, T or U (any case); under iupac neither byte
// stands for all four bases (N, a gap, any byte the rule does not know);
// under all, every position.
// Data flows: rows (a row_view, read while they are held, before the
// encoding lets them go) -> per row, its blanks (the positions it cannot
// compare with any row), as runs [start, end) or, where the runs would take
// more, as a bitmap of the row; its runs from the first position and to
// the last (a sequence's unread ends) apart from the others, and which of
// 64 equal sections of the alignment hold those others -> per pair, len
// minus the blanks of each plus those they share: the ends against the
// ends at once, and only where both have inner blanks in one section the
// inner runs of one row against those of the other in that section.
// A site_index holds the blanks of every row in two blocks on its account;
// a failed request fails the call through the account's guard, and
// free_site_index() then releases what is held.
#pragma once
#include <cstdint>

#include "base/memory.h"
#include "base/stripes.h"

struct row_view;

#define SITE_SECTIONS 64

// A row's data: its inner runs (all but the ends), two words each, and a
// run that starts past every position; then for each section k (and one
// past the last) the first of them that ends past the section's start, two
// to a word. Or its bitmap.
struct site_row {
    int64_t at;          // first word of the row's data
    int64_t runs;        // inner runs; -1: a bitmap of (len + 63) / 64 words
    int64_t blanks;      // positions the row compares with no row
    int64_t lead;        // blanks [0, lead); a bitmap: 0
    int64_t trail;       // blanks [len - trail, len); a bitmap: 0
    int64_t inner_start; // the first inner blank; len where none
    int64_t inner_end;   // past the last inner blank; 0 where none
    uint64_t blocks;     // bit k: the row has inner blanks in section k
};

struct site_index {
    mem_account *account;
    int32_t n;
    int64_t len;
    int32_t rule;          // a count_rule; COUNT_ALL: no row has blanks
    int32_t section_shift; // position p is in section p >> section_shift
    site_row *rows;        // null under COUNT_ALL
    uint64_t *data;
    held_block table; // rows
    held_block block; // data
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

// Blanks rows i and j share where either is a bitmap.
int64_t shared_bitmap_blanks(const site_index *x, int64_t i, int64_t j);

static inline int64_t row_blanks(const site_index *x, int64_t r)
{
    return x->rows ? x->rows[r].blanks : 0;
}

// Inner runs side by side, in each stretch of sections where both rows
// have inner blanks alone, from the first run of each that ends past its
// start.
static inline int64_t shared_inner_blanks(const site_index *x, const site_row *a, const site_row *b)
{
    const uint64_t *runs_a = x->data + a->at, *runs_b = x->data + b->at;
    const uint32_t *first_a = (const uint32_t *)(runs_a + 2 * a->runs + 2);
    const uint32_t *first_b = (const uint32_t *)(runs_b + 2 * b->runs + 2);
    int32_t shift = x->section_shift;
    int64_t shared = 0;
    for (uint64_t common = a->blocks & b->blocks; common;) {
        int32_t low = __builtin_ctzll(common);
        uint64_t past = ~(common >> low);
        int32_t high = past ? low + __builtin_ctzll(past) : SITE_SECTIONS;
        common = high < SITE_SECTIONS ? common & ~0ULL << high : 0;
        uint64_t from = (uint64_t)low << shift, to = (uint64_t)high << shift;
        int64_t i = first_a[low], j = first_b[low];
        while (runs_a[2 * i] < to && runs_b[2 * j] < to) {
            uint64_t start = runs_a[2 * i] > runs_b[2 * j] ? runs_a[2 * i] : runs_b[2 * j];
            uint64_t end_a = runs_a[2 * i + 1], end_b = runs_b[2 * j + 1];
            uint64_t end = end_a < end_b ? end_a : end_b;
            start = start > from ? start : from;
            end = end < to ? end : to;
            shared += end > start ? (int64_t)(end - start) : 0;
            i += end_a <= end_b;
            j += end_b <= end_a;
        }
    }
    return shared;
}

// Inner blanks of the row in [from, to).
int64_t inner_blanks_within(const site_index *x, const site_row *row, int64_t from, int64_t to);

static inline int64_t min_sites(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

// The ends of one row against the ends and the inner blanks of the other;
// an end meets the other's far end or inner blanks only where it is long.
static inline int64_t shared_run_blanks(const site_index *x, const site_row *a, const site_row *b)
{
    int64_t len = x->len;
    int64_t shared = min_sites(a->lead, b->lead) + min_sites(a->trail, b->trail);
    if (a->lead + b->trail > len)
        shared += a->lead + b->trail - len;
    if (b->lead + a->trail > len)
        shared += b->lead + a->trail - len;
    if (b->inner_start < a->lead)
        shared += inner_blanks_within(x, b, 0, a->lead);
    if (a->inner_start < b->lead)
        shared += inner_blanks_within(x, a, 0, b->lead);
    if (b->inner_end > len - a->trail)
        shared += inner_blanks_within(x, b, len - a->trail, len);
    if (a->inner_end > len - b->trail)
        shared += inner_blanks_within(x, a, len - b->trail, len);
    if (a->blocks & b->blocks)
        shared += shared_inner_blanks(x, a, b);
    return shared;
}

// The positions rows i and j compare.
static inline int64_t compared_sites(const site_index *x, int64_t i, int64_t j)
{
    if (!x->rows)
        return x->len;
    const site_row *a = x->rows + i, *b = x->rows + j;
    int64_t compared = x->len - a->blanks - b->blanks;
    if (a->blanks == 0 || b->blanks == 0)
        return compared;
    if (a->runs < 0 || b->runs < 0)
        return compared + shared_bitmap_blanks(x, i, j);
    return compared + shared_run_blanks(x, a, b);
}
