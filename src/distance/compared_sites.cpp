/*
 * Finds each row's blanks, the bytes that the counting rule maps to all bases, and stores them as
 * runs or as a bitmap, so that later counts need not read the rows again. Row 0's blanks are
 * masked first; one pass over the rows counts runs, the layout then picks each row's form and
 * offset, and a second pass writes the data. That order is fixed, as each step reads what the one
 * before it set. Under COUNT_ALL, or without rows or columns, no tables are made.
 */
#include "distance/compared_sites.h"

#include <omp.h>

#include <cstring>

#include "alignment/row_view.h"
#include "distance/engine_terms.h"

// Rows scanned together, a window of stripes at a time, so that row 0's
// window is read once for all of them.
#define SITE_BLOCK_ROWS 32
#define SITE_WINDOW_STRIPES 16

void init_site_index(site_index *x, mem_account *account)
{
    // The zeroed blocks matter: index_sites and take_site_index both begin by releasing what the
    // index holds.
    memset(x, 0, sizeof(*x));
    x->account = account;
}

void free_site_index(site_index *x)
{
    release_block(x->account, &x->table);
    release_block(x->account, &x->block);
    x->rows = nullptr;
    x->data = nullptr;
    x->n = 0;
    x->len = 0;
}

static int64_t bitmap_words(int64_t len)
{
    return (len + STRIPE_COLUMNS - 1) / STRIPE_COLUMNS;
}

// What the scans of the rows share: which bytes are blanks, and row 0's
// blanks of each stripe, none past len.
struct site_scan {
    const row_view *v;
    uint8_t blank[256];
    uint64_t *base_blanks;
    int64_t stripes;
};

// One row being scanned: in the first pass its runs and blanks are
// counted; in the second its runs or its bitmap are written from out on.
struct site_cursor {
    int64_t runs;
    int64_t blanks;
    uint64_t carry; // 1: the position before the stripe is a blank
    uint64_t *out;
    bool write;
    bool bitmap;
};

// A row's bytes that equal row 0's have row 0's blanks.
static inline uint64_t blank_mask(const site_scan *s, const unsigned char *bytes, const unsigned char *base,
                                  uint64_t base_mask)
{
    uint64_t d = differing_bytes(bytes, base);
    // Only differing bytes are looked up. The padding past len equals row 0's, so it can add no
    // blank.
    uint64_t m = base_mask & ~d;
    for (; d; d &= d - 1) {
        int32_t b = __builtin_ctzll(d);
        m |= (uint64_t)s->blank[bytes[b]] << b;
    }
    return m;
}

static inline void take_stripe(site_cursor *c, int64_t stripe, uint64_t m)
{
    // Bit b of before tells whether position b - 1 is a blank. For m = 0110 and no carry, before
    // is 1100: one run starts, at bit 1, and the changes at bits 1 and 3 give the run [1, 3).
    uint64_t before = m << 1 | c->carry;
    if (!c->write) {
        c->runs += count_bits(m & ~before);
        c->blanks += count_bits(m);
    } else if (c->bitmap) {
        c->out[stripe] = m;
    } else {
        // Each change from the position before is a run's start or end.
        for (uint64_t t = m ^ before; t; t &= t - 1) {
            int32_t b = __builtin_ctzll(t);
            *c->out++ = (uint64_t)(stripe * STRIPE_COLUMNS + b);
        }
    }
    c->carry = m >> 63;
}

static uint64_t sections_of(const site_index *x, int64_t start, int64_t end)
{
    // The end is exclusive and the run must not be empty: with a shift of 2, [5, 9) touches
    // sections 1 to 2.
    int64_t low = start >> x->section_shift, high = (end - 1) >> x->section_shift;
    return (~0ULL << low) & (~0ULL >> (SITE_SECTIONS - 1 - high));
}

// Data words of a row of runs past the runs themselves: its first run of
// each section and of one past the last, two to a word.
#define SECTION_WORDS ((SITE_SECTIONS + 2) / 2)
// A run past every position ends a row's inner runs.
#define END_RUN_WORDS 2

// The ends taken out of the runs; the inner ones moved to the start of
// the row's data, its sections' first runs after them.
static void finish_row(const site_index *x, site_row *row)
{
    row->lead = row->trail = row->inner_start = 0;
    // A bitmap row keeps this whole range as its inner part, with no lead or trail.
    row->inner_end = x->len;
    row->blocks = 0;
    if (row->runs < 0)
        return;
    uint64_t *runs = x->data + row->at;
    int64_t count = row->runs, from = 0;
    // An inner range that starts past its end is empty; it stands unless an inner run is found
    // below.
    row->inner_start = x->len;
    row->inner_end = 0;
    if (count == 0)
        return;
    if (runs[0] == 0) {
        row->lead = (int64_t)runs[1];
        from = 1;
    }
    // The test against from keeps a single run over the whole row from counting as both lead and
    // trail.
    if (count > from && (int64_t)runs[2 * count - 1] == x->len) {
        row->trail = x->len - (int64_t)runs[2 * count - 2];
        count--;
    }
    count -= from;
    memmove(runs, runs + 2 * from, (size_t)count * 2 * sizeof(uint64_t));
    row->runs = count;
    if (count == 0)
        return;
    row->inner_start = (int64_t)runs[0];
    row->inner_end = (int64_t)runs[2 * count - 1];
    // With the largest possible start, this run stops the loop of inner_blanks_within, which does
    // not compare k with the number of runs.
    runs[2 * count] = runs[2 * count + 1] = UINT64_MAX;
    uint32_t *first = (uint32_t *)(runs + 2 * count + END_RUN_WORDS);
    int64_t i = 0;
    for (int64_t k = 0; k <= SITE_SECTIONS; k++) {
        // first[k] is the first run that ends after section k starts, or count if there is none.
        // With a shift of 2 and the runs [1, 3) and [6, 9), first[0] is 0, first[1] and first[2]
        // are 1, and first[3] is 2.
        while (i < count && (int64_t)runs[2 * i + 1] <= k << x->section_shift)
            i++;
        first[k] = (uint32_t)i;
    }
    for (int64_t k = 0; k < count; k++)
        row->blocks |= sections_of(x, (int64_t)runs[2 * k], (int64_t)runs[2 * k + 1]);
}

static void scan_block(site_index *x, const site_scan *s, int32_t first, int32_t end, bool write)
{
    site_cursor cursors[SITE_BLOCK_ROWS];
    for (int32_t r = first; r < end; r++) {
        site_cursor *c = &cursors[r - first];
        memset(c, 0, sizeof(*c));
        c->write = write;
        if (write) {
            c->bitmap = x->rows[r].runs < 0;
            c->out = x->data + x->rows[r].at;
        }
    }
    unsigned char pad[SITE_WINDOW_STRIPES * STRIPE_COLUMNS], row_buf[SITE_WINDOW_STRIPES * STRIPE_COLUMNS];
    for (int64_t from = 0; from < s->stripes; from += SITE_WINDOW_STRIPES) {
        int64_t count = s->stripes - from < SITE_WINDOW_STRIPES ? s->stripes - from : SITE_WINDOW_STRIPES;
        const unsigned char *base = view_base_window(s->v, from, count, pad, row_buf);
        for (int32_t r = first; r < end; r++) {
            const unsigned char *row = view_window(s->v, r, from, count, row_buf);
            for (int64_t k = 0; k < count; k++)
                take_stripe(&cursors[r - first], from + k,
                            blank_mask(s, row + k * STRIPE_COLUMNS, base + k * STRIPE_COLUMNS,
                                       s->base_blanks[from + k]));
            view_window_done(s->v, r, from, count, base, row_buf);
        }
    }
    for (int32_t r = first; r < end; r++) {
        site_cursor *c = &cursors[r - first];
        if (!write) {
            // The blanks stay the row's total, ends included, while runs is later cut to the inner
            // ones or set to -1 for a bitmap.
            x->rows[r].runs = c->runs;
            x->rows[r].blanks = c->blanks;
            continue;
        }
        // A blank in bit 63 of the last stripe leaves its run open, which happens only when len is
        // a multiple of 64. Otherwise the zero bit at len has already ended the run.
        if (!c->bitmap && c->carry)
            *c->out = (uint64_t)x->len;
        finish_row(x, &x->rows[r]);
    }
}

static void scan_rows(site_index *x, const site_scan *s, int32_t threads, bool write)
{
    int32_t blocks = (x->n + SITE_BLOCK_ROWS - 1) / SITE_BLOCK_ROWS;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
    // Each block writes only its own rows and their parts of data, so the threads need no lock.
    for (int32_t b = 0; b < blocks; b++) {
        int32_t first = b * SITE_BLOCK_ROWS;
        scan_block(x, s, first, first + SITE_BLOCK_ROWS < x->n ? first + SITE_BLOCK_ROWS : x->n, write);
    }
}

static void scan_first_row(const site_index *x, site_scan *s)
{
    const unsigned char *row0 = view_row(s->v, 0);
    for (int64_t stripe = 0; stripe < s->stripes; stripe++) {
        int64_t start = stripe * STRIPE_COLUMNS;
        // The last stripe stops at len, so no bit past it is set here or in the masks derived from
        // this one.
        int64_t columns = x->len - start < STRIPE_COLUMNS ? x->len - start : STRIPE_COLUMNS;
        uint64_t m = 0;
        for (int64_t b = 0; b < columns; b++)
            m |= (uint64_t)s->blank[row0[start + b]] << b;
        s->base_blanks[stripe] = m;
    }
}

// A row takes its runs and their sections, unless its bitmap is smaller.
static int64_t lay_out_rows(site_index *x)
{
    int64_t words = 0, bitmap = bitmap_words(x->len);
    for (int32_t r = 0; r < x->n; r++) {
        site_row *row = &x->rows[r];
        // This is an offset in words, not a pointer, so it holds wherever the data block lies.
        row->at = words;
        // The room is for all runs of the first pass. finish_row can only drop some, so the end
        // run and the sections still fit. A row without blanks takes no words.
        int64_t runs_words = row->runs > 0 ? row->runs * 2 + END_RUN_WORDS + SECTION_WORDS : 0;
        if (runs_words > bitmap)
            row->runs = -1;
        words += row->runs < 0 ? bitmap : runs_words;
    }
    return words;
}

static int32_t section_shift(int64_t len)
{
    // The smallest shift that puts the last position, len - 1, in a section below SITE_SECTIONS; a
    // len of at most SITE_SECTIONS gets 0.
    int32_t shift = 0;
    while ((len - 1) >> shift >= SITE_SECTIONS)
        shift++;
    return shift;
}

void index_sites(site_index *x, const row_view *rows, int32_t rule, int32_t threads)
{
    free_site_index(x);
    x->n = rows->n;
    x->len = rows->len;
    x->rule = rule;
    if (rule == COUNT_ALL || x->n <= 0 || x->len <= 0)
        return;
    x->section_shift = section_shift(x->len);
    site_scan s;
    s.v = rows;
    s.stripes = bitmap_words(x->len);
    uint8_t sets[256];
    rule_base_sets(rule, sets);
    for (int32_t b = 0; b < 256; b++)
        s.blank[b] = sets[b] == ALL_BASES;
    block_layout table = {0};
    size_t row_part = layout_part(&table, (size_t)x->n * sizeof(site_row));
    size_t base_part = layout_part(&table, (size_t)s.stripes * sizeof(uint64_t));
    char *held = take_block(x->account, &x->table, &table);
    x->rows = (site_row *)(held + row_part);
    s.base_blanks = (uint64_t *)(held + base_part);
    threads = threads > 1 ? threads : 1;
    scan_first_row(x, &s);
    scan_rows(x, &s, threads, false);
    block_layout data = {0};
    // The size is known only now that the first pass has set the runs of each row.
    size_t data_part = layout_part(&data, (size_t)lay_out_rows(x) * sizeof(uint64_t));
    x->data = (uint64_t *)(take_block(x->account, &x->block, &data) + data_part);
    scan_rows(x, &s, threads, true);
}

void site_index_header(const site_index *x, site_header *h)
{
    h->n = x->n;
    h->rule = x->rule;
    h->len = x->len;
    h->table_bytes = (int64_t)x->table.bytes;
    h->data_bytes = (int64_t)x->block.bytes;
}

// Each block holds one part, at its start.
void take_site_index(site_index *x, const site_header *h)
{
    free_site_index(x);
    x->n = h->n;
    x->rule = h->rule;
    x->len = h->len;
    // A size of 0 stands for an index without tables, as index_sites leaves it under COUNT_ALL.
    if (h->table_bytes == 0)
        return;
    // The shift is not in the header because it follows from len alone.
    x->section_shift = section_shift(x->len);
    block_layout table = {(size_t)h->table_bytes}, data = {(size_t)h->data_bytes};
    x->rows = (site_row *)take_block(x->account, &x->table, &table);
    x->data = (uint64_t *)take_block(x->account, &x->block, &data);
}

// Blanks of the bitmap in [start, end).
static int64_t bitmap_blanks(const uint64_t *bitmap, int64_t start, int64_t end)
{
    if (start >= end)
        return 0;
    int64_t first = start / STRIPE_COLUMNS, last = (end - 1) / STRIPE_COLUMNS;
    // For [60, 70), head keeps bits 60 to 63 of word 0 and tail bits 0 to 5 of word 1, so 4 + 6
    // positions are looked at.
    uint64_t head = ~0ULL << (start % STRIPE_COLUMNS);
    uint64_t tail = ~0ULL >> (STRIPE_COLUMNS - 1 - (end - 1) % STRIPE_COLUMNS);
    // Within one word both masks apply together; adding two counts would take its blanks twice.
    if (first == last)
        return count_bits(bitmap[first] & head & tail);
    int64_t blanks = count_bits(bitmap[first] & head) + count_bits(bitmap[last] & tail);
    for (int64_t k = first + 1; k < last; k++)
        blanks += count_bits(bitmap[k]);
    return blanks;
}

int64_t shared_bitmap_blanks(const site_index *x, int64_t i, int64_t j)
{
    const site_row *a = &x->rows[i], *b = &x->rows[j];
    // After the swap b has a bitmap, and a has either form. At least one of the two rows must have
    // a bitmap, since db is read as one in both branches below.
    if (a->runs < 0 && b->runs >= 0) {
        const site_row *t = a;
        a = b;
        b = t;
    }
    const uint64_t *da = x->data + a->at, *db = x->data + b->at;
    int64_t shared = 0;
    if (a->runs >= 0) {
        // The lead and trail are no longer among the runs, so they are counted apart from them.
        shared = bitmap_blanks(db, 0, a->lead) + bitmap_blanks(db, x->len - a->trail, x->len);
        for (int64_t k = 0; k < a->runs; k++)
            shared += bitmap_blanks(db, (int64_t)da[2 * k], (int64_t)da[2 * k + 1]);
    } else {
        for (int64_t k = 0; k < bitmap_words(x->len); k++)
            shared += count_bits(da[k] & db[k]);
    }
    return shared;
}

int64_t inner_blanks_within(const site_index *x, const site_row *row, int64_t from, int64_t to)
{
    const uint64_t *runs = x->data + row->at;
    // The same place finish_row wrote the sections to, past the runs and the end run. Both exist
    // only for a row with inner runs, so row->runs must be above 0.
    const uint32_t *first = (const uint32_t *)(runs + 2 * row->runs + 2);
    int64_t blanks = 0;
    for (int64_t k = first[from >> x->section_shift]; runs[2 * k] < (uint64_t)to; k++) {
        int64_t start = (int64_t)runs[2 * k] > from ? (int64_t)runs[2 * k] : from;
        int64_t end = (int64_t)runs[2 * k + 1] < to ? (int64_t)runs[2 * k + 1] : to;
        // The first run taken may end before from, as it is chosen by section; it then adds 0. For
        // the runs [3, 8) and [12, 15) within [5, 13), the sum is 3 + 1 = 4.
        blanks += end > start ? end - start : 0;
    }
    return blanks;
}
